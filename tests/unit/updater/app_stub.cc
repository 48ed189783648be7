// A program that starts and says so: the app inside the test packages, a real executable for
// this machine as an update must carry.
#include <cstdio>

int main() {
  std::puts("started");
  return 0;
}
