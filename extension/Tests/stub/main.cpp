// The stand-in background service of the extension's tests, started by bus activation. It appends
// every request it gets to $HOME/xpc-requests.log ("<member> <first line of the content>") and
// answers the editor requests by the content's first line:
//   "none"     no data and no error           "error"    a -1 error "建议失败"
//   "garbage"  data that is no UpdatedContent "cancel"   a -100 error
//   "hang"     nothing until a request whose first line is "release" comes, then as otherwise
//   "outside"  an edit that deletes lines 50...60
//   "keep"     a comment line inserted on top, with no new selection
//   otherwise  "    return 1\n" inserted below the caret's line, the caret at its end
#include "XPCServiceTesting/StubServiceProgram.h"
#include "XPCShared/EditorContent.h"
#include "XPCShared/XPCServiceProtocol.h"

#include "Concurrency/Concurrency.h"
#include "XPC/XPC.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace tarvix {
namespace {

void record(const std::string& member, const std::string& firstLine) {
  std::ofstream(std::string(std::getenv("HOME")) + "/xpc-requests.log", std::ios::app)
      << member << " " << firstLine << "\n";
}

XPCData bytes(const std::string& text) {
  return XPCData(text.begin(), text.end());
}

class StubService final : public XPCServiceProtocol {
 public:
  void getSuggestedCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("getSuggestedCode", content, std::move(reply));
  }
  void getNextSuggestedCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("getNextSuggestedCode", content, std::move(reply));
  }
  void getPreviousSuggestedCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("getPreviousSuggestedCode", content, std::move(reply));
  }
  void getSuggestionAcceptedCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("getSuggestionAcceptedCode", content, std::move(reply));
  }
  void getSuggestionRejectedCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("getSuggestionRejectedCode", content, std::move(reply));
  }
  void getRealtimeSuggestedCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("getRealtimeSuggestedCode", content, std::move(reply));
  }
  void chatWithSelectionWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("chatWithSelection", content, std::move(reply));
  }
  void promptToCodeWithEditorContent(XPCData content, XPCEditorReply reply) override {
    answer("promptToCode", content, std::move(reply));
  }
  void customCommandWithId(std::string, XPCData content, XPCEditorReply reply) override {
    answer("customCommand", content, std::move(reply));
  }
  void toggleRealtimeSuggestionWithReply(XPCErrorReply reply) override { reply(std::nullopt); }
  void prefetchRealtimeSuggestionsWithEditorContent(XPCData, XPCEmptyReply reply) override { reply(); }
  void getXPCServiceVersionWithReply(std::function<void(std::string, std::string)> reply) override {
    record("getXPCServiceVersion", "");
    reply("1.0.0-stub", "7");
  }
  void getXPCServiceAccessibilityPermissionWithReply(std::function<void(std::int64_t)> reply) override {
    reply(1);
  }
  void getXPCServiceExtensionPermissionWithReply(std::function<void(std::int64_t)> reply) override {
    reply(1);
  }
  void updaterGetAutoWithReply(std::function<void(bool)> reply) override { reply(false); }
  void updaterSetAutoWithAutoUpdate(bool, XPCEmptyReply reply) override { reply(); }
  void updaterCheckWithReply(XPCErrorReply reply) override { reply(std::nullopt); }

 private:
  void answer(const std::string& member, const XPCData& data, XPCEditorReply reply) {
    EditorContent editor;
    try {
      editor = decodeJSON<EditorContent>(std::string(data.begin(), data.end()));
    } catch (const std::exception& error) {
      return reply(std::nullopt, NSError("com.orvan.tarvix", -1, error.what()));
    }
    const auto directive = editor.content.substr(0, editor.content.find('\n'));
    record(member, directive);
    if (directive == "release") {
      for (auto& held : std::exchange(held_, {})) held();
    }
    if (directive == "none") return reply(std::nullopt, std::nullopt);
    if (directive == "garbage") return reply(bytes("{\"content\": 1"), std::nullopt);
    if (directive == "error") return reply(std::nullopt, NSError("com.orvan.tarvix", -1, "建议失败"));
    if (directive == "cancel") return reply(std::nullopt, NSError("com.orvan.tarvix", -100, "cancelled"));
    if (directive == "hang") {
      held_.push_back([editor, reply] { reply(bytes(encodeJSON(edit(editor, "hang"))), std::nullopt); });
      return;
    }
    reply(bytes(encodeJSON(edit(editor, directive))), std::nullopt);
  }

  static UpdatedContent edit(const EditorContent& editor, const std::string& directive) {
    UpdatedContent updated{.content = editor.content, .newSelection = {}, .modifications = {}};
    if (directive == "outside") {
      updated.modifications = {Modification::deleted(50, 60)};
      updated.newSelection = CursorRange::zero();
    } else if (directive == "keep") {
      updated.modifications = {Modification::inserted(0, {"// top\n"})};
    } else {
      const auto line = editor.cursorPosition.line + 1;
      updated.modifications = {Modification::inserted(line, {"    return 1\n"})};
      updated.newSelection = CursorRange::cursor({line, 12});
    }
    return updated;
  }

  std::vector<std::function<void()>> held_;
};

}  // namespace
}  // namespace tarvix

int main() {
  return tarvix::testing::serveStubXPCService(std::make_shared<tarvix::StubService>(),
                                              "ExtensionStubService");
}
