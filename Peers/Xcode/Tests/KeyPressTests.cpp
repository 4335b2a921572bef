// The script's key names: strokes with their modifiers, modifiers alone, and names it refuses.
#include "XcodePeer/KeyEventRouting.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarvix::xcode {
namespace {

using Kind = KeyPress::Kind;

TEST(KeyPressTest, NamesGiveTheirKeyCodesAndModifiers) {
  struct Case {
    const char* text;
    Kind kind;
    std::int64_t keyCode;
    CGEventFlags flags;
  };
  // A modifier alone has a key code of its own, 58 for Option and 56 for Shift, and keeps its flag
  // even in "Shift-up". The A key has code 0, so zero is a real key code and cannot mean "no key".
  const Case cases[] = {
      {"Tab", Kind::stroke, 48, 0},
      {"Escape", Kind::stroke, 53, 0},
      {"Option-Tab", Kind::stroke, 48, kCGEventFlagMaskAlternate},
      {"Control-Command-Y", Kind::stroke, 16, kCGEventFlagMaskControl | kCGEventFlagMaskCommand},
      {"Shift-A", Kind::stroke, 0, kCGEventFlagMaskShift},
      {"Option-down", Kind::modifierDown, 58, kCGEventFlagMaskAlternate},
      {"Shift-up", Kind::modifierUp, 56, kCGEventFlagMaskShift},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    const auto press = parseKeyPress(test.text);
    EXPECT_EQ(press.kind, test.kind);
    EXPECT_EQ(press.keyCode, test.keyCode);
    EXPECT_EQ(press.flags, test.flags);
  }
}

TEST(KeyPressTest, UnknownNamesAreRefused) {
  // Case counts ("tab"), a modifier needs a key after its hyphen, and "-down" goes with one
  // modifier, neither with a key nor with two modifiers.
  for (const char* text : {"", "Foo", "tab", "Option-", "Hyper-Tab", "Tab-down", "Option-Shift-down", "YY"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parseKeyPress(text), std::invalid_argument);
  }
}

// Parsing and naming undo each other, the order of the modifiers included: Control comes before
// Command.
TEST(KeyPressTest, APressIsNamedAsItIsWritten) {
  for (const char* text : {"Tab", "Option-Tab", "Escape", "Control-Command-Y", "Shift-Return", "Space"}) {
    SCOPED_TRACE(text);
    const auto press = parseKeyPress(text);
    EXPECT_EQ(keyPressName({kCGEventKeyDown, press.keyCode, press.flags}), text);
  }
}

}  // namespace
}  // namespace tarvix::xcode
