// Showing, hiding and focus: presenting the window, keeping it above and on every workspace, and
// the focus events.
#include <string>

#include "gtk/gtk_shell.h"
#include "gtk/internal.h"
#include "gtk/web_window.h"
#include "gtk/x11_util.h"
#include "gtk/xlib.h"

namespace orvel::gtk {

namespace {

using shell::ok;

constexpr unsigned long kAllDesktops = 0xFFFFFFFFul;

}  // namespace

void WebWindow::accept_keyboard(bool accept) {
  gtk_window_set_accept_focus(window_, accept && !no_keyboard_);
}

void WebWindow::present(bool take_focus) {
  take_focus = take_focus && !no_keyboard_;
  start_deferred_load();
  follow_full_screen(shell_.full_screen_host());
  if (take_focus) accept_keyboard(true);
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
    // A window manager that takes in the last unmap only after the next map's state was written
    // (KWin does, when a window is shown again at once) wipes that state: a panel asks for it
    // again, as requests the window manager reads after the map.
    if (GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window_)); shown && panel_) {
      gdk_window_set_skip_taskbar_hint(shown, TRUE);
      gdk_window_set_skip_pager_hint(shown, TRUE);
      if (above_) gdk_window_set_keep_above(shown, TRUE);
      if (sticky_) gdk_window_stick(shown);
      watch_managed();
    }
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
  if (no_keyboard_) return ok();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk) gtk_window_present_with_time(window_, gdk_x11_get_server_time(gdk));
  return ok();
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

void WebWindow::watch_managed() {
  constexpr guint kManageMs = 2000;
  // No window manager, nothing to wait for.
  if (managed_check_ || !x11::long_property(x11::root(), "_NET_SUPPORTING_WM_CHECK")) return;
  managed_check_ = g_timeout_add(kManageMs, managed_check_cb, this);
}

gboolean WebWindow::managed_check_cb(gpointer self) noexcept {
  auto* w = static_cast<WebWindow*>(self);
  w->managed_check_ = 0;
  guarded("window manager", [&] { w->check_managed(); });
  return G_SOURCE_REMOVE;
}

// Mapped again, the window goes through the window manager's manage path anew, which takes it in.
void WebWindow::check_managed() {
  constexpr unsigned kMaxRemaps = 2;
  if (!window_ || !gtk_widget_get_visible(GTK_WIDGET(window_)) || !xid()) return;
  if (x11::long_property(xid(), "WM_STATE")) {
    remaps_ = 0;
    return;
  }
  if (remaps_ >= kMaxRemaps) return;
  ++remaps_;
  diag("the window manager has not taken in the " + label_ +
       " 2 s after it was shown (no WM_STATE): shown again (" + std::to_string(remaps_) + " of " +
       std::to_string(kMaxRemaps) + ")");
  (void)hide();
  present(false);
}

gboolean WebWindow::focus_in_cb(GtkWidget*, GdkEventFocus*, gpointer self) noexcept {
  guarded("focus", [&] { static_cast<WebWindow*>(self)->emit(shell::WindowEventKind::Focused); });
  return FALSE;
}

gboolean WebWindow::focus_out_cb(GtkWidget*, GdkEventFocus*, gpointer self) noexcept {
  guarded("focus", [&] { static_cast<WebWindow*>(self)->emit(shell::WindowEventKind::Unfocused); });
  return FALSE;
}

}  // namespace orvel::gtk
