// The host app's entry; it only names itself until the app is built here.
#include <cstdio>

int main() {
  std::puts("Tarvix_for_Xcode");
  return 0;
}
