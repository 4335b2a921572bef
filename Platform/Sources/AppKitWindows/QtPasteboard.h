// The general pasteboard over Qt's clipboard, for the GUI programs (installed with
// `Pasteboard::setGeneral` in main.cpp). Plain text only.
//
// QClipboard lives on the GUI thread: a call from another thread runs there and waits for it, so it
// must not come from work the GUI thread itself is waiting for.
#pragma once

#include "AppKit/Pasteboard.h"

namespace tarvix {

class QtPasteboard final : public Pasteboard {
 public:
  /// None when the clipboard holds no text (an empty text counts as text).
  std::optional<std::string> string() override;
  void setString(const std::string& text) override;
  void clearContents() override;
};

}  // namespace tarvix
