// The process entry: assemble the application on the platform's shell and run its event loop.
#include <cstdlib>
#include <iostream>

#include "app/app.h"
#include "app/hooks.h"
#include "app/run.h"

namespace orvel {

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Config config = configuration_on_big_stack();
  std::unique_ptr<shell::Shell> shell = shell::make_shell(args, backend_config(config));
  if (!shell) {
    std::cerr << "error while building Orvel for Mac: no window shell\n";
    std::abort();
  }
  App app(*shell, std::move(config));
  install_shortcut_handler(app);
  Hooks hooks(app);
  return shell->run(hooks);
}

}  // namespace orvel
