// The window-shell interface: everything the application asks of a desktop. A backend (GTK on
// Linux, AppKit on macOS, the in-memory desktop in tests) implements it; the application never
// sees a platform type.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/types.h"
#include "url/url.h"

namespace orvel::shell {

// Decides, before each navigation of a window's page, whether the page may load `target`.
using NavigationPolicy = std::function<bool(const url::Url& target)>;

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool visible = true;
  bool focused = true;
  bool accept_first_mouse = false;
  Theme theme = Theme::System;
  std::vector<std::string> init_scripts;  // run in the top-level frame before the page's own
  NavigationPolicy on_navigation;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::string url() const = 0;  // the address the page is at now

  virtual Status show() = 0;  // orders front and makes key (panels stay non-activating)
  virtual Status hide() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status navigate(const std::string& url) = 0;
  virtual Status eval(const std::string& script) = 0;

  virtual Result<double> scale_factor() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Status set_position(LogicalPosition) = 0;  // top-left of the frame
  virtual Status set_size(LogicalSize) = 0;          // content size
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;
  virtual Status set_effects(const Effects&) = 0;

  // Native-window behaviours. Each fails when the backend cannot reach the native window.
  virtual Status float_on_top() = 0;  // level above full-screen apps, joins every Space
  virtual Status order_front_regardless() = 0;
  virtual Result<bool> is_on_active_space() const = 0;
  virtual Status start_dragging() = 0;  // begin moving the window with the pointer
};

// A window turned into a floating panel.
class Panel {
 public:
  virtual ~Panel() = default;
  // Adds the styles set in `style` to the panel's own; styles already there stay.
  virtual Status add_style(PanelStyle style) = 0;
  virtual void set_hides_on_deactivate(bool hides) = 0;
};

// Converts web-view windows into panels and keeps them in a registry by label.
class PanelService {
 public:
  virtual ~PanelService() = default;
  virtual Result<Panel*> to_panel(Window& window) = 0;
  virtual Panel* panel(std::string_view label) = 0;
};

// A key combination: a global shortcut, or the key shown beside a menu entry. Cmd is the Super
// key off the Mac.
enum Modifier : std::uint8_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };
struct Shortcut {
  std::uint8_t modifiers = 0;
  char key = 0;  // upper-case letter or digit, US layout position
  bool operator==(const Shortcut&) const = default;
  std::string text() const;  // "Ctrl+Alt+D", "Cmd+Q"
};
// The inverse of Shortcut::text, case-insensitive, also taking "Control", "Option", "Super" and
// "Command"; nullopt when `text` is not a combination of modifiers and one letter or digit.
std::optional<Shortcut> parse_shortcut(std::string_view text);
enum class HotkeyState { Pressed, Released };

struct MenuEntry {
  bool separator = false;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<Shortcut> accelerator;  // shown beside the text
};

// A live item of a built menu: changes show at once.
class MenuItemHandle {
 public:
  virtual ~MenuItemHandle() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_text(const std::string& text) = 0;
  virtual Status set_enabled(bool enabled) = 0;
};

struct TrayIconOptions {
  std::string id;
  std::vector<std::uint8_t> png;
  bool icon_as_template = false;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  std::function<void(const std::string& id)> on_menu;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Status set_title(const std::optional<std::string>& title) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds the icon and its menu; returns the handles of the text items, in menu order.
  virtual Result<std::vector<std::shared_ptr<MenuItemHandle>>> build(
      const TrayIconOptions& options) = 0;
  virtual TrayIcon* icon(std::string_view id) = 0;
  // Calls `handler` once, with the reason, when the desktop turns out to have nothing that shows
  // tray icons. Asked in the background after the icon is built; a desktop whose menu bar always
  // shows them never calls it.
  virtual void when_no_host(std::function<void(const std::string& why)> handler) { (void)handler; }
};

class Hotkeys {
 public:
  virtual ~Hotkeys() = default;
  virtual void set_handler(std::function<void(const Shortcut&, HotkeyState)> handler) = 0;
  virtual Status register_shortcut(const Shortcut& shortcut) = 0;
  virtual Status unregister_shortcut(const Shortcut& shortcut) = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status open(const std::string& url) = 0;  // hands off; never waits
};

class LoginAgent {
 public:
  virtual ~LoginAgent() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Observers live for the life of the process.
  virtual void on_active_space_changed(std::function<void()> handler) = 0;
  virtual void on_global_mouse_down(MouseButtons buttons, std::function<void()> handler) = 0;
  // A display was added or removed, or changed its size or place.
  virtual void on_displays_changed(std::function<void()> handler) = 0;
  virtual std::optional<std::string> frontmost_app_name() = 0;
  // Another application took the keyboard (or became the active one) from this application's
  // windows. Desktops whose mouse-down monitor sees every click elsewhere need not report it.
  virtual void on_keyboard_elsewhere(std::function<void()> handler) { (void)handler; }
};

struct WindowEvent {
  WindowEventKind kind;
  bool prevent_default = false;  // set by the hook to cancel a close request
};

// One page command call: the window and calling frame come from the engine, not the page.
struct CommandCall {
  std::string window;
  std::string frame_url;  // the calling frame's address or origin
  std::string command;
  std::string args_json;
};
// JSON text of the reply, or the error string that rejects the page's call. May be invoked from
// any thread; the backend carries the answer to the page on the main thread, in order with the
// tasks given to Shell::post. A call the application drops unanswered is rejected.
using Reply = std::function<void(std::expected<std::string, std::string>)>;

class AppHooks {
 public:
  virtual ~AppHooks() = default;
  virtual Status setup() = 0;
  virtual void window_event(const std::string& label, WindowEvent& event) = 0;
  virtual void run_event(RunEventKind kind) = 0;
  virtual void command(const CommandCall& call, Reply reply) = 0;
  // A later launch asked the running program for the action `name` (from its command line).
  virtual void launch_action(const std::string& name) { (void)name; }
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual Window* window(std::string_view label) = 0;
  virtual Result<Window*> create_window(const WindowOptions& options) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Status set_activation_policy(ActivationPolicy policy) = 0;

  // Hands work to the main thread; callable from any thread, never waits.
  virtual Status post(std::function<void()> task) = 0;
  // Hands work to the main thread once `delay` has passed. Work still waiting when the event loop
  // ends is dropped, never run.
  virtual Status post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;

  virtual void exit(int code) = 0;
  // After the event loop ends, start the first of `commands` (each an argv) that starts, in place
  // of this process.
  virtual void request_restart(std::vector<std::vector<std::string>> commands) = 0;
  virtual const std::vector<std::string>& args() const = 0;
  virtual std::optional<std::filesystem::path> home_dir() const = 0;
  // Where per-user application data lives for `bundle_id`.
  virtual std::optional<std::filesystem::path> app_data_dir(std::string_view bundle_id) const = 0;
  virtual std::filesystem::path executable() const = 0;

  virtual PanelService& panels() = 0;
  virtual UrlOpener& opener() = 0;
  virtual LoginAgent& login() = 0;
  virtual Hotkeys& hotkeys() = 0;
  virtual Tray& tray() = 0;
  virtual Desktop& desktop() = 0;

  // Runs the event loop until exit; returns the exit code.
  virtual int run(AppHooks& hooks) = 0;
};

}  // namespace orvel::shell
