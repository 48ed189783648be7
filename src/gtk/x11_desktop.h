// Desktop-wide X11 services: global shortcuts (passive key grabs on the root window) and the
// workspace, outside-click and frontmost-application watches.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace orvel::gtk {

class GtkShell;

class X11Hotkeys final : public shell::Hotkeys {
 public:
  X11Hotkeys();
  ~X11Hotkeys() override;
  X11Hotkeys(const X11Hotkeys&) = delete;
  X11Hotkeys& operator=(const X11Hotkeys&) = delete;

  void set_handler(
      std::function<void(const shell::Shortcut&, shell::HotkeyState)> handler) override;
  shell::Status register_shortcut(const shell::Shortcut& shortcut) override;
  shell::Status unregister_shortcut(const shell::Shortcut& shortcut) override;

  std::vector<std::string> registered() const;
  // Called by the root-window filter for each key event.
  bool on_key(bool press, unsigned keycode, unsigned state);

 private:
  struct Grab {
    shell::Shortcut shortcut;
    unsigned keycode;
    unsigned modifiers;
    bool down = false;
  };
  void ensure_filter();

  std::vector<Grab> grabs_;
  std::function<void(const shell::Shortcut&, shell::HotkeyState)> handler_;
  bool filter_ = false;
};

class X11Desktop final : public shell::Desktop {
 public:
  explicit X11Desktop(GtkShell& shell);
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  void on_active_space_changed(std::function<void()> handler) override;
  void on_global_mouse_down(shell::MouseButtons buttons, std::function<void()> handler) override;
  void on_displays_changed(std::function<void()> handler) override;
  std::optional<std::string> frontmost_app_name() override;
  void on_keyboard_elsewhere(std::function<void()> handler) override;

  void on_desktop_property();
  void on_active_window_property();
  void on_focus_out();
  void on_raw_press(unsigned button);

 private:
  bool pointer_over_own_window() const;
  void watch_root_properties();
  // Whether the X window `w` is one of this program's, or inside one.
  bool ours(unsigned long w) const;
  void keyboard_left();
  void check_keyboard_soon();
  void check_keyboard();

  GtkShell& shell_;
  std::vector<std::function<void()>> space_handlers_;
  std::vector<std::function<void()>> display_handlers_;
  unsigned long monitors_handler_ = 0;  // the screen's "monitors-changed" handler
  std::vector<std::pair<shell::MouseButtons, std::function<void()>>> mouse_handlers_;
  std::vector<std::function<void()>> keyboard_handlers_;
  std::optional<unsigned long> current_desktop_;
  unsigned long active_window_ = 0;
  bool focus_filter_ = false;
  unsigned keyboard_check_ = 0;  // the pending look at where the keyboard went
  bool root_filter_ = false;
  bool raw_filter_ = false;
  int xi_opcode_ = -1;
  void* raw_watch_ = nullptr;
};

}  // namespace orvel::gtk
