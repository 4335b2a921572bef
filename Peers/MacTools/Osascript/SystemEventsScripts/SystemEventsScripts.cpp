/*
 * Turns a small, fixed set of AppleScript texts into a Script value and carries that value out.
 * parse splits the source into lines of tokens, picks a form by the number of lines that hold
 * words, and matches the words one by one, throwing at the first that differs. run then looks at
 * which alternative the Script holds and acts through the workspace or the Accessibility tree.
 * Nothing is shared between the two but the Script, so a syntax error is raised before anything is
 * carried out.
 */
#include "SystemEventsScripts/SystemEventsScripts.h"

#include "AXExtension/AXExtension.h"
#include "Accessibility/Accessibility.h"
#include "AppKit/NSWorkspace.h"

#include <charconv>
#include <limits>
#include <optional>

namespace tarvix::osascript {

namespace {

constexpr int kSyntaxErrorNumber = -2741;   // "Expected ... but found ..."
constexpr int kNoSuchObjectNumber = -1728;  // "Can’t get ..."
constexpr int kInvalidIndexNumber = -1719;
constexpr int kHandlerFailedNumber = -10000;
constexpr int kUserCanceledNumber = -128;

// The literal flag takes part in the comparison, so the word tell and the string "tell" are
// different tokens and a quoted string cannot pass for a keyword.
struct Token {
  bool literal = false;
  std::string text;
  friend bool operator==(const Token&, const Token&) = default;
};

using Line = std::vector<Token>;

// Does not return, which lets callers use a token or an optional straight after the check that
// calls it.
[[noreturn]] void syntaxError(const std::string& found) {
  throw ScriptError(ScriptError::Kind::syntax, "Expected end of line, etc. but found “" + found + "”.",
                    kSyntaxErrorNumber);
}

[[noreturn]] void executionError(const std::string& message, int number) {
  throw ScriptError(ScriptError::Kind::execution, message, number);
}

// Words and string literals ("\"" and "\\" escape a quote and a backslash).
Line tokenize(std::string_view line) {
  Line tokens;
  std::size_t index = 0;
  while (index < line.size()) {
    const char c = line[index];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++index;
      continue;
    }
    Token token;
    if (c == '"') {
      token.literal = true;
      bool closed = false;
      for (++index; index < line.size(); ++index) {
        // A backslash takes the next character as it stands, whatever it is, so \" adds a quote
        // without closing the literal. As the last character of the line it is kept as text, and
        // the literal then counts as unclosed.
        if (line[index] == '\\' && index + 1 < line.size()) {
          token.text.push_back(line[++index]);
        } else if (line[index] == '"') {
          closed = true;
          ++index;
          break;
        } else {
          token.text.push_back(line[index]);
        }
      }
      // Lines are split before they are tokenized, so a literal cannot run over a line break.
      if (!closed) {
        throw ScriptError(ScriptError::Kind::syntax, "Expected “\"” but found end of script.",
                          kSyntaxErrorNumber);
      }
    } else {
      // A quote also ends a word: a"b" gives the word a and then the literal b, with no blank
      // needed between them.
      while (index < line.size() && line[index] != ' ' && line[index] != '\t' && line[index] != '\r' &&
             line[index] != '"') {
        token.text.push_back(line[index++]);
      }
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::vector<Line> tokenizeLines(std::string_view source) {
  std::vector<Line> lines;
  std::size_t start = 0;
  // The test is <= so that the text after the last line break is read too, even when empty. start
  // then becomes size + 1 and ends the loop. An empty source goes round once and gives no lines.
  while (start <= source.size()) {
    auto end = source.find('\n', start);
    if (end == std::string_view::npos) end = source.size();
    auto line = tokenize(source.substr(start, end - start));
    // Blank lines are dropped, so a kept line has at least one token and the line counts in parse
    // ignore empty lines.
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string spelled(const Token& token) {
  return token.literal ? "\"" + token.text + "\"" : token.text;
}

// Accepts a bare decimal word from 1 up to the largest pid_t. The number is read into a long long
// first, so 99999999999 parses whole and is then refused by the range test where pid_t has 32
// bits. Something like 12a is refused because reading stops before the end of the word.
std::optional<pid_t> processIdentifier(const Token& token) {
  if (token.literal || token.text.empty()) return std::nullopt;
  long long value = 0;
  const auto* end = token.text.data() + token.text.size();
  const auto [stop, error] = std::from_chars(token.text.data(), end, value);
  if (error != std::errc() || stop != end || value <= 0 || value > std::numeric_limits<pid_t>::max())
    return std::nullopt;
  return static_cast<pid_t>(value);
}

// Whether `line` is `pattern` word for word; "#" in the pattern stands for a process id, which is
// kept in `pid`. Throws the syntax error at the first word that differs.
void expect(const Line& line, std::string_view pattern, std::optional<pid_t>* pid = nullptr) {
  // The pattern goes through the same tokenizer as the script, so a quoted name in it becomes a
  // literal and must be quoted in the script as well.
  const auto wanted = tokenize(pattern);
  for (std::size_t index = 0; index < wanted.size(); ++index) {
    if (index >= line.size()) syntaxError("end of line");
    // Without a pid to fill, "#" is compared like other words.
    if (pid && !wanted[index].literal && wanted[index].text == "#") {
      *pid = processIdentifier(line[index]);
      if (!*pid) syntaxError(spelled(line[index]));
      continue;
    }
    if (!(line[index] == wanted[index])) syntaxError(spelled(line[index]));
  }
  // The pattern matched but the line goes on; the first extra word is the one reported.
  if (line.size() > wanted.size()) syntaxError(spelled(line[wanted.size()]));
}

// Reads the clause's words from `index` on.
class ClauseReader {
 public:
  // Keeps a reference, so the line must outlive the reader.
  explicit ClauseReader(const Line& line) : line_(line) {}
  // Looks ahead without moving the position, so the caller can choose a branch and then consume
  // the same words with words(). Running past the end of the line is false here, not an error.
  bool at(std::initializer_list<std::string_view> words) const {
    std::size_t index = index_;
    for (const auto word : words) {
      if (index >= line_.size() || line_[index].literal || line_[index].text != word) return false;
      ++index;
    }
    return true;
  }
  // Consumes the words in order and throws at the first that is missing, quoted or different.
  void words(std::initializer_list<std::string_view> words) {
    for (const auto word : words) {
      if (index_ >= line_.size()) syntaxError("end of line");
      if (line_[index_].literal || line_[index_].text != word) syntaxError(spelled(line_[index_]));
      ++index_;
    }
  }
  std::string literal() {
    if (index_ >= line_.size()) syntaxError("end of line");
    if (!line_[index_].literal) syntaxError(spelled(line_[index_]));
    return line_[index_++].text;
  }
  void end() const {
    if (index_ < line_.size()) syntaxError(spelled(line_[index_]));
  }

 private:
  const Line& line_;
  std::size_t index_ = 0;
};

// "click menu bar item "A" of menu bar 1", or "click menu item "C" (of menu 1 of menu item "B")* of
// menu bar item "A" of menu bar 1".
std::vector<std::string> clickedPath(const Line& line) {
  ClauseReader reader(line);
  reader.words({"click"});
  if (reader.at({"menu", "bar", "item"})) {
    reader.words({"menu", "bar", "item"});
    std::vector<std::string> path{reader.literal()};
    reader.words({"of", "menu", "bar", "1"});
    reader.end();
    return path;
  }
  reader.words({"menu", "item"});
  // The clause names the innermost item first, so titles are gathered from the item to press
  // outwards.
  std::vector<std::string> items{reader.literal()};
  while (true) {
    reader.words({"of"});
    // Both continuations begin with the word menu, so the second word decides: "menu 1" leads to
    // another enclosing menu item, "menu bar item" ends the chain.
    if (reader.at({"menu", "1"})) {
      reader.words({"menu", "1", "of", "menu", "item"});
      items.push_back(reader.literal());
      continue;
    }
    reader.words({"menu", "bar", "item"});
    std::vector<std::string> path{reader.literal()};
    reader.words({"of", "menu", "bar", "1"});
    reader.end();
    // Reversing the items puts the path in the order it is walked. For menu item "C" of menu 1 of
    // menu item "B" of menu bar item "A", items is C, B and path starts as A, which gives A, B, C.
    path.insert(path.end(), items.rbegin(), items.rend());
    return path;
  }
}

// One entry for each line of the script that holds words, in order; parseMenuScript compares them
// by position, so a change to the script's form has to be made here line for line.
constexpr std::string_view kMenuScriptLines[] = {
    "tell application \"System Events\"",
    "set theprocs to every process whose unix id is #",
    "repeat with proc in theprocs",
    "tell proc",
    "repeat with theMenu in menus of menu bar 1",
    "set theValue to value of attribute \"AXVisibleChildren\" of theMenu",
    "if theValue is not {} then",
    "return",
    "end if",
    "end repeat",
    "",  // the click clause
    "end tell",
    "end repeat",
    "end tell",
};
// Zero-based position of the empty entry above. It must move with that entry, since this line goes
// to clickedPath and the others to expect.
constexpr std::size_t kClickLine = 10;

Script parseMenuScript(const std::vector<Line>& lines) {
  // The count is checked first so the loop can index both lists together. With a wrong count the
  // error names the first word of the last line: a complete script followed by "delay 1" has 15
  // lines instead of 14 and reports delay.
  if (lines.size() != std::size(kMenuScriptLines)) syntaxError(spelled(lines.back().front()));
  std::optional<pid_t> pid;
  ClickMenuItem click;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index == kClickLine) {
      click.path = clickedPath(lines[index]);
    } else {
      expect(lines[index], kMenuScriptLines[index], &pid);
    }
  }
  // Holds a value by now: the "#" in the second line either filled it or made expect throw.
  click.pid = *pid;
  return click;
}

// MARK: Carrying scripts out

std::shared_ptr<RunningApplication> runningProcess(NSWorkspace& workspace, pid_t pid) {
  for (auto& application : workspace.runningApplications()) {
    // Entries already marked as terminated are passed over, so a process that has ended counts as
    // not found.
    if (application->processIdentifier() == pid && !application->isTerminated()) return application;
  }
  return nullptr;
}

// Names the process for error messages, with its id in place of the name when it has none.
std::string processName(const RunningApplication& application) {
  return "process \"" +
         application.localizedName().value_or(std::to_string(application.processIdentifier())) + "\"";
}

// Looks at direct children only and takes the first match in tree order. Without a title the role
// alone decides, which is how "menu 1" is found.
std::optional<AXUIElement> childWith(const AXUIElement& parent, std::string_view role,
                                     const std::optional<std::string>& title) {
  for (const auto& child : ax::children(parent)) {
    if (ax::role(child) == role && (!title || ax::title(child) == *title)) return child;
  }
  return std::nullopt;
}

// Goes two levels down, from bar to bar items to their menus, and takes a menu with visible
// children as open. It plays the part of the script's inner repeat.
bool anyMenuOpen(const AXUIElement& menuBar) {
  for (const auto& item : ax::children(menuBar)) {
    for (const auto& menu : ax::children(item)) {
      if (ax::role(menu) == "AXMenu" && !ax::visibleChildren(menu).empty()) return true;
    }
  }
  return false;
}

void click(const ClickMenuItem& script, const RunningApplication& application) {
  // Grows from the outside in as the walk goes down, so an error can spell out where the search
  // stopped.
  std::string described = "menu bar 1 of " + processName(application);
  const auto menuBar = ax::menuBar(AXUIElementCreateApplication(script.pid));
  if (!menuBar)
    executionError("System Events got an error: Can’t get " + described + ". Invalid index.",
                   kInvalidIndexNumber);
  // Comes before the path is looked up, so while a menu is open even a path that does not exist
  // ends quietly.
  if (anyMenuOpen(*menuBar)) return;

  // Captures described by reference, so the message carries the steps found up to the moment of
  // the call. It ends by throwing, which is why the code after each call can use the element.
  const auto missing = [&](const std::string& what) {
    executionError("System Events got an error: Can’t get " + what + " of " + described + ".",
                   kNoSuchObjectNumber);
  };
  auto item = childWith(*menuBar, "AXMenuBarItem", script.path.front());
  if (!item) missing("menu bar item \"" + script.path.front() + "\"");
  described = "menu bar item \"" + script.path.front() + "\" of " + described;
  // Each further title takes two steps, into the item's menu and then to the entry with that
  // title. A path with a single title skips the loop, and the menu bar item itself is pressed.
  for (std::size_t index = 1; index < script.path.size(); ++index) {
    const auto menu = childWith(*item, "AXMenu", std::nullopt);
    if (!menu) missing("menu 1");
    described = "menu 1 of " + described;
    item = childWith(*menu, "AXMenuItem", script.path[index]);
    if (!item) missing("menu item \"" + script.path[index] + "\"");
    described = "menu item \"" + script.path[index] + "\" of " + described;
  }
  if (item->performAction("AXPress") != AXError::success)
    executionError("System Events got an error: AppleEvent handler failed.", kHandlerFailedNumber);
}

}  // namespace

ScriptError::ScriptError(Kind kind, std::string message, int number)
    : std::runtime_error(std::move(message)), kind_(kind), number_(number) {}

std::string ScriptError::report(std::size_t sourceLength) const {
  return "0:" + std::to_string(sourceLength) + ": " + (kind_ == Kind::syntax ? "syntax" : "execution") +
         " error: " + what() + " (" + std::to_string(number_) + ")";
}

// The number of lines that hold words picks the form: one is a quit, three is bring to front, and
// other counts are tried as the menu script. Messages therefore depend on the count as well as on
// the words.
Script parse(std::string_view source) {
  const auto lines = tokenizeLines(source);
  if (lines.empty()) syntaxError("end of script");
  if (lines.size() == 1) {
    ClauseReader reader(lines.front());
    reader.words({"tell", "application"});
    // The application name is free here, while the other two forms accept only "System Events".
    QuitApplication quit{reader.literal()};
    reader.words({"to", "quit"});
    reader.end();
    return quit;
  }
  if (lines.size() == 3) {
    std::optional<pid_t> pid;
    expect(lines[0], "tell application \"System Events\"");
    expect(lines[1], "set frontmost of the first process whose unix id is # to true", &pid);
    expect(lines[2], "end tell");
    return BringToFront{*pid};
  }
  return parseMenuScript(lines);
}

std::string run(const Script& script, NSWorkspace& workspace) {
  if (const auto* front = std::get_if<BringToFront>(&script)) {
    // Looking the process up first keeps two failures apart: an unknown id gives -1719, a refused
    // activation -10000. It also supplies the name for the second message.
    const auto application = runningProcess(workspace, front->pid);
    if (!application) {
      executionError("System Events got an error: Can’t get process 1 whose unix id = " +
                         std::to_string(front->pid) + ". Invalid index.",
                     kInvalidIndexNumber);
    }
    if (!workspace.activateApplication(front->pid)) {
      executionError(
          "System Events got an error: Can’t set frontmost of " + processName(*application) + " to true.",
          kHandlerFailedNumber);
    }
    return {};
  }
  if (const auto* menu = std::get_if<ClickMenuItem>(&script)) {
    // No process with the id: the repeat runs over nothing.
    if (const auto application = runningProcess(workspace, menu->pid)) click(*menu, *application);
    return {};
  }
  // The other two alternatives returned above, so this get cannot throw.
  const auto& quit = std::get<QuitApplication>(script);
  // Asks each running application with this name to quit and stops at the first refusal. If none
  // has the name, nothing is asked and the script still succeeds.
  for (const auto& application : workspace.runningApplications()) {
    // An application without a name compares unequal to the string and is skipped.
    if (application->localizedName() != quit.name || application->isTerminated()) continue;
    if (!workspace.terminateApplication(application->processIdentifier()))
      executionError(quit.name + " got an error: User canceled.", kUserCanceledNumber);
  }
  return {};
}

}  // namespace tarvix::osascript
