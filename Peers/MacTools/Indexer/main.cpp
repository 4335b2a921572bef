// mactools-indexer --project FOLDER --module NAME --store STORE [--system SDK-FOLDER]...
// Indexes the project's sources (and each SDK folder's, as system) into the index store.
#include <iostream>
#include <string>
#include <vector>

#include "ProjectIndexer/ProjectIndexer.h"

int main(int argc, char** argv) {
  std::string project;
  std::string module;
  std::string store;
  std::vector<std::string> systemFolders;
  // Arguments are taken as option and value pairs. The loop stops once an option would have no
  // value after it, so a lone last word is not looked at here: with argc 4, index 1 is handled,
  // then 3 + 1 < 4 fails. The parity test below catches that case.
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string option = argv[index];
    const std::string value = argv[index + 1];
    if (option == "--project") {
      project = value;
    } else if (option == "--module") {
      module = value;
    } else if (option == "--store") {
      store = value;
    } else if (option == "--system") {
      systemFolders.push_back(value);
    } else {
      std::cerr << "mactools-indexer: unknown option " << option << "\n";
      return 64;
    }
  }
  // argc counts the program's own name, so complete pairs make it odd. A missing --module is let
  // through as an empty name.
  if (project.empty() || store.empty() || argc % 2 == 0) {
    std::cerr
        << "usage: mactools-indexer --project FOLDER --module NAME --store STORE [--system FOLDER]...\n";
    return 64;
  }
  try {
    auto summary = tarvix::indexFolder(project, store, module, false);
    for (const std::string& folder : systemFolders) {
      const auto system = tarvix::indexFolder(folder, store, folder, true);
      // System folders add to the project's totals. Failures collected this way are printed but
      // leave the exit status at 0; only an exception makes it 1.
      summary.files += system.files;
      summary.failures.insert(summary.failures.end(), system.failures.begin(), system.failures.end());
    }
    for (const std::string& failure : summary.failures) std::cerr << "mactools-indexer: " << failure << "\n";
    std::cout << "Indexed " << summary.files << " files\n";
  } catch (const std::exception& error) {
    std::cerr << "mactools-indexer: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
