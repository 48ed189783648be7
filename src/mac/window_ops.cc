#include "mac/window_ops.h"

#include <map>

#include "mac/block.h"

namespace orvel::mac {
namespace {

std::unexpected<std::string> no_window() {
  return shell::fail("the window has no native NSWindow");
}

NSInteger effect_state(shell::EffectState state) {
  switch (state) {
    case shell::EffectState::FollowsWindowActiveState:
      return 0;
    case shell::EffectState::Active:
      return 1;
    case shell::EffectState::Inactive:
      return 2;
  }
  return 0;
}

void remove_effect_views(id content) {
  id marker = ns_string(kEffectViewIdentifier);
  // -subviews is a snapshot, so removing while walking it is safe.
  for (id view : array_items(msg_send<id>(content, sel("subviews")))) {
    id identifier = msg_send<id>(view, sel("identifier"));
    if (identifier && msg_send<BOOL>(identifier, sel("isEqualToString:"), marker))
      msg_send(view, sel("removeFromSuperview"));
  }
}

Retained make_view(Class view_class, CGRect frame) {
  id allocated = msg_send<id>(view_class, sel("alloc"));
  return Retained::adopt(msg_send<id>(allocated, sel("initWithFrame:"), frame));
}

// NSGlassEffectView (macOS 26): the liquid-glass material, when the system has it.
Retained glass_view(const shell::Effects& effects, CGRect frame) {
  Class glass = cls("NSGlassEffectView");
  if (!glass) return {};
  Retained view = make_view(glass, frame);
  if (!view) return {};
  msg_send(view.get(), sel("setStyle:"), kGlassStyleRegular);
  if (effects.radius) msg_send(view.get(), sel("setCornerRadius:"), CGFloat{*effects.radius});
  id tint = kNil;
  if (effects.color) {
    const auto& c = *effects.color;
    tint = msg_send<id>(cls("NSColor"), sel("colorWithSRGBRed:green:blue:alpha:"),
                        CGFloat{c.r / 255.0}, CGFloat{c.g / 255.0}, CGFloat{c.b / 255.0},
                        CGFloat{c.a / 255.0});
  }
  msg_send(view.get(), sel("setTintColor:"), tint);
  return view;
}

Retained hud_view(const shell::Effects& effects, CGRect frame) {
  Class effect = cls("NSVisualEffectView");
  if (!effect) return {};
  Retained view = make_view(effect, frame);
  if (!view) return {};
  msg_send(view.get(), sel("setMaterial:"), kMaterialHudWindow);
  msg_send(view.get(), sel("setBlendingMode:"), NSInteger{0});  // behind the window: the desktop
  msg_send(view.get(), sel("setState:"), effect_state(effects.state));
  // The view has no radius of its own. Its mask image is the documented way to round it: a
  // layer's corner radius is drawn aliased there (macOS 13 to 15).
  if (effects.radius) msg_send(view.get(), sel("setMaskImage:"), corner_mask(*effects.radius));
  return view;
}

}  // namespace

shell::Status float_on_top(id window) {
  if (!window) return no_window();
  msg_send(window, sel("setLevel:"), kFloatOnTopLevel);
  msg_send(window, sel("setCollectionBehavior:"), kFloatOnTopCollectionBehavior);
  return shell::ok();
}

shell::Status order_front_regardless(id window) {
  if (!window) return no_window();
  msg_send(window, sel("orderFrontRegardless"));
  return shell::ok();
}

shell::Result<bool> is_on_active_space(id window) {
  if (!window) return no_window();
  return msg_send<BOOL>(window, sel("isOnActiveSpace")) != kNo;
}

shell::Status apply_effects(id window, const shell::Effects& effects) {
  if (!window) return no_window();
  AutoreleasePool pool;
  id content = msg_send<id>(window, sel("contentView"));
  if (!content) return shell::fail("the window has no content view");
  remove_effect_views(content);

  const CGRect bounds = msg_send<CGRect>(content, sel("bounds"));
  for (shell::Effect effect : effects.effects) {
    Retained view = effect == shell::Effect::LiquidGlassRegular ? glass_view(effects, bounds)
                                                                : hud_view(effects, bounds);
    if (!view) continue;  // not on this system: try the next material
    msg_send(view.get(), sel("setAutoresizingMask:"), kViewFillsSuperview);
    msg_send(view.get(), sel("setIdentifier:"), ns_string(kEffectViewIdentifier));
    // Below every other subview, so behind the web view.
    msg_send(content, sel("addSubview:positioned:relativeTo:"), view.get(), kWindowBelow, kNil);
    return shell::ok();
  }
  return shell::ok();
}

id corner_mask(CGFloat radius) {
  // One drawing handler per radius: a block that lives for the process, never one per window.
  // Never destroyed, as the blocks are never freed; on the main thread only.
  static auto* const drawers = new std::map<CGFloat, id>;
  id& draw = (*drawers)[radius];
  if (!draw)
    draw = immortal_rect_block([radius](CGRect rect) -> BOOL {
      msg_send(msg_send<id>(cls("NSColor"), sel("blackColor")), sel("set"));
      msg_send(msg_send<id>(cls("NSBezierPath"), sel("bezierPathWithRoundedRect:xRadius:yRadius:"),
                            rect, radius, radius),
               sel("fill"));
      return kYes;
    });
  const CGFloat side = 2 * radius + 1;
  id image = msg_send<id>(cls("NSImage"), sel("imageWithSize:flipped:drawingHandler:"),
                          CGSize{side, side}, kNo, draw);
  msg_send(image, sel("setCapInsets:"), EdgeInsets{radius, radius, radius, radius});
  msg_send(image, sel("setResizingMode:"), kImageResizingModeStretch);
  return image;
}

}  // namespace orvel::mac
