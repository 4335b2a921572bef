// Reading and carrying out the script's lines.
#include "XcodePeer/XcodeScript.h"

#include "XcodePeer/ScreenPicture.h"

#include <QPixmap>

#include <sstream>
#include <stdexcept>

namespace tarvix::xcode {

namespace {

// Carries out a script against a live session, one line at a time. runScript takes a line from the
// channel, parse splits it, and runLine awaits the commands that take time or hands the line to
// runAtOnce. A branch that edits the document directly must call documentChanged afterwards, or
// the window and the Accessibility tree keep the old state. Failures are thrown, and runScript
// alone catches them, so one bad line does not end the script.
struct ScriptLine {
  std::string command;
  std::string rest;
};

// Only the first space separates: "run Sort Lines" becomes "run" and "Sort Lines", and "type  x"
// with two spaces keeps the second one as text to type.
ScriptLine parse(const std::string& line) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return {line, ""};
  return {line.substr(0, space), line.substr(space + 1)};
}

// Reading stops at the first word that is no number, and only a stop at the end of the text counts
// as complete. With a count of 2, "3 7" gives {3, 7}, while "3" fails on the count and "3 7 x"
// because input is left over.
std::vector<std::int64_t> numbers(const std::string& text, std::size_t count) {
  std::istringstream words(text);
  std::vector<std::int64_t> values;
  for (std::int64_t value = 0; words >> value;) values.push_back(value);
  if (values.size() != count || !words.eof()) {
    throw std::invalid_argument("expected " + std::to_string(count) + " whole numbers, got \"" + text + "\"");
  }
  return values;
}

double fraction(const std::string& text) {
  std::istringstream words(text);
  double value = 0;
  // Trailing blanks are skipped before the end is tested, so "0.5 " passes and "0.5 x" throws.
  // Both bounds are allowed.
  if (!(words >> value) || !(words >> std::ws).eof() || value < 0 || value > 1) {
    throw std::invalid_argument("expected a number from 0 to 1, got \"" + text + "\"");
  }
  return value;
}

std::string positionText(const XCSourceTextPosition& position) {
  return std::to_string(position.line) + ":" + std::to_string(position.column);
}

void dump(XcodeSession& session, const ScriptOutput& output) {
  const auto& document = session.document();
  auto text = document.text();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  output(">>> buffer");
  // This tests the untrimmed text: a buffer holding just a line break prints one empty line
  // between the markers, an empty buffer prints none.
  if (!document.text().empty()) output(text);
  output("<<< buffer");
  const auto start = document.position(document.selection().location);
  const auto end = document.position(document.selection().location + document.selection().length);
  output("selection " + positionText(start) + "-" + positionText(end));
}

// The lines that need no waiting; false for a command this does not know.
bool runAtOnce(XcodeSession& session, const ScriptLine& line, const ScriptOutput& output) {
  auto& document = session.document();
  if (line.command == "open") {
    session.open(line.rest);
  } else if (line.command == "type") {
    document.type(unescapeScriptText(line.rest));
    session.documentChanged();
  } else if (line.command == "caret") {
    const auto at = numbers(line.rest, 2);
    document.moveCaret({at[0], at[1]});
    session.documentChanged();
  } else if (line.command == "select") {
    const auto at = numbers(line.rest, 4);
    document.select({{at[0], at[1]}, {at[2], at[3]}});
    session.documentChanged();
  } else if (line.command == "press") {
    const auto& items = session.accessibility().commandItems();
    const auto item = items.find(line.rest);
    if (item == items.end()) throw std::invalid_argument("no menu item \"" + line.rest + "\"");
    // Success means only that the press was taken. The command runs later on the main executor, so
    // the next script line may run before it; "run" is the command that waits.
    if (item->second.performAction("AXPress") != AXError::success)
      throw std::runtime_error("the press failed");
  } else if (line.command == "completions" && (line.rest == "show" || line.rest == "hide")) {
    // An argument other than "show" or "hide" fails the condition above, reaches the final else
    // and is reported as an unknown command; "focus" treats its argument the same way.
    if (line.rest == "show") {
      session.accessibility().showCompletionPanel();
    } else {
      session.accessibility().hideCompletionPanel();
    }
  } else if (line.command == "scroll") {
    session.window().scrollTo(fraction(line.rest));
  } else if (line.command == "focus" && (line.rest == "editor" || line.rest == "window")) {
    session.accessibility().focus(line.rest == "editor" ? XcodeAccessibilityTree::Focus::editor
                                                        : XcodeAccessibilityTree::Focus::window);
  } else if (line.command == "frame") {
    const auto frame = numbers(line.rest, 4);
    session.window().setGeometry(static_cast<int>(frame[0]), static_cast<int>(frame[1]),
                                 static_cast<int>(frame[2]), static_cast<int>(frame[3]));
  } else if (line.command == "dump") {
    dump(session, output);
  } else if (line.command == "save") {
    document.save(line.rest.empty() ? std::nullopt : std::optional<std::filesystem::path>(line.rest));
  } else if (line.command == "screenshot") {
    if (!session.window().grab().save(QString::fromStdString(line.rest), "PNG")) {
      throw std::runtime_error("cannot write the screenshot " + line.rest);
    }
  } else if (line.command == "screen") {
    // "screen <path>" or "screen <path> <folder of other programs' windows>"
    const auto space = line.rest.find(' ');
    // Without a space, substr gets npos and takes the whole argument. With "a.png my shots" the
    // path is "a.png" and the folder "my shots", so the folder may contain spaces but the path may
    // not.
    const std::string path = line.rest.substr(0, space);
    std::optional<std::filesystem::path> others;
    if (space != std::string::npos) others = line.rest.substr(space + 1);
    if (path.empty() || !screenPicture(session.window(), others).save(QString::fromStdString(path), "PNG")) {
      throw std::runtime_error("cannot write the picture of the screen " + path);
    }
  } else if (line.command == "echo") {
    output(line.rest);
  } else {
    return false;
  }
  return true;
}

Task<void> runLine(std::shared_ptr<XcodeSession> session, ScriptLine line, ScriptOutput output) {
  if (line.command == "run") {
    auto running = session->runCommand(line.rest);
    auto error = co_await std::move(running);
    // An error the command completes with is an ordinary answer and leaves the script's result
    // alone. When runCommand throws instead, as for an unknown title, this line is skipped and
    // runScript answers "error: ..." and counts the failure.
    output("run " + line.rest + (error ? ": error: " + error->localizedDescription() : ": completed"));
    co_return;
  }
  if (line.command == "key") {
    auto pressing = session->keys().press(parseKeyPress(line.rest));
    const bool passed = co_await std::move(pressing);
    output("key " + line.rest + (passed ? ": passed" : ": swallowed"));
    co_return;
  }
  if (line.command == "sleep") {
    const auto milliseconds = numbers(line.rest, 1)[0];
    auto pause = sleepFor(std::chrono::milliseconds(milliseconds));
    co_await pause;
    co_return;
  }
  if (!runAtOnce(*session, line, output))
    throw std::invalid_argument("unknown command \"" + line.command + "\"");
}

}  // namespace

// A backslash before any character but n or t yields that character, which also covers the doubled
// backslash. One at the very end has nothing to escape and is kept as it is.
std::string unescapeScriptText(std::string_view text) {
  std::string result;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '\\' || index + 1 == text.size()) {
      result.push_back(text[index]);
      continue;
    }
    const char next = text[++index];
    result.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
  }
  return result;
}

Task<int> runScript(std::shared_ptr<XcodeSession> session, ChannelReceiver<std::string> lines,
                    ScriptOutput output) {
  int result = 0;
  while (auto text = co_await lines.next()) {
    // Only a "#" in the first column marks a comment; with a space before it, parse finds an empty
    // command name and the line fails.
    if (text->empty() || text->front() == '#') continue;
    auto line = parse(*text);
    if (line.command == "quit") break;
    std::string failure;
    try {
      auto running = runLine(session, line, output);
      co_await std::move(running);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure.empty()) continue;
    output("error: " + failure);
    // Later successes do not reset this, and "quit" still returns it.
    result = 1;
  }
  co_return result;
}

}  // namespace tarvix::xcode
