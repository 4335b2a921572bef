// The general pasteboard (NSPasteboard.general), plain text only: what the chat reads for a
// custom command's "{{clipboard}}" and where it copies code to.
//
// `Pasteboard` is the interface; `QtPasteboard` (AppKitWindows, over QClipboard) is the real one that
// the GUI programs install, `InMemoryPasteboard` a process-local one for tests and for programs
// without a display. Implementations are safe to call from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarvix {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  /// The plain-text string on the pasteboard; none when it holds no text.
  virtual std::optional<std::string> string() = 0;
  /// Replaces the pasteboard's contents with `text`.
  virtual void setString(const std::string& text) = 0;
  /// Empties the pasteboard.
  virtual void clearContents() = 0;

  /// The process's pasteboard: the one installed last, else a process-local in-memory one.
  static std::shared_ptr<Pasteboard> general();
  /// Installs the process's pasteboard (main.cpp, tests); null goes back to the in-memory one.
  static void setGeneral(std::shared_ptr<Pasteboard> pasteboard);
};

class InMemoryPasteboard final : public Pasteboard {
 public:
  std::optional<std::string> string() override;
  void setString(const std::string& text) override;
  void clearContents() override;

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

/// Installs a pasteboard for the life of a scope, then puts the previous one back.
class ScopedPasteboard {
 public:
  explicit ScopedPasteboard(std::shared_ptr<Pasteboard> pasteboard);
  ~ScopedPasteboard();
  ScopedPasteboard(const ScopedPasteboard&) = delete;
  ScopedPasteboard& operator=(const ScopedPasteboard&) = delete;

 private:
  std::shared_ptr<Pasteboard> previous_;
};

}  // namespace tarvix
