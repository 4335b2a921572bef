// Where what arrives runs, on connections that run a delivery for an idle strand on their bus thread and
// on those that post everything: always on the strand its owner named, one item at a time, in the order
// it arrived; a delivery may let go of the last reference to its own connection.
#include "Bus/Bus.h"
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/TemporaryHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace std::chrono_literals;

namespace tarvix::bus {
namespace {

constexpr char path[] = "/com/orvan/tarvix/test/Delivery";
constexpr char interface[] = "com.orvan.tarvix.test.Delivery";

// What the handlers and the caller saw.
struct Record {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> offStrand{0};
  // Signals that came in order (one out of order stops the count).
  std::atomic<int> ticks{0};
  std::promise<void> allTicked;
};

class DeliveryTest : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<Connection> connect() {
    return Connection::open(privateBus.address(), {.deliversOnBusThread = GetParam()});
  }

  // "Tick" emits the signal Ticked, then answers with its argument: the signal goes out first.
  Subscription exportTicker(const std::shared_ptr<Connection>& connection, ExecutorRef strand) {
    auto record = record_;
    std::weak_ptr<Connection> weak = connection;
    auto tick = [record, strand, weak](IncomingCall call, MethodReply reply) {
      if (record->inside.fetch_add(1) != 0) record->overlaps.fetch_add(1);
      if (!strand->isCurrent()) record->offStrand.fetch_add(1);
      if (auto connection = weak.lock()) connection->emitSignal(path, interface, "Ticked", call.arguments);
      record->inside.fetch_sub(1);
      reply.send(std::move(call.arguments));
    };
    return connection->exportObject(path, {{interface, {{"Tick", "i", "i", tick}}, {{"Ticked", "i"}}}},
                                    strand);
  }

  static Task<std::vector<std::int32_t>> tick(std::shared_ptr<Connection> client, std::string service,
                                              std::shared_ptr<Record> record, ExecutorRef strand, int count) {
    std::vector<std::int32_t> answers;
    for (int i = 0; i < count; ++i) {
      Task<Arguments> calling =
          client->call({service, path, interface, "Tick", pack(std::int32_t{i})}, Timeout::after(10s));
      Arguments reply = co_await std::move(calling);
      if (!strand->isCurrent()) record->offStrand.fetch_add(1);
      answers.push_back(std::get<0>(unpack<std::int32_t>(reply)));
    }
    co_return answers;
  }

  tarvix::testing::TemporaryHome home;
  tarvix::testing::PrivateBus privateBus{home.path()};
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

TEST_P(DeliveryTest, CallsRepliesAndSignalsRunOnTheirStrandsInOrder) {
  auto service = connect();
  auto client = connect();
  auto serviceStrand = makeStrand();
  auto callerStrand = makeStrand();
  auto exported = exportTicker(service, serviceStrand);
  auto record = record_;
  constexpr int count = 200;
  auto subscribing = client->subscribeSignal(
      {.path = path, .interface = interface, .member = "Ticked"}, callerStrand,
      [record, callerStrand](const Signal& signal) {
        if (!callerStrand->isCurrent()) record->offStrand.fetch_add(1);
        if (std::get<0>(unpack<std::int32_t>(signal.arguments)) != record->ticks.load()) return;
        if (record->ticks.fetch_add(1) + 1 == count) record->allTicked.set_value();
      });
  auto subscription = spawn(callerStrand, std::move(subscribing)).wait();

  auto answers = spawn(callerStrand, tick(client, service->uniqueName(), record, callerStrand, count)).wait();

  ASSERT_EQ(answers.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(answers[i], i);
  EXPECT_EQ(record->allTicked.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(record->ticks.load(), count);
  EXPECT_EQ(record->overlaps.load(), 0);
  EXPECT_EQ(record->offStrand.load(), 0);
}

Task<int> callThenLetGo(std::shared_ptr<Connection> client, std::string service) {
  Task<Arguments> calling =
      client->call({service, path, interface, "Tick", pack(std::int32_t{7})}, Timeout::after(10s));
  Arguments reply = co_await std::move(calling);
  client.reset();  // the last reference, dropped where the reply resumed this task
  co_return std::get<0>(unpack<std::int32_t>(reply));
}

TEST_P(DeliveryTest, ADeliveryMayDropTheLastReferenceToItsConnection) {
  auto service = connect();
  auto exported = exportTicker(service, makeStrand());
  for (int round = 0; round < 20; ++round) {
    auto answer = spawn(makeStrand(), callThenLetGo(connect(), service->uniqueName()));
    EXPECT_EQ(answer.wait(), 7);
  }
  drainExecutors();
}

INSTANTIATE_TEST_SUITE_P(BothDeliveries, DeliveryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnBusThread" : "Posted";
                         });

}  // namespace
}  // namespace tarvix::bus
