// The tray icon, its menu and the state the page writes into it.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace orvel {

class App;

inline constexpr std::string_view kTrayId = "orvel";
inline constexpr std::size_t kTitleChars = 12, kLineChars = 80, kPrimaryChars = 40;

shell::Status build_tray(App& app);
void on_tray_menu(App& app, std::string_view id);
shell::Status tray_state(App& app, std::string title, std::string line, std::string primary,
                         bool running);

// Checks that `png` is a PNG image and reads its size, as decoding would need.
shell::Result<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(std::string_view png);

}  // namespace orvel
