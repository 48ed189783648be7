#include "app/actions.h"

#include "app/tray.h"

namespace orvel {

namespace {
constexpr std::string_view kFlag = "--action";
}

std::string action_names() {
  std::string out;
  for (const Action& action : kActions) {
    if (!out.empty()) out += ", ";
    out += action.name;
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> requested_action(
    const std::vector<std::string>& args) {
  std::optional<std::string> name;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == kFlag) {
      if (i + 1 == args.size())
        return std::unexpected("--action needs the name of an action: one of " + action_names());
      name = args[++i];
    } else if (arg.starts_with(kFlag) && arg.size() > kFlag.size() && arg[kFlag.size()] == '=') {
      name = std::string(arg.substr(kFlag.size() + 1));
    }
  }
  if (!name) return std::nullopt;
  for (const Action& action : kActions)
    if (action.name == *name) return name;
  return std::unexpected("unknown action \"" + *name + "\": choose one of " + action_names());
}

bool perform_action(App& app, std::string_view name) {
  for (const Action& action : kActions) {
    if (action.name != name) continue;
    on_tray_menu(app, action.tray_entry);
    return true;
  }
  return false;
}

}  // namespace orvel
