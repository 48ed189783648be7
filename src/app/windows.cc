#include "app/windows.h"

#include "app/app.h"
#include "app/navigation.h"
#include "app/origin.h"
#include "app/pill.h"

namespace orvel {

std::string version_script_for(std::string_view version) {
  std::string kept;
  for (char c : version) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-';
    if (keep) kept += c;
  }
  return "window.orvelMacVersion = '" + kept + "';";
}

std::string version_script(const App& app) { return version_script_for(app.config().version); }

shell::Status build_windows(App& app, bool main_visible) {
  shell::WindowSpec spec;
  spec.label = "main";
  spec.url = page("/");
  spec.title = "Orvel";
  spec.size = {1280, 860};
  spec.min_size = shell::LogicalSize{900, 600};
  spec.visible = main_visible;
  spec.init_scripts = {version_script(app)};
  spec.on_navigation = [&app](const url::Url& target) { return dashboard_policy(app, target); };
  if (auto made = app.shell().create_window(spec); !made) return shell::fail(made.error());

  if (auto pill = timer_window(app, "pill", "/mac", true, kPillWidth, kPillHeight, kPillRadius);
      !pill)
    return shell::fail(pill.error());
  if (auto card = timer_window(app, "card", "/mac?view=card", false, kCardWidth, kCardHeight,
                               kCardRadius);
      !card)
    return shell::fail(card.error());
  return home_pill(app);
}

void show_main(App& app, std::optional<std::string_view> path) {
  AWAY_FOR_FULL_SCREEN.exchange(false);
  (void)app.shell().set_activation_policy(shell::ActivationPolicy::Regular);
  shell::Window* main = app.shell().window("main");
  if (!main) return;
  // Only a path on the web app's own origin: "//host" would name another host.
  if (path && !path->empty() && path->front() == '/' && (path->size() == 1 || (*path)[1] != '/'))
    (void)main->navigate(page(*path));
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void open_dashboard(App& app, std::string_view path) { show_main(app, path); }

shell::Effects glass(double radius) {
  shell::Effects effects;
  effects.effects = {shell::Effect::LiquidGlassRegular, shell::Effect::HudWindow};
  effects.state = shell::EffectState::Active;
  effects.radius = radius;
  effects.color = std::nullopt;
  effects.interactive = false;
  return effects;
}

void float_on_top(shell::Window& window) { (void)window.float_on_top(); }

shell::Result<shell::Window*> timer_window(App& app, std::string_view label, std::string_view path,
                                           bool visible, double width, double height,
                                           double radius) {
  shell::WindowSpec spec;
  spec.label = std::string(label);
  spec.url = page(path);
  spec.title = "Orvel timer";
  spec.size = {width, height};
  spec.resizable = false;
  spec.decorations = false;
  spec.transparent = true;
  spec.shadow = false;
  spec.always_on_top = true;
  spec.visible_on_all_workspaces = true;
  spec.visible = visible;
  spec.focused = false;
  spec.accept_first_mouse = true;
  spec.theme = shell::Theme::Dark;
  spec.init_scripts = {version_script(app)};
  spec.on_navigation = [&app](const url::Url& target) { return panel_policy(app, target); };

  auto made = app.shell().create_window(spec);
  if (!made) return made;
  shell::Window* window = *made;

  auto panel = app.shell().panels().to_panel(*window);
  if (!panel) {
    app.diag("[orvel] " + spec.label + " could not become a panel: " + panel.error());
  } else {
    if (auto masked = (*panel)->add_style_mask(shell::Panel::kNonactivatingPanelMask); !masked)
      app.diag("[orvel] " + spec.label + " kept activating: " + masked.error());
    (*panel)->set_hides_on_deactivate(false);
    float_on_top(*window);
  }

  if (auto effects = window->set_effects(glass(radius)); !effects)
    return std::unexpected(effects.error());
  return window;
}

}  // namespace orvel
