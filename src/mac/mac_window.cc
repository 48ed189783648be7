#include "mac/mac_window.h"

#include <algorithm>
#include <cmath>

#include "mac/mac_shell.h"
#include "mac/objc_try.h"
#include "mac/panels/timer_panel.h"
#include "mac/services.h"
#include "mac/window_ops.h"
#include "shell/diag.h"
#include "shell/offline.h"

namespace orvel::mac {

// window.orvelMacInvoke(command, args): a Promise of the command's JSON reply, rejected with the
// error text. The reply handler answers with the JSON text of the reply or with the error.
const char* const kBridgeScript = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, "orvelMacInvoke")) return;
  const handler = window.webkit.messageHandlers.orvel;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const invoke = (command, args) =>
    post(stringify([String(command), args === undefined || args === null ? {} : args])).then(
      (text) => (text === "" || text === null || text === undefined ? null : parse(text)),
      (error) => {
        throw String((error && error.message) || error);
      });
  Object.defineProperty(window, "orvelMacInvoke", {
    value: invoke, writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

namespace {

std::unexpected<std::string> not_on_main() {
  return shell::fail("window requests are answered on the main thread");
}

// The height of the primary display, which AppKit's bottom-left coordinates are measured from.
CGFloat primary_height() {
  id screen = primary_screen();
  return screen ? msg_send<CGRect>(screen, sel("frame")).size.height : 0;
}

std::int32_t rounded(double value) {
  return static_cast<std::int32_t>(std::lround(value));
}

}  // namespace

NSUInteger window_style_mask(const shell::WindowOptions& options) {
  if (!options.decorations) return kMiniaturizableWindowMask | kNonactivatingPanelMask;
  NSUInteger style = kTitledWindowMask | kClosableWindowMask | kMiniaturizableWindowMask;
  if (options.resizable) style |= kResizableWindowMask;
  return style;
}

void make_application_dark() {
  AutoreleasePool pool;
  id app = msg_send<id>(cls("NSApplication"), sel("sharedApplication"));
  msg_send(app, sel("setAppearance:"),
           msg_send<id>(cls("NSAppearance"), sel("appearanceNamed:"),
                        ns_string("NSAppearanceNameDarkAqua")));
}

id primary_screen() {
  // The first screen is the primary one, the one with the menu bar.
  const auto screens = array_items(msg_send<id>(cls("NSScreen"), sel("screens")));
  return screens.empty() ? kNil : screens.front();
}

shell::Monitor monitor_of(id screen, id primary) {
  const CGRect frame = msg_send<CGRect>(screen, sel("frame"));
  const CGFloat height = msg_send<CGRect>(primary, sel("frame")).size.height;
  const double scale = msg_send<CGFloat>(screen, sel("backingScaleFactor"));
  shell::Monitor monitor;
  monitor.name = to_string(msg_send<id>(screen, sel("localizedName")));
  monitor.scale_factor = scale > 0 ? scale : 1.0;
  const double s = monitor.scale_factor;
  monitor.position = {rounded(frame.origin.x * s),
                      rounded((height - frame.origin.y - frame.size.height) * s)};
  monitor.size = {static_cast<std::uint32_t>(std::lround(frame.size.width * s)),
                  static_cast<std::uint32_t>(std::lround(frame.size.height * s))};
  return monitor;
}

// macOS 14 ignores -activateIgnoringOtherApps:; -activate, new there, is what brings the
// application forward. Older systems have only the first.
void activate_application() {
  id app = msg_send<id>(cls("NSApplication"), sel("sharedApplication"));
  if (msg_send<BOOL>(app, sel("respondsToSelector:"), sel("activate")))
    msg_send(app, sel("activate"));
  else
    msg_send(app, sel("activateIgnoringOtherApps:"), kYes);
}

namespace {

// A step of a window's setup that AppKit or WebKit may refuse by raising: a refusal costs that
// step alone, with one diagnostic line, and the window is made all the same.
void try_step(const std::string& label, const char* what, id receiver, const char* selector,
              id first, id second) {
  id raised = kNil;
  if (orvel_objc_try_send_objects(receiver, sel(selector), first, second, &raised)) return;
  const Retained exception = Retained::adopt(raised);
  diag("the " + label + " window goes on without " + what + ": " + describe(exception.get()));
}

}  // namespace

MacWindow::MacWindow(MacShell& shell, const shell::WindowOptions& options)
    : shell_(shell), options_(options), panel_(!options.decorations) {
  AutoreleasePool pool;
  // The floating panels are TimerPanels from birth and non-activating from the start: once the
  // web view is in the window WebKit observes the window, and key-value observing gives it a
  // subclass of its own that a later change of class would drop.
  Class window_class = cls("NSWindow");
  if (panel_) {
    Class timer_panel = timer_panel_class();
    window_class = timer_panel ? timer_panel : cls("NSPanel");
  }
  const NSUInteger style = window_style_mask(options);
  const CGRect rect{{0, 0}, {options.size.width, options.size.height}};
  window_ = Retained::adopt(msg_send<id>(msg_send<id>(window_class, sel("alloc")),
                                         sel("initWithContentRect:styleMask:backing:defer:"), rect,
                                         style, kBackingStoreBuffered, kNo));
  id window = window_.get();
  msg_send(window, sel("setReleasedWhenClosed:"), kNo);
  msg_send(window, sel("setTitle:"), ns_string(options.title));
  if (options.min_size)
    msg_send(window, sel("setContentMinSize:"),
             CGSize{options.min_size->width, options.min_size->height});
  msg_send(window, sel("setDelegate:"), shell.delegate());
  if (options.transparent) {
    msg_send(window, sel("setOpaque:"), kNo);
    msg_send(window, sel("setBackgroundColor:"), msg_send<id>(cls("NSColor"), sel("clearColor")));
  }
  msg_send(window, sel("setHasShadow:"), options.shadow ? kYes : kNo);
  id dark = kNil;
  if (options.theme == shell::Theme::Dark) {
    dark = msg_send<id>(cls("NSAppearance"), sel("appearanceNamed:"),
                        ns_string("NSAppearanceNameDarkAqua"));
    msg_send(window, sel("setAppearance:"), dark);
    make_application_dark();
  }

  Retained content = Retained::adopt(
      msg_send<id>(msg_send<id>(cls("NSView"), sel("alloc")), sel("initWithFrame:"), rect));
  msg_send(window, sel("setContentView:"), content.get());

  Retained configuration = Retained::adopt(msg_send<id>(cls("WKWebViewConfiguration"), sel("new")));
  msg_send(configuration.get(), sel("setProcessPool:"), shell.process_pool());
  id scripts = msg_send<id>(configuration.get(), sel("userContentController"));
  std::vector<std::string> page_scripts = options.init_scripts;
  page_scripts.push_back(kBridgeScript);
  for (const std::string& source : page_scripts) {
    Retained script =
        Retained::adopt(msg_send<id>(msg_send<id>(cls("WKUserScript"), sel("alloc")),
                                     sel("initWithSource:injectionTime:forMainFrameOnly:"),
                                     ns_string(source), kInjectAtDocumentStart, kYes));
    msg_send(scripts, sel("addUserScript:"), script.get());
  }
  msg_send(scripts, sel("addScriptMessageHandlerWithReply:contentWorld:name:"), shell.delegate(),
           msg_send<id>(cls("WKContentWorld"), sel("pageWorld")), ns_string(kBridgeHandlerName));
  try_step(options.label, "its local pages", configuration.get(),
           "setURLSchemeHandler:forURLScheme:", shell.delegate(),
           ns_string(std::string(shell::kLocalScheme)));

  Class view_class =
      options.accept_first_mouse ? cls(kFirstMouseWebViewClassName) : cls("WKWebView");
  web_view_ =
      Retained::adopt(msg_send<id>(msg_send<id>(view_class, sel("alloc")),
                                   sel("initWithFrame:configuration:"), rect, configuration.get()));
  id view = web_view_.get();
  msg_send(view, sel("setNavigationDelegate:"), shell.delegate());
  msg_send(view, sel("setUIDelegate:"), shell.delegate());
  msg_send(view, sel("setAutoresizingMask:"), kViewFillsSuperview);
  if (options.transparent) {
    // The glass behind shows through wherever the page leaves its background transparent.
    try_step(options.label, "a transparent page background", view,
             "setValue:forKey:", msg_send<id>(cls("NSNumber"), sel("numberWithBool:"), kNo),
             ns_string("drawsBackground"));
  }
  // Development builds: the pages open in Safari's web inspector (macOS 13.3 and later).
  if (shell.config().inspectable_pages &&
      msg_send<BOOL>(view, sel("respondsToSelector:"), sel("setInspectable:")))
    msg_send(view, sel("setInspectable:"), kYes);
  if (dark) msg_send(view, sel("setAppearance:"), dark);
  msg_send(content.get(), sel("addSubview:"), view);

  if (!panel_) msg_send(window, sel("center"));
  (void)navigate(options.url);
  if (options.visible) {
    if (options.focused)
      (void)show();
    else
      msg_send(window, sel("orderFrontRegardless"));
  }
}

MacWindow::~MacWindow() {
  if (id view = web_view_.get()) {
    msg_send(view, sel("setNavigationDelegate:"), kNil);
    msg_send(view, sel("setUIDelegate:"), kNil);
  }
  if (id window = window_.get()) msg_send(window, sel("setDelegate:"), kNil);
}

id MacWindow::content_view() const {
  return msg_send<id>(window_.get(), sel("contentView"));
}

std::string MacWindow::url() const {
  AutoreleasePool pool;
  return to_string(msg_send<id>(msg_send<id>(web_view_.get(), sel("URL")), sel("absoluteString")));
}

shell::Status MacWindow::show() {
  on_main([window = window_, panel = panel_] {
    // A panel becomes key without activating the application; the dashboard activates it.
    if (!panel) activate_application();
    msg_send(window.get(), sel("makeKeyAndOrderFront:"), kNil);
  });
  return shell::ok();
}

shell::Status MacWindow::hide() {
  on_main([window = window_] { msg_send(window.get(), sel("orderOut:"), kNil); });
  return shell::ok();
}

shell::Result<bool> MacWindow::is_visible() const {
  if (!shell_.is_main_thread()) return not_on_main();
  return msg_send<BOOL>(window_.get(), sel("isVisible")) != kNo;
}

shell::Status MacWindow::unminimize() {
  on_main([window = window_] { msg_send(window.get(), sel("deminiaturize:"), kNil); });
  return shell::ok();
}

shell::Status MacWindow::set_focus() {
  on_main([window = window_, panel = panel_] {
    if (!panel) activate_application();
    msg_send(window.get(), sel("makeKeyWindow"));
  });
  return shell::ok();
}

shell::Status MacWindow::navigate(const std::string& url) {
  on_main([view = web_view_, url] {
    AutoreleasePool pool;
    id ns_url = msg_send<id>(cls("NSURL"), sel("URLWithString:"), ns_string(url));
    if (!ns_url) return;
    msg_send(view.get(), sel("loadRequest:"),
             msg_send<id>(cls("NSURLRequest"), sel("requestWithURL:"), ns_url));
  });
  return shell::ok();
}

shell::Status MacWindow::eval(const std::string& script) {
  on_main([view = web_view_, script] {
    AutoreleasePool pool;
    msg_send(view.get(), sel("evaluateJavaScript:completionHandler:"), ns_string(script), kNil);
  });
  return shell::ok();
}

shell::Result<double> MacWindow::scale_factor() const {
  if (!shell_.is_main_thread()) return not_on_main();
  const CGFloat scale = msg_send<CGFloat>(window_.get(), sel("backingScaleFactor"));
  return scale > 0 ? scale : 1.0;
}

shell::Result<shell::PhysicalPosition> MacWindow::outer_position() const {
  if (!shell_.is_main_thread()) return not_on_main();
  const CGRect frame = msg_send<CGRect>(window_.get(), sel("frame"));
  const double s = *scale_factor();
  return shell::PhysicalPosition{
      rounded(frame.origin.x * s),
      rounded((primary_height() - frame.origin.y - frame.size.height) * s)};
}

shell::Result<shell::PhysicalSize> MacWindow::outer_size() const {
  if (!shell_.is_main_thread()) return not_on_main();
  const CGRect frame = msg_send<CGRect>(window_.get(), sel("frame"));
  const double s = *scale_factor();
  return shell::PhysicalSize{static_cast<std::uint32_t>(std::lround(frame.size.width * s)),
                             static_cast<std::uint32_t>(std::lround(frame.size.height * s))};
}

shell::Status MacWindow::set_position(shell::LogicalPosition position) {
  on_main([window = window_, position] {
    msg_send(window.get(), sel("setFrameTopLeftPoint:"),
             CGPoint{position.x, primary_height() - position.y});
  });
  return shell::ok();
}

shell::Status MacWindow::set_size(shell::LogicalSize size) {
  on_main([window = window_, size] {
    // AppKit keeps the bottom-left corner; the application expects the top-left to stay.
    const CGRect before = msg_send<CGRect>(window.get(), sel("frame"));
    msg_send(window.get(), sel("setContentSize:"), CGSize{size.width, size.height});
    msg_send(window.get(), sel("setFrameTopLeftPoint:"),
             CGPoint{before.origin.x, before.origin.y + before.size.height});
  });
  return shell::ok();
}

shell::Result<std::optional<shell::Monitor>> MacWindow::current_monitor() const {
  if (!shell_.is_main_thread()) return not_on_main();
  id screen = msg_send<id>(window_.get(), sel("screen"));
  id primary = primary_screen();
  if (!screen || !primary) return std::optional<shell::Monitor>{};
  return std::optional(monitor_of(screen, primary));
}

shell::Status MacWindow::set_effects(const shell::Effects& effects) {
  if (!shell_.is_main_thread()) {
    on_main([window = window_, effects] { (void)apply_effects(window.get(), effects); });
    return shell::ok();
  }
  return apply_effects(window_.get(), effects);
}

shell::Status MacWindow::float_on_top() {
  if (!shell_.is_main_thread()) return not_on_main();
  return mac::float_on_top(window_.get());
}

shell::Status MacWindow::order_front_regardless() {
  if (!shell_.is_main_thread()) return not_on_main();
  return mac::order_front_regardless(window_.get());
}

shell::Result<bool> MacWindow::is_on_active_space() const {
  if (!shell_.is_main_thread()) return not_on_main();
  return mac::is_on_active_space(window_.get());
}

void MacWindow::show_offline(const std::string& failed_url) {
  auto page = shell::offline_page(shell_.config(), failed_url, panel_);
  if (!page) return;
  AutoreleasePool pool;
  id ns_url = msg_send<id>(cls("NSURL"), sel("URLWithString:"), ns_string(page->address));
  if (!ns_url) return;
  offline_url_ = page->address;
  offline_page_loading_ = true;
  // The window keeps the failed address, so a reload asks for the page itself again.
  msg_send(web_view_.get(), sel("loadSimulatedRequest:responseHTMLString:"),
           msg_send<id>(cls("NSURLRequest"), sel("requestWithURL:"), ns_url),
           ns_string(page->html));
  retry_delay_ = shell::next_offline_retry(retry_delay_);
  (void)shell_.post_after(retry_delay_, [this, address = page->address] {
    if (offline_url_ == address) retry_offline();
  });
}

void MacWindow::retry_offline() {
  if (!offline_url_) return;
  (void)navigate(*offline_url_);
}

void MacWindow::load_finished() {
  if (offline_page_loading_) {
    offline_page_loading_ = false;
    return;
  }
  offline_url_.reset();
  retry_delay_ = std::chrono::milliseconds{0};
}

shell::Status MacWindow::start_dragging() {
  if (!shell_.is_main_thread()) return not_on_main();
  id event = shell_.last_mouse_down();
  // The press that asked for the drag is over, or was elsewhere: a move now would follow the
  // pointer unasked.
  if (!event || msg_send<id>(event, sel("window")) != window_.get()) return shell::ok();
  if ((msg_send<NSUInteger>(cls("NSEvent"), sel("pressedMouseButtons")) & 1u) == 0)
    return shell::ok();
  msg_send(window_.get(), sel("performWindowDragWithEvent:"), event);
  return shell::ok();
}

}  // namespace orvel::mac
