// Reading a launch agent's property list: exactly the three keys the host app writes, each checked,
// and the home folder that the file lies in.
#include "Launchd/Launchd.h"

#include "Foundation/PropertyList.h"

#include <algorithm>
#include <array>

namespace tarvix::launchd {
namespace {

// Closed list that fromPropertyList checks each key against; a new key must be added here and also
// read there, or an agent that has it is refused.
constexpr std::array<std::string_view, 3> kKeys = {"Label", "MachServices", "Program"};

[[noreturn]] void fail(const std::string& message) {
  throw LaunchdError(message);
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20,
    // so the test runs on the unsigned value and lets non-ASCII names through.
    return byte < 0x20 || byte == 0x7f;
  });
}

// The reference points into the dictionary passed in, so it is valid only as long as that
// dictionary.
const PropertyList& requiredKey(const PropertyListDictionary& agent, const std::string& key) {
  auto entry = agent.find(key);
  if (entry == agent.end()) fail("The key \"" + key + "\" is missing.");
  return entry->second;
}

std::string requiredString(const PropertyListDictionary& agent, const std::string& key) {
  const auto* text = requiredKey(agent, key).get<std::string>();
  if (!text) fail("The key \"" + key + "\" must be a string.");
  if (text->empty()) fail("The key \"" + key + "\" must not be empty.");
  return *text;
}

std::string serviceName(const PropertyListDictionary& agent) {
  const auto* services = requiredKey(agent, "MachServices").get<PropertyListDictionary>();
  if (!services) fail("The key \"MachServices\" must be a dictionary.");
  // With the size fixed at one, taking the first entry below is both defined and unambiguous; an
  // empty dictionary stops here.
  if (services->size() != 1) fail("\"MachServices\" must name exactly one service.");
  const auto& [name, enabled] = *services->begin();
  const bool* flag = enabled.get<bool>();
  if (!flag || !*flag) fail("The service \"" + name + "\" in \"MachServices\" must map to true.");
  if (!isValidWellKnownBusName(name))
    fail("\"" + name + "\" in \"MachServices\" is not a valid service name.");
  return name;
}

std::filesystem::path programPath(const PropertyListDictionary& agent) {
  const std::string path = requiredString(agent, "Program");
  // requiredString has already refused an empty string, so front() has a character to read.
  if (path.front() != '/') fail("\"Program\" must be an absolute path.");
  // The path ends up on a line of a service file: a line break in it would add lines of its own.
  if (hasControlCharacter(path)) fail("\"Program\" must not contain control characters.");
  return path;
}

bool isElementCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool isValidWellKnownBusName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t elements = 0;
  std::size_t start = 0;
  while (true) {
    // find gives npos after the last dot, and min turns that into the end of the name. For
    // "org.demo" the passes see "org" (0 to 3), then "demo" (4 to 8), which makes two elements.
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view element = name.substr(start, end - start);
    // A trailing dot is caught here: "a." sets start to 2, the name's size, where substr still
    // succeeds and yields an empty element.
    if (element.empty() || (element.front() >= '0' && element.front() <= '9')) return false;
    if (!std::all_of(element.begin(), element.end(), isElementCharacter)) return false;
    ++elements;
    if (end == name.size()) break;
    start = end + 1;
  }
  return elements >= 2;
}

LaunchAgent LaunchAgent::fromPropertyList(const PropertyList& plist) {
  const auto* agent = plist.get<PropertyListDictionary>();
  if (!agent) fail("The launch agent must be a dictionary.");
  // Unknown keys are refused before missing ones are looked for, so a misspelt "Lable" is reported
  // as unsupported, not as a missing "Label".
  for (const auto& [key, value] : *agent) {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end())
      fail("The key \"" + key + "\" is not supported.");
  }
  LaunchAgent result;
  result.label = requiredString(*agent, "Label");
  result.machServiceName = serviceName(*agent);
  result.program = programPath(*agent);
  return result;
}

LaunchAgent LaunchAgent::read(const std::filesystem::path& plistPath) {
  PropertyList plist;
  try {
    plist = PropertyList::readFile(plistPath);
  } catch (const PropertyListError& error) {
    fail(plistPath.string() + ": " + error.what());
  }
  // Kept apart from the first try: a failure thrown there is already a LaunchdError with the path
  // in front and would get it twice here.
  try {
    return fromPropertyList(plist);
  } catch (const LaunchdError& error) {
    fail(plistPath.string() + ": " + error.what());
  }
}

std::filesystem::path homeOfLaunchAgent(const std::filesystem::path& plistPath) {
  std::error_code error;
  // Only the text of the path is resolved, so "LaunchAgents/../x.plist" is judged by the folder it
  // ends up in, while symbolic links are not followed. The error is tested before the result is
  // used.
  const auto path = std::filesystem::absolute(plistPath, error).lexically_normal();
  if (error) fail(plistPath.string() + ": " + error.message());
  const auto folder = path.parent_path();
  if (folder.filename() != "LaunchAgents" || folder.parent_path().filename() != "Library") {
    fail(path.string() + " does not lie in a Library/LaunchAgents folder.");
  }
  return folder.parent_path().parent_path();
}

}  // namespace tarvix::launchd
