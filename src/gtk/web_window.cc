// The window itself: building it with its view, tearing it down, the application's keys and
// closing, and the panel switch.
#include "gtk/web_window.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>
#include <vector>

#include "gtk/command_bridge.h"
#include "gtk/gtk_shell.h"
#include "gtk/internal.h"
#include "gtk/kwin_desktops.h"
#include "gtk/x11_util.h"
#include "gtk/xlib.h"

namespace orvel::gtk {

namespace {

using shell::fail;
using shell::ok;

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
  // Development builds: the pages open in WebKit's inspector (Inspect Element in the page's menu).
  if (shell_.config().inspectable_pages)
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_.get()), TRUE);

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
  // The pill is what the user looks for first: the panels' pages go ahead of the dashboard's,
  // which would otherwise share the web process with them. The held view is not shown either:
  // drawing a view whose page has not painted yet makes this thread wait for the web process (up
  // to half a second), and that process is busy with the panels' pages.
  const bool held =
      spec.visible && !spec.url.empty() && spec.decorations && shell_.hold_for_panels(*this);
  if (!held) gtk_widget_show(view);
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
    if (held) {
      deferred_url_ = spec.url;
      return;
    }
    if (!spec.decorations) {
      first_load_of_panel_ = true;
      shell_.panel_load_started();
    }
  }
  load(spec.url);
}

WebWindow::~WebWindow() {
  if (accept_focus_timer_) g_source_remove(accept_focus_timer_);
  if (managed_check_) g_source_remove(managed_check_);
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

unsigned long WebWindow::xid() const {
  if (!window_) return 0;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  return gdk ? gdk_x11_window_get_xid(gdk) : 0;
}

shell::Status WebWindow::add_style(shell::PanelStyle style) {
  if (auto s = alive_or_fail(); !s) return s;
  if (style.non_activating) {
    nonactivating_ = true;
    gtk_window_set_focus_on_map(window_, FALSE);
  }
  if (style.no_keyboard && !no_keyboard_) {
    no_keyboard_ = true;
    gtk_window_set_accept_focus(window_, FALSE);
    refuse_focus_offers();
  }
  return ok();
}

// The window manager offers the keyboard to a window that lists WM_TAKE_FOCUS even when its
// input hint is off, and some take the offer as the window's activation: a window that never
// takes the keyboard lists only the other protocols.
void WebWindow::refuse_focus_offers() {
  Display* dpy = x11::display();
  const ::Window own = xid();
  if (!dpy || !own) return;
  Atom* protocols = nullptr;
  int count = 0;
  if (!XGetWMProtocols(dpy, own, &protocols, &count)) return;
  const Atom take_focus = x11::atom("WM_TAKE_FOCUS");
  std::vector<Atom> kept;
  for (int i = 0; i < count; ++i)
    if (protocols[i] != take_focus) kept.push_back(protocols[i]);
  if (static_cast<int>(kept.size()) != count)
    XSetWMProtocols(dpy, own, kept.data(), static_cast<int>(kept.size()));
  XFree(protocols);
}

void WebWindow::apply_panel_hints() {
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
  prefer_type_over_full_screen();
  gtk_window_set_skip_taskbar_hint(window_, TRUE);
  gtk_window_set_skip_pager_hint(window_, TRUE);
  gtk_window_set_keep_above(window_, TRUE);
  gtk_window_stick(window_);
  above_ = sticky_ = true;
  keep_panels_on_every_kwin_desktop(
      std::filesystem::path(g_get_user_runtime_dir()) /
      (shell_.config().bundle_id.empty() ? "orvel" : shell_.config().bundle_id));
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

bool WebWindow::on_delete() {
  return shell_.window_event(label_, shell::WindowEventKind::CloseRequested);
}

void WebWindow::on_destroyed() {
  if (accept_focus_timer_) g_source_remove(std::exchange(accept_focus_timer_, 0));
  if (managed_check_) g_source_remove(std::exchange(managed_check_, 0));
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

}  // namespace orvel::gtk
