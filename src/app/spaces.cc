#include "app/spaces.h"

#include "app/app.h"
#include "app/windows.h"

namespace orvel {

void follow_spaces(App& app) {
  app.shell().desktop().on_active_space_changed([&app] { space_changed(app); });
}

void space_changed(App& app) {
  shell::Window* main = app.shell().window("main");
  if (!main) return;
  auto visible = main->is_visible();
  if (!visible || !*visible) return;

  auto on_active = main->is_on_active_space();
  const bool away = on_active && !*on_active;
  if (away) {
    if (!AWAY_FOR_FULL_SCREEN.exchange(true)) {
      (void)app.shell().set_activation_policy(shell::ActivationPolicy::Accessory);
      bring_up_timers(app);
      (void)app.shell().post_after(kReRaiseDelay, [&app] { bring_up_timers(app); });
    }
  } else if (AWAY_FOR_FULL_SCREEN.exchange(false)) {
    (void)app.shell().set_activation_policy(shell::ActivationPolicy::Regular);
  }
}

void bring_up_timers(App& app) {
  for (const char* label : {"pill", "card"}) {
    shell::Window* window = app.shell().window(label);
    if (!window) continue;
    auto visible = window->is_visible();
    if (!visible || !*visible) continue;
    float_on_top(*window);
    (void)window->order_front_regardless();
  }
}

}  // namespace orvel
