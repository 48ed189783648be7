// The program's window shell on macOS.
#include "mac/mac_shell.h"
#include "shell/backend.h"

namespace orvel::shell {

std::unique_ptr<Shell> make_shell(std::vector<std::string> args, BackendConfig config) {
  return std::make_unique<mac::MacShell>(std::move(args), std::move(config));
}

}  // namespace orvel::shell
