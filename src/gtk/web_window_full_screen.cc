// A floating panel following a full-screen window: transient for it while it is active, and back
// out of the minimised state it was taken into with it.
#include <utility>

#include "gtk/internal.h"
#include "gtk/web_window.h"
#include "gtk/x11_util.h"
#include "gtk/xlib.h"

namespace orvel::gtk {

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
  accept_keyboard((host == 0 && !iconified) || gtk_window_has_toplevel_focus(window_));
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

gboolean WebWindow::accept_focus_cb(gpointer self) noexcept {
  auto* w = static_cast<WebWindow*>(self);
  w->accept_focus_timer_ = 0;
  if (w->window_ && w->full_screen_host_ == 0) w->accept_keyboard(true);
  return G_SOURCE_REMOVE;
}

void WebWindow::come_back() {
  // A window manager activates a window it is asked to map again: this one must not take the
  // keyboard that way, so it takes none until it is back (state_cb).
  accept_keyboard(false);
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

}  // namespace orvel::gtk
