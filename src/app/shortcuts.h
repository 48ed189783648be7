// The four global shortcuts and the park action they share with the tray.
#pragma once

#include <array>

#include "shell/shell.h"

namespace orvel {

class App;

inline constexpr std::array<shell::Shortcut, 4> kShortcuts = {{
    {shell::kControl | shell::kAlt, 'D'},
    {shell::kControl | shell::kAlt, 'E'},
    {shell::kControl | shell::kAlt, 'P'},
    {shell::kControl | shell::kAlt, 'H'},
}};

void register_shortcuts(App& app);
void shortcuts_on(App& app, bool on);
void on_shortcut(App& app, const shell::Shortcut& shortcut, shell::HotkeyState state);
void park(App& app);

}  // namespace orvel
