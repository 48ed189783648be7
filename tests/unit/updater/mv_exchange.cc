// `mv -T --exchange -- A B` as coreutils 9.5 and later run it: one renameat2(RENAME_EXCHANGE),
// for systems whose mv is older. Anything else is refused.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 6 || std::string_view(argv[1]) != "-T" || std::string_view(argv[2]) != "--exchange" ||
      std::string_view(argv[3]) != "--")
    return 2;
  constexpr unsigned kExchange = 2;  // RENAME_EXCHANGE
  if (::syscall(SYS_renameat2, AT_FDCWD, argv[4], AT_FDCWD, argv[5], kExchange) != 0) {
    std::fprintf(stderr, "mv: cannot exchange: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
