// Launch at login: switched on once at the first launch, switchable by the page.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

class App;

inline constexpr std::string_view kMarkerName = "login-item-chosen";
inline constexpr std::string_view kMarkerText = "on at first launch\n";

// The registration state after the change, nothing when it cannot be read; an error when the
// registration could not be switched on (the user is told why, for instance that the app runs
// from a place that will not be there at the next login).
std::expected<std::optional<bool>, std::string> login_item(App& app, std::optional<bool> on);
void login_item_first_time(App& app);

}  // namespace orvel
