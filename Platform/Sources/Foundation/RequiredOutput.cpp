// The one console writer.
#include "Foundation/RequiredOutput.h"

#include <cstdio>
#include <string>

namespace tarvix {

void printRequiredLine(std::string_view line, OutputStream stream) {
  std::FILE* file = stream == OutputStream::standardOutput ? stdout : stderr;
  std::string text(line);
  text += '\n';
  // One call under the stream's own lock keeps the line whole.
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

}  // namespace tarvix
