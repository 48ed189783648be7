// How the application obtains the desktop it runs on. Each backend defines make_shell; the build
// links exactly one of them into the program.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace orvel::shell {

struct BackendConfig {
  std::string product_name;  // application menu, window class
  std::string bundle_id;     // single-instance identity, data folders
  std::string version;
  // The application's own local pages, served under kLocalScheme://localhost/.
  std::function<std::optional<std::string>(std::string_view path)> local_page;
  // The web-app origin: a failed load of one of its pages shows the offline page in its place.
  std::string origin;
  std::vector<std::uint8_t> window_icon_png;  // 32x32 RGBA
  // The activation policy the application launches with. AppKit needs it before launching
  // finishes: an agent application made regular any later is left with a dead menu bar.
  std::optional<ActivationPolicy> launch_policy;
  // Development builds: the pages can be opened in the system's web inspector.
  bool inspectable_pages = false;
  // The action this launch asks for (its command line's --action), handed to the running
  // program when there is one.
  std::optional<std::string> launch_action;
  // The global shortcuts by name, for desktops that show them to the user to bind: the name is
  // the action a shortcut performs, the description what the desktop shows beside it.
  struct NamedShortcut {
    Shortcut keys;
    std::string name;
    std::string description;
  };
  std::vector<NamedShortcut> shortcut_names;
};

inline constexpr std::string_view kLocalScheme = "orvel";
inline constexpr std::string_view kLocalOrigin = "orvel://localhost";

std::unique_ptr<Shell> make_shell(std::vector<std::string> args, BackendConfig config);

}  // namespace orvel::shell
