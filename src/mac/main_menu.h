// The menu bar of the application: the application menu and the File, Edit, View, Window and Help
// menus a macOS application carries, each item sent through the responder chain to AppKit's and
// WebKit's own actions.
#pragma once

#include <string>

#include "mac/objc.h"

namespace orvel::mac {

// Builds the menu bar for the application called `product` (the application menu's title and its
// About, Hide and Quit items) and makes it NSApp's main menu, with its Services, Window and Help
// menus named to AppKit so that it fills them in. Returns the menu bar.
id install_main_menu(const std::string& product);

}  // namespace orvel::mac
