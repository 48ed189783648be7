// shell::PanelService on AppKit: turns web-view windows into TimerPanels and keeps them by label.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mac/objc.h"
#include "mac/panels/timer_panel.h"
#include "shell/shell.h"

namespace orvel::mac {

// shell::Window hides its native side; the AppKit window shell answers for its own windows.
class NativeWindowSource {
 public:
  virtual ~NativeWindowSource() = default;
  // The window's content NSView, or nil when it has none (yet).
  virtual id content_view(shell::Window& window) = 0;
};

// The panels by label. A panel made again under a label replaces (and releases) the old one, so
// a Panel* obtained earlier for that label is no longer valid.
class PanelRegistry {
 public:
  TimerPanel* insert(std::unique_ptr<TimerPanel> panel);
  TimerPanel* find(std::string_view label) const;
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<TimerPanel>, Hash, std::equal_to<>> panels_;
};

class MacPanelService : public shell::PanelService {
 public:
  explicit MacPanelService(NativeWindowSource& windows) : windows_(windows) {}

  shell::Result<shell::Panel*> to_panel(shell::Window& window) override;
  shell::Panel* panel(std::string_view label) override { return registry_.find(label); }
  TimerPanel* timer_panel(std::string_view label) { return registry_.find(label); }

 private:
  NativeWindowSource& windows_;
  PanelRegistry registry_;
};

}  // namespace orvel::mac
