// The glass: the opaque material behind a transparent window's page, its hairline edge, and the
// window's shape cut to its outline where no compositor shows transparency.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "gtk/internal.h"
#include "gtk/web_window.h"

namespace orvel::gtk {

namespace {

using shell::ok;

// The panels' glass, a HUD-like material a little lighter than the app's dark pages so that the
// capsule reads over them.
constexpr shell::Color kGlass{44, 46, 56, 255};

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

}  // namespace orvel::gtk
