// The source-editor extension Tarvix: started by the editor from its bundle, it serves the editor's
// invocations over its standard input and output until the editor closes them. Its commands reach
// the background service through the process's one XPC connection.
#include "Logger/Logger.h"
#include "TarvixExtension/Commands.h"
#include "TarvixExtension/SourceEditorExtension.h"
#include "XcodeKit/SourceEditorExtensionRuntime.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main() {
  using namespace tarvix;
  std::signal(SIGPIPE, SIG_IGN);
  Logger::installAsLogSink();
  const extension::CommandEnvironment environment;
  const int status = runSourceEditorExtension(
      std::make_shared<extension::SourceEditorExtension>(environment),
      [environment](const std::string& className) { return extension::makeCommand(className, environment); });
  // The editor has gone: jobs still on their way have nobody to answer, so nothing is torn down
  // under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
