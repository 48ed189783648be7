#include "app/hooks.h"

#include <algorithm>

#include "app/actions.h"
#include "app/app.h"
#include "app/card.h"
#include "app/commands.h"
#include "app/login.h"
#include "app/pill.h"
#include "app/shortcuts.h"
#include "app/spaces.h"
#include "app/tray.h"
#include "app/windows.h"
#include "shell/diag.h"

namespace orvel {

bool at_login(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--at-login") != args.end();
}

bool starts_quietly(const std::vector<std::string>& args) {
  if (at_login(args)) return true;
  auto action = requested_action(args);
  return action && *action;
}

shell::ActivationPolicy launch_policy(const std::vector<std::string>& args) {
  return starts_quietly(args) ? shell::ActivationPolicy::Accessory
                              : shell::ActivationPolicy::Regular;
}

shell::Status setup(App& app) {
  const auto& args = app.shell().args();
  AWAY_FOR_FULL_SCREEN.exchange(false);
  (void)app.shell().set_activation_policy(launch_policy(args));
  if (auto built = build_windows(app, !starts_quietly(args)); !built) return built;
  if (auto tray = build_tray(app); !tray) return tray;
  register_shortcuts(app);
  login_item_first_time(app);
  fold_card_on_outside_click(app);
  follow_spaces(app);
  follow_displays(app);
  if (at_login(args)) show_main_without_tray(app);
  if (auto action = requested_action(args); action && *action) perform_action(app, **action);
  return shell::ok();
}

void show_main_without_tray(App& app) {
  // Started at login the program shows only the pill, and the tray is the way to the dashboard
  // and Quit: with nothing showing the tray, the dashboard is that way.
  app.shell().tray().when_no_host([&app](const std::string& why) {
    diag("no tray on this desktop (" + why +
         "): showing the dashboard, the way to Orvel's actions and Quit");
    show_main(app, std::nullopt);
  });
}

void on_window_event(App& app, const std::string& label, shell::WindowEvent& event) {
  if ((event.kind == shell::WindowEventKind::Moved ||
       event.kind == shell::WindowEventKind::Resized) &&
      label == "pill") {
    // Also when the pill's size changes under it: a window manager may clamp a tall pill.
    (void)place_card(app);
    if (event.kind == shell::WindowEventKind::Moved) note_pill_display(app);
  } else if (event.kind == shell::WindowEventKind::CloseRequested && label == "main") {
    event.prevent_default = true;
    if (shell::Window* main = app.shell().window("main")) (void)main->hide();
    AWAY_FOR_FULL_SCREEN.exchange(false);
    (void)app.shell().set_activation_policy(shell::ActivationPolicy::Accessory);
  } else if (event.kind == shell::WindowEventKind::CloseRequested &&
             (label == "pill" || label == "card")) {
    // The panels live as long as the application: a close request (Alt+F4, the window menu)
    // only hides one, and the shortcuts, the tray and the pages bring it back.
    event.prevent_default = true;
    if (shell::Window* panel = app.shell().window(label)) (void)panel->hide();
  }
}

void on_run_event(App& app, shell::RunEventKind kind) {
  if (kind == shell::RunEventKind::Reopen) show_main(app, std::nullopt);
  // Quitting: stalled transfers end now, and no install swaps the bundle from here on.
  if (kind == shell::RunEventKind::ExitRequested || kind == shell::RunEventKind::Exit)
    app.request_stop();
  // What the workers started ends before the process does: an administrator prompt is taken down
  // and an install's temporary folders are removed, so nothing is swapped once the program is
  // gone. Bounded, so a quit stays prompt whatever a transfer is doing.
  if (kind == shell::RunEventKind::Exit) (void)app.runtime().drain_for(kQuitGrace);
}

shell::Status Hooks::setup() {
  return orvel::setup(app_);
}
void Hooks::window_event(const std::string& label, shell::WindowEvent& event) {
  on_window_event(app_, label, event);
}
void Hooks::run_event(shell::RunEventKind kind) {
  on_run_event(app_, kind);
}
void Hooks::command(const shell::CommandCall& call, shell::Reply reply) {
  handle_command(app_, call, std::move(reply));
}
void Hooks::launch_action(const std::string& name) {
  if (!perform_action(app_, name)) diag("a later launch asked for an unknown action: " + name);
}

}  // namespace orvel
