#include "app/shortcuts.h"

#include "app/app.h"
#include "app/card.h"
#include "app/pill.h"
#include "app/tell.h"

namespace orvel {

void register_shortcuts(App& app) {
  for (const auto& shortcut : kShortcuts) (void)app.shell().hotkeys().register_shortcut(shortcut);
}

void shortcuts_on(App& app, bool on) {
  if (on) {
    register_shortcuts(app);
    return;
  }
  for (const auto& shortcut : kShortcuts) (void)app.shell().hotkeys().unregister_shortcut(shortcut);
}

void on_shortcut(App& app, const shell::Shortcut& shortcut, shell::HotkeyState state) {
  if (state != shell::HotkeyState::Pressed) return;
  if (shortcut.modifiers != (shell::kControl | shell::kAlt)) return;
  switch (shortcut.key) {
    case 'D':
      tell(app, "pill", "toggle");
      break;
    case 'E':
      show_pill(app, true);
      toggle_card(app);
      break;
    case 'P':
      park(app);
      break;
    case 'H':
      toggle_pill(app);
      break;
    default:
      break;
  }
}

void park(App& app) {
  show_pill(app, true);
  show_card(app, true);
  if (shell::Window* card = app.shell().window("card")) (void)card->set_focus();
  tell(app, "card", "park");
}

}  // namespace orvel
