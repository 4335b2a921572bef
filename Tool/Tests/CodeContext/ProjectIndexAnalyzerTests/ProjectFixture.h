// What the analyzer's tests share: a temporary home with an Xcode folder carrying the index-store
// library, the MacTools stand-ins first on PATH, and sample projects indexed by the xcodebuild
// stand-in's build into the home's DerivedData.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "CommonTesting/TemporaryHome.h"
#include "Foundation/Process.h"
#include "ProjectIndexAnalyzer/ProjectIndexAnalyzer.h"
#include "XcodeRestart/XcodeRestart.h"

namespace tarvix::testing {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline void writeScript(const fs::path& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* previous = std::getenv(name)) previous_ = previous;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

class ProjectFixture : public ::testing::Test {
 protected:
  ProjectFixture()
      : path_("PATH",
              (home_.path() / "bin").string() + ":" + TARVIX_MAC_TOOLS_DIR + ":" + std::getenv("PATH")),
        indexer_("MACTOOLS_INDEXER", TARVIX_MAC_TOOLS_INDEXER) {
    fs::create_directories(home_.path() / "bin");
    setXcodeApplicationPath(home_.path() / "Xcode.app");
    writeFile(indexStoreLibraryPath(), std::string(IndexStoreLibrary::kSignature) + "\n");
  }
  ~ProjectFixture() override { setXcodeApplicationPath(std::nullopt); }

  /// A project folder with an .xcodeproj and the given sources, indexed by the stand-in's build.
  fs::path makeProject(const std::string& name, const std::map<std::string, std::string>& sources,
                       const std::optional<fs::path>& sdk = std::nullopt) {
    const fs::path folder = home_.path() / "Projects" / name;
    fs::create_directories(folder / (name + ".xcodeproj"));
    for (const auto& [file, text] : sources) writeFile(folder / file, text);
    ProcessEnvironment environment = currentProcessEnvironment();
    if (sdk) environment["MACTOOLS_SDK"] = sdk->string();
    const auto result = Process::run({.executable = fs::path(TARVIX_MAC_TOOLS_DIR) / "xcodebuild",
                                      .arguments = {"build"},
                                      .environment = environment,
                                      .currentDirectory = folder});
    EXPECT_TRUE(result.termination.succeeded()) << result.standardError;
    return folder;
  }

  /// An xcodebuild first on PATH that waits until `gate` exists, then answers as the stand-in does.
  fs::path gateXcodebuild() {
    const fs::path gate = home_.path() / "gate";
    writeScript(home_.path() / "bin" / "xcodebuild", "while [ ! -e '" + gate.string() +
                                                         "' ]; do sleep 0.01; done\nexec '" +
                                                         TARVIX_MAC_TOOLS_DIR + "/xcodebuild' \"$@\"\n");
    return gate;
  }

  std::shared_ptr<Analyzer> readyAnalyzer(const fs::path& project) {
    auto analyzer = std::make_shared<Analyzer>();
    analyzer->prepare(project.string());
    analyzer->waitForSetUps();
    return analyzer;
  }

  testing::TemporaryHome home_;
  ScopedEnvironment path_;
  ScopedEnvironment indexer_;
};

/// Swift and Objective-C sources: a struct, a class with a protocol, an enum, an interface with its
/// implementation.
inline const std::map<std::string, std::string> kSources = {
    {"Sources/Model.swift",
     "import Foundation\n\n/// A model.\nstruct Model: Codable {\n  let url = \"https://example.com/a\" // "
     "where\n  "
     "var half: Int { total / 2 }\n}\n"},
    {"Sources/Views/View.swift",
     "protocol Drawable {}\nfinal class View: Drawable {\n  var model: Model?\n}\n"},
    {"Sources/Kind.swift", "enum Kind { case a }\n"},
    {"Sources/Legacy.h", "@interface Legacy : NSObject\n- (void)run; // runs\n@end\n"},
    {"Sources/Legacy.m", "#import \"Legacy.h\"\n@implementation Legacy\n- (void)run {}\n@end\n"},
};

}  // namespace tarvix::testing
