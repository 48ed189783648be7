// What the backend's own Objective-C classes share: their methods come from a table, and each
// method's body runs against the current shell, guarded.
#pragma once

#include <exception>
#include <span>
#include <string>

#include "mac/mac_shell.h"
#include "shell/diag.h"

namespace orvel::mac {

// One method of a class built at run time.
struct AddedMethod {
  const char* name;
  IMP function;
  const char* types;
};

inline void add_methods(Class made, std::span<const AddedMethod> methods) {
  for (const auto& m : methods) class_addMethod(made, sel(m.name), m.function, m.types);
}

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
