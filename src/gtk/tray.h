// The status-area icon with its menu, through libayatana-appindicator.
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace orvel::gtk {

class GtkShell;

// The text colour of the desktop's theme as it stands (see tray.cc).
GdkRGBA desktop_text_colour();

class GtkTray final : public shell::Tray {
 public:
  explicit GtkTray(GtkShell& shell);
  ~GtkTray() override;

  shell::Result<std::vector<std::shared_ptr<shell::MenuItemHandle>>> build(
      const shell::TrayIconOptions& spec) override;
  shell::TrayIcon* icon(std::string_view id) override;
  void when_no_host(std::function<void(const std::string& why)> handler) override;

  // What a person would see, for the test seam.
  struct ItemState {
    std::string id;
    std::string text;
    bool enabled;
    std::string accelerator;
  };
  struct IconState {
    std::string id;
    std::optional<std::string> title;
    std::string tooltip;
    std::vector<ItemState> items;
    std::string icon_file;  // the image the panel shows
  };
  std::vector<IconState> state() const;
  // Each entry made with one of these keys shows the keys that fire it now beside it, or none.
  void show_keys(
      const std::vector<std::pair<shell::Shortcut, std::optional<shell::Shortcut>>>& keys);
  // Activates the menu item `item_id` as a click would; fails for unknown or disabled items.
  shell::Status activate(std::string_view item_id);

  class Icon;

 private:
  void host_seen(bool present);
  void decide_host();

  GtkShell& shell_;
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons_;
  std::function<void(const std::string& why)> on_no_host_;
  guint host_watch_ = 0;
  guint host_wait_ = 0;
  bool bus_missing_ = false;
};

}  // namespace orvel::gtk
