// The GTK 3 + WebKitGTK desktop: event loop, windows, panels, and the services hanging off them.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtk/gobject_ptr.h"
#include "gtk/notices.h"
#include "gtk/web_window.h"
#include "shell/backend.h"
#include "shell/shell.h"

namespace orvel::gtk {

class XdgAutostart;
class GtkTray;
class DesktopHotkeys;
class X11Desktop;
class FullScreenWatch;
class InstanceListener;
class ControlServer;

// The shell's description of a GDK monitor, in physical pixels.
std::optional<shell::Monitor> monitor_info(GdkMonitor* monitor);

class GtkShell final : public shell::Shell, public shell::PanelService, public shell::UrlOpener {
 public:
  GtkShell(std::vector<std::string> args, shell::BackendConfig config);
  ~GtkShell() override;

  // shell::Shell
  shell::Window* window(std::string_view label) override;
  shell::Result<shell::Window*> create_window(const shell::WindowOptions& spec) override;
  shell::Result<std::optional<shell::Monitor>> primary_monitor() override;
  shell::Status set_activation_policy(shell::ActivationPolicy policy) override;
  shell::Status post(std::function<void()> task) override;
  shell::Status post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool is_main_thread() const override;
  void exit(int code) override;
  void request_restart(std::vector<std::vector<std::string>> commands) override;
  const std::vector<std::string>& args() const override { return args_; }
  std::optional<std::filesystem::path> home_dir() const override;
  std::optional<std::filesystem::path> app_data_dir(std::string_view bundle_id) const override;
  std::filesystem::path executable() const override;
  shell::PanelService& panels() override { return *this; }
  shell::UrlOpener& opener() override { return *this; }
  shell::LoginAgent& login() override;
  shell::Hotkeys& hotkeys() override;
  shell::Tray& tray() override;
  shell::Desktop& desktop() override;
  int run(shell::AppHooks& hooks) override;

  // shell::PanelService
  shell::Result<shell::Panel*> to_panel(shell::Window& window) override;
  shell::Panel* panel(std::string_view label) override;

  // shell::UrlOpener
  shell::Status open(const std::string& url) override;

  // For the pieces of the backend.
  const shell::BackendConfig& config() const { return config_; }
  shell::AppHooks* hooks() const { return hooks_; }
  WebWindow* window_for_view(WebKitWebView* view) const;
  WebWindow* live_window(std::string_view label) const;
  std::vector<WebWindow*> live_windows() const;
  // Delivers a window event to the application; true when the hook cancelled it.
  bool window_event(const std::string& label, shell::WindowEventKind kind);
  // Called by a window once GTK has destroyed it.
  void window_destroyed(WebWindow& window);
  shell::ActivationPolicy activation_policy() const { return policy_; }
  // Start-up ordering of page loads: the floating panels' pages first; a visible window with
  // decorations (the dashboard) once a panel's page is in; hidden windows once every visible one
  // is in. Each wait ends at a deadline too.
  bool defer_load(WebWindow& window);
  // True when `window`'s first load is to wait for the panels' (made during setup only).
  bool hold_for_panels(WebWindow& window);
  void visible_load_started() { ++visible_loads_; }
  void visible_load_finished();
  void panel_load_started() { ++panel_loads_; }
  void panel_load_finished();
  GtkTray* tray_if_built() const { return tray_.get(); }
  Notices& notices() { return notices_; }
  // The active full-screen window the floating panels stay above (0: none).
  unsigned long full_screen_host() const;
  // The desktop theme's text colour, read when the display was opened.
  GdkRGBA desktop_text_colour() const { return desktop_text_; }

 private:
  bool start_ui();
  void on_activate();
  // The launcher and the login entry, naming the program where it runs now.
  void install_desktop_entries();
  void apply_activation_policy();
  void finish_loop();
  WebKitWebView* related_view() const;

  // Windows whose first load waits at start-up, until released or 1.5 s have passed. Released
  // once: later windows load at once.
  class StartupWait {
   public:
    explicit StartupWait(GtkShell& shell) : shell_(shell) {}
    ~StartupWait();
    StartupWait(const StartupWait&) = delete;
    StartupWait& operator=(const StartupWait&) = delete;
    // False once released: the window loads now.
    bool add(const std::string& label);
    void release();

   private:
    static gboolean deadline_cb(gpointer self) noexcept;
    GtkShell& shell_;
    bool released_ = false;
    guint deadline_ = 0;
    std::vector<std::string> labels_;
  };

  static void activate_cb(GApplication*, gpointer self) noexcept;

  std::vector<std::string> args_;
  shell::BackendConfig config_;
  Notices notices_;
  std::thread::id main_thread_;
  GObjectPtr<GApplication> app_;
  GObjectPtr<WebKitWebContext> context_;
  bool ui_ready_ = false;
  GdkRGBA desktop_text_{0, 0, 0, 1};
  bool dark_ = false;
  bool activated_ = false;
  bool loop_running_ = false;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  std::vector<std::vector<std::string>> restart_;
  shell::AppHooks* hooks_ = nullptr;
  shell::ActivationPolicy policy_ = shell::ActivationPolicy::Regular;

  bool in_setup_ = false;
  std::vector<std::string> early_actions_;  // asked for by later launches during start-up
  int panel_loads_ = 0;
  int visible_loads_ = 0;
  StartupWait held_{*this};      // visible windows waiting for the panels' pages
  StartupWait deferred_{*this};  // hidden windows waiting for the visible ones

  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  // Closed windows stay allocated: the application may still hold their address.
  std::vector<std::unique_ptr<WebWindow>> closed_;
  mutable std::mutex panels_mutex_;
  std::map<std::string, WebWindow*, std::less<>> panels_;

  std::filesystem::path icon_file_;  // the launcher's icon
  std::unique_ptr<XdgAutostart> login_;
  std::unique_ptr<GtkTray> tray_;
  std::unique_ptr<DesktopHotkeys> hotkeys_;
  std::unique_ptr<X11Desktop> desktop_;
  std::unique_ptr<FullScreenWatch> full_screen_;
  std::unique_ptr<InstanceListener> instance_;
  bool network_up_ = true;
  static void network_changed_cb(GNetworkMonitor*, gboolean available, gpointer self) noexcept;
  // Cleared when the event loop ends: delayed work still waiting is dropped.
  std::shared_ptr<std::atomic<bool>> loop_alive_ = std::make_shared<std::atomic<bool>>(true);
#ifdef ORVEL_TEST_SEAMS
  std::unique_ptr<ControlServer> control_;
  std::string opened_log_;  // record opened addresses instead of launching them
#endif
};

}  // namespace orvel::gtk
