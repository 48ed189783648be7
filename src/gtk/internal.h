// Helpers shared by the pieces of the GTK backend.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "shell/diag.h"

namespace orvel::gtk {

// Runs `f` inside a C callback: nothing may unwind into GLib, WebKit or Xlib.
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    try {
      diag(std::string(where) + ": " + e.what());
    } catch (...) {
    }
  } catch (...) {
    diag(where);
  }
}

// True on the thread that made the shell (the GTK main thread).
bool on_main_thread() noexcept;

}  // namespace orvel::gtk
