// The window shell on AppKit and WebKit, in plain C++ over the Objective-C runtime: the
// application object and its delegate, the three web-view windows, the page
// command bridge, the main queue, displays, and the desktop services.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mac/desktop.h"
#include "mac/launch_agent.h"
#include "mac/mac_window.h"
#include "mac/objc.h"
#include "mac/panels/panel_service.h"
#include "mac/services.h"
#include "shell/backend.h"
#include "shell/instance.h"
#include "shell/shell.h"

namespace orvel::mac {

// The class built at run time that AppKit and WebKit call back: application delegate, window
// delegate, navigation delegate, script message handler and URL scheme handler in one.
inline constexpr const char* kDelegateClassName = "OrvelAppDelegate";
// A WKWebView that takes the first click of an inactive window (the panels).
inline constexpr const char* kFirstMouseWebViewClassName = "OrvelFirstMouseWebView";
// NSApplicationTerminateReply: NSTerminateNow.
inline constexpr NSUInteger kTerminateNow = 1;
// NSEventTypeApplicationDefined, posted to wake the loop once it was asked to stop.
inline constexpr NSUInteger kApplicationDefinedEvent = 15;
inline constexpr unsigned long long kLeftMouseDownMaskForDrag = 1ull << 1;
// NSURLErrorCancelled, and WebKit's "frame load interrupted by policy change".
inline constexpr NSInteger kCancelledLoad = -999;
inline constexpr NSInteger kLoadInterruptedByPolicy = 102;

// The posix_spawn flags a restart starts with: the signals' defaults, a session of its own, and
// on macOS no inherited descriptor but the standard three.
short restart_spawn_flags();

// Posts an application-defined event at the head of NSApp's queue: -stop: and -stopModalWithCode:
// take effect once the loop has handled an event.
void post_wake_event();

class MacShell final : public shell::Shell, public NativeWindowSource {
 public:
  MacShell(std::vector<std::string> args, shell::BackendConfig config);
  ~MacShell() override;
  MacShell(const MacShell&) = delete;
  MacShell& operator=(const MacShell&) = delete;

  // shell::Shell
  shell::Window* window(std::string_view label) override;
  shell::Result<shell::Window*> create_window(const shell::WindowOptions& options) override;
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
  shell::PanelService& panels() override { return panels_; }
  shell::UrlOpener& opener() override { return opener_; }
  shell::LoginAgent& login() override;
  shell::Hotkeys& hotkeys() override { return hotkeys_; }
  shell::Tray& tray() override { return tray_; }
  shell::Desktop& desktop() override { return desktop_; }
  int run(shell::AppHooks& hooks) override;

  // NativeWindowSource
  id content_view(shell::Window& window) override;

  // What the delegate hears, on the main thread.
  void will_finish_launching();
  void did_finish_launching();
  void reopen();
  void terminate_requested();
  // What follows the loop: the application hears it has ended, and a requested restart starts.
  // Once only, whether the loop returned or AppKit is about to end the process.
  void finish();
  void window_moved(id ns_window);
  void window_resized(id ns_window);
  bool window_should_close(id ns_window);
  // WKNavigationActionPolicy: cancel, allow, or download.
  NSInteger decide_navigation(id web_view, id action);
  // A page asked for `request` in a new window: loaded in this one when its policy allows.
  void open_in_place(id web_view, id request);
  // Where downloads are saved: the user's Downloads folder.
  std::optional<std::filesystem::path> downloads_folder() const;
  void page_message(id message, id reply_handler);
  void start_scheme_task(id task);
  void load_failed(id web_view, id error);
  void load_finished(id web_view);
  void network_changed(bool reachable);
  // A later launch of the program asked this one to reopen, or for an action.
  void later_launch(const shell::LaunchAsk& ask);
  void mouse_down(id event);

  const shell::BackendConfig& config() const { return config_; }
  id delegate() const { return delegate_.get(); }
  id process_pool() const { return process_pool_.get(); }
  // The last left mouse-down in one of our windows, for dragging.
  id last_mouse_down() const { return last_mouse_down_.get(); }
  MacWindow* window_of(id ns_window);
  MacWindow* window_of_view(id web_view);

  // The shell of this process, for the delegate's methods (there is one application).
  static MacShell* current();

 private:
  void stop_loop();
  // The first request to quit: the application hears of it. False when one came before.
  bool request_exit(int code);

  std::vector<std::string> args_;
  shell::BackendConfig config_;
  std::thread::id main_thread_;
  shell::AppHooks* hooks_ = nullptr;
  std::map<std::string, std::unique_ptr<MacWindow>, std::less<>> windows_;
  Retained delegate_;
  Retained process_pool_;
  Retained last_mouse_down_;
  MacPanelService panels_{*this};
  MacOpener opener_;
  MacHotkeys hotkeys_;
  MacTray tray_;
  MacDesktop desktop_;
  std::unique_ptr<LaunchAgent> login_;
  std::unique_ptr<shell::InstanceServer> instance_;
  std::vector<shell::LaunchAsk> early_asks_;  // heard before launching finished
  id path_monitor_ = nullptr;                 // lives as long as the process
  bool reachable_ = true;
  std::vector<std::vector<std::string>> restart_;
  std::shared_ptr<std::atomic<bool>> loop_alive_ = std::make_shared<std::atomic<bool>>(true);
  bool exit_requested_ = false;
  bool running_ = false;
  bool launched_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
};

}  // namespace orvel::mac
