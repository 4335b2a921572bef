// The methods the chat engine sends to the app, and their dispatch: each request is decoded, handed
// to the engine service's delegate and answered, at most once, on the link's reading context.
// Methods that need no answer are left unanswered; a method not in the table gets an error with
// code 32603 (positive, as the engine expects it).
#pragma once

#include "JSONCoding/RawValue.h"
#include "TarvixEngine/EngineService.h"

namespace tarvix {

enum class EngineHandleRequest {
  userDetail,
  logMessage,
  tarvixPlusInitialized,
  workspaceFolders,
  stsConsole,
  requestPermission,
  chatUpdate,
  chatFail,
  chatAppend,
  chatFinish,
};

template <>
struct RawValueCases<EngineHandleRequest> {
  using R = EngineHandleRequest;
  static constexpr std::string_view typeName = "EngineHandleRequest";
  static constexpr auto cases = std::to_array<std::pair<R, std::string_view>>({
      {R::userDetail, "USER_DETAIL"},
      {R::logMessage, "window/logMessage"},
      {R::tarvixPlusInitialized, "TARVIX_PLUS_INITIALIZED"},
      {R::workspaceFolders, "TARVIX_LSP_WORKSPACE_FOLDERS"},
      {R::stsConsole, "TARVIX_LSP_REMOTE_CONSOLE"},
      {R::requestPermission, "REQUEST_PERMISSION"},
      {R::chatUpdate, "TARVIX_PLUS_DRAW_CHAT_UPDATE"},
      {R::chatFail, "TARVIX_PLUS_DRAW_CHAT_FAIL"},
      {R::chatAppend, "TARVIX_PLUS_DRAW_CHAT_APPEND"},
      {R::chatFinish, "TARVIX_PLUS_DRAW_CHAT_FINISH"},
  });
};

/// The code of the error answer to a method that is not handled.
inline constexpr std::int64_t kUnhandledEngineMethodCode = 32603;
/// The code of the error answer to params that do not decode.
inline constexpr std::int64_t kEngineParamsErrorCode = 1000;

/// The answer to "USER_DETAIL" for this user record and platform.
JSON userDetailAnswer(const TarvixEngine::UserInfo& userInfo);

/// Decodes, answers and reports one engine request. Returns at once.
void dispatchEngineRequest(EngineService& service, const jsonrpc::Request& request,
                           const EngineAnswer& answer);

}  // namespace tarvix
