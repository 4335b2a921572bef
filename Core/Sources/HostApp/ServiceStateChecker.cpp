// One check of the service's and the extension's readiness.
#include "HostApp/ServiceStateChecker.h"

#include "AppKit/NSWorkspace.h"
#include "Foundation/Bundle.h"
#include "Foundation/PlatformTools.h"
#include "Foundation/Process.h"
#include "Foundation/Text.h"
#include "TarvixLSPService/AgentManager.h"
#include "Terminal/Terminal.h"

#include <mutex>

namespace tarvix {
namespace {

// Runs a readiness check as a coroutine: agent test, service questions, pluginkit, then the search
// for a running application, each able to cut the check short or lower its result. The steps reach
// the system through replaceable probes, and failures come back as text in small outcome structs
// rather than as exceptions. Whatever path the check takes to a result, one publish call carries
// it to the main executor. The pluginkit path override is process-wide state behind its own mutex.
std::mutex pluginkitMutex;
std::optional<std::filesystem::path> pluginkitOverride;

// Inside single quotes the shell interprets nothing, so only the quote itself needs care: it
// closes the string, adds an escaped quote and reopens it. "it's" becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

class XPCServiceStateClient final : public ServiceStateClient {
 public:
  explicit XPCServiceStateClient(AsyncXPCService service) : service_(std::move(service)) {}
  Task<XPCServiceVersion> getXPCServiceVersion() override { return service_.getXPCServiceVersion(); }
  Task<ObservedAXStatus> getXPCServiceAccessibilityPermission() override {
    return service_.getXPCServiceAccessibilityPermission();
  }

 private:
  AsyncXPCService service_;
};

// What a failed step publishes: its description, or "服务未响应" when it ran out of time.
std::string failureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const OperationTimeoutError&) {
    return kServiceNotAnsweringText;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "Unknown error.";
  }
}

// Turns a blocking function into a task that runOn can place on the checker's thread. The function
// is taken by value, so it lives in the coroutine's frame until the task ends.
Task<bool> runBlocking(std::function<bool()> work) {
  co_return work();
}

// The check's outcome of the pluginkit step: the extension's state, or the failure's text.
struct ExtensionOutcome {
  ExtensionPermissionStatus status = ExtensionPermissionStatus::unknown;
  std::optional<std::string> failure;
};

ExtensionPermissionStatus extensionStatusFromOutput(const std::string& output) {
  // Only the first character of the whole output counts: "+" enabled, "!" enabled as well.
  if (output.starts_with("!") || output.starts_with("+")) return ExtensionPermissionStatus::granted;
  // Empty output, or output that starts with any other character, is reported as unknown, not as
  // denied.
  return ExtensionPermissionStatus::unknown;
}

Task<ExtensionOutcome> testExtension(ServiceStateProbes probes, std::shared_ptr<Clock> clock) {
  ExtensionOutcome outcome;
  try {
    auto output = co_await withTimeout(kServiceAnswerLimit, probes.extensionState(), clock);
    outcome.status = extensionStatusFromOutput(output);
  } catch (const CancellationError&) {
    throw;
  } catch (...) {
    outcome.failure = failureText(std::current_exception());
  }
  co_return outcome;
}

// The service's Accessibility status, or the failure's text.
struct ServiceOutcome {
  ObservedAXStatus ax = ObservedAXStatus::unknown;
  std::optional<std::string> failure;
};

Task<ServiceOutcome> askService(ServiceStateProbes probes, std::shared_ptr<Clock> clock) {
  ServiceOutcome outcome;
  try {
    // Created inside the try block because the probe may throw; that too then ends as a failure
    // text.
    auto client = probes.client();
    auto version = co_await withTimeout(kServiceAnswerLimit, client->getXPCServiceVersion(), clock);
    (void)version;  // the request only has to succeed; it also starts a service that is not running
    // Each request gets the full limit, so two slow answers can take nearly 20 seconds together.
    auto ax =
        co_await withTimeout(kServiceAnswerLimit, client->getXPCServiceAccessibilityPermission(), clock);
    outcome.ax = ax;
  } catch (const CancellationError&) {
    throw;
  } catch (...) {
    outcome.failure = failureText(std::current_exception());
  }
  co_return outcome;
}

}  // namespace

const StatusColor& statusGreen() {
  static const StatusColor green{52, 199, 89};
  return green;
}

const StatusColor& statusRed() {
  static const StatusColor red{255, 59, 48};
  return red;
}

std::filesystem::path pluginkitPath() {
  std::lock_guard lock(pluginkitMutex);
  // The override is copied out under the lock, so a later change cannot affect the caller's path.
  if (pluginkitOverride) return *pluginkitOverride;
  return platformTool("pluginkit");
}

void setPluginkitPath(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(pluginkitMutex);
  pluginkitOverride = std::move(path);
}

std::shared_ptr<ServiceStateClient> makeXPCServiceStateClient() {
  return std::make_shared<XPCServiceStateClient>(getService());
}

Task<std::string> runPluginkit() {
  // As the shell runs it, with this process's environment; the path is ours, quoted all the same.
  ProcessSpec options{
      .executable = "/bin/sh",
      .arguments = {"-c", shellQuoted(pluginkitPath().string()) + " -m -A -i " + kEditorExtensionIdentifier}};
  auto result = co_await Process::runAsync(std::move(options));
  // A failed exit is tested before the output is looked at, so whatever was printed by a failing
  // run is discarded.
  if (!result.termination.succeeded()) {
    throw Terminal::ShellError::commandFailed("Command failed with status " +
                                              std::to_string(result.termination.status));
  }
  if (!text::isValidUTF8(result.standardOutput)) {
    throw Terminal::ShellError::commandFailed("Failed to read command output");
  }
  co_return result.standardOutput;
}

ServiceStateProbes ServiceStateProbes::live() {
  ServiceStateProbes probes;
  probes.agentReady = [] {
    auto& agent = AgentManager::shared();
    // The state has to be recomputed before it is read, or the answer would be that of an earlier
    // check.
    agent.checkAgentReady();
    return agent.ready();
  };
  probes.client = makeXPCServiceStateClient;
  probes.extensionState = runPluginkit;
  probes.serviceRunning = [] {
    auto identifier = Bundle::main()->string("XPC_BUNDLE_IDENTIFIER");
    // Without the identifier there is nothing to compare with, and the service counts as not
    // running.
    if (!identifier) return false;
    try {
      for (const auto& application : NSWorkspace::shared()->runningApplications()) {
        if (application->bundleIdentifier() == identifier) return true;
      }
    } catch (const std::exception&) {
      // No session bus: nothing of ours is running where we could see it.
    }
    return false;
  };
  return probes;
}

ServiceStateChecker::ServiceStateChecker(ServiceStateProbes probes) : probes_(std::move(probes)) {}

Task<void> ServiceStateChecker::check() {
  // The checker must already be owned by a shared_ptr; otherwise shared_from_this throws. The
  // pointer handed over keeps the checker alive while the coroutine is suspended.
  return runCheck(shared_from_this());
}

Task<void> ServiceStateChecker::runCheck(std::shared_ptr<ServiceStateChecker> self) {
  const auto probes = self->probes_;
  // One clock is chosen for the whole check, so all its limits are measured on the same one.
  const auto clock = probes.clock ? probes.clock : Clock::current();
  const bool ready = co_await runOn(self->queue_, runBlocking(probes.agentReady));

  ObservedAXStatus ax = ObservedAXStatus::unknown;
  // An agent that is not ready skips the service questions. The status then stays unknown, which
  // rules out a good result, but the extension is still examined.
  if (ready) {
    auto service = co_await askService(probes, clock);
    // A service failure ends the check here: pluginkit is not run and every published state falls
    // back to unknown or false.
    if (service.failure) {
      self->publish(ObservedAXStatus::unknown, ExtensionPermissionStatus::unknown, false, *service.failure);
      co_return;
    }
    ax = service.ax;
  }
  auto extension = co_await testExtension(probes, clock);
  if (extension.failure) {
    // The Accessibility status already obtained is kept; running is published as false without
    // having been looked up.
    self->publish(ax, ExtensionPermissionStatus::unknown, false, *extension.failure);
    co_return;
  }
  const bool running = co_await runOn(self->queue_, runBlocking(probes.serviceRunning));
  // All three conditions are required: granted access and an enabled extension with no running
  // service still give "不可用" in red.
  const bool ok =
      ax == ObservedAXStatus::granted && extension.status == ExtensionPermissionStatus::granted && running;
  self->publish(ax, extension.status, running, ok ? kServiceReadyText : kServiceUnavailableText);
}

void ServiceStateChecker::publish(ObservedAXStatus ax, ExtensionPermissionStatus extension, bool running,
                                  std::string text) {
  // The posted closure holds only a weak reference, so a checker released in the meantime is not
  // revived and its result is dropped.
  std::weak_ptr<ServiceStateChecker> weak = weak_from_this();
  MainExecutor::shared()->post([weak, ax, extension, running, text = std::move(text)] {
    auto self = weak.lock();
    if (!self) return;
    const bool ok =
        ax == ObservedAXStatus::granted && extension == ExtensionPermissionStatus::granted && running;
    // All values are written in one closure, so no other job of the main executor runs between two
    // of them.
    self->isOK = ok;
    self->isRunning = running;
    self->isAccessibilityPermissionGranted = ax;
    self->isExtensionPermissionGranted = extension;
    self->statusPromt = text;
    self->statusColor = ok ? statusGreen() : statusRed();
  });
}

}  // namespace tarvix
