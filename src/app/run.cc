#include "app/run.h"

#include <cstdlib>
#include <iostream>

#include "app/start.h"

namespace orvel {

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Config config = configuration_on_big_stack();
  std::unique_ptr<shell::Shell> shell = shell::make_shell(args, backend_config(config));
  if (!shell) {
    std::cerr << "error while building Orvel for Mac: no window shell\n";
    std::abort();
  }
  auto application = start(*shell, std::move(config));
  return shell->run(application->hooks());
}

}  // namespace orvel
