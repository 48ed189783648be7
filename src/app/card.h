// The card: opening it beside the pill, folding it away, and keeping it placed.
#pragma once

#include "shell/shell.h"

namespace orvel {

class App;

inline constexpr double kCardGap = 10;
inline constexpr double kCardTopMargin = 30;
inline constexpr shell::MouseButtons kOutsideClickButtons{
    .left = true, .right = true, .other = true};

void show_card(App& app, bool show);
void card_show(App& app, bool show);
void toggle_card(App& app);
shell::Status place_card(App& app);
void fold_card_on_outside_click(App& app);

}  // namespace orvel
