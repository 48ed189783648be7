// What the backend's own Objective-C classes share: their methods come from a table, and each
// method's body runs against the current shell, guarded.
#pragma once

#include <exception>
#include <string>

#include "mac/mac_shell.h"
#include "shell/diag.h"

namespace orvel::mac {

// A row of the table a class built at run time takes its methods from. The table is written out
// where the class is built, and added there in a loop of its own, so that the SDK check reads
// each selector and function.
struct AddedMethod {
  const char* name;
  IMP function;
  const char* types;
};

// Every callback from AppKit and WebKit comes through here: nothing may unwind into them.
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    if (MacShell* shell = MacShell::current()) f(*shell);
  } catch (const std::exception& e) {
    diag(std::string(where) + ": " + e.what());
  } catch (...) {
    diag(where);
  }
}

}  // namespace orvel::mac
