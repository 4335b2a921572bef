// The stand-in background service of the client's tests: started by bus activation from the tests'
// launch agent, it listens on "com.orvan.tarvix.xpcservice" and answers every method of
// XPCServiceProtocol from what the request carries, so that a test sees each argument come back.
//
// Editor requests (1 to 9) answer from the request's "content":
//   ""                              no data and no error
//   "error <code> <domain> <text>"  that reply error
//   "garbage"                       data that is not an UpdatedContent
//   "hang"                          no reply until a customCommand with the id "release" comes
//   anything else                   an UpdatedContent with the content "<member> <content>" (for
//                                   customCommand "<member> <id> <content>"), the first selection as
//                                   its new selection, and one edit inserting the request's lines at the
//                                   caret's line
// toggleRealtimeSuggestion: done on odd calls, a -1 error on even ones. prefetch: "hang" holds, any
// other content is appended to $HOME/xpc-stub-prefetched and answered. Version "1.0.0-stub" "42";
// Accessibility 1; extension permission 7 (a raw value that names no case); the automatic-update flag
// is what updaterSetAuto last set (false at start); the update check answers with no error.
#include "XPCServiceTesting/StubServiceProgram.h"
#include "XPCShared/EditorContent.h"
#include "XPCShared/XPCServiceProtocol.h"

#include "Concurrency/Concurrency.h"
#include "XPC/XPC.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarvix {
namespace {

XPCData bytes(const std::string& text) {
  return XPCData(text.begin(), text.end());
}

std::string text(const XPCData& data) {
  return std::string(data.begin(), data.end());
}

class StubService final : public XPCServiceProtocol {
 public:
  void getSuggestedCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("getSuggestedCode", "", content, std::move(reply));
  }
  void getNextSuggestedCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("getNextSuggestedCode", "", content, std::move(reply));
  }
  void getPreviousSuggestedCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("getPreviousSuggestedCode", "", content, std::move(reply));
  }
  void getSuggestionAcceptedCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("getSuggestionAcceptedCode", "", content, std::move(reply));
  }
  void getSuggestionRejectedCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("getSuggestionRejectedCode", "", content, std::move(reply));
  }
  void getRealtimeSuggestedCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("getRealtimeSuggestedCode", "", content, std::move(reply));
  }
  void chatWithSelectionWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("chatWithSelection", "", content, std::move(reply));
  }
  void promptToCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("promptToCode", "", content, std::move(reply));
  }
  void customCommandWithId(std::string id, XPCData content, XPCEditorReply reply) override {
    if (id == "release") {
      for (auto& held : std::exchange(held_, {})) held();
    }
    answer("customCommand", id + " ", content, std::move(reply));
  }
  void toggleRealtimeSuggestionWithReply(XPCErrorReply reply) override {
    if (++toggles_ % 2 == 1) return reply(std::nullopt);
    reply(NSError("com.orvan.tarvix", -1, "实时建议切换失败"));
  }
  void prefetchRealtimeSuggestionsWithEditorContent(XPCData content, XPCEmptyReply reply) override {
    const auto editor = decodeJSON<EditorContent>(text(content));
    if (editor.content == "hang") {
      held_.push_back([reply] { reply(); });
      return;
    }
    std::ofstream(std::string(std::getenv("HOME")) + "/xpc-stub-prefetched", std::ios::app)
        << editor.content << "\n";
    reply();
  }
  void getXPCServiceVersionWithReply(std::function<void(std::string, std::string)> reply) override {
    reply("1.0.0-stub", "42");
  }
  void getXPCServiceAccessibilityPermissionWithReply(std::function<void(std::int64_t)> reply) override {
    reply(1);
  }
  void getXPCServiceExtensionPermissionWithReply(std::function<void(std::int64_t)> reply) override {
    reply(7);
  }
  void updaterGetAutoWithReply(std::function<void(bool)> reply) override { reply(autoUpdate_); }
  void updaterSetAutoWithAutoUpdate(bool autoUpdate, XPCEmptyReply reply) override {
    autoUpdate_ = autoUpdate;
    reply();
  }
  void updaterCheckWithReply(XPCErrorReply reply) override { reply(std::nullopt); }

 private:
  void answer(const std::string& member, const std::string& prefix, const XPCData& content,
              XPCEditorReply reply) {
    EditorContent editor;
    try {
      editor = decodeJSON<EditorContent>(text(content));
    } catch (const std::exception& error) {
      return reply(std::nullopt, NSError("com.orvan.tarvix", -1, error.what()));
    }
    if (editor.content.empty()) return reply(std::nullopt, std::nullopt);
    if (editor.content == "garbage") return reply(bytes("{\"content\": 1"), std::nullopt);
    if (editor.content == "hang") {
      held_.push_back([reply] {
        reply(
            bytes(encodeJSON(UpdatedContent{.content = "released", .newSelection = {}, .modifications = {}})),
            std::nullopt);
      });
      return;
    }
    if (editor.content.starts_with("error ")) {
      std::istringstream words(editor.content.substr(6));
      std::int32_t code = 0;
      std::string domain;
      std::string message;
      words >> code >> domain;
      std::getline(words >> std::ws, message);
      return reply(std::nullopt, NSError(domain, code, message));
    }
    UpdatedContent updated{
        .content = member + " " + prefix + editor.content,
        .newSelection = {},
        .modifications = {Modification::inserted(editor.cursorPosition.line, editor.lines)}};
    if (!editor.selections.empty()) {
      updated.newSelection = CursorRange(editor.selections.front().start, editor.selections.front().end);
    }
    reply(bytes(encodeJSON(updated)), std::nullopt);
  }

  std::vector<std::function<void()>> held_;
  int toggles_ = 0;
  bool autoUpdate_ = false;
};

}  // namespace
}  // namespace tarvix

int main() {
  return tarvix::testing::serveStubXPCService(std::make_shared<tarvix::StubService>(), "XPCStubService");
}
