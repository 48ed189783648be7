#include "app/card.h"

#include "app/app.h"
#include "app/tell.h"

namespace orvel {

void show_card(App& app, bool show) {
  shell::Window* card = app.shell().window("card");
  if (!card) return;
  if (show) {
    (void)place_card(app);
    (void)card->show();
    tell(app, "card", "sync");
  } else {
    (void)card->hide();
  }
}

void card_show(App& app, bool show) {
  show_card(app, show);
}

void toggle_card(App& app) {
  shell::Window* card = app.shell().window("card");
  if (!card) return;
  auto visible = card->is_visible();
  show_card(app, visible ? !*visible : true);
}

shell::Status place_card(App& app) {
  shell::Window* pill = app.shell().window("pill");
  shell::Window* card = app.shell().window("card");
  if (!pill || !card) return shell::ok();

  auto scale = pill->scale_factor();
  if (!scale) return shell::fail(scale.error());
  auto pill_pos = pill->outer_position();
  if (!pill_pos) return shell::fail(pill_pos.error());
  auto pill_size = pill->outer_size();
  if (!pill_size) return shell::fail(pill_size.error());
  auto card_size = card->outer_size();
  if (!card_size) return shell::fail(card_size.error());
  // The card may still be on another display than the pill (the pill came home from a display
  // of another scale): its size in points is by its own scale.
  auto card_scale = card->scale_factor();
  if (!card_scale) return shell::fail(card_scale.error());
  const double s = *scale;
  const double px = pill_pos->x / s, py = pill_pos->y / s;
  const double pw = pill_size->width / s, ph = pill_size->height / s;
  const double cw = card_size->width / *card_scale, ch = card_size->height / *card_scale;

  auto monitor = pill->current_monitor();
  if (!monitor) return shell::fail(monitor.error());
  const double limit = *monitor ? (*monitor)->position.y / (*monitor)->scale_factor + kCardTopMargin
                                : kCardTopMargin;

  const double x = px + pw * 0.5 - cw * 0.5;
  const double above = py - ch - kCardGap;
  const double below = py + ph + kCardGap;
  const double y = limit <= above ? above : below;
  return card->set_position({x, y});
}

void fold_card_on_outside_click(App& app) {
  const auto fold = [&app] {
    shell::Window* card = app.shell().window("card");
    if (!card) return;
    auto visible = card->is_visible();
    if (visible && *visible) show_card(app, false);
  };
  app.shell().desktop().on_global_mouse_down(kOutsideClickButtons, fold);
  // Where clicks in some applications go unseen (a native window under Xwayland), the keyboard
  // going to another application is the click's trace.
  app.shell().desktop().on_keyboard_elsewhere(fold);
}

}  // namespace orvel
