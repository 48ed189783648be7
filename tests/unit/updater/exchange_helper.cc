// The program's exchange mode alone, as the privileged step runs it from a new bundle.
#include <iostream>
#include <string_view>

#include "updater/updater.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != orvel::updater::kExchangeBundlesArg) return 2;
  auto exchanged = orvel::updater::exchange_bundles(argv[2], argv[3]);
  if (!exchanged) std::cerr << exchanged.error() << '\n';
  return exchanged ? 0 : 1;
}
