// Following the active Space: leaving the dashboard's Space drops the Dock icon and raises the
// visible panels; coming back restores it.
#pragma once

#include <chrono>

namespace orvel {

class App;

inline constexpr std::chrono::milliseconds kReRaiseDelay{400};

void follow_spaces(App& app);
void space_changed(App& app);
void bring_up_timers(App& app);

}  // namespace orvel
