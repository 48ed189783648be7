// The dashboard, the two timer panels and the pieces of window behaviour they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace orvel {

class App;

inline constexpr double kPillWidth = 280, kPillHeight = 44, kPillRadius = 22;
inline constexpr double kCardWidth = 392, kCardHeight = 420, kCardRadius = 26;

shell::Status build_windows(App& app, bool main_visible);
void show_main(App& app, std::optional<std::string_view> path);
void open_dashboard(App& app, std::string_view path);
// The script that tells every page which version of the application shows it.
std::string version_script(std::string_view version);

shell::Result<shell::Window*> timer_window(App& app, std::string_view label, std::string_view path,
                                           bool visible, double width, double height,
                                           double radius);
void float_on_top(shell::Window& window);
shell::Effects glass(double radius);

}  // namespace orvel
