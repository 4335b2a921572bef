#include "Updater/Transfers.h"

#include "Concurrency/Concurrency.h"
#include "HTTPClient/HTTPClient.h"
#include "Updater/OwnThread.h"
#include "Updater/UpdateFeed.h"

#include <chrono>
#include <cstdio>
#include <memory>

namespace tarvix::updater {
namespace {

constexpr auto kFeedTimeout = std::chrono::seconds(60);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// An archive may take long; what ends a download is a minute without progress.
constexpr auto kStallTimeout = std::chrono::seconds(60);

HTTPRequest getRequest(const std::string& url, std::optional<std::chrono::milliseconds> timeout) {
  HTTPRequest request{.url = url};
  request.timeout = timeout;
  request.connectTimeout = kConnectTimeout;
  request.stallTimeout = kStallTimeout;
  return request;
}

UpdaterError fetchFailure(const std::string& url, const HTTPTransportError& error) {
  return UpdaterError("The update could not be fetched from " + url + ": " + error.what());
}

void requireSuccess(const std::string& url, int status) {
  if (status != 200) throw UpdaterError(url + " answered with status " + std::to_string(status) + ".");
}

UpdaterError saveFailure(const std::filesystem::path& file) {
  return UpdaterError("The update could not be saved to " + file.string() + ".");
}

// The body goes to `out` chunk by chunk as it arrives, on the download's own thread.
Task<void> receiveInto(std::string url, std::FILE* out, std::filesystem::path file) {
  HTTPStreamedResponse response = co_await HTTPClient::shared().stream(getRequest(url, std::nullopt));
  requireSuccess(url, response.status);
  for (;;) {
    std::optional<std::string> chunk = co_await response.body.next();
    if (!chunk) break;
    if (std::fwrite(chunk->data(), 1, chunk->size(), out) != chunk->size()) throw saveFailure(file);
  }
  co_await response.finished();
}

}  // namespace

std::string fetch(const std::string& url) {
  HTTPResponse response;
  try {
    response = HTTPClient::shared().sendAndWait(getRequest(url, kFeedTimeout));
  } catch (const HTTPTransportError& error) {
    throw fetchFailure(url, error);
  }
  requireSuccess(url, response.status);
  return std::move(response.body);
}

void download(const std::string& url, const std::filesystem::path& file) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!out) throw saveFailure(file);
  // The writes block: they run on a thread of the download's own, never on the curl thread or the pool.
  const ExecutorRef writer = makeDedicatedThread("Update download");
  struct WriterEnd {
    const ExecutorRef& writer;
    ~WriterEnd() { waitForQueuedWork(writer); }
  } writerEnd{writer};
  try {
    spawn(writer, receiveInto(url, out.get(), file)).wait();
  } catch (const HTTPTransportError& error) {
    throw fetchFailure(url, error);
  }
  if (std::fflush(out.get()) != 0) throw saveFailure(file);
}

}  // namespace tarvix::updater
