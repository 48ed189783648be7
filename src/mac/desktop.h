// shell::Desktop on AppKit: Space changes, clicks in other applications, the frontmost app.
#pragma once

#include <vector>

#include "mac/objc.h"
#include "shell/shell.h"

namespace orvel::mac {

inline constexpr const char* kActiveSpaceDidChange = "NSWorkspaceActiveSpaceDidChangeNotification";
inline constexpr const char* kScreenParametersDidChange =
    "NSApplicationDidChangeScreenParametersNotification";

// NSEventMask bits of the mouse-down events.
inline constexpr unsigned long long kLeftMouseDownMask = 1ull << 1;
inline constexpr unsigned long long kRightMouseDownMask = 1ull << 3;
inline constexpr unsigned long long kOtherMouseDownMask = 1ull << 25;

constexpr unsigned long long event_mask(shell::MouseButtons buttons) {
  return (buttons.left ? kLeftMouseDownMask : 0) | (buttons.right ? kRightMouseDownMask : 0) |
         (buttons.other ? kOtherMouseDownMask : 0);
}

class MacDesktop : public shell::Desktop {
 public:
  // Handlers run on the main thread, where AppKit delivers both notifications and events.
  void on_active_space_changed(std::function<void()> handler) override;
  void on_global_mouse_down(shell::MouseButtons buttons, std::function<void()> handler) override;
  void on_displays_changed(std::function<void()> handler) override;
  std::optional<std::string> frontmost_app_name() override;

 private:
  std::vector<Retained> observers_;  // the centre's tokens, kept for as long as we are
};

// [NSApp setActivationPolicy:]: Regular (0) shows in the Dock, Accessory (1) does not.
shell::Status set_activation_policy(shell::ActivationPolicy policy);

}  // namespace orvel::mac
