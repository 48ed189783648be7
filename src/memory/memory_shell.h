// The in-memory desktop: every window-shell interface with the semantics the application relies
// on (monitors in physical pixels with scale factors, visibility, focus, a log of requests), and
// a post queue and a clock that the test drives.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "mac/launch_agent.h"
#include "shell/shell.h"

namespace orvel::memory {

// Keeps a whole desktop in plain fields, so that a test can act as the user and the window system
// and then read back what the application did. The application reaches it through the shell
// interfaces, whose nested services store the handlers and registrations they are given; the
// driving methods further down stand for events from outside. Windows and services point back to
// the shell by reference and so must not outlive it. Posted tasks, timers and the clock are also
// the shell's own state, so time moves when the test says so.
class MemoryShell;

class MemoryWindow : public shell::Window {
 public:
  // The shell is kept by reference, while the options become the window's own copy, so later
  // changes to the caller's struct don't reach it.
  MemoryWindow(MemoryShell& shell, shell::WindowOptions spec);

  const std::string& label() const override { return options_.label; }
  std::string url() const override { return url_; }
  shell::Status show() override;
  shell::Status hide() override;
  shell::Result<bool> is_visible() const override;
  shell::Status unminimize() override;
  shell::Status set_focus() override;
  shell::Status navigate(const std::string& url) override;
  shell::Status eval(const std::string& script) override;
  shell::Result<double> scale_factor() const override;
  shell::Result<shell::PhysicalPosition> outer_position() const override;
  shell::Result<shell::PhysicalSize> outer_size() const override;
  shell::Status set_position(shell::LogicalPosition position) override;
  shell::Status set_size(shell::LogicalSize size) override;
  shell::Result<std::optional<shell::Monitor>> current_monitor() const override;
  shell::Status set_effects(const shell::Effects& effects) override;
  shell::Status float_on_top() override;
  shell::Status order_front_regardless() override;
  shell::Result<bool> is_on_active_space() const override;
  shell::Status start_dragging() override;

  // What a page load would do: the navigation policy decides; true when the page loads.
  bool follow_link(const std::string& target);
  // The frame moved to a point, on the display under it, keeping its size in points.
  void move_to(shell::LogicalPosition position);

  const shell::WindowOptions& options() const { return options_; }
  bool visible = false;
  bool minimized = false;
  bool on_active_space = true;
  bool native_window = true;  // false: native-window requests fail
  int floated = 0;            // float_on_top applied
  int raised = 0;             // ordered front regardless
  int drags = 0;
  // Empty is distinct from an Effects value with nothing set in it, so a test can tell that no
  // effects were stored.
  std::optional<shell::Effects> effects;
  std::vector<std::string> scripts;   // evaluated, in order
  std::vector<std::string> requests;  // every request, in order ("show", "set_position 1 2"...)
  std::string url_;
  // Position and size are kept in physical pixels although set_position and set_size take logical
  // ones: at scale factor 2 a logical x of 100 corresponds to 200 here. Doubles leave room for
  // fractions, as when 101 at scale 1.5 gives 151.5.
  double px = 0, py = 0;  // physical frame position
  double pw = 0, ph = 0;  // physical size
  // Failures to inject: request name -> error text.
  std::map<std::string, std::string> failures;

 private:
  // Being const, it can't use up an entry of `failures`, so looking up an injected error leaves it
  // in place for the next request.
  shell::Status maybe_fail(const std::string& request) const;
  MemoryShell& shell_;
  shell::WindowOptions options_;
};

class MemoryPanel : public shell::Panel {
 public:
  explicit MemoryPanel(bool refuse_style_mask) : refuse_style_mask_(refuse_style_mask) {}
  shell::Status add_style(shell::PanelStyle added) override;
  void set_hides_on_deactivate(bool hides) override { hides_on_deactivate = hides; }
  shell::PanelStyle style;
  // True from the start, as AppKit has it for NSPanel, so a panel that must stay up while another
  // application is active needs an explicit call.
  bool hides_on_deactivate = true;

 private:
  bool refuse_style_mask_;
};

class MemoryMenuItem : public shell::MenuItemHandle {
 public:
  // Inside the parentheses `entry` is the parameter, which hides the field of the same name, so
  // the argument is moved into the field.
  explicit MemoryMenuItem(shell::MenuEntry entry) : entry(std::move(entry)) {}
  const std::string& id() const override { return entry.id; }
  shell::Status set_text(const std::string& text) override;
  shell::Status set_enabled(bool enabled) override;
  shell::MenuEntry entry;
  std::optional<std::string> fail_with;
};

class MemoryTrayIcon : public shell::TrayIcon {
 public:
  shell::Status set_title(const std::optional<std::string>& title) override;
  std::optional<std::string> title;
  std::optional<std::string> fail_with;
};

class MemoryShell : public shell::Shell {
 public:
  struct Options {
    // Must hold at least one element, because executable() takes the front of this list without
    // checking for an empty one.
    std::vector<std::string> args{"/Applications/Orvel.app/Contents/MacOS/orvel"};
    std::filesystem::path home;
    std::vector<shell::Monitor> monitors;   // first is primary; empty: one 1440x900 at scale 1
    std::set<std::string> hotkeys_refused;  // "Ctrl+Alt+P"
    std::set<std::string> panel_fails;      // labels whose conversion fails
    std::set<std::string> style_mask_refused;
    bool tray_fails = false;
  };
  explicit MemoryShell(Options options);
  ~MemoryShell() override;

  // shell::Shell
  shell::Window* window(std::string_view label) override;
  shell::Result<shell::Window*> create_window(const shell::WindowOptions& spec) override;
  shell::Result<std::optional<shell::Monitor>> primary_monitor() override;
  shell::Status set_activation_policy(shell::ActivationPolicy policy) override;
  shell::Status post(std::function<void()> task) override;
  // On the desktop's clock: `advance` runs it once the delay has passed.
  shell::Status post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool is_main_thread() const override;
  void exit(int code) override;
  void request_restart(std::vector<std::vector<std::string>> commands) override;
  const std::vector<std::string>& args() const override { return options_.args; }
  // The optional is engaged whatever path is stored, so callers don't meet the "no home folder"
  // case on this desktop.
  std::optional<std::filesystem::path> home_dir() const override { return options_.home; }
  std::optional<std::filesystem::path> app_data_dir(std::string_view bundle_id) const override;
  std::filesystem::path executable() const override { return options_.args.front(); }
  shell::PanelService& panels() override { return panels_; }
  shell::UrlOpener& opener() override { return opener_; }
  // login_ is a pointer with no initializer of its own, so the constructor has to fill it before
  // this or launch_agent() is called.
  shell::LoginAgent& login() override { return *login_; }
  shell::Hotkeys& hotkeys() override { return hotkeys_; }
  shell::Tray& tray() override { return tray_; }
  shell::Desktop& desktop() override { return desktop_; }
  int run(shell::AppHooks& hooks) override;

  // Driving the desktop.
  shell::Status start(shell::AppHooks& hooks);  // the ready event: runs the setup hook
  void run_posted();                            // drain the main-thread queue
  void advance(std::chrono::milliseconds by);   // move the clock, run what falls due
  void window_event(const std::string& label, shell::WindowEventKind kind);
  void run_event(shell::RunEventKind kind);
  void press(const std::string& keys, shell::HotkeyState state);  // "Ctrl+Alt+D"
  bool click_tray(const std::string& id);  // like a real menu: only enabled entries
  void space_changed();
  // The displays become `monitors` (first is primary), and the observers hear of it.
  void displays_change(std::vector<shell::Monitor> monitors);
  enum class Button { Left, Right, Other };
  void outside_click(Button button = Button::Left);  // a click in another application
  void keyboard_elsewhere();                         // another application takes the keyboard
  void no_tray_host(const std::string& why);         // the desktop turns out to show no tray icons
  void user_moves(const std::string& label, shell::LogicalPosition to);
  // The window system gives the window another size than the one asked for.
  void system_resizes(const std::string& label, shell::LogicalSize to);
  void user_closes(const std::string& label);
  MemoryWindow* memory_window(std::string_view label);

  // What the desktop shows.
  const std::vector<shell::Monitor>& monitors() const { return options_.monitors; }
  shell::ActivationPolicy policy = shell::ActivationPolicy::Regular;
  std::vector<shell::ActivationPolicy> policy_changes;
  std::vector<std::string> opened;
  // Set by the test and handed out unchanged by frontmost_app_name(); nullopt stands for a desktop
  // that can name no application.
  std::optional<std::string> frontmost;
  // Nullopt keeps "exit was not asked for" apart from a request to exit with code 0.
  std::optional<int> exit_code;
  // The outer list holds the alternatives in order of preference, each inner one a full argv.
  std::optional<std::vector<std::vector<std::string>>> restart_commands;
  std::vector<std::string> registered_hotkeys() const;
  MemoryTrayIcon* tray_icon() const;
  std::vector<std::shared_ptr<MemoryMenuItem>> tray_items() const;
  std::string focused_label;
  // Every evaluated script across windows, in order: (sequence, label, script).
  const std::vector<std::tuple<int, std::string, std::string>>& eval_log() const { return evals_; }
  // Needed beside windows_, which is a map sorted by label and so can't tell which window came
  // first.
  std::vector<std::string> window_order;  // creation order
  // The same object as login(), under its concrete type.
  mac::LaunchAgent& launch_agent() { return *login_; }
  std::map<std::string, std::unique_ptr<MemoryPanel>>& panel_registry();

 private:
  // A window is asked to evaluate scripts directly, yet the log across windows is private here and
  // eval_log() only reads it.
  friend class MemoryWindow;
  class Panels : public shell::PanelService {
   public:
    explicit Panels(MemoryShell& shell) : shell_(shell) {}
    shell::Result<shell::Panel*> to_panel(shell::Window& window) override;
    shell::Panel* panel(std::string_view label) override;
    // Owns the panels, so a pointer given out stays good until its entry is removed; adding others
    // doesn't move it. Lookups need a std::string key, since this map lacks the transparent
    // comparison that windows_ has.
    std::map<std::string, std::unique_ptr<MemoryPanel>> registry;

   private:
    MemoryShell& shell_;
  };
  class Opener : public shell::UrlOpener {
   public:
    explicit Opener(MemoryShell& shell) : shell_(shell) {}
    shell::Status open(const std::string& url) override;

   private:
    MemoryShell& shell_;
  };
  class Keys : public shell::Hotkeys {
   public:
    explicit Keys(MemoryShell& shell) : shell_(shell) {}
    void set_handler(std::function<void(const shell::Shortcut&, shell::HotkeyState)> h) override {
      // There is one slot: a second call replaces the first handler, unlike the observer lists of
      // the desktop service, which grow.
      handler = std::move(h);
    }
    shell::Status register_shortcut(const shell::Shortcut& shortcut) override;
    shell::Status unregister_shortcut(const shell::Shortcut& shortcut) override;
    std::function<void(const shell::Shortcut&, shell::HotkeyState)> handler;
    std::vector<shell::Shortcut> registered;

   private:
    MemoryShell& shell_;
  };
  class TrayService : public shell::Tray {
   public:
    explicit TrayService(MemoryShell& shell) : shell_(shell) {}
    shell::Result<std::vector<std::shared_ptr<shell::MenuItemHandle>>> build(
        const shell::TrayIconOptions& spec) override;
    shell::TrayIcon* icon(std::string_view id) override;
    // Null until an icon is stored. With one pointer and one id, this tray has room for a single
    // icon.
    std::unique_ptr<MemoryTrayIcon> built_icon;
    std::string built_id;
    // Shared with the caller of build, so a handle the application keeps stays valid even if this
    // list is cleared.
    std::vector<std::shared_ptr<MemoryMenuItem>> items;
    std::function<void(const std::string&)> on_menu;
    void when_no_host(std::function<void(const std::string&)> handler) override {
      // Replaces the interface's default, which drops the handler.
      no_host_handlers.push_back(std::move(handler));
    }
    std::vector<std::function<void(const std::string&)>> no_host_handlers;

   private:
    MemoryShell& shell_;
  };
  class DesktopService : public shell::Desktop {
   public:
    explicit DesktopService(MemoryShell& shell) : shell_(shell) {}
    void on_active_space_changed(std::function<void()> handler) override {
      // Observers can be added but not removed, so whatever a handler captures must stay valid for
      // as long as events may be driven.
      space_handlers.push_back(std::move(handler));
    }
    void on_global_mouse_down(shell::MouseButtons buttons, std::function<void()> handler) override {
      // The wanted buttons are stored with the handler so that a click can be matched against
      // them.
      mouse_handlers.emplace_back(buttons, std::move(handler));
    }
    void on_displays_changed(std::function<void()> handler) override {
      display_handlers.push_back(std::move(handler));
    }
    std::optional<std::string> frontmost_app_name() override { return shell_.frontmost; }
    void on_keyboard_elsewhere(std::function<void()> handler) override {
      keyboard_handlers.push_back(std::move(handler));
    }
    std::vector<std::function<void()>> keyboard_handlers;
    std::vector<std::function<void()>> space_handlers;
    std::vector<std::function<void()>> display_handlers;
    std::vector<std::pair<shell::MouseButtons, std::function<void()>>> mouse_handlers;

   private:
    MemoryShell& shell_;
  };

  Options options_;
  // std::less<> lets a string_view label be looked up without building a string, and unique_ptr
  // keeps each window's address fixed while others are added.
  std::map<std::string, std::unique_ptr<MemoryWindow>, std::less<>> windows_;
  // The services receive the shell while it is still being constructed, which works because their
  // constructors only store the reference. They must not call into it there: members declared
  // further down don't exist yet.
  Panels panels_{*this};
  Opener opener_{*this};
  Keys hotkeys_{*this};
  TrayService tray_{*this};
  DesktopService desktop_{*this};
  std::unique_ptr<mac::LaunchAgent> login_;
  // Members are destroyed in reverse order, so tasks left here or in timers_ go before the
  // services and windows that their captures may refer to.
  std::deque<std::function<void()>> posted_;
  // Sorted by time, so the earliest is at the front. A multimap keeps two tasks that share a
  // millisecond, in the order they were inserted, where a map would refuse the second.
  std::multimap<std::chrono::milliseconds, std::function<void()>> timers_;
  std::chrono::milliseconds now_{0};
  // Borrowed, not owned: the hooks must outlive their use here, and it is null until some are
  // given.
  shell::AppHooks* hooks_ = nullptr;
  std::filesystem::path temp_home_;
  std::vector<std::tuple<int, std::string, std::string>> evals_;
};

}  // namespace orvel::memory
