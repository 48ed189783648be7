// The pill: showing, hiding, sending it home, and sizing either panel to what its page asks.
#pragma once

#include "shell/shell.h"

namespace orvel {

class App;

inline constexpr double kHomeOffset = 48;
inline constexpr double kMinWidth = 60, kMaxWidth = 560, kMinHeight = 30, kMaxHeight = 900;
inline constexpr double kSizeTolerance = 0.5;

void show_pill(App& app, bool visible);
void pill_hide(App& app);
void toggle_pill(App& app);
shell::Status home_pill(App& app);
// Watches the displays: when the one the pill is on goes away or changes its size or place, the
// pill goes home on the primary display, so that it is never lost off-screen.
void follow_displays(App& app);
void displays_changed(App& app);
// Notes the display the pill is on now (after it moved).
void note_pill_display(App& app);
shell::Status pill_size(App& app, shell::Window& caller, double w, double h);

}  // namespace orvel
