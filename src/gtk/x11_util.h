// Small Xlib helpers for the EWMH properties the backend reads.
#pragma once

#include <optional>
#include <string>

#include "gtk/xlib.h"

namespace orvel::gtk::x11 {

Display* display() noexcept;  // GDK's connection, or null when GDK is not on X11
::Window root() noexcept;
Atom atom(const char* name) noexcept;
// The first CARDINAL or WINDOW item of a property, if set.
std::optional<unsigned long> long_property(::Window window, const char* name) noexcept;
// Whether the atom list property `name` holds `value`.
bool atom_list_has(::Window window, const char* name, const char* value) noexcept;
// WM_CLASS's class part, in UTF-8.
std::optional<std::string> wm_class(::Window window);

}  // namespace orvel::gtk::x11
