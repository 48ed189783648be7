#include "app/hooks.h"

#include <algorithm>

#include "app/app.h"
#include "app/card.h"
#include "app/commands.h"
#include "app/login.h"
#include "app/pill.h"
#include "app/shortcuts.h"
#include "app/spaces.h"
#include "app/tray.h"
#include "app/windows.h"

namespace orvel {

bool at_login(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--at-login") != args.end();
}

shell::ActivationPolicy launch_policy(const std::vector<std::string>& args) {
  return at_login(args) ? shell::ActivationPolicy::Accessory : shell::ActivationPolicy::Regular;
}

shell::Status setup(App& app) {
  const bool login = at_login(app.shell().args());
  AWAY_FOR_FULL_SCREEN.exchange(false);
  (void)app.shell().set_activation_policy(launch_policy(app.shell().args()));
  if (auto built = build_windows(app, !login); !built) return built;
  if (auto tray = build_tray(app); !tray) return tray;
  register_shortcuts(app);
  login_item_first_time(app);
  fold_card_on_outside_click(app);
  follow_spaces(app);
  follow_displays(app);
  return shell::ok();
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

}  // namespace orvel
