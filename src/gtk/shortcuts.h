// Global shortcuts on a Linux desktop. In a Wayland session, the desktop's GlobalShortcuts
// portal over D-Bus where the session offers it (the only way keys reach an X11 client while a
// native Wayland window has the keyboard); passive key grabs on the X root window for whatever
// the portal does not carry, and for everything in an X11 session. A key is never carried both
// ways at once: a desktop with the portal would fire twice.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <map>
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
  struct Setup {
    std::filesystem::path program;  // named in the hint for the desktop's custom shortcuts
    // Where the user's refusal of the desktop's dialog is kept.
    std::filesystem::path refusal_file;
    // Where the number of the ids KDE knows the shortcuts by is kept (see renew_ids).
    std::filesystem::path ids_file;
    // What the user must know: a cause (said once) and its summary and text.
    std::function<void(const std::string& cause, const std::string& summary,
                       const std::string& body)>
        notify;
    // The keys that fire changed (see keys()).
    std::function<void()> keys_changed;
    // The program has registered with the portal (or there is none to register with): true when
    // the portal also takes notifications.
    std::function<void(bool portal_notifications)> portal_ready;
  };

  // `names` name the shortcuts to the portal, which always binds all of them (whether one acts is
  // decided here); `app_id` is the one the launcher is installed as.
  DesktopHotkeys(std::vector<shell::BackendConfig::NamedShortcut> names, std::string app_id,
                 Setup setup);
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
  // Each registered shortcut with the keys that fire it now: its own for a key grab, the
  // desktop's for the portal (nothing when nothing fires it, or the desktop's keys have no
  // letter).
  std::vector<std::pair<shell::Shortcut, std::optional<shell::Shortcut>>> keys() const;
  const X11Hotkeys& key_grabs() const { return grabs_; }
  unsigned portal_version() const { return version_; }
  const std::string& portal_session() const { return session_; }
  std::vector<std::string> portal_bound() const;

  std::string portal_id(const shell::Shortcut& shortcut) const;

 private:
  void start_probe();
  void introspect();
  void watch_portal();
  void portal_appeared(const std::string& owner);
  void portal_gone();
  void probed(GVariant* reply, const GError* error);
  void register_app(bool again);
  void registered_app(const GError* error, bool again);
  void read_version();
  void create_session();
  void session_created(guint32 response, GVariant* results);
  void bind();
  void bound(guint32 response, GVariant* results);
  void list_bound();
  void take_bindings(GVariant* shortcuts, bool say_missing);
  void ask_again();
  void use_key_grabs(const std::string& why);
  void give_up_probe(const std::string& why);
  void ready_for_notes(bool portal_notifications);
  void grab(const shell::Shortcut& shortcut, bool say_held);
  void on_portal_signal(const char* signal, GVariant* parameters);
  bool portal_fires(const shell::Shortcut& shortcut) const;
  void changed() const;
  // Calls `method` of the portal and hands its Request's answer to `done`.
  void request(const char* interface, const char* method, GVariant* parameters,
               const std::string& token,
               std::function<void(guint32 response, GVariant* results)> done);
  std::string request_path(const std::string& token) const;
  std::string next_token();
  std::optional<shell::Shortcut> shortcut_for_id(const std::string& id) const;
  std::vector<shell::BackendConfig::NamedShortcut> bind_list() const;
  // KDE asks only for shortcut ids it has not seen, and keeps cancelled ones without keys: asked
  // again, the shortcuts go under ids of a new number, which it asks for.
  void renew_ids();
  // The actions a user can bind in the desktop's own settings, for `shortcuts`.
  std::string action_hint(const std::vector<shell::Shortcut>& shortcuts) const;

  std::vector<shell::BackendConfig::NamedShortcut> names_;
  std::string app_id_;
  Setup setup_;
  const bool wayland_;
  const bool kde_;
  unsigned id_generation_ = 0;  // 0: the plain names; n: "name-n"
  X11Hotkeys grabs_;
  std::function<void(const shell::Shortcut&, shell::HotkeyState)> handler_;
  Route route_ = Route::Deciding;
  std::vector<shell::Shortcut> wanted_;       // registered by the application, in order
  std::vector<shell::Shortcut> switched_;     // unregistered by the application since
  std::map<std::string, gint64> pressed_at_;  // portal ids pressed and not yet released
  bool releases_seen_ = false;                // the portal tells releases too
  std::set<std::string> held_said_;           // keys said to be held by another program

  GObjectPtr<GCancellable> cancel_;
  GObjectPtr<GDBusConnection> bus_;
  bool has_registry_ = false;
  bool has_notifications_ = false;
  bool probing_ = false;
  bool asking_again_ = false;
  bool reprobe_on_appear_ = false;  // the portal's next owner is one we have not spoken to
  unsigned version_ = 0;
  std::string session_;
  std::map<std::string, std::string> bound_;  // portal ids the desktop bound, with their trigger
  unsigned next_token_ = 0;
  std::vector<guint> subscriptions_;
  guint portal_watch_ = 0;
  std::string portal_owner_;  // the unique name of the portal now, "" while there is none
  std::string probed_owner_;  // the portal we registered with
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvel::gtk
