/*
 * Turns text such as "shift+cmd+k" into modifier bits plus one key, and back into "Cmd+Shift+K":
 * the modifier order is fixed on output, and the parser accepts every name written there.
 */
#include <cctype>

#include "shell/shell.h"

namespace orvel::shell {

std::string Shortcut::text() const {
  std::string out;
  if (modifiers & kSuper) out += "Cmd+";
  if (modifiers & kControl) out += "Ctrl+";
  if (modifiers & kAlt) out += "Alt+";
  if (modifiers & kShift) out += "Shift+";
  out += key;
  return out;
}

std::optional<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut shortcut;
  for (;;) {
    const auto plus = text.find('+');
    std::string part(text.substr(0, plus));
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // With no '+' left, this part must be the key, a single letter or digit. "ctrl+" ends in an
    // empty part and is refused, while a bare "k" passes without modifiers.
    if (plus == std::string_view::npos) {
      if (part.size() != 1 || !std::isalnum(static_cast<unsigned char>(part[0])))
        return std::nullopt;
      shortcut.key = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
      return shortcut;
    }
    if (part == "ctrl" || part == "control") {
      shortcut.modifiers |= kControl;
    } else if (part == "alt" || part == "option") {
      shortcut.modifiers |= kAlt;
    } else if (part == "shift") {
      shortcut.modifiers |= kShift;
    } else if (part == "cmd" || part == "command" || part == "super") {
      shortcut.modifiers |= kSuper;
    } else {
      return std::nullopt;
    }
    text.remove_prefix(plus + 1);
  }
}

}  // namespace orvel::shell
