// Launch at login: switched on once at the first launch, switchable by the page.
#pragma once

#include <optional>
#include <string_view>

namespace orvel {

class App;

inline constexpr std::string_view kMarkerName = "login-item-chosen";
inline constexpr std::string_view kMarkerText = "on at first launch\n";

std::optional<bool> login_item(App& app, std::optional<bool> on);
void login_item_first_time(App& app);

}  // namespace orvel
