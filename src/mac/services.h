// The desktop services of the macOS shell: the URL opener (NSWorkspace), the tray (NSStatusItem
// and NSMenu) and the global shortcuts (Carbon hot keys).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mac/objc.h"
#include "shell/shell.h"

namespace orvel::mac {

// Queues `task` on the main queue, now or once `delay` has passed.
void queue_on_main(std::function<void()> task);
void queue_on_main_after(std::chrono::nanoseconds delay, std::function<void()> task);
// Runs `task` on the main thread: at once when already there, else through the main queue.
void on_main(std::function<void()> task);

class MacOpener : public shell::UrlOpener {
 public:
  shell::Status open(const std::string& url) override;
};

// NSEventModifierFlags of a menu item's key equivalent.
inline constexpr NSUInteger kShiftKeyFlag = 1u << 17;
inline constexpr NSUInteger kControlKeyFlag = 1u << 18;
inline constexpr NSUInteger kOptionKeyFlag = 1u << 19;
inline constexpr NSUInteger kCommandKeyFlag = 1u << 20;
NSUInteger key_equivalent_modifiers(std::uint8_t modifiers);
// NSVariableStatusItemLength.
inline constexpr CGFloat kVariableStatusItemLength = -1;
// The action every tray entry sends to the delegate, with the entry as sender.
inline constexpr const char* kTrayItemAction = "orvelTrayItem:";

class MacTray : public shell::Tray {
 public:
  MacTray();
  ~MacTray() override;
  shell::Result<std::vector<std::shared_ptr<shell::MenuItemHandle>>> build(
      const shell::TrayIconOptions& options) override;
  shell::TrayIcon* icon(std::string_view id) override;

  // A menu entry was chosen (main thread).
  void chosen(id menu_item);
  // The delegate that receives the entries' action; set by the shell before the tray is built.
  void set_target(id target) { target_ = target; }
  id status_item() const;

 private:
  class Icon;
  id target_ = nullptr;
  std::unique_ptr<Icon> icon_;
};

// Carbon's modifier bits and the ANSI key codes of letters and digits, by the key's position.
inline constexpr std::uint32_t kCmdKey = 1u << 8;
inline constexpr std::uint32_t kShiftKey = 1u << 9;
inline constexpr std::uint32_t kOptionKey = 1u << 11;
inline constexpr std::uint32_t kControlKey = 1u << 12;
std::optional<std::uint32_t> ansi_key_code(char key);
std::uint32_t carbon_modifiers(std::uint8_t modifiers);

class MacHotkeys : public shell::Hotkeys {
 public:
  ~MacHotkeys() override;
  void set_handler(
      std::function<void(const shell::Shortcut&, shell::HotkeyState)> handler) override;
  shell::Status register_shortcut(const shell::Shortcut& shortcut) override;
  shell::Status unregister_shortcut(const shell::Shortcut& shortcut) override;

  // From the Carbon event handler: hot key `number` went down or up.
  // False when `number` is none of the registered shortcuts.
  bool fired(std::uint32_t number, shell::HotkeyState state);

 private:
  struct Registration {
    shell::Shortcut shortcut;
    void* ref;  // EventHotKeyRef
  };
  std::mutex mutex_;
  std::function<void(const shell::Shortcut&, shell::HotkeyState)> handler_;
  std::map<std::uint32_t, Registration> registered_;
  std::uint32_t next_number_ = 1;
  void* event_handler_ = nullptr;  // EventHandlerRef, installed with the first registration
};

}  // namespace orvel::mac
