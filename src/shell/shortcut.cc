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

}  // namespace orvel::shell
