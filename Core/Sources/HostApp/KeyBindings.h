// The key-binding step of the host app's start-up: Xcode keeps the user's customised shortcuts in
// ~/Library/Developer/Xcode/UserData/KeyBindings/Default.idekeybindings. Each binding there of one of
// five of the extension's commands takes that command's shortcut (Control-Command and a key) under
// "Keyboard Shortcut"; the file is written back, as an XML property list, only when at least one
// binding matched, and everything else in it is carried over. The step never creates the file.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace tarvix {

class KeyBindings {
 public:
  struct Row {
    std::string_view commandClass;
    /// In Xcode's key notation: "^" is Control, "@" Command.
    std::string_view keyString;
  };
  static constexpr std::array<Row, 5> commands{{
      {"AcceptSuggestionCommand", "^@\n"},
      {"RejectSuggestionCommand", "^@\\\\"},
      {"NextSuggestionCommand", "^@."},
      {"PreviousSuggestionCommand", "^@,"},
      {"ChatWithSelectionCommand", "^@y"},
  }};

  KeyBindings() = delete;

  /// Runs the step on the calling thread. A missing or malformed file, or one without a matching
  /// binding, stays as it is; a failed write goes to standard output and the log. Never throws.
  static void update();
  /// Where Xcode keeps the bindings, under the current HOME.
  static std::filesystem::path keyBindingsPath();
};

}  // namespace tarvix
