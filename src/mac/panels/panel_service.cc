#include "mac/panels/panel_service.h"

namespace orvel::mac {

TimerPanel* PanelRegistry::insert(std::unique_ptr<TimerPanel> panel) {
  TimerPanel* kept = panel.get();
  std::unique_ptr<TimerPanel> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = panels_[panel->label()];
    replaced = std::exchange(slot, std::move(panel));
  }
  // Released outside the lock: the release may run arbitrary AppKit teardown.
  replaced.reset();
  return kept;
}

TimerPanel* PanelRegistry::find(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = panels_.find(label);
  return found == panels_.end() ? nullptr : found->second.get();
}

std::size_t PanelRegistry::size() const {
  std::lock_guard lock(mutex_);
  return panels_.size();
}

shell::Result<shell::Panel*> MacPanelService::to_panel(shell::Window& window) {
  auto made = make_timer_panel(window.label(), windows_.content_view(window));
  if (!made) return std::unexpected(made.error());
  return registry_.insert(std::move(*made));
}

}  // namespace orvel::mac
