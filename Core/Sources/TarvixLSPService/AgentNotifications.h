// The routing of the completion agent's notifications. `handleAgentNotification` is offered every
// notification first and says whether it handled it; methods are compared exactly, case included.
// "GenerateStream" feeds the connection's generation handler; "indexJobProgress" raises an info
// toast when the index job starts or finishes; log and status messages are acknowledged and dropped;
// anything else is declined.
#pragma once

#include "JSONCoding/JSONCoding.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace tarvix {

class CustomJSONRPCLanguageServer;

/// Acknowledges a notification; an error, when given, is logged by the connection.
using NotificationCompletion = std::function<void(std::exception_ptr error)>;

inline constexpr std::string_view kIndexJobStartedText = "向量索引创建中，帮助你深度解读代码库生成业务代码";
inline constexpr std::string_view kIndexJobFinishedText = "向量索引创建完成，可以在Chat中 #文件 对话啦";
inline constexpr std::string_view kGenerationFailedText = "执行异常！";

bool handleAgentNotification(const std::string& method, const std::optional<JSON>& params,
                             const NotificationCompletion& completion,
                             CustomJSONRPCLanguageServer& connection);

}  // namespace tarvix
