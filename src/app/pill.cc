#include "app/pill.h"

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "app/card.h"
#include "app/windows.h"

namespace orvel {

void show_pill(App& app, bool visible) {
  shell::Window* pill = app.shell().window("pill");
  if (!pill) return;
  (void)(visible ? pill->show() : pill->hide());
}

void pill_hide(App& app) {
  show_pill(app, false);
}

void toggle_pill(App& app) {
  shell::Window* pill = app.shell().window("pill");
  if (!pill) return;
  auto visible = pill->is_visible();
  show_pill(app, visible ? !*visible : false);
}

shell::Status home_pill(App& app) {
  shell::Window* pill = app.shell().window("pill");
  if (!pill) return shell::ok();
  auto monitor = app.shell().primary_monitor();
  if (!monitor) return shell::fail(monitor.error());
  if (!*monitor) return shell::ok();
  auto size = pill->outer_size();
  if (!size) return shell::fail(size.error());
  auto scale = pill->scale_factor();
  if (!scale) return shell::fail(scale.error());

  const shell::Monitor& m = **monitor;
  const double ms = m.scale_factor;
  const double x = m.position.x / ms + (m.size.width / ms - size->width / *scale) * 0.5;
  const double y = m.position.y / ms + kHomeOffset;
  if (auto moved = pill->set_position({x, y}); !moved) return moved;
  return place_card(app);
}

void follow_displays(App& app) {
  note_pill_display(app);
  app.shell().desktop().on_displays_changed([&app] { displays_changed(app); });
}

void note_pill_display(App& app) {
  shell::Window* pill = app.shell().window("pill");
  if (!pill) return;
  auto monitor = pill->current_monitor();
  app.pill_display = monitor ? *monitor : std::nullopt;
}

void displays_changed(App& app) {
  shell::Window* pill = app.shell().window("pill");
  if (!pill) return;
  auto now = pill->current_monitor();
  const auto same = [](const shell::Monitor& a, const shell::Monitor& b) {
    return a.position == b.position && a.size == b.size && a.scale_factor == b.scale_factor;
  };
  // A display that went takes the pill's frame with it: the pill now counts as on the nearest.
  if (!(app.pill_display && now && *now && same(*app.pill_display, **now))) (void)home_pill(app);
  note_pill_display(app);
}

shell::Status pill_size(App& app, shell::Window& caller, double w, double h) {
  const std::string& label = caller.label();
  const bool is_pill = label == "pill";
  if (!is_pill && label != "card") return shell::fail("only the timer windows");

  auto scale = caller.scale_factor();
  if (!scale) return shell::fail(scale.error());
  auto size = caller.outer_size();
  if (!size) return shell::fail(size.error());
  const double cw = size->width / *scale, ch = size->height / *scale;

  const double W = std::min(std::max(kMinWidth, w), kMaxWidth);
  const double H = std::min(std::max(kMinHeight, h), kMaxHeight);
  if (std::abs(cw - W) < kSizeTolerance && std::abs(ch - H) < kSizeTolerance) return shell::ok();

  auto position = caller.outer_position();
  if (!position) return shell::fail(position.error());
  const double px = position->x / *scale, py = position->y / *scale;

  if (auto resized = caller.set_size({W, H}); !resized) return resized;
  if (auto effects = caller.set_effects(glass(is_pill ? H * 0.5 : kCardRadius)); !effects)
    return effects;
  if (is_pill) {
    if (auto moved = caller.set_position({px + (cw - W) * 0.5, py + (ch - H) * 0.5}); !moved)
      return moved;
  }
  return place_card(app);
}

}  // namespace orvel
