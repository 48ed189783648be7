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

// An autoreleased NSMenuItem titled `title` sending `action` (none when null) through the
// responder chain, with key equivalent `key` under `modifiers` (none when 0). Call inside a pool.
id menu_item(const std::string& title, const char* action, const char* key, NSUInteger modifiers);

}  // namespace orvel::mac
