/*
 * Turns incoming agent notifications into calls on the connection or a toast. Method strings are
 * tested one after another; generation pieces are decoded and passed to the connection's stream
 * handler, while index messages are compared with the running flag that the connection keeps, so
 * only a change is announced. A false result tells the caller that nothing was done with the
 * message.
 */
#include "TarvixLSPService/AgentNotifications.h"

#include "TarvixLSPService/CustomJSONRPCLanguageServer.h"
#include "Toast/ToastDependencies.h"

namespace tarvix {
namespace {

// Without a handler the piece is dropped before any decoding.
void handleGenerationPiece(const std::optional<JSON>& params, CustomJSONRPCLanguageServer& connection) {
  auto handler = connection.generateStreamHandler();
  if (!handler) return;
  GenerationNotificationItem item;
  try {
    item = JSONDecoder(params.value_or(JSON(nullptr))).decode<GenerationNotificationItem>();
  } catch (const DecodingError&) {
    // Parameters that don't decode still reach the handler, as an error item with no request id,
    // so the failure is reported instead of swallowed.
    item = GenerationNotificationItem{GenerationNotificationStatus::error, std::nullopt,
                                      std::string(kGenerationFailedText), std::nullopt};
  }
  handler(item);
}

void handleIndexJobChange(const std::optional<JSON>& params, CustomJSONRPCLanguageServer& connection) {
  WorkspaceIndexResult result;
  try {
    result = JSONDecoder(params.value_or(JSON(nullptr))).decode<WorkspaceIndexResult>();
  } catch (const DecodingError&) {
    return;
  }
  // Repeated progress messages stop here. From a false flag, running values of true, true, false
  // give two toasts: one for the start and one for the finish.
  if (result.running == connection.isIndexJobRunning()) return;
  connection.setIndexJobRunning(result.running);
  const auto text = result.running ? kIndexJobStartedText : kIndexJobFinishedText;
  toastController(DependencyValues::current())->toast(std::string(text), ToastLevel::info);
}

}  // namespace

bool handleAgentNotification(const std::string& method, const std::optional<JSON>& params,
                             const NotificationCompletion& completion,
                             CustomJSONRPCLanguageServer& connection) {
  if (method == "GenerateStream") {
    // Acknowledged before the handler runs, so the acknowledgement depends neither on decoding nor
    // on what the handler does.
    completion(nullptr);
    handleGenerationPiece(params, connection);
    return true;
  }
  if (method == "indexJobProgress") {
    handleIndexJobChange(params, connection);
    return true;
  }
  if (method == "window/logMessage" || method == "LogMessage" || method == "statusNotification" ||
      method == "featureFlagsNotification") {
    completion(nullptr);
    return true;
  }
  if (method == "showNotification") {
    connection.logInfo(method + ": " + (params ? params->dump() : std::string("nil")));
    completion(nullptr);
    return true;
  }
  return false;
}

}  // namespace tarvix
