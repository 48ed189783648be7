#include "mac/main_menu.h"

#include <vector>

#include "mac/services.h"

namespace orvel::mac {

id menu_item(const std::string& title, const char* action, const char* key, NSUInteger modifiers) {
  id item = msg_send<id>(msg_send<id>(cls("NSMenuItem"), sel("alloc")),
                         sel("initWithTitle:action:keyEquivalent:"), ns_string(title),
                         action ? sel(action) : static_cast<SEL>(nullptr), ns_string(key));
  if (modifiers) msg_send(item, sel("setKeyEquivalentModifierMask:"), modifiers);
  return msg_send<id>(item, sel("autorelease"));
}

namespace {

id separator() {
  return msg_send<id>(cls("NSMenuItem"), sel("separatorItem"));
}

id new_menu(const std::string& title) {
  return msg_send<id>(msg_send<id>(msg_send<id>(cls("NSMenu"), sel("alloc")), sel("initWithTitle:"),
                                   ns_string(title)),
                      sel("autorelease"));
}

// A menu titled `title` holding `items`, hung from a new item of `parent`.
id submenu(id parent, const std::string& title, const std::vector<id>& items) {
  id menu = new_menu(title);
  for (id item : items) msg_send(menu, sel("addItem:"), item);
  id holder = menu_item(title, nullptr, "", 0);
  msg_send(holder, sel("setSubmenu:"), menu);
  msg_send(parent, sel("addItem:"), holder);
  return menu;
}

}  // namespace

id install_main_menu(const std::string& product) {
  AutoreleasePool pool;
  constexpr NSUInteger cmd = kCommandKeyFlag, opt = kOptionKeyFlag, shift = kShiftKeyFlag,
                       ctrl = kControlKeyFlag;
  id bar = new_menu("");
  // AppKit lists the services that apply to the current selection in this one.
  id services = new_menu("Services");
  id services_item = menu_item("Services", nullptr, "", 0);
  msg_send(services_item, sel("setSubmenu:"), services);
  submenu(bar, product,
          {menu_item("About " + product, "orderFrontStandardAboutPanel:", "", 0), separator(),
           services_item, separator(), menu_item("Hide " + product, "hide:", "h", cmd),
           menu_item("Hide Others", "hideOtherApplications:", "h", opt | cmd),
           menu_item("Show All", "unhideAllApplications:", "", 0), separator(),
           menu_item("Quit " + product, "terminate:", "q", cmd)});
  submenu(bar, "File", {menu_item("Close Window", "performClose:", "w", cmd)});
  // The editing keys reach the pages through these items and the responder chain.
  submenu(bar, "Edit",
          {menu_item("Undo", "undo:", "z", cmd), menu_item("Redo", "redo:", "z", shift | cmd),
           separator(), menu_item("Cut", "cut:", "x", cmd), menu_item("Copy", "copy:", "c", cmd),
           menu_item("Paste", "paste:", "v", cmd),
           menu_item("Paste and Match Style", "pasteAsPlainText:", "v", opt | shift | cmd),
           menu_item("Delete", "delete:", "", 0), menu_item("Select All", "selectAll:", "a", cmd)});
  // AppKit retitles the item "Exit Full Screen" while the key window is in full screen.
  submenu(bar, "View", {menu_item("Enter Full Screen", "toggleFullScreen:", "f", ctrl | cmd)});
  id window_menu = submenu(bar, "Window",
                           {menu_item("Minimize", "performMiniaturize:", "m", cmd),
                            menu_item("Zoom", "performZoom:", "", 0), separator(),
                            menu_item("Bring All to Front", "arrangeInFront:", "", 0)});
  // No help book: AppKit's own item would only say "Help isn't available". The menu keeps the
  // search field AppKit puts in the help menu.
  id help_menu = submenu(bar, "Help", {});
  id app = msg_send<id>(cls("NSApplication"), sel("sharedApplication"));
  msg_send(app, sel("setMainMenu:"), bar);
  msg_send(app, sel("setServicesMenu:"), services);
  msg_send(app, sel("setWindowsMenu:"), window_menu);
  msg_send(app, sel("setHelpMenu:"), help_menu);
  return bar;
}

}  // namespace orvel::mac
