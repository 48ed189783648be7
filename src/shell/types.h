// Value types shared by the application and every window-shell backend.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace orvel::shell {

// Every fallible shell request answers with the backend's error text.
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline Status ok() {
  return {};
}
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// A display: frame in physical pixels (origin at the primary display's top-left) and its scale.
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

enum class ActivationPolicy { Regular, Accessory };

// Styles a window takes on as a panel. NonActivating: clicks in it never activate the application.
// NoKeyboard: the panel never takes the keyboard, neither when shown nor when clicked; clicks
// still reach its page.
struct PanelStyle {
  bool non_activating = false;
  bool no_keyboard = false;
  bool operator==(const PanelStyle&) const = default;
};

// Which mouse buttons a global mouse-down observer wants to hear of.
struct MouseButtons {
  bool left = false;
  bool right = false;
  bool other = false;
  bool operator==(const MouseButtons&) const = default;
};

// Window background materials, in the order a backend should try them.
enum class Effect { LiquidGlassRegular, HudWindow };
enum class EffectState { FollowsWindowActiveState, Active, Inactive };
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};
struct Effects {
  std::vector<Effect> effects;
  EffectState state = EffectState::FollowsWindowActiveState;
  std::optional<double> radius;
  std::optional<Color> color;
  bool interactive = false;
  bool operator==(const Effects&) const = default;
};

enum class Theme { System, Light, Dark };

enum class WindowEventKind { Moved, Resized, CloseRequested, Focused, Unfocused, Destroyed };

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };

// Physical-pixel helpers: logical = physical / scale.
inline LogicalPosition to_logical(PhysicalPosition p, double scale) {
  return {p.x / scale, p.y / scale};
}
inline LogicalSize to_logical(PhysicalSize s, double scale) {
  return {s.width / scale, s.height / scale};
}

}  // namespace orvel::shell
