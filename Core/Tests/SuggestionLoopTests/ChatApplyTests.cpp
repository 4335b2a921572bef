// A chat answer's code applied to the stand-in Xcode's buffer from the chat page, every part real
// (SuggestionLoopWorld): the service runs its chat panel's page with Qt WebEngine's remote debugging
// on a free 127.0.0.1 port, through which scripts/ask-chat-page.mjs asks about the selection and
// presses the answer's Accept with the mouse, as a person would; the service hands the code to the
// extension, and Xcode's buffer has it.
#include "CommonTesting/Eventually.h"
#include "Foundation/Process.h"
#include "SuggestionLoopWorld/SuggestionLoopWorld.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedXcode;
using testing::SuggestionLoopWorld;

/// A port on 127.0.0.1 that nothing listens on at this moment.
int freePort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(socket);
  return port;
}

/// The service the bus starts inherits the test's environment: its page gets remote debugging.
struct RemoteDebugging {
  RemoteDebugging() : port(freePort()) {
    ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    if (::getuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);  // its sandbox refuses root
  }
  ~RemoteDebugging() { ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING"); }
  int port;
};

// What the agent streams for the chat question: a comment and the line, as one code block.
constexpr char kAppliedComment[] = "// One greeter, named Tarvix.";

JSON chatAnswer() {
  JSON stream = JSON::array();
  for (const std::string& piece :
       {std::string("Add a comment above it:\n"),
        "```swift\n" + std::string(kAppliedComment) + "\nlet greeter = Greeter(name: \"Tarvix\")\n```\n"}) {
    stream.push_back(JSON{{"status", "data"},
                          {"data", "data:" + JSON{{"uuid", "chat-answer"}, {"content", piece}}.dump()}});
  }
  stream.push_back(JSON{{"status", "done"}});
  return JSON{{"rules", JSON::array({JSON{{"method", "generateStream"}, {"stream", stream}}})}};
}

class ChatApplyTest : public ::testing::Test {
 protected:
  ChatApplyTest() { world.environment().setAgentScript(chatAnswer()); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "The bus's log:\n" << contents(world.bus().logPath());
  }
  static std::string contents(const std::filesystem::path& file) {
    std::ifstream stream(file);
    return {std::istreambuf_iterator<char>(stream), {}};
  }

  RemoteDebugging debugging;
  SuggestionLoopWorld world;
};

TEST_F(ChatApplyTest, AcceptBelowAnAnswersCodeInTheChatPagePutsTheCodeInXcodesBuffer) {
  ScriptedXcode xcode;
  xcode.answerTo("open " + world.mainFile().string() + "\n");
  const auto opened = xcode.answerTo("select 2 0 2 37\nrun 打开聊天\n");
  ASSERT_NE(opened.find("run 打开聊天: completed"), std::string::npos) << opened;

  std::vector<std::string> arguments{"--no-warnings"};
  const auto hasWebSocket =
      Process::run({.executable = NODE_PROGRAM,
                    .arguments = {"-e", "process.exit(typeof WebSocket === 'undefined' ? 1 : 0)"}});
  if (!hasWebSocket.termination.succeeded()) arguments.push_back("--experimental-websocket");
  for (const char* argument : {ASK_CHAT_PAGE, "--port"}) arguments.push_back(argument);
  arguments.push_back(std::to_string(debugging.port));
  for (const char* argument : {"--agent", "Tarvix", "--slash", "explain", "--question",
                               "What does this line do?", "--press", "Accept", "--timeout", "90"})
    arguments.push_back(argument);
  const auto asked = Process::run({.executable = NODE_PROGRAM, .arguments = arguments});
  ASSERT_TRUE(asked.termination.succeeded()) << asked.standardOutput << asked.standardError;
  EXPECT_NE(asked.standardOutput.find("=== pressed Accept ==="), std::string::npos) << asked.standardOutput;
  EXPECT_NE(asked.standardOutput.find(kAppliedComment), std::string::npos) << asked.standardOutput;

  // Applied above the selected line, as an answer to /explain is.
  const std::string applied =
      std::string(">>> buffer\nimport Foundation\n\n") + kAppliedComment +
      "\nlet greeter = Greeter(name: \"Tarvix\")\nlet greeter = Greeter(name: \"Tarvix\")\n"
      "print(greeter.greeting())\n<<< buffer\n";
  std::string buffer;
  EXPECT_TRUE(testing::eventually(
      [&] {
        buffer = xcode.answerTo("dump\n");
        return buffer.find(applied) != std::string::npos;
      },
      30s, 200ms))
      << buffer;
}

}  // namespace
}  // namespace tarvix
