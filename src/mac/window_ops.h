// Native-window behaviours of shell::Window, on an NSWindow (or a panel made from one).
#pragma once

#include "mac/objc.h"
#include "shell/types.h"

namespace orvel::mac {

// The screen-saver window level: above full-screen apps and the menu bar.
inline constexpr NSInteger kFloatOnTopLevel = 1000;
// canJoinAllSpaces | stationary | ignoresCycle | fullScreenAuxiliary | canJoinAllApplications:
// the panel is on every Space, stays put in Mission Control and sits over full-screen apps.
inline constexpr NSUInteger kFloatOnTopCollectionBehavior = 0x40151;  // 262481

// NSEdgeInsets.
struct EdgeInsets {
  CGFloat top = 0, left = 0, bottom = 0, right = 0;
};
// NSImageResizingModeStretch.
inline constexpr NSInteger kImageResizingModeStretch = 1;

// The mask that rounds an effect view's corners to `radius`: an image of a rounded rectangle,
// (2 radius + 1) points square, whose corners are kept (its cap insets) and middle stretched.
// Autoreleased.
id corner_mask(CGFloat radius);

// NSVisualEffectView material and states.
inline constexpr NSInteger kMaterialHudWindow = 13;
inline constexpr NSInteger kGlassStyleRegular = 0;

shell::Status float_on_top(id window);
shell::Status order_front_regardless(id window);
shell::Result<bool> is_on_active_space(id window);

// Puts the first material of `effects` the system has behind the page, in place of any added
// before; an empty list only removes the old one.
shell::Status apply_effects(id window, const shell::Effects& effects);

// The identifier that marks the view apply_effects installed.
inline constexpr const char* kEffectViewIdentifier = "orvel.effect";

}  // namespace orvel::mac
