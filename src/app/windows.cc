#include "app/windows.h"

#include "app/app.h"
#include "app/navigation.h"
#include "app/origin.h"
#include "app/pill.h"
#include "shell/diag.h"

namespace orvel {

std::string version_script(std::string_view version) {
  std::string kept;
  for (char c : version) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-';
    if (keep) kept += c;
  }
  return "window.orvelMacVersion = '" + kept + "';";
}

shell::Status build_windows(App& app, bool main_visible) {
  shell::WindowOptions options;
  options.label = "main";
  options.url = page(app.config(), "/");
  options.title = "Orvel";
  options.size = {1280, 860};
  options.min_size = shell::LogicalSize{900, 600};
  options.visible = main_visible;
  options.init_scripts = {version_script(app.config().version)};
  options.on_navigation = [&app](const url::Url& target) { return dashboard_policy(app, target); };
  if (auto made = app.shell().create_window(options); !made) return shell::fail(made.error());

  if (auto pill = timer_window(app, "pill", "/mac", true, kPillWidth, kPillHeight, kPillRadius);
      !pill)
    return shell::fail(pill.error());
  if (auto card =
          timer_window(app, "card", "/mac?view=card", false, kCardWidth, kCardHeight, kCardRadius);
      !card)
    return shell::fail(card.error());
  return home_pill(app);
}

void show_main(App& app, std::optional<std::string_view> path) {
  AWAY_FOR_FULL_SCREEN.exchange(false);
  (void)app.shell().set_activation_policy(shell::ActivationPolicy::Regular);
  shell::Window* main = app.shell().window("main");
  if (!main) return;
  // Only a path on the web app's own origin: "//host" names another host, and so does "/\\host"
  // in a special URL, where a backslash counts as a slash.
  if (path && !path->empty() && path->front() == '/') {
    auto target = url::join(app.config().origin, *path);
    if (target && ours(app.config(), *target)) (void)main->navigate(target->href());
  }
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void open_dashboard(App& app, std::string_view path) {
  show_main(app, path);
}

shell::Effects glass(double radius) {
  shell::Effects effects;
  effects.effects = {shell::Effect::LiquidGlassRegular, shell::Effect::HudWindow};
  effects.state = shell::EffectState::Active;
  effects.radius = radius;
  effects.color = std::nullopt;
  effects.interactive = false;
  return effects;
}

void float_on_top(shell::Window& window) {
  (void)window.float_on_top();
}

shell::Result<shell::Window*> timer_window(App& app, std::string_view label, std::string_view path,
                                           bool visible, double width, double height,
                                           double radius) {
  shell::WindowOptions options;
  options.label = std::string(label);
  options.url = page(app.config(), path);
  options.title = "Orvel timer";
  options.size = {width, height};
  options.resizable = false;
  options.decorations = false;
  options.transparent = true;
  options.shadow = false;
  options.always_on_top = true;
  options.visible_on_all_workspaces = true;
  options.visible = visible;
  options.focused = false;
  options.accept_first_mouse = true;
  options.theme = shell::Theme::Dark;
  options.init_scripts = {version_script(app.config().version)};
  options.on_navigation = [&app](const url::Url& target) { return panel_policy(app, target); };

  auto made = app.shell().create_window(options);
  if (!made) return made;
  shell::Window* window = *made;

  auto panel = app.shell().panels().to_panel(*window);
  if (!panel) {
    diag(options.label + " could not become a panel: " + panel.error());
  } else {
    // The pill is clicked while the user works in another application, whose keyboard it must
    // leave alone; the card takes the keyboard, its page has text fields.
    if (auto styled = (*panel)->add_style({.non_activating = true, .no_keyboard = label == "pill"});
        !styled)
      diag(options.label + " kept activating: " + styled.error());
    (*panel)->set_hides_on_deactivate(false);
    float_on_top(*window);
  }

  if (auto effects = window->set_effects(glass(radius)); !effects)
    return std::unexpected(effects.error());
  return window;
}

}  // namespace orvel
