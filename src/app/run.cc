#include "app/run.h"

#include <cstdlib>
#include <iostream>

#include "app/actions.h"
#include "app/start.h"
#include "shell/diag.h"
#include "updater/updater.h"

namespace orvel {

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Earlier versions' privileged step of an update runs the new bundle's program to swap them.
  if (args.size() == 4 && args[1] == updater::kExchangeBundlesArg) {
    auto exchanged = updater::exchange_bundles(args[2], args[3]);
    if (!exchanged) diag(exchanged.error());
    return exchanged ? 0 : 1;
  }
  // A launch that asks for something the program cannot do starts nothing.
  if (auto action = requested_action(args); !action) {
    diag(action.error());
    return 2;
  }
  Config config = configuration_on_big_stack();
  std::unique_ptr<shell::Shell> shell = shell::make_shell(args, backend_config(config, args));
  if (!shell) {
    std::cerr << "error while building Orvel for Mac: no window shell\n";
    std::abort();
  }
  auto application = start(*shell, std::move(config));
  return shell->run(application->hooks());
}

}  // namespace orvel
