// The program's entry: the application on the platform's window shell, until its event loop ends.
#pragma once

namespace orvel {

// Returns the exit code. Only the program links this: it brings in the platform's backend.
int run(int argc, char** argv);

}  // namespace orvel
