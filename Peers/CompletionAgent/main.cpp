// The stand-in completion agent: one thread, a poll loop over standard input with timers for
// delayed replies. It answers every method the service sends, computes completions from the
// documents it holds, follows the test script of TARVIX_AGENT_SCRIPT and logs every message it
// receives to TARVIX_AGENT_LOG.
#include "CompletionEngine.h"
#include "JSONRPC/Framing.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <optional>
#include <sstream>

namespace tarvix::agent {
namespace {

using JSON = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// One entry of the test script. `used` is set when a "once" rule is taken, and the rule is skipped
// from then on.
struct Rule {
  JSON definition;
  bool used = false;
};

class Agent {
 public:
  // Both variables are optional: without them nothing is logged and every request gets its
  // computed answer. The log is appended to, so runs that share a path add up.
  Agent() {
    if (const char* path = std::getenv("TARVIX_AGENT_LOG")) log_.open(path, std::ios::app);
    if (const char* path = std::getenv("TARVIX_AGENT_SCRIPT")) loadScript(path);
  }

  // Each turn waits for input or for the next delayed message, sends what is due, then reads. The
  // loop ends on "exit", at the end of input or on a read error, and messages still waiting in the
  // outbox are then dropped.
  int run() {
    jsonrpc::FrameDecoder decoder;
    // The decoder lives outside the loop because one read may end in the middle of a frame and the
    // next one continues it.
    jsonrpc::FrameDecoder::Handlers handlers{[this](std::string_view body) { receive(body); }, nullptr};
    char buffer[64 * 1024];
    while (!exiting_) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      // A signal can interrupt the wait; the turn is simply repeated.
      if (::poll(&input, 1, nextTimeout()) < 0) continue;
      flushDue();
      // No events means that the wait ran out for a delayed message. Reading now would block and
      // hold up later ones.
      if (!input.revents) continue;
      const auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (count <= 0) break;
      decoder.feed(std::string_view(buffer, static_cast<std::size_t>(count)), handlers);
    }
    return exitStatus_;
  }

 private:
  // A request put aside by a "hold" rule. It keeps copies, as the parsed message is gone by the
  // time it is answered.
  struct Held {
    JSON id;
    std::string method;
    JSON params;
  };

  void loadScript(const char* path) {
    std::ifstream file(path);
    // With exceptions off, a missing or malformed script gives a discarded value, which is no
    // object, so the agent runs without rules.
    const auto script = JSON::parse(file, nullptr, false);
    if (!script.is_object() || !script.contains("rules")) return;
    for (const auto& rule : script["rules"]) rules_.push_back(Rule{rule});
  }

  // The first unused rule for the method wins, so script order matters. With a "once" rule
  // followed by a plain one, the first request gets the former and later ones the latter. The
  // pointer stays valid because rules_ is a list and doesn't change after loading.
  const JSON* ruleFor(const std::string& method) {
    for (auto& rule : rules_) {
      if (rule.used || rule.definition.value("method", "") != method) continue;
      if (rule.definition.value("once", false)) rule.used = true;
      return &rule.definition;
    }
    return nullptr;
  }

  // MARK: Receiving

  void receive(std::string_view body) {
    const auto message = JSON::parse(body, nullptr, false);
    if (log_.is_open()) {
      log_ << (message.is_discarded() ? JSON{{"unparsed", std::string(body)}} : message).dump() << '\n';
      // Flushed for each message because a "crash" rule ends the process with std::_Exit, which
      // would lose buffered lines.
      log_.flush();
    }
    // Replies carry no method and are dropped after logging. Below, the presence of an id
    // separates a request from a notification.
    if (!message.is_object() || !message.contains("method")) return;
    const auto method = message["method"].get<std::string>();
    const auto params = message.value("params", JSON());
    if (message.contains("id")) {
      handleRequest(message["id"], method, params);
    } else {
      handleNotification(method, params);
    }
  }

  // Applies the rule's effects in a fixed order: crash, notifications, no reply, raw bytes, hold,
  // then delay. Notifications therefore go out even if the request is never answered or is held,
  // and they go at once, whatever the delay.
  void handleRequest(const JSON& id, const std::string& method, const JSON& params) {
    const JSON* rule = ruleFor(method);
    if (rule && rule->value("crash", false)) {
      std::_Exit(3);
    }
    if (rule && rule->contains("notifications")) {
      for (const auto& notification : (*rule)["notifications"])
        sendNotification(notification["method"], notification.value("params", JSON()));
    }
    if (rule && rule->value("noReply", false)) return;
    if (rule && rule->contains("rawBytes")) {
      // Goes to the outbox without the framing that send() adds, so the script decides every byte
      // the client sees.
      outbox_.push_back({SteadyClock::now(), (*rule)["rawBytes"].get<std::string>()});
      flushDue();
      return;
    }
    if (rule && rule->value("hold", false)) {
      held_.push_back(Held{id, method, params});
      return;
    }
    const auto delay =
        rule ? std::chrono::milliseconds(rule->value("delayMs", 0)) : std::chrono::milliseconds(0);
    answer(id, method, params, rule, delay);
  }

  // A scripted error comes before a scripted result, and either replaces the computed answer. Both
  // return before followUp, so a "generateStream" with a scripted result streams nothing, and a
  // "recreateWorkspaceIndex" doesn't mark its root as indexed.
  void answer(const JSON& id, const std::string& method, const JSON& params, const JSON* rule,
              std::chrono::milliseconds delay) {
    if (rule && rule->contains("error")) {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"error", (*rule)["error"]}}, delay);
      return;
    }
    if (rule && rule->contains("result")) {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", (*rule)["result"]}}, delay);
      return;
    }
    auto result = computeResult(method, params);
    if (!result) {
      send({{"jsonrpc", "2.0"},
            {"id", id},
            {"error", {{"code", -32601}, {"message", "Method not found: " + method}}}},
           delay);
      return;
    }
    send({{"jsonrpc", "2.0"}, {"id", id}, {"result", *result}}, delay);
    // Called after the reply is queued and with the same delay, so the client sees the reply
    // before its stream or progress.
    followUp(method, params, rule, delay);
  }

  void handleNotification(const std::string& method, const JSON& params) {
    if (method == "exit") {
      exiting_ = true;
    } else if (method == "textDocument/didOpen") {
      const auto& document = params["textDocument"];
      engine_.setDocument(normalized(document.value("uri", "")), document.value("text", ""));
    } else if (method == "textDocument/didChange") {
      const auto& changes = params["contentChanges"];
      // The text of the last change replaces the whole document. Ranges aren't applied, so the
      // client has to send full texts.
      if (changes.is_array() && !changes.empty()) {
        engine_.setDocument(normalized(params["textDocument"].value("uri", "")),
                            changes.back().value("text", ""));
      }
    } else if (method == "textDocument/didClose") {
      engine_.removeDocument(normalized(params["textDocument"].value("uri", "")));
    } else if (method == "$/cancelRequest") {
      cancelHeld(params.value("id", JSON()));
    } else if (method == "tarvix/release") {
      releaseHeld();
    }
  }

  // Works on held requests alone: a reply that is merely delayed still goes out, and an unknown id
  // is ignored.
  void cancelHeld(const JSON& id) {
    for (auto held = held_.begin(); held != held_.end(); ++held) {
      if (held->id != id) continue;
      send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32800}, {"message", "Request cancelled"}}}},
           {});
      // Erasing invalidates the iterator, so the loop must end here.
      held_.erase(held);
      return;
    }
  }

  // Answers in order of arrival, without a rule, so the script's "error", "result" or "delayMs"
  // doesn't apply. The list is moved aside first and held_ is left empty for new requests. Held
  // streams follow the answers, or go earlier if one of these requests is a "generateStream",
  // whose reply flushes them.
  void releaseHeld() {
    auto held = std::move(held_);
    held_.clear();
    for (const auto& request : held) answer(request.id, request.method, request.params, nullptr, {});
    flushHeldStreams();
  }

  void flushHeldStreams() {
    auto streams = std::move(heldStreams_);
    heldStreams_.clear();
    for (const auto& params : streams) sendNotification("GenerateStream", params);
  }

  static std::string normalized(std::string uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.rfind(scheme, 0) == 0) uri.erase(0, scheme.size());
    return uri;
  }

  // MARK: Answers

  std::optional<JSON> computeResult(const std::string& method, const JSON& params) {
    if (method == "initialize")
      return JSON{{"capabilities", JSON::object()}, {"serverInfo", {{"name", "CompletionAgent"}}}};
    // A JSON null is a real result and is sent as such, while nullopt below makes answer() report
    // an unknown method.
    if (method == "initConfig" || method == "updateConfig" || method == "shutdown") return JSON(nullptr);
    if (method == "getCompletions") return completions(params);
    if (method == "generateStream") return JSON{{"code", 0}};
    if (method == "notifyShown" || method == "notifyAccepted")
      return JSON{{"code", 0}, {"data", JSON::object()}};
    if (method == "modify") return JSON{{"code", 0}};
    if (method == "computeRepoId")
      return JSON{{"code", 0}, {"data", {{"repoId", repoId(params.value("rootPath", ""))}}}};
    if (method == "recreateWorkspaceIndex") return JSON{{"code", 0}, {"data", true}};
    // Progress is either 0 or 100, the latter once this process has had a "recreateWorkspaceIndex"
    // for the same root path.
    if (method == "getWorkspaceIndexProgress") {
      return JSON{{"code", 0},
                  {"data", {{"progress", indexed_.count(params.value("rootPath", "")) ? 100 : 0}}}};
    }
    return std::nullopt;
  }

  JSON completions(const JSON& params) {
    const auto& doc = params.value("doc", JSON::object());
    const auto uri = normalized(doc.value("uri", ""));
    const auto position = doc.value("position", JSON::object());
    const auto line = position.value("line", std::int64_t{0});
    const auto character = position.value("character", std::int64_t{0});
    JSON data = JSON::array();
    if (auto text = engine_.complete(uri, doc.value("source", ""), line, character)) {
      data.push_back({{"uuid", "completion-" + std::to_string(++completionCount_)},
                      {"completionText", *text},
                      {"range", {line + 1, character + 1, line + 1, character + 1}},
                      {"uri", doc.value("uri", "")},
                      {"resultType", 0}});
    }
    // Finding nothing is still a success, with an empty list.
    return JSON{{"code", 0}, {"data", data}};
  }

  // What follows a reply: the streamed answer of a generation, the progress of an index job.
  void followUp(const std::string& method, const JSON& params, const JSON* rule,
                std::chrono::milliseconds delay) {
    const bool holding = rule && rule->value("holdStream", false);
    // Streams held from an earlier generation go out here, after this reply and before this
    // stream. A generation that holds its own stream leaves them waiting, and its items join the
    // queue.
    if (method == "generateStream" && !holding) flushHeldStreams();
    if (method == "generateStream" && rule && rule->contains("stream")) {
      scriptedStream(params.value("requestId", ""), (*rule)["stream"], holding, delay);
    } else if (method == "generateStream") {
      const auto requestId = params.value("requestId", "");
      const auto name = params.contains("codelens") ? params["codelens"].value("name", "") : std::string();
      const std::string subject = name.empty() ? "your question" : name;
      // Sent as separate items, which the client has to join: the query "why" without a code lens
      // gives "About your question: ", "why" and ".".
      const std::vector<std::string> pieces = {"About " + subject + ": ", params.value("query", ""), "."};
      for (const auto& piece : pieces) {
        // The item travels as text within the notification, "data:" followed by its JSON, so it is
        // encoded twice.
        const JSON item = {{"uuid", "answer-" + requestId}, {"content", piece}, {"requestId", requestId}};
        sendNotification("GenerateStream",
                         {{"status", "data"}, {"requestId", requestId}, {"data", "data:" + item.dump()}},
                         delay);
      }
      sendNotification("GenerateStream", {{"status", "done"}, {"requestId", requestId}}, delay);
    } else if (method == "recreateWorkspaceIndex") {
      const auto root = params.value("rootPath", "");
      for (bool running : {true, false}) {
        sendNotification("indexJobProgress",
                         {{"repoId", repoId(root)},
                          {"workspacePath", root},
                          {"running", running},
                          {"progress", running ? 0 : 100},
                          {"scene", "recreate"},
                          {"version", "1"}},
                         delay);
      }
      // Set at once, even when the notifications are delayed, so a progress request may report 100
      // before they arrive.
      indexed_[root] = true;
    }
  }

  // A rule's own "GenerateStream" notifications: each names the request unless it says otherwise
  // ("requestId": null leaves the id out); held ones wait for "tarvix/release" or the next
  // generation's reply, which they then follow: a late answer to an earlier request.
  void scriptedStream(const std::string& requestId, const JSON& stream, bool hold,
                      std::chrono::milliseconds delay) {
    // Each item is copied, since the rule may serve later requests and must keep its script
    // unchanged.
    for (auto params : stream) {
      if (!params.contains("requestId")) {
        params["requestId"] = requestId;
      } else if (params["requestId"].is_null()) {
        params.erase("requestId");
      }
      if (hold) {
        heldStreams_.push_back(std::move(params));
      } else {
        sendNotification("GenerateStream", params, delay);
      }
    }
  }

  // The same path gives the same id in every run. The unsigned arithmetic wraps at 64 bits, and
  // reading each char as unsigned keeps bytes from 0x80 up independent of the platform's char
  // sign.
  static std::string repoId(const std::string& rootPath) {
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : rootPath) hash = (hash ^ c) * 1099511628211ull;
    std::ostringstream text;
    text << std::hex << hash;
    return text.str();
  }

  // MARK: Sending

  void sendNotification(const std::string& method, const JSON& params, std::chrono::milliseconds delay = {}) {
    JSON message = {{"jsonrpc", "2.0"}, {"method", method}};
    // Null params are left out of the message instead of being sent as null.
    if (!params.is_null()) message["params"] = params;
    send(message, delay);
  }

  // Messages go out in the order they were sent unless delayed; a delayed one waits its turn.
  void send(const JSON& message, std::chrono::milliseconds delay) {
    outbox_.push_back({SteadyClock::now() + delay, jsonrpc::frame(message.dump())});
    flushDue();
  }

  // Writes what is due in the order it was queued and steps over the rest, so a message without
  // delay overtakes a delayed one. Two that fall due in the same pass keep their queue order, even
  // if the second was due earlier.
  void flushDue() {
    const auto now = SteadyClock::now();
    for (auto entry = outbox_.begin(); entry != outbox_.end();) {
      if (entry->first > now) {
        ++entry;
        continue;
      }
      write(entry->second);
      entry = outbox_.erase(entry);
    }
  }

  // The wait in milliseconds until the earliest queued message, or -1, which lets poll wait for
  // input without limit.
  int nextTimeout() const {
    if (outbox_.empty()) return -1;
    auto next = outbox_.front().first;
    for (const auto& entry : outbox_) next = std::min(next, entry.first);
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - SteadyClock::now()).count();
    // An overdue message gives a negative wait, which poll would take as no limit, so it is raised
    // to 0.
    return static_cast<int>(std::max<std::int64_t>(0, wait));
  }

  // A pipe may take part of the bytes, so the loop goes on with the remainder; stopping early
  // would break the framing.
  static void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (written <= 0) std::_Exit(0);  // the client is gone
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  std::ofstream log_;
  std::list<Rule> rules_;
  std::vector<Held> held_;
  std::vector<JSON> heldStreams_;
  // Due time and framed bytes, in sending order. A list allows erasing during the walk in
  // flushDue().
  std::list<std::pair<SteadyClock::time_point, std::string>> outbox_;
  CompletionEngine engine_;
  std::map<std::string, bool> indexed_;
  std::uint64_t completionCount_ = 0;
  bool exiting_ = false;
  int exitStatus_ = 0;
};

}  // namespace
}  // namespace tarvix::agent

// With SIGPIPE ignored, a write to a closed pipe returns an error, and write() can end the process
// with status 0 instead of the signal killing it.
int main() {
  ::signal(SIGPIPE, SIG_IGN);
  return tarvix::agent::Agent().run();
}
