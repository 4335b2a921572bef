// The source-editor extension's entry; it only names itself until the extension is built here.
#include <cstdio>

int main() {
  std::puts("Tarvix");
  return 0;
}
