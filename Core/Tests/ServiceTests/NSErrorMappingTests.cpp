// The error mapping of XPC replies, kind by kind: the link's failures with their Chinese-prefixed
// texts, a cancellation as -100, everything else as -1 with its own text; always domain
// "com.orvan.tarvix".
#include "Service/NSErrorMapping.h"

#include "Concurrency/Cancellation.h"
#include "JSONCoding/JSONCoding.h"
#include "JSONRPC/Errors.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using jsonrpc::JSONRPCError;

// Hands nsErrorFrom ready-made exception pointers, so nothing has to be thrown for most kinds, and
// compares domain, code and text. Only the text of a real JSON decoding failure is fetched by this
// function, which provokes one and returns its message, or an empty string if nothing was thrown.
std::string decodingFailure() {
  try {
    decodeJSON<int>("{oops");
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

// A server's own code, such as 500, survives only inside the text, and the mapped code is still
// -1. A relayed NSError likewise loses its domain and its code 7 and keeps its description. The
// thrown int is no std::exception and has no text to offer, so it gets the general one.
TEST(NSErrorMappingTest, EveryKindMapsToItsCodeAndText) {
  struct Case {
    std::exception_ptr error;
    std::int32_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(JSONRPCError::serverError(500, "M")), -1, "服务异常: (500) M"},
      {std::make_exception_ptr(JSONRPCError::serverError(-32601, "no such method")), -1,
       "服务异常: (-32601) no such method"},
      {std::make_exception_ptr(JSONRPCError::timedOut("getCompletions", std::chrono::seconds(30))), -1,
       "Timeout"},
      {std::make_exception_ptr(JSONRPCError::decodingFailed("bad frame")), -1,
       "无法解码请求: A message could not be decoded: bad frame"},
      {std::make_exception_ptr(JSONRPCError::serverUnavailable("The completion agent is not running.")), -1,
       "服务未启动。"},
      {std::make_exception_ptr(CancellationError()), -100, "The task was cancelled."},
      {std::make_exception_ptr(std::runtime_error("Can't find workspace.")), -1, "Can't find workspace."},
      {std::make_exception_ptr(NSError("elsewhere", 7, "relayed")), -1, "relayed"},
      {std::make_exception_ptr(42), -1, "An unknown error occurred."},
  };
  for (const auto& [error, code, text] : cases) {
    const auto mapped = nsErrorFrom(error);
    EXPECT_EQ(mapped.domain(), "com.orvan.tarvix") << text;
    EXPECT_EQ(mapped.code(), code) << text;
    EXPECT_EQ(mapped.localizedDescription(), text);
  }
  // The wording of the JSON failure is not pinned down, only that it reaches the description: an
  // empty text would mean that decoding had not failed.
  const auto decoding = nsErrorFrom(std::make_exception_ptr(std::runtime_error(decodingFailure())));
  EXPECT_EQ(decoding.code(), -1);
  EXPECT_FALSE(decoding.localizedDescription().empty());
}

}  // namespace
}  // namespace tarvix
