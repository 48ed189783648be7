// Where the window is and how big: scale, position, size, monitor, the requests the window
// manager has yet to answer, and dragging.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "gtk/gtk_shell.h"
#include "gtk/internal.h"
#include "gtk/web_window.h"
#include "gtk/x11_util.h"
#include "gtk/xlib.h"

namespace orvel::gtk {

namespace {

using shell::fail;
using shell::ok;

// How long a position or size we asked for stands in for the real one: the window manager
// applies requests asynchronously and may never apply them exactly.
constexpr std::int64_t kPendingUs = 1'000'000;

bool near(double a, double b) {
  return std::fabs(a - b) < 0.5;
}

// Plasma's window manager keeps the active full-screen window above every "keep above" window;
// a critical notification it keeps above that too. It also moves no window of that type itself.
constexpr const char* kOverFullScreenType = "_KDE_NET_WM_WINDOW_TYPE_CRITICAL_NOTIFICATION";

bool window_manager_moves_no_overlay() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen || !GDK_IS_X11_SCREEN(screen)) return false;
  const char* name = gdk_x11_screen_get_window_manager_name(screen);
  return name && std::string_view(name) == "KWin";
}

// A drag the window follows itself, while the button that started it is held.
struct SelfDrag {
  GdkDevice* pointer;
  GdkModifierType button;
  gint pointer_x, pointer_y, window_x, window_y;
};

gboolean self_drag_tick(GtkWidget* widget, GdkFrameClock*, gpointer data) noexcept {
  auto* drag = static_cast<SelfDrag*>(data);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk) return G_SOURCE_REMOVE;
  GdkModifierType mask{};
  gdk_device_get_state(drag->pointer, gdk, nullptr, &mask);
  if (!(mask & drag->button)) return G_SOURCE_REMOVE;
  gint x = 0, y = 0;
  gdk_device_get_position(drag->pointer, nullptr, &x, &y);
  gtk_window_move(GTK_WINDOW(widget), drag->window_x + x - drag->pointer_x,
                  drag->window_y + y - drag->pointer_y);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void WebWindow::prefer_type_over_full_screen() {
  Display* dpy = x11::display();
  const ::Window own = xid();
  if (!dpy || !own) return;
  // Window managers use the first type they know: the others read the utility type after it.
  // Read when the window is next mapped.
  const Atom types[] = {x11::atom(kOverFullScreenType), x11::atom("_NET_WM_WINDOW_TYPE_UTILITY")};
  XChangeProperty(dpy, own, x11::atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(types), 2);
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
  if (window_manager_moves_no_overlay() &&
      x11::atom_list_has(xid(), "_NET_WM_WINDOW_TYPE", kOverFullScreenType)) {
    auto* drag = new SelfDrag{
        pointer, static_cast<GdkModifierType>(GDK_BUTTON1_MASK << (button - 1)), x, y, 0, 0};
    gtk_window_get_position(window_, &drag->window_x, &drag->window_y);
    gtk_widget_add_tick_callback(GTK_WIDGET(window_), self_drag_tick, drag,
                                 [](gpointer d) { delete static_cast<SelfDrag*>(d); });
    return ok();
  }
  gtk_window_begin_move_drag(window_, static_cast<gint>(button), x, y, time);
  return ok();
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

gboolean WebWindow::press_cb(GtkWidget*, GdkEventButton* event, gpointer self) noexcept {
  if (event->type == GDK_BUTTON_PRESS)
    static_cast<WebWindow*>(self)->last_press_ =
        Press{event->button, event->x_root, event->y_root, event->time};
  return FALSE;
}

}  // namespace orvel::gtk
