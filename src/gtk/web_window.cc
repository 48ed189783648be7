#include "gtk/web_window.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "gtk/command_bridge.h"
#include "gtk/gtk_shell.h"
#include "gtk/internal.h"
#include "gtk/x11_util.h"
#include "gtk/xlib.h"
#include "shell/offline.h"
#include "url/url.h"

namespace orvel::gtk {

namespace {

using shell::fail;
using shell::ok;

// How long a position or size we asked for stands in for the real one: the window manager
// applies requests asynchronously and may never apply them exactly.
constexpr std::int64_t kPendingUs = 1'000'000;

constexpr unsigned long kAllDesktops = 0xFFFFFFFFul;

// The panels' glass, a HUD-like material a little lighter than the app's dark pages so that the
// capsule reads over them.
constexpr shell::Color kGlass{44, 46, 56, 255};

// Where a refresh declared by the top document (<meta http-equiv="refresh">) will go, told to the
// window before the engine asks whether it may: the engine's question does not say which frame a
// navigation is for. Runs in a world of its own, out of the page's reach; an address it cannot
// work out is judged when its response names the frame, as other document-started loads are.
constexpr const char* kRefreshWorld = "orvel-navigation";
constexpr const char* kRefreshScript = R"js((() => {
  const space = /^[\t\n\f\r ]*/;
  // The declarative refresh steps: a time, a ";" or ",", an optional "url=", the address.
  const target = (content) => {
    let s = String(content).replace(space, '');
    const time = /^[0-9]*(\.[0-9.]*)?/.exec(s)[0];
    if (!time) return null;
    s = s.slice(time.length).replace(space, '');
    if (!s) return document.URL;
    if (s[0] !== ';' && s[0] !== ',') return null;
    s = s.slice(1).replace(space, '');
    const named = /^url[\t\n\f\r ]*=[\t\n\f\r ]*/i.exec(s);
    if (named) s = s.slice(named[0].length);
    if (s[0] === '"' || s[0] === "'") {
      const end = s.indexOf(s[0], 1);
      s = s.slice(1, end < 0 ? undefined : end);
    }
    try { return new URL(s.trim(), document.baseURI).href; } catch { return null; }
  };
  const told = new WeakSet();
  const tell = (meta) => {
    if (told.has(meta) || !meta.isConnected || (meta.httpEquiv || '').toLowerCase() !== 'refresh') return;
    told.add(meta);
    const to = target(meta.content);
    if (to) window.webkit.messageHandlers.refresh.postMessage(to);
  };
  new MutationObserver((records) => {
    for (const record of records)
      for (const node of record.addedNodes) {
        if (node.nodeName === 'META') tell(node);
        else if (node.querySelectorAll) node.querySelectorAll('meta').forEach(tell);
      }
  }).observe(document, { childList: true, subtree: true });
})();)js";

bool near(double a, double b) {
  return std::fabs(a - b) < 0.5;
}

void rounded_rect(cairo_t* cr, double w, double h, double r) {
  r = std::clamp(r, 0.0, std::min(w, h) / 2);
  if (r <= 0) {
    cairo_rectangle(cr, 0, 0, w, h);
    return;
  }
  constexpr double kPi = std::numbers::pi;
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r, r, r, -kPi / 2, 0);
  cairo_arc(cr, w - r, h - r, r, 0, kPi / 2);
  cairo_arc(cr, r, h - r, r, kPi / 2, kPi);
  cairo_arc(cr, r, r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

}  // namespace

WebWindow::WebWindow(GtkShell& shell, const shell::WindowOptions& spec, WebKitWebContext* context,
                     WebKitWebView* related)
    : shell_(shell),
      label_(spec.label),
      on_navigation_(spec.on_navigation),
      decorations_(spec.decorations),
      transparent_(spec.transparent) {
  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // The bridge goes into every frame so that the application sees, and refuses, calls from
  // embedded foreign frames too.
  WebKitUserScript* bridge =
      webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), bridge);
  webkit_user_script_unref(bridge);
  if (on_navigation_) {
    WebKitUserScript* refresh = webkit_user_script_new_for_world(
        kRefreshScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kRefreshWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), refresh);
    webkit_user_script_unref(refresh);
    webkit_user_content_manager_register_script_message_handler_in_world(content.get(), "refresh",
                                                                         kRefreshWorld);
    g_signal_connect(content.get(), "script-message-received::refresh", G_CALLBACK(refresh_cb),
                     this);
  }
  for (const std::string& source : spec.init_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }

  // Related views share one web process; each keeps its own content manager.
  GtkWidget* view = related
                        ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                  "settings", webkit_web_view_get_settings(related),
                                                  "user-content-manager", content.get(), nullptr))
                        : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content.get(), nullptr));
  view_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec.title.c_str());
  auto w = static_cast<gint>(std::lround(spec.size.width));
  auto h = static_cast<gint>(std::lround(spec.size.height));
  gtk_window_set_default_size(window_, std::max(w, 1), std::max(h, 1));
  if (!spec.resizable) {
    fix_size(std::max(w, 1), std::max(h, 1));
  } else if (spec.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<gint>(std::lround(spec.min_size->width));
    geometry.min_height = static_cast<gint>(std::lround(spec.min_size->height));
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window_, spec.decorations);
  if (spec.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window_))))
      gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_.get(), &clear);
  }
  if (spec.always_on_top) {
    gtk_window_set_keep_above(window_, TRUE);
    above_ = true;
  }
  if (spec.visible_on_all_workspaces) {
    gtk_window_stick(window_);
    sticky_ = true;
  }

  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window_, "configure-event", G_CALLBACK(configure_cb), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(delete_cb), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(destroy_cb), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(focus_in_cb), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(key_cb), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(focus_out_cb), this);
  g_signal_connect(window_, "draw", G_CALLBACK(clear_cb), this);
  g_signal_connect(window_, "size-allocate", G_CALLBACK(allocated_cb), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(state_cb), this);
  if (spec.transparent)
    composited_handler_ = g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(window_)),
                                           "composited-changed", G_CALLBACK(composited_cb), this);
  g_signal_connect_after(window_, "draw", G_CALLBACK(draw_cb), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(press_cb), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(policy_cb), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed_cb), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(process_gone_cb), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed_cb), this);
  gtk_widget_show(view);
  gtk_widget_realize(GTK_WIDGET(window_));

  if (spec.visible) present(spec.focused);
  if (spec.url.empty()) return;
  if (!spec.visible && shell_.defer_load(*this)) {
    // A hidden window's page waits until the visible ones are in: they share one web process.
    deferred_url_ = spec.url;
    return;
  }
  if (spec.visible) {
    shell_.visible_load_started();
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(first_load_cb), this);
  }
  load(spec.url);
}

void WebWindow::start_deferred_load() {
  if (deferred_url_.empty() || !view_) return;
  load(std::exchange(deferred_url_, std::string()));
}

void WebWindow::load(const std::string& url) {
  wanted_url_ = url;
  committed_ = false;
  load_attempts_ = 0;
  webkit_web_view_load_uri(view_.get(), url.c_str());
  watch_load();
}

void WebWindow::watch_load() {
  if (load_watch_) g_source_remove(load_watch_);
  // 10 s, then 20, 40 and every 60 s: a slow network is given its time, a lost load is not
  // left for good.
  const guint seconds = std::min(10u << std::min(load_attempts_, 3u), 60u);
  load_watch_ = g_timeout_add_seconds(seconds, load_watch_cb, this);
}

gboolean WebWindow::load_watch_cb(gpointer self) noexcept {
  auto* window = static_cast<WebWindow*>(self);
  window->load_watch_ = 0;
  guarded("page load check", [&] {
    if (window->committed_ || !window->view_ || window->wanted_url_.empty()) return;
    diag("the page of " + window->label_ + " did not arrive; loading it again");
    ++window->load_attempts_;
    webkit_web_view_load_uri(window->view_.get(), window->wanted_url_.c_str());
    window->watch_load();
  });
  return G_SOURCE_REMOVE;
}

void WebWindow::load_changed_cb(WebKitWebView* view, WebKitLoadEvent event,
                                gpointer self) noexcept {
  auto* window = static_cast<WebWindow*>(self);
  if (event == WEBKIT_LOAD_FINISHED && window->committed_) {
    for (const std::string& script : std::exchange(window->waiting_scripts_, {}))
      window->run_script(script);
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !*uri || std::string_view(uri) == "about:blank") return;
  window->committed_ = true;
  // The page itself arrived, not the offline page standing in for it: the window is back.
  if (!std::exchange(window->offline_page_loading_, false)) {
    window->offline_url_.reset();
    window->offline_delay_ = {};
  }
  if (window->load_watch_) g_source_remove(std::exchange(window->load_watch_, 0));
}

gboolean WebWindow::load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                   GError* error, gpointer self) noexcept {
  gboolean handled = FALSE;
  guarded("failed load", [&] {
    // Navigations the policy stopped, or that a newer one replaced, are no failure of the network.
    if (!failing_uri ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
      return;
    handled = static_cast<WebWindow*>(self)->show_offline(failing_uri);
  });
  return handled;
}

bool WebWindow::show_offline(const std::string& failed_url) {
  auto page = shell::offline_page(shell_.config(), failed_url, panel_);
  if (!page) return false;
  offline_url_ = page->address;
  offline_page_loading_ = true;
  // In place of the failed page, under its address: a reload asks for the page itself again.
  webkit_web_view_load_alternate_html(view_.get(), page->html.c_str(), offline_url_->c_str(),
                                      offline_url_->c_str());
  offline_delay_ = shell::next_offline_retry(offline_delay_);
  if (offline_retry_) g_source_remove(offline_retry_);
  offline_retry_ =
      g_timeout_add(static_cast<guint>(offline_delay_.count()), offline_retry_cb, this);
  return true;
}

gboolean WebWindow::offline_retry_cb(gpointer self) noexcept {
  auto* window = static_cast<WebWindow*>(self);
  window->offline_retry_ = 0;
  guarded("offline retry", [&] { window->retry_offline(); });
  return G_SOURCE_REMOVE;
}

void WebWindow::retry_offline() {
  if (!offline_url_ || !view_) return;
  if (offline_retry_) g_source_remove(std::exchange(offline_retry_, 0));
  webkit_web_view_load_uri(view_.get(), offline_url_->c_str());
}

void WebWindow::process_gone_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                gpointer self) noexcept {
  auto* window = static_cast<WebWindow*>(self);
  guarded("web process ended", [&] {
    const char* uri = webkit_web_view_get_uri(view);
    std::string again = uri && *uri && std::string_view(uri) != "about:blank" ? std::string(uri)
                                                                              : window->wanted_url_;
    diag("the web process of " + window->label_ + " ended (" +
         (reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                               : "ended") +
         "); loading its page again");
    if (again.empty()) return;
    // The page comes back through the policy like any navigation of the window.
    window->load(again);
  });
}

void WebWindow::first_load_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self) noexcept {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(first_load_cb), self);
  guarded("page load", [&] { static_cast<WebWindow*>(self)->shell_.visible_load_finished(); });
}

WebWindow::~WebWindow() {
  if (accept_focus_timer_) g_source_remove(accept_focus_timer_);
  if (composited_handler_)
    g_signal_handler_disconnect(gdk_screen_get_default(), std::exchange(composited_handler_, 0));
  if (geometry_idle_) g_source_remove(geometry_idle_);
  if (load_watch_) g_source_remove(load_watch_);
  if (offline_retry_) g_source_remove(offline_retry_);
  if (view_) g_signal_handlers_disconnect_by_data(view_.get(), this);
  if (view_)
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_.get()),
                                         this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(std::exchange(window_, nullptr)));
  }
}

shell::Status WebWindow::alive_or_fail() const {
  if (!window_) return fail("the window " + label_ + " is closed");
  return ok();
}

std::string WebWindow::url() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_.get()) : nullptr;
  return uri ? uri : "";
}

unsigned long WebWindow::xid() const {
  if (!window_) return 0;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  return gdk ? gdk_x11_window_get_xid(gdk) : 0;
}

void WebWindow::present(bool take_focus) {
  start_deferred_load();
  follow_full_screen(shell_.full_screen_host());
  if (take_focus) gtk_window_set_accept_focus(window_, TRUE);
  // A panel shown on request becomes the key window, as "make key and order front" makes it:
  // it takes the keyboard itself, after mapping, without raising or activating the dashboard.
  gtk_window_set_focus_on_map(window_, take_focus && !panel_ && !nonactivating_);
  // The window manager forgets a withdrawn window's state, and GTK follows it: say it again.
  if (above_) gtk_window_set_keep_above(window_, TRUE);
  if (sticky_) gtk_window_stick(window_);
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
    if (hidden_position_)
      gtk_window_move(window_, static_cast<gint>(hidden_position_->x),
                      static_cast<gint>(hidden_position_->y));
    gtk_widget_show(GTK_WIDGET(window_));
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (take_focus && gdk) {
    // A real server timestamp gets past the window manager's focus-stealing prevention.
    gtk_window_present_with_time(window_, gdk_x11_get_server_time(gdk));
  } else if (gdk) {
    gdk_window_raise(gdk);
  }
}

shell::Status WebWindow::show() {
  if (auto s = alive_or_fail(); !s) return s;
  present(true);
  return ok();
}

shell::Status WebWindow::hide() {
  if (auto s = alive_or_fail(); !s) return s;
  if (gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    // GTK lets the window manager place a window anew each time it is shown: keep the place.
    auto p = logical_position();
    if (pending_position_ && g_get_monotonic_time() < pending_position_->deadline_us)
      p = pending_position_->value;
    hidden_position_ = p;
  }
  gtk_widget_hide(GTK_WIDGET(window_));
  return ok();
}

shell::Result<bool> WebWindow::is_visible() const {
  if (auto s = alive_or_fail(); !s) return std::unexpected(s.error());
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

shell::Status WebWindow::unminimize() {
  if (auto s = alive_or_fail(); !s) return s;
  gtk_window_deiconify(window_);
  return ok();
}

shell::Status WebWindow::set_focus() {
  if (auto s = alive_or_fail(); !s) return s;
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) present(false);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk) gtk_window_present_with_time(window_, gdk_x11_get_server_time(gdk));
  return ok();
}

shell::Status WebWindow::navigate(const std::string& url) {
  if (auto s = alive_or_fail(); !s) return s;
  deferred_url_.clear();
  load(url);
  return ok();
}

shell::Status WebWindow::eval(const std::string& script) {
  if (auto s = alive_or_fail(); !s) return s;
  start_deferred_load();
  // A script run in a view whose first page has not arrived runs in the engine's empty document,
  // and the page's own load can then be lost for good (a second web process takes it and never
  // answers). What is said to a page before it is there waits for it.
  if (!committed_) {
    if (waiting_scripts_.size() < kMaxWaitingScripts) waiting_scripts_.push_back(script);
    return ok();
  }
  run_script(script);
  return ok();
}

void WebWindow::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

double WebWindow::scale() const {
  GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (gdk) return gdk_window_get_scale_factor(gdk);
  return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1;
}

shell::Result<double> WebWindow::scale_factor() const {
  if (auto s = alive_or_fail(); !s) return std::unexpected(s.error());
  return scale();
}

shell::LogicalPosition WebWindow::logical_position() const {
  gint x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  return {static_cast<double>(x), static_cast<double>(y)};
}

shell::LogicalSize WebWindow::logical_content_size() const {
  gint w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  return {static_cast<double>(w), static_cast<double>(h)};
}

std::optional<shell::PhysicalPosition> WebWindow::actual_position() const {
  if (!window_) return std::nullopt;
  auto p = logical_position();
  double s = scale();
  return shell::PhysicalPosition{static_cast<std::int32_t>(std::lround(p.x * s)),
                                 static_cast<std::int32_t>(std::lround(p.y * s))};
}

std::optional<shell::PhysicalSize> WebWindow::actual_size() const {
  if (!window_) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  double s = scale();
  if (gdk && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return shell::PhysicalSize{static_cast<std::uint32_t>(std::lround(frame.width * s)),
                               static_cast<std::uint32_t>(std::lround(frame.height * s))};
  }
  auto c = logical_content_size();
  return shell::PhysicalSize{static_cast<std::uint32_t>(std::lround(c.width * s)),
                             static_cast<std::uint32_t>(std::lround(c.height * s))};
}

shell::Result<shell::PhysicalPosition> WebWindow::outer_position() const {
  if (auto s = alive_or_fail(); !s) return std::unexpected(s.error());
  shell::LogicalPosition p = logical_position();
  bool mapped = gtk_widget_get_mapped(GTK_WIDGET(window_));
  if (pending_position_ && (!mapped || g_get_monotonic_time() < pending_position_->deadline_us))
    p = pending_position_->value;
  double s = scale();
  return shell::PhysicalPosition{static_cast<std::int32_t>(std::lround(p.x * s)),
                                 static_cast<std::int32_t>(std::lround(p.y * s))};
}

shell::Result<shell::PhysicalSize> WebWindow::outer_size() const {
  if (auto s = alive_or_fail(); !s) return std::unexpected(s.error());
  shell::LogicalSize content = logical_content_size();
  bool mapped = gtk_widget_get_mapped(GTK_WIDGET(window_));
  double border_w = 0, border_h = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_)); gdk && mapped) {
    // The window manager's frame around the content, as it stands now.
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    border_w = std::max(0, frame.width - gdk_window_get_width(gdk));
    border_h = std::max(0, frame.height - gdk_window_get_height(gdk));
  }
  if (pending_size_ && (!mapped || g_get_monotonic_time() < pending_size_->deadline_us))
    content = pending_size_->value;
  double s = scale();
  return shell::PhysicalSize{
      static_cast<std::uint32_t>(std::lround((content.width + border_w) * s)),
      static_cast<std::uint32_t>(std::lround((content.height + border_h) * s))};
}

shell::Status WebWindow::set_position(shell::LogicalPosition p) {
  if (auto s = alive_or_fail(); !s) return s;
  auto x = static_cast<gint>(std::lround(p.x));
  auto y = static_cast<gint>(std::lround(p.y));
  gtk_window_move(window_, x, y);
  // GTK drops a move to where it last asked the window to be, even when someone else has moved
  // the window since: ask the window manager directly too.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
      gdk && gtk_widget_get_mapped(GTK_WIDGET(window_)))
    gdk_window_move(gdk, x, y);
  else
    hidden_position_ = shell::LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
  pending_position_ = Pending<shell::LogicalPosition>{
      {std::round(p.x), std::round(p.y)},
      g_get_monotonic_time() + kPendingUs,
      gtk_widget_get_mapped(GTK_WIDGET(window_)) ? last_position_ : std::nullopt};
  return ok();
}

void WebWindow::fix_size(gint width, gint height) {
  // Equal minimum and maximum sizes: the window manager offers no resizing, and unlike a
  // non-resizable GtkWindow the window still shrinks when the application asks.
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  fixed_size_ = true;
}

shell::Status WebWindow::set_size(shell::LogicalSize size) {
  if (auto s = alive_or_fail(); !s) return s;
  gint w = std::max<gint>(1, static_cast<gint>(std::lround(size.width)));
  gint h = std::max<gint>(1, static_cast<gint>(std::lround(size.height)));
  if (fixed_size_) fix_size(w, h);
  gtk_window_resize(window_, w, h);
  pending_size_ = Pending<shell::LogicalSize>{
      {static_cast<double>(w), static_cast<double>(h)},
      g_get_monotonic_time() + kPendingUs,
      gtk_widget_get_mapped(GTK_WIDGET(window_)) ? last_size_ : std::nullopt};
  return ok();
}

shell::Result<std::optional<shell::Monitor>> WebWindow::current_monitor() const {
  if (auto s = alive_or_fail(); !s) return std::unexpected(s.error());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* monitor = nullptr;
  if (gdk && gtk_widget_get_mapped(GTK_WIDGET(window_)) && !pending_position_) {
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  } else {
    auto p = outer_position();
    double s = scale();
    monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(p->x / s) + 1,
                                               static_cast<int>(p->y / s) + 1);
  }
  return monitor_info(monitor);
}

shell::Status WebWindow::set_effects(const shell::Effects& effects) {
  if (auto s = alive_or_fail(); !s) return s;
  effects_ = effects;
  if (transparent_) {
    // Nothing on this desktop blurs what lies behind a window, and a see-through panel would lay
    // the text of the windows below over its own: the glass is an opaque material. WebKit paints
    // it as the page's background, so every repaint of a changed area starts from a filled
    // background; over a transparent background WebKit repaints changed areas on top of what was
    // there, and the old text stays.
    GdkRGBA background{0, 0, 0, 0};
    if (has_glass()) {
      const shell::Color c = effects_->color.value_or(kGlass);
      background = {c.r / 255.0, c.g / 255.0, c.b / 255.0, 1.0};
    }
    webkit_web_view_set_background_color(view_.get(), &background);
    shaped_size_ = {-1, -1};  // cut (or uncut) again
    update_shape();
  }
  gtk_widget_queue_draw(GTK_WIDGET(window_));
  return ok();
}

bool WebWindow::has_glass() const {
  return transparent_ && effects_ && !effects_->effects.empty();
}

void WebWindow::update_shape() {
  if (!transparent_ || !window_) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  const int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  const bool cut = has_glass() && !gdk_screen_is_composited(gtk_widget_get_screen(widget));
  if (!cut) {
    if (shaped_size_ != std::pair{0, 0}) gtk_widget_shape_combine_region(widget, nullptr);
    shaped_size_ = {0, 0};
    return;
  }
  if (shaped_size_ == std::pair{w, h} || w <= 1 || h <= 1) return;
  shaped_size_ = {w, h};
  // Row by row, the rounded rectangle the glass is drawn in: each row keeps the pixels whose
  // centres fall inside the outline.
  const double r = std::clamp(effects_->radius.value_or(0), 0.0, std::min(w, h) / 2.0);
  cairo_region_t* region = cairo_region_create();
  for (int y = 0; y < h; ++y) {
    const double dy = std::max({r - (y + 0.5), (y + 0.5) - (h - r), 0.0});
    const double inset = dy > 0 ? r - std::sqrt(std::max(r * r - dy * dy, 0.0)) : 0.0;
    const int left = static_cast<int>(std::lround(inset));
    const cairo_rectangle_int_t row{left, y, w - 2 * left, 1};
    if (row.width > 0) cairo_region_union_rectangle(region, &row);
  }
  gtk_widget_shape_combine_region(widget, region);
  cairo_region_destroy(region);
}

void WebWindow::draw_glass(cairo_t* cr) {
  if (!has_glass()) return;
  // Runs after the page has drawn, inside the outline the window was clipped to: a hairline edge,
  // as the system materials have.
  const double w = gtk_widget_get_allocated_width(GTK_WIDGET(window_));
  const double h = gtk_widget_get_allocated_height(GTK_WIDGET(window_));
  cairo_save(cr);
  cairo_translate(cr, 0.5, 0.5);
  rounded_rect(cr, w - 1, h - 1, std::max(effects_->radius.value_or(0) - 0.5, 0.0));
  cairo_set_source_rgba(cr, 1, 1, 1, 0.14);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void WebWindow::follow_full_screen(unsigned long host) {
  if (!window_ || !panel_ || !above_ || host == full_screen_host_) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  Display* dpy = x11::display();
  if (!gdk || !dpy) return;
  const ::Window own = gdk_x11_window_get_xid(gdk);
  if (host == own) return;
  full_screen_host_ = host;
  // A transient is where the window manager turns when its parent goes (minimised, closed): the
  // panel does not take the keyboard that way, only when it is shown on request.
  const bool iconified = gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED;
  gtk_window_set_accept_focus(window_,
                              (host == 0 && !iconified) || gtk_window_has_toplevel_focus(window_));
  if (host) {
    XSetTransientForHint(dpy, own, host);
    if (gtk_widget_get_mapped(GTK_WIDGET(window_))) gdk_window_raise(gdk);
  } else {
    XDeleteProperty(dpy, own, XA_WM_TRANSIENT_FOR);
    // A window manager minimises a window's transients with it, before or after it says that
    // another window is active (see state_cb).
    host_released_us_ = g_get_monotonic_time();
    if (iconified) come_back();
  }
}

shell::Status WebWindow::float_on_top() {
  if (auto s = alive_or_fail(); !s) return s;
  gtk_window_set_keep_above(window_, TRUE);
  gtk_window_stick(window_);
  above_ = sticky_ = true;
  return ok();
}

shell::Status WebWindow::order_front_regardless() {
  if (auto s = alive_or_fail(); !s) return s;
  present(false);
  return ok();
}

shell::Result<bool> WebWindow::is_on_active_space() const {
  if (auto s = alive_or_fail(); !s) return std::unexpected(s.error());
  unsigned long window = xid();
  if (!window)
    return std::unexpected(std::string("the window " + label_ + " has no native window"));
  auto current = x11::long_property(x11::root(), "_NET_CURRENT_DESKTOP");
  if (!current) return true;  // no workspaces without a window manager that has them
  auto desktop = x11::long_property(window, "_NET_WM_DESKTOP");
  if (!desktop) return sticky_;  // a withdrawn window carries no desktop
  return *desktop == kAllDesktops || *desktop == *current;
}

shell::Status WebWindow::start_dragging() {
  if (auto s = alive_or_fail(); !s) return s;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkModifierType mask{};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return fail("the window " + label_ + " has no native window");
  gdk_device_get_state(pointer, gdk, nullptr, &mask);
  guint button = last_press_ ? last_press_->button : 1;
  // The press that asked for the drag is over: a move now would follow the pointer unasked.
  if (!(mask & (GDK_BUTTON1_MASK << (button - 1)))) return ok();
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  guint32 time = last_press_ ? last_press_->time : GDK_CURRENT_TIME;
  gtk_window_begin_move_drag(window_, static_cast<gint>(button), x, y, time);
  return ok();
}

shell::Status WebWindow::add_style(shell::PanelStyle style) {
  if (auto s = alive_or_fail(); !s) return s;
  if (style.non_activating) {
    nonactivating_ = true;
    gtk_window_set_focus_on_map(window_, FALSE);
  }
  return ok();
}

void WebWindow::apply_panel_hints() {
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_skip_taskbar_hint(window_, TRUE);
  gtk_window_set_skip_pager_hint(window_, TRUE);
  gtk_window_set_keep_above(window_, TRUE);
  gtk_window_stick(window_);
  above_ = sticky_ = true;
  gtk_window_set_focus_on_map(window_, FALSE);
  if (!fixed_size_) {
    gint w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    fix_size(w, h);
  }
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_.get(), &clear);
  gtk_widget_queue_draw(GTK_WIDGET(window_));
}

shell::Status WebWindow::become_panel() {
  if (auto s = alive_or_fail(); !s) return s;
  if (panel_) return ok();
  if (!transparent_) return fail("the window " + label_ + " is not transparent");
  // The type hint only reaches the window manager when the window is mapped again.
  bool visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  if (visible) gtk_widget_hide(GTK_WIDGET(window_));
  panel_ = true;
  apply_panel_hints();
  if (visible) present(false);
  return ok();
}

void WebWindow::set_skip_taskbar(bool skip) {
  if (window_) gtk_window_set_skip_taskbar_hint(window_, skip);
}

void WebWindow::emit(shell::WindowEventKind kind) {
  shell_.window_event(label_, kind);
}

void WebWindow::schedule_geometry_check() {
  if (geometry_idle_) return;
  // GTK updates its idea of the geometry in its own handler, after ours.
  geometry_idle_ = g_idle_add_full(G_PRIORITY_HIGH_IDLE, geometry_idle_cb, this, nullptr);
}

void WebWindow::check_geometry() {
  if (!window_ || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
  auto position = logical_position();
  auto size = logical_content_size();
  // A request stands in for the real geometry until the window manager answers it: with the
  // geometry asked for, or with another of its own choosing (a window clamped to the screen).
  // Either way the window has moved from where it was when it was asked.
  const auto answered = [](const auto& pending, auto now, auto same) {
    return same(pending.value, now) || (pending.from && !same(*pending.from, now));
  };
  const auto same_place = [](shell::LogicalPosition a, shell::LogicalPosition b) {
    return near(a.x, b.x) && near(a.y, b.y);
  };
  const auto same_size = [](shell::LogicalSize a, shell::LogicalSize b) {
    return near(a.width, b.width) && near(a.height, b.height);
  };
  if (pending_position_ && answered(*pending_position_, position, same_place))
    pending_position_.reset();
  if (pending_size_ && answered(*pending_size_, size, same_size)) pending_size_.reset();
  bool moved = last_position_ && !(*last_position_ == position);
  bool resized = last_size_ && !(*last_size_ == size);
  last_position_ = position;
  last_size_ = size;
  if (moved) emit(shell::WindowEventKind::Moved);
  if (resized && window_) emit(shell::WindowEventKind::Resized);
}

bool WebWindow::on_delete() {
  return shell_.window_event(label_, shell::WindowEventKind::CloseRequested);
}

void WebWindow::on_destroyed() {
  if (accept_focus_timer_) g_source_remove(std::exchange(accept_focus_timer_, 0));
  if (geometry_idle_) g_source_remove(std::exchange(geometry_idle_, 0));
  if (load_watch_) g_source_remove(std::exchange(load_watch_, 0));
  if (offline_retry_) g_source_remove(std::exchange(offline_retry_, 0));
  g_signal_handlers_disconnect_by_data(window_, this);
  if (view_) g_signal_handlers_disconnect_by_data(view_.get(), this);
  if (view_)
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_.get()),
                                         this);
  window_ = nullptr;
  shell_.window_destroyed(*this);
}

bool WebWindow::allows(const url::Url& target) {
  bool allowed = false;
  guarded("navigation policy", [&] { allowed = on_navigation_(target); });
  return allowed;
}

gboolean WebWindow::on_decide_policy(WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      std::string target = uri ? uri : "";
#ifdef ORVEL_TEST_SEAMS
      if (!allow_once_.empty() && target == allow_once_) {
        allow_once_.clear();
        return FALSE;
      }
#endif
      // A frame's first empty document is no navigation; everything asked for by name, about:
      // addresses included, is the window's policy's to judge.
      if (!on_navigation_) return FALSE;
      auto parsed = url::parse(target);
      if (!parsed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // A refresh the top document declared is the main frame's: judged now, before any request.
      if (auto told = std::find(refreshes_.begin(), refreshes_.end(), target);
          told != refreshes_.end()) {
        refreshes_.erase(told);
        if (allows(*parsed)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // WebKitGTK does not tell which frame a navigation is for. Frames get their content through
      // document-initiated loads without a gesture; those go ahead here and are judged when the
      // response says whether they are the main frame's.
      SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
      bool from_document = headers && soup_message_headers_get_one(headers, "Referer");
      bool web = parsed->scheme() == "http" || parsed->scheme() == "https";
      if (web && from_document && !webkit_navigation_action_is_user_gesture(action) &&
          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER) {
        if (deferred_.size() >= 32) deferred_.erase(deferred_.begin());
        deferred_.push_back(target);
        return FALSE;
      }
      if (allows(*parsed)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // What the engine cannot show would become a download: never inside the app.
      const bool shown = webkit_response_policy_decision_is_mime_type_supported(response);
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      auto it = std::find(deferred_.begin(), deferred_.end(), std::string(uri ? uri : ""));
      if (it != deferred_.end()) {
        deferred_.erase(it);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
          // Judged now: the policy hands a download, like any address it refuses, out once.
          auto parsed = url::parse(uri);
          if (parsed && allows(*parsed) && shown) return FALSE;
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      if (shown) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

gboolean WebWindow::configure_cb(GtkWidget*, GdkEventConfigure*, gpointer self) noexcept {
  guarded("configure", [&] { static_cast<WebWindow*>(self)->schedule_geometry_check(); });
  return FALSE;
}

gboolean WebWindow::geometry_idle_cb(gpointer self) noexcept {
  auto* w = static_cast<WebWindow*>(self);
  w->geometry_idle_ = 0;
  guarded("window geometry", [&] { w->check_geometry(); });
  return G_SOURCE_REMOVE;
}

gboolean WebWindow::delete_cb(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  bool prevent = false;
  guarded("close request", [&] { prevent = static_cast<WebWindow*>(self)->on_delete(); });
  return prevent ? TRUE : FALSE;
}

void WebWindow::destroy_cb(GtkWidget*, gpointer self) noexcept {
  guarded("window destroyed", [&] { static_cast<WebWindow*>(self)->on_destroyed(); });
}

// The application's own keys, before the page sees them: Control+W closes the window as its
// close button does (the dashboard hides, a panel hides), Control+Q quits as the tray's Quit does.
gboolean WebWindow::key_cb(GtkWidget*, GdkEventKey* event, gpointer self) noexcept {
  constexpr guint kModifiers = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
  if ((event->state & kModifiers) != GDK_CONTROL_MASK) return FALSE;
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (key != GDK_KEY_w && key != GDK_KEY_q) return FALSE;
  guarded("application key", [&] {
    auto* window = static_cast<WebWindow*>(self);
    if (key == GDK_KEY_q) {
      window->shell_.exit(0);
    } else if (!window->on_delete() && window->window_) {
      gtk_widget_destroy(GTK_WIDGET(window->window_));
    }
  });
  return TRUE;
}

gboolean WebWindow::focus_in_cb(GtkWidget*, GdkEventFocus*, gpointer self) noexcept {
  guarded("focus", [&] { static_cast<WebWindow*>(self)->emit(shell::WindowEventKind::Focused); });
  return FALSE;
}

gboolean WebWindow::focus_out_cb(GtkWidget*, GdkEventFocus*, gpointer self) noexcept {
  guarded("focus", [&] { static_cast<WebWindow*>(self)->emit(shell::WindowEventKind::Unfocused); });
  return FALSE;
}

gboolean WebWindow::press_cb(GtkWidget*, GdkEventButton* event, gpointer self) noexcept {
  if (event->type == GDK_BUTTON_PRESS)
    static_cast<WebWindow*>(self)->last_press_ =
        Press{event->button, event->x_root, event->y_root, event->time};
  return FALSE;
}

gboolean WebWindow::clear_cb(GtkWidget*, cairo_t* cr, gpointer self) noexcept {
  auto* w = static_cast<WebWindow*>(self);
  if (!w->transparent_) return FALSE;
  // A transparent window's corners start clear, and the page is drawn inside the glass's
  // outline only (the clip stays on the context for the drawing that follows).
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_restore(cr);
  if (w->has_glass()) {
    rounded_rect(cr, gtk_widget_get_allocated_width(GTK_WIDGET(w->window_)),
                 gtk_widget_get_allocated_height(GTK_WIDGET(w->window_)),
                 w->effects_->radius.value_or(0));
    cairo_clip(cr);
  }
  return FALSE;
}

gboolean WebWindow::accept_focus_cb(gpointer self) noexcept {
  auto* w = static_cast<WebWindow*>(self);
  w->accept_focus_timer_ = 0;
  if (w->window_ && w->full_screen_host_ == 0) gtk_window_set_accept_focus(w->window_, TRUE);
  return G_SOURCE_REMOVE;
}

void WebWindow::come_back() {
  // A window manager activates a window it is asked to map again: this one must not take the
  // keyboard that way, so it takes none until it is back (state_cb).
  gtk_window_set_accept_focus(window_, FALSE);
  coming_back_ = true;
  gtk_window_deiconify(window_);
}

gboolean WebWindow::state_cb(GtkWidget*, GdkEventWindowState* event, gpointer self) noexcept {
  auto* w = static_cast<WebWindow*>(self);
  constexpr std::int64_t kLateUs = 2'000'000;
  guarded("window state", [&] {
    if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return;
    const bool iconified = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    // Minimised with the full-screen window it floated over: it comes back at once, or when it
    // is let go (follow_full_screen).
    if (iconified && w->full_screen_host_ == 0 && w->host_released_us_ &&
        g_get_monotonic_time() - w->host_released_us_ < kLateUs)
      w->come_back();
    // The window manager's activation follows the map: the keyboard is accepted again once it
    // has been and gone.
    if (!iconified && std::exchange(w->coming_back_, false) && !w->accept_focus_timer_)
      w->accept_focus_timer_ = g_timeout_add(1000, accept_focus_cb, w);
  });
  return FALSE;
}

void WebWindow::allocated_cb(GtkWidget*, GdkRectangle*, gpointer self) noexcept {
  guarded("window size", [&] { static_cast<WebWindow*>(self)->update_shape(); });
}

void WebWindow::composited_cb(GdkScreen*, gpointer self) noexcept {
  guarded("compositing", [&] {
    auto* w = static_cast<WebWindow*>(self);
    w->shaped_size_ = {-1, -1};
    w->update_shape();
  });
}

gboolean WebWindow::draw_cb(GtkWidget*, cairo_t* cr, gpointer self) noexcept {
  guarded("draw", [&] { static_cast<WebWindow*>(self)->draw_glass(cr); });
  return FALSE;
}

void WebWindow::refresh_cb(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self) noexcept {
  guarded("refresh", [&] {
    auto* w = static_cast<WebWindow*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    if (w->refreshes_.size() >= 8) w->refreshes_.erase(w->refreshes_.begin());
    w->refreshes_.emplace_back(text ? text : "");
    g_free(text);
  });
}

gboolean WebWindow::policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer self) noexcept {
  gboolean handled = FALSE;
  guarded("navigation policy",
          [&] { handled = static_cast<WebWindow*>(self)->on_decide_policy(decision, type); });
  return handled;
}

}  // namespace orvel::gtk
