// Rewriting the extension's shortcuts in Xcode's key-bindings file.
#include "HostApp/KeyBindings.h"

#include "Foundation/Bundle.h"
#include "Foundation/HomeDirectory.h"
#include "Foundation/PropertyList.h"
#include "Foundation/RequiredOutput.h"
#include "Logger/Logger.h"

#include <optional>
#include <string>

namespace tarvix {
namespace {

// Walks the property list from its root down to the array of bindings, gives up without touching
// the file at the first level that is missing or of another type, and then edits matching entries
// in place. The lookups return pointers into the one loaded tree, so writing the root back carries
// the edits together with all the untouched content. A command is recognised by the end of its
// identifier, built from two bundle values and a class name of the command table.
constexpr char kMenuKeyBindings[] = "Menu Key Bindings";
constexpr char kKeyBindings[] = "Key Bindings";
constexpr char kCommandID[] = "CommandID";
constexpr char kKeyboardShortcut[] = "Keyboard Shortcut";

// "<EDITOR_BUNDLE_IDENTIFIER>.<EXTENSION_BUNDLE_NAME>." that the extension's command identifiers end
// with before their class names; none when the bundle lacks either value.
std::optional<std::string> commandIdentifierPrefix() {
  // With identifier "a.b" and name "C" the result is "a.b.C.", so a table row's class name can be
  // appended directly.
  auto bundle = Bundle::main();
  auto identifier = bundle->string("EDITOR_BUNDLE_IDENTIFIER");
  auto name = bundle->string("EXTENSION_BUNDLE_NAME");
  if (!identifier || !name) return std::nullopt;
  return *identifier + "." + *name + ".";
}

// The suffix includes the prefix's dots, so a longer class name that merely ends in a row's name
// does not match. The returned pointer refers to the static table and stays valid.
const KeyBindings::Row* matchingRow(std::string_view commandID, const std::string& prefix) {
  for (const auto& row : KeyBindings::commands) {
    const std::string suffix = prefix + std::string(row.commandClass);
    if (commandID.ends_with(suffix)) return &row;
  }
  return nullptr;
}

bool allDictionaries(const PropertyListArray& bindings) {
  for (const auto& binding : bindings) {
    if (!binding.get<PropertyListDictionary>()) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path KeyBindings::keyBindingsPath() {
  return homeDirectory() / "Library" / "Developer" / "Xcode" / "UserData" / "KeyBindings" /
         "Default.idekeybindings";
}

void KeyBindings::update() {
  const auto path = keyBindingsPath();
  std::error_code error;
  // The error_code overload reports an inaccessible path as absent instead of throwing.
  if (!std::filesystem::exists(path, error)) return;
  PropertyList root;
  try {
    root = PropertyList::readFile(path);
  } catch (const PropertyListError&) {
    return;
  }
  auto* rootDictionary = root.get<PropertyListDictionary>();
  if (!rootDictionary) return;
  auto menu = rootDictionary->find(kMenuKeyBindings);
  if (menu == rootDictionary->end()) return;
  auto* menuDictionary = menu->second.get<PropertyListDictionary>();
  if (!menuDictionary) return;
  auto list = menuDictionary->find(kKeyBindings);
  if (list == menuDictionary->end()) return;
  auto* bindings = list->second.get<PropertyListArray>();
  // Checking every element first is what lets the loop below dereference each dictionary without a
  // test.
  if (!bindings || bindings->empty() || !allDictionaries(*bindings)) return;

  std::optional<std::string> prefix;
  bool matched = false;
  for (auto& binding : *bindings) {
    auto& entries = *binding.get<PropertyListDictionary>();
    auto commandID = entries.find(kCommandID);
    if (commandID == entries.end() || !commandID->second.get<std::string>()) continue;
    // The prefix is looked up once, at the first binding with a textual command identifier; a file
    // without one logs no error.
    if (!prefix) {
      prefix = commandIdentifierPrefix();
      if (!prefix) {
        Logger::tarvix().error("Key Binding Error: the bundle names no extension.");
        return;
      }
    }
    const auto* row = matchingRow(*commandID->second.get<std::string>(), *prefix);
    if (!row) continue;
    // Replaces the user's shortcut or adds the entry when the binding has none.
    entries[kKeyboardShortcut] = std::string(row->keyString);
    matched = true;
  }
  if (!matched) return;

  try {
    root.writeFile(path, PropertyListFormat::xml);
  } catch (const std::exception& writeError) {
    printRequiredLine(writeError.what());
    Logger::tarvix().error("Key Binding Error: Write Failed!");
  }
}

}  // namespace tarvix
