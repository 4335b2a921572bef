// The reply-error convention: a cancellation travels as code -100, any other failure as -1 with its
// text, both in the domain "com.orvan.tarvix".
#include "XPCShared/XPCErrors.h"

#include "Concurrency/Cancellation.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarvix {
namespace {

TEST(XPCErrors, ACancellationIsCodeMinus100AndAnythingElseMinus1WithItsText) {
  const auto cancelled = xpcReplyError(CancellationError());
  EXPECT_EQ(cancelled, NSError("com.orvan.tarvix", -100, CancellationError().what()));
  EXPECT_TRUE(isCancellationReplyError(cancelled));

  const auto failed = xpcReplyError(std::runtime_error("请求失败"));
  EXPECT_EQ(failed, NSError("com.orvan.tarvix", -1, "请求失败"));
  EXPECT_FALSE(isCancellationReplyError(failed));

  EXPECT_EQ(xpcReplyError(std::make_exception_ptr(CancellationError())).code(), -100);
  EXPECT_EQ(xpcReplyError(std::make_exception_ptr(std::logic_error("bad"))),
            NSError("com.orvan.tarvix", -1, "bad"));
  EXPECT_EQ(xpcReplyError(std::make_exception_ptr(42)).code(), -1);
  EXPECT_EQ(xpcReplyError(std::exception_ptr()).code(), -1);
  // Code -100 is a cancellation whatever the domain.
  EXPECT_TRUE(isCancellationReplyError(NSError("other.domain", -100, "x")));
}

}  // namespace
}  // namespace tarvix
