/*
 * Works out whether the active window is full screen and calls back when the answer changes.
 * Property changes on the X root window and on the active window reach filter, which runs check.
 * That moves the property subscription to the active window and compares its state with host_. The
 * filter passes every event on.
 */
#include "gtk/full_screen.h"

#include "gtk/internal.h"
#include "gtk/x11_util.h"

namespace orvel::gtk {

namespace {

GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self) noexcept {
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != PropertyNotify) return GDK_FILTER_CONTINUE;
  const Atom what = ev->xproperty.atom;
  if ((ev->xproperty.window == x11::root() && what == x11::atom("_NET_ACTIVE_WINDOW")) ||
      what == x11::atom("_NET_WM_STATE"))
    guarded("full-screen window", [&] { static_cast<FullScreenWatch*>(self)->check(); });
  return GDK_FILTER_CONTINUE;
}

void select_properties(::Window window, bool on) {
  Display* dpy = x11::display();
  if (!dpy || !window) return;
  GdkDisplay* gd = gdk_display_get_default();
  // Another client's window: it may be gone already.
  gdk_x11_display_error_trap_push(gd);
  // This replaces the program's whole event mask on that window, which is why callers leave out
  // windows that GDK manages.
  XSelectInput(dpy, window, on ? PropertyChangeMask : NoEventMask);
  gdk_x11_display_error_trap_pop_ignored(gd);
}

}  // namespace

FullScreenWatch::FullScreenWatch(std::function<void(unsigned long)> changed)
    : changed_(std::move(changed)) {
  if (!x11::display()) return;
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(
      root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  // Events of other clients' windows reach only filters for every window.
  gdk_window_add_filter(nullptr, filter, this);
  check();
}

FullScreenWatch::~FullScreenWatch() {
  if (!x11::display()) return;
  gdk_window_remove_filter(nullptr, filter, this);
  if (!gdk_x11_window_lookup_for_display(gdk_display_get_default(), watched_))
    select_properties(watched_, false);
}

void FullScreenWatch::check() {
  const ::Window active = x11::long_property(x11::root(), "_NET_ACTIVE_WINDOW").value_or(0);
  if (active != watched_) {
    // Our own windows' events are GDK's: their masks are left alone.
    GdkDisplay* gd = gdk_display_get_default();
    if (watched_ && !gdk_x11_window_lookup_for_display(gd, watched_))
      select_properties(watched_, false);
    watched_ = active;
    // Subscribed before the state is read below, so a change in between still arrives as an event.
    if (watched_ && !gdk_x11_window_lookup_for_display(gd, watched_))
      select_properties(watched_, true);
  }
  const unsigned long host =
      active && x11::atom_list_has(active, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN") ? active
                                                                                        : 0;
  // Repeated events report nothing. When window 7 leaves full screen, the host goes from 7 to 0
  // and changed_ gets 0.
  if (host == host_) return;
  host_ = host;
  changed_(host_);
}

}  // namespace orvel::gtk
