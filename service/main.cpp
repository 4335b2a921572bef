// The background service's entry; it only names itself until the service is built here.
#include <cstdio>

int main() {
  std::puts("TarvixService");
  return 0;
}
