// The card: opening it beside the pill, folding it away, and keeping it placed.
#pragma once

#include <cstdint>

#include "shell/shell.h"

namespace orvel {

class App;

inline constexpr double kCardGap = 10;
inline constexpr double kCardTopMargin = 30;
// Left, right and other mouse-down events.
inline constexpr std::uint64_t kOutsideClickMask = (1u << 1) | (1u << 3) | (1u << 25);

void show_card(App& app, bool show);
void card_show(App& app, bool show);
void toggle_card(App& app);
shell::Status place_card(App& app);
void fold_card_on_outside_click(App& app);

}  // namespace orvel
