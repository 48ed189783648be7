// The quick actions by name: what a later launch (`orvel --action NAME`), a shortcut the desktop
// binds for us, or a key binding the user makes in the desktop's own settings can ask for. Each
// is the same operation as the tray entry it names.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace orvel {

class App;

struct Action {
  std::string_view name;
  std::string_view tray_entry;  // the tray menu entry it does the same as
  std::string_view description;
  std::optional<shell::Shortcut> keys;  // its global shortcut, if it has one
};

inline constexpr std::uint8_t kControlAlt = shell::kControl | shell::kAlt;
inline constexpr std::array<Action, 5> kActions = {{
    {"timer", "primary", "Start or pause deep work", shell::Shortcut{kControlAlt, 'D'}},
    {"card", "card", "Show or hide the card", shell::Shortcut{kControlAlt, 'E'}},
    {"park", "park", "Park a thought", shell::Shortcut{kControlAlt, 'P'}},
    {"pill", "pill", "Show or hide the pill", shell::Shortcut{kControlAlt, 'H'}},
    {"dashboard", "dashboard", "Open the dashboard", std::nullopt},
}};

// "timer, card, park, pill, dashboard"
std::string action_names();

// The action the command line asks for with "--action NAME" or "--action=NAME": nullopt when
// it asks for none, an error text when the name is missing or unknown.
std::expected<std::optional<std::string>, std::string> requested_action(
    const std::vector<std::string>& args);

// Performs the action `name`; false (and nothing done) when there is no such action.
bool perform_action(App& app, std::string_view name);

}  // namespace orvel
