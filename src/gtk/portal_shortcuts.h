// The GlobalShortcuts portal's data as this program reads and writes it, apart from the calls.
#pragma once

#include <glib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.h"
#include "shell/shell.h"

namespace orvel::gtk::portal {

using Named = shell::BackendConfig::NamedShortcut;

// "CTRL+ALT+d": the portal's preferred-trigger notation (modifiers, then the keysym's name).
std::string preferred_trigger(const shell::Shortcut& shortcut);

// The shortcuts as BindShortcuts and CreateSession's options take them, a(sa{sv}): each name
// with its description and preferred trigger. A floating reference.
GVariant* shortcut_list(const std::vector<Named>& names);

// What an answer's a(sa{sv}) says the desktop bound: id to the trigger's description, for the
// shortcuts that have one. A shortcut listed without a trigger fires nothing, whatever the answer.
std::map<std::string, std::string> bound_triggers(GVariant* shortcuts);

// The key combination a trigger description names: GNOME's "Press <Control><Alt>d" (in the
// user's language), KDE's "Ctrl+Alt+D" or "Ctrl+Alt+D, Meta+X" (the first). Nothing for keys
// other than a letter or digit with modifiers.
std::optional<shell::Shortcut> trigger_keys(std::string_view description);

// `program --action names` as a shell would take it, for a custom shortcut of the desktop's.
std::string action_command(const std::filesystem::path& program, std::string_view names);

// The user's refusal of the desktop's shortcuts dialog, kept in the data folder: a start after it
// does not ask again.
bool refusal_remembered(const std::filesystem::path& file);
void remember_refusal(const std::filesystem::path& file);
void forget_refusal(const std::filesystem::path& file);

}  // namespace orvel::gtk::portal
