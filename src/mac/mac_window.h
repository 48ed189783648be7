// One window of the application on AppKit: an NSWindow (the dashboard) or an NSPanel (the timer
// panels) whose content view holds a WKWebView.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "mac/objc.h"
#include "shell/shell.h"

namespace orvel::mac {

class MacShell;

// AppKit's window style bits this backend uses.
inline constexpr NSUInteger kTitledWindowMask = 1u << 0;
inline constexpr NSUInteger kClosableWindowMask = 1u << 1;
inline constexpr NSUInteger kMiniaturizableWindowMask = 1u << 2;
inline constexpr NSUInteger kResizableWindowMask = 1u << 3;
inline constexpr NSUInteger kBackingStoreBuffered = 2;
// WKUserScriptInjectionTimeAtDocumentStart, WKNavigationActionPolicyCancel and ...Allow.
inline constexpr NSInteger kInjectAtDocumentStart = 0;
inline constexpr NSInteger kNavigationCancel = 0;
inline constexpr NSInteger kNavigationAllow = 1;

// The name the pages post to, and the script that gives them window.orvelMacInvoke over it.
inline constexpr const char* kBridgeHandlerName = "orvel";
extern const char* const kBridgeScript;

// The style mask a window made with `options` starts with. The floating panels are borderless,
// keep the miniaturizable bit a window without decorations is given, and never activate the
// application (NSWindowStyleMaskNonactivatingPanel).
NSUInteger window_style_mask(const shell::WindowOptions& options);
// NSAppearanceNameDarkAqua for the application: every window, the dashboard too, and the pages'
// prefers-color-scheme follow NSApp's appearance.
void make_application_dark();

// Brings the application forward, on each system the way it asks.
void activate_application();

// The primary display (the one with the menu bar), or nil with none.
id primary_screen();
// The screen's frame converted to the shell's desktop: top-left origin on the primary display,
// physical pixels.
shell::Monitor monitor_of(id screen, id primary_screen);

class MacWindow : public shell::Window {
 public:
  // Builds the window and its web view and starts loading the page.
  MacWindow(MacShell& shell, const shell::WindowOptions& options);
  ~MacWindow() override;
  MacWindow(const MacWindow&) = delete;
  MacWindow& operator=(const MacWindow&) = delete;

  const std::string& label() const override { return options_.label; }
  std::string url() const override;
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

  // A failed load of a web-app page: the offline page in its place, at the failed address. The
  // address is tried again when the network comes back, and meanwhile after a growing delay.
  void show_offline(const std::string& failed_url);
  void retry_offline();
  // A navigation finished; `simulated` is false for a real page.
  void load_finished();
  bool offline() const { return offline_url_.has_value(); }

  id native() const { return window_.get(); }
  id web_view() const { return web_view_.get(); }
  id content_view() const;
  const shell::WindowOptions& options() const { return options_; }

 private:
  MacShell& shell_;
  shell::WindowOptions options_;
  bool panel_;
  Retained window_;
  Retained web_view_;
  std::optional<std::string> offline_url_;
  bool offline_page_loading_ = false;
  std::chrono::milliseconds retry_delay_{0};
};

}  // namespace orvel::mac
