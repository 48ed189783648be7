// Global shortcuts on a Linux desktop, by one of two routes chosen once at start: the desktop's
// GlobalShortcuts portal over D-Bus where the session offers it (the only way keys reach an
// X11 client while a native Wayland window has the keyboard), else passive key grabs on the X
// root window. Never both at once: a desktop with the portal would fire twice.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gtk/gobject_ptr.h"
#include "gtk/x11_desktop.h"
#include "shell/backend.h"
#include "shell/shell.h"

namespace orvel::gtk {

class DesktopHotkeys final : public shell::Hotkeys {
 public:
  // `names` name the shortcuts to the portal; `app_id` is the one the launcher is installed as.
  DesktopHotkeys(std::vector<shell::BackendConfig::NamedShortcut> names, std::string app_id);
  ~DesktopHotkeys() override;
  DesktopHotkeys(const DesktopHotkeys&) = delete;
  DesktopHotkeys& operator=(const DesktopHotkeys&) = delete;

  void set_handler(
      std::function<void(const shell::Shortcut&, shell::HotkeyState)> handler) override;
  shell::Status register_shortcut(const shell::Shortcut& shortcut) override;
  shell::Status unregister_shortcut(const shell::Shortcut& shortcut) override;

  enum class Route { Deciding, KeyGrabs, Portal };
  Route route() const { return route_; }
  // The shortcuts that fire now, as "Ctrl+Alt+D".
  std::vector<std::string> registered() const;
  const X11Hotkeys& key_grabs() const { return grabs_; }
  unsigned portal_version() const { return version_; }
  const std::string& portal_session() const { return session_; }
  std::vector<std::string> portal_bound() const { return {bound_.begin(), bound_.end()}; }

  // The portal's name for `shortcut` and the trigger it is offered with ("CTRL+ALT+d").
  std::string portal_id(const shell::Shortcut& shortcut) const;
  static std::string portal_trigger(const shell::Shortcut& shortcut);

 private:
  struct Call;
  void start_probe();
  void introspect();
  void watch_portal();
  void portal_gone();
  void probed(GVariant* reply, const GError* error);
  void registered_app(const GError* error);
  void read_version();
  void create_session();
  void session_created(guint32 response, GVariant* results);
  void bind();
  void bound(guint32 response, GVariant* results);
  void use_key_grabs(const std::string& why);
  void on_portal_signal(const char* signal, GVariant* parameters);
  // Calls `method` of the portal and hands its Request's answer to `done`.
  void request(const char* interface, const char* method, GVariant* parameters,
               const std::string& token,
               std::function<void(guint32 response, GVariant* results)> done);
  std::string request_path(const std::string& token) const;
  std::string next_token();
  std::optional<shell::Shortcut> shortcut_for_id(const std::string& id) const;
  // The actions a user can bind in the desktop's own settings, for `shortcuts`.
  std::string action_hint(const std::vector<shell::Shortcut>& shortcuts) const;

  std::vector<shell::BackendConfig::NamedShortcut> names_;
  std::string app_id_;
  X11Hotkeys grabs_;
  std::function<void(const shell::Shortcut&, shell::HotkeyState)> handler_;
  Route route_ = Route::Deciding;
  std::vector<shell::Shortcut> wanted_;  // registered by the application, in order
  std::set<std::string> down_;           // portal ids pressed and not yet released

  GObjectPtr<GCancellable> cancel_;
  GObjectPtr<GDBusConnection> bus_;
  bool has_registry_ = false;
  unsigned version_ = 0;
  std::string session_;
  std::set<std::string> bound_;  // portal ids the desktop bound
  unsigned next_token_ = 0;
  std::vector<guint> subscriptions_;
  guint portal_watch_ = 0;
  std::string portal_owner_;  // the unique name of the portal the session is with
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvel::gtk
