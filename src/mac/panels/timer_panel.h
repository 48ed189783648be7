// The native panel: an NSPanel subclass made at run time, and the handle the app holds on one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "mac/objc.h"
#include "shell/shell.h"

namespace orvel::mac {

inline constexpr const char* kTimerPanelClassName = "TimerPanel";
inline constexpr NSUInteger kNonactivatingPanelMask = 1u << 7;

// NSWindowStyleMask bits for a panel style.
constexpr NSUInteger panel_style_mask(shell::PanelStyle style) {
  return style.non_activating ? kNonactivatingPanelMask : 0;
}

// The TimerPanel class: a subclass of NSPanel that can become key but never main, always
// floats, and hands mouse tracking to its delegate. Registered on the first call in the process
// (or taken over if someone registered it before); nullptr when AppKit has no NSPanel.
Class timer_panel_class();
// The panel class registered under `name`, made on first use; an existing class of that name is
// taken only when it descends from NSPanel (nullptr otherwise, or without AppKit).
Class panel_class_named(const char* name);

// A window turned into a TimerPanel, holding a reference to it.
class TimerPanel : public shell::Panel {
 public:
  TimerPanel(std::string label, Retained panel, Class original_class);

  const std::string& label() const { return label_; }
  id native() const { return panel_.get(); }
  Class original_class() const { return original_class_; }  // before the conversion

  // styleMask |= panel_style_mask(style).
  shell::Status add_style(shell::PanelStyle style) override;
  // styleMask |= mask. AppKit raises for masks that contradict the window; that comes back as
  // an error. The private activation switch follows the non-activating bit where it exists.
  shell::Status add_style_mask(NSUInteger mask);
  void set_hides_on_deactivate(bool hides) override;

  // Plain forwards to the panel.
  NSUInteger style_mask() const;
  NSInteger level() const;
  void set_level(NSInteger level);
  void set_collection_behavior(NSUInteger behavior);
  bool is_floating() const;
  void show();  // orderFrontRegardless: up without activating the app
  void hide();  // orderOut:

  // Room for routing the panel's events to the app; nothing installs one yet.
  void set_event_handler(std::function<void(id event)> handler) {
    event_handler_ = std::move(handler);
  }

 private:
  std::string label_;
  Retained panel_;
  Class original_class_;
  std::function<void(id event)> event_handler_;
};

// Turns the window that shows `content_view` into a TimerPanel named `label`: floating,
// subviews following its size, input-method windows above it.
shell::Result<std::unique_ptr<TimerPanel>> make_timer_panel(std::string label, id content_view);

}  // namespace orvel::mac
