/*
 * Routes each engine request by its method name to one case of a switch. Cases that carry params
 * decode them into a typed record first, pass the record to the service's delegate and then answer
 * the engine. When decoding fails, the helper has already reported and answered, so the case just
 * returns. Permission requests are the exception to plain acknowledgement: their answer depends on
 * what the delegate returns.
 */
#include "TarvixEngine/EngineDispatch.h"

#include "AppConfig/AppConfig.h"
#include "Logger/Logger.h"

namespace tarvix {
namespace {

/// The request's params as a record, or none after the error was reported and answered.
template <class Record>
std::optional<Record> decodeParams(EngineService& service, const jsonrpc::Request& request,
                                   const EngineAnswer& answer, const char* encodingText,
                                   const char* decodingText) {
  const auto delegate = service.delegate();
  // A failure goes two ways with the same text: to the delegate as a parser error and to the
  // engine as an error answer. Callers must therefore not answer again when they get no record.
  const auto fail = [&](const char* text) {
    if (delegate) delegate->onEngineError(service, EngineError::jsonParserError(text));
    answer(jsonrpc::ResponseError{kEngineParamsErrorCode, text, std::nullopt});
  };
  // Params are turned back into text and parsed from it, which gives two points of failure with a
  // message each. Absent params become the text "null", so the record's own decoding decides
  // whether that is acceptable.
  std::string text;
  try {
    // Strict: a string that is not UTF-8 fails here, as the record could not hold it.
    text = request.params ? request.params->dump() : "null";
  } catch (const std::exception&) {
    fail(encodingText);
    return std::nullopt;
  }
  try {
    return decodeJSON<Record>(text);
  } catch (const std::exception&) {
    fail(decodingText);
    return std::nullopt;
  }
}

// Echoes the session, execution and data of the request and changes only the granted flag inside
// the data. The status follows the same flag, so a refusal is sent as a failure status in a normal
// result, not as an error answer.
JSON permissionAnswer(const EnginePermission& permission, bool granted) {
  EnginePermissionResponse response{
      .status = granted ? EngineResponseStatus::success : EngineResponseStatus::failure,
      .payload = {
          .sessionId = permission.sessionId, .execution = permission.execution, .data = permission.data}};
  response.payload.data.payload.granted = granted;
  return response.toJSON();
}

void answerPermission(EngineService& service, const jsonrpc::Request& request, const EngineAnswer& answer) {
  const auto permission =
      decodeParams<EnginePermission>(service, request, answer, "权限解析有误（1）", "权限解析有误（2）");
  if (!permission) return;
  const auto delegate = service.delegate();
  // No delegate, no grant: a plug-in gets a right only when the chat service says so.
  const bool granted = delegate && delegate->onPermissionRequest(service, *permission);
  engineLogger().info("Engin-PERMISSION: " + permission->data.payload.pluginName + " asked for " +
                      permission->data.payload.type + " (" + permission->data.action +
                      "): " + (granted ? "granted" : "refused"));
  answer(permissionAnswer(*permission, granted));
}

}  // namespace

// The username fills both "name" and "username". Optional fields that are unset are sent as empty
// strings, while "enterpriseConfig" is always null.
JSON userDetailAnswer(const TarvixEngine::UserInfo& userInfo) {
  return JSON{{"status", "success"},
              {"payload",
               {{"uid", userInfo.uid},
                {"name", userInfo.username},
                {"username", userInfo.username},
                {"displayName", userInfo.displayName},
                {"email", userInfo.email.value_or("")},
                {"license", userInfo.license.value_or("")},
                {"enterpriseConfig", nullptr},
                {"ideVersion", userInfo.ideVersion.value_or("")},
                {"version", userInfo.tarvixVersion.value_or("")},
                {"platform", AppConfig::platform()}}}};
}

void dispatchEngineRequest(EngineService& service, const jsonrpc::Request& request,
                           const EngineAnswer& answer) {
  // The lookup goes through the table of raw values, so a method missing there is answered with an
  // error before the switch.
  const auto method = fromRawValue<EngineHandleRequest>(std::string_view(request.method));
  if (!method) {
    answer(jsonrpc::ResponseError{kUnhandledEngineMethodCode, "Unhandled method: " + request.method,
                                  std::nullopt});
    return;
  }
  switch (*method) {
    case EngineHandleRequest::userDetail: {
      JSON result = userDetailAnswer(service.userInfo());
      // The licence is masked in a copy, so the log line hides it while the engine still gets the
      // real value.
      JSON logged = result;
      logged["payload"]["license"] = "***";
      engineLogger().info("Engin-USERDETAIL:" + logged.dump());
      answer(std::move(result));
      return;
    }
    // Returning without calling `answer` leaves these requests open; the server's `keepOpen` holds
    // their responders.
    case EngineHandleRequest::logMessage:
    case EngineHandleRequest::stsConsole:
    case EngineHandleRequest::chatAppend:
      return;
    case EngineHandleRequest::tarvixPlusInitialized:
      // Only the service's status changes here. The wait inside the server's initialisation was
      // already released by `receiveRequest` before it passed the request on.
      service.setStatus(EngineStatus::initialzed);
      return;
    case EngineHandleRequest::workspaceFolders:
      // The engine gets a list, though it holds just the one workspace of the service.
      answer(JSON::array({JSON{{"uri", service.workspaceURL()}, {"name", service.workspaceName()}}}));
      return;
    case EngineHandleRequest::requestPermission:
      answerPermission(service, request, answer);
      return;
    case EngineHandleRequest::chatUpdate: {
      const auto message =
          decodeParams<EngineChatMessage>(service, request, answer, "对话解析有误（1）", "对话解析有误（2）");
      if (!message) return;
      // The delegate sees the message before the engine gets its acknowledgement. Without a
      // delegate the empty object is still sent, so the engine is not left waiting.
      if (auto delegate = service.delegate()) delegate->onChatUpdate(service, *message);
      answer(JSON::object());
      return;
    }
    case EngineHandleRequest::chatFail: {
      const auto fail = decodeParams<EngineChatFail>(service, request, answer, "对话失败解析失败（1）",
                                                     "对话失败解析失败（2）");
      if (!fail) return;
      if (auto delegate = service.delegate()) delegate->onChatFail(service, *fail);
      answer(JSON::object());
      return;
    }
    case EngineHandleRequest::chatFinish: {
      const auto finish = decodeParams<EngineChatFinish>(service, request, answer, "对话结束解析失败（1）",
                                                         "对话结束解析失败（2）");
      if (!finish) return;
      // Only the message id is passed on from the decoded record.
      if (auto delegate = service.delegate()) delegate->onChatFinish(service, finish->messageId);
      answer(JSON::object());
      return;
    }
  }
}

}  // namespace tarvix
