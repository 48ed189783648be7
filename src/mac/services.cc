#include "mac/services.h"

#include <cctype>

#include "mac/carbon.h"
#include "mac/dispatch.h"
#include "mac/mac_shell.h"
#include "shell/diag.h"

namespace orvel::mac {

namespace {

void run_task(void* context) noexcept {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(context));
  try {
    (*task)();
  } catch (const std::exception& e) {
    diag(std::string("a task on the main thread failed: ") + e.what());
  } catch (...) {
    diag("a task on the main thread failed");
  }
}

}  // namespace

void queue_on_main(std::function<void()> task) {
  dispatch_async_f(main_queue(), new std::function<void()>(std::move(task)), &run_task);
}

void queue_on_main_after(std::chrono::nanoseconds delay, std::function<void()> task) {
  dispatch_after_f(dispatch_time(kDispatchTimeNow, delay.count()), main_queue(),
                   new std::function<void()>(std::move(task)), &run_task);
}

void on_main(std::function<void()> task) {
  MacShell* shell = MacShell::current();
  if (!shell || shell->is_main_thread()) {
    task();
    return;
  }
  queue_on_main(std::move(task));
}

// ---- URL opener ------------------------------------------------------------------------------

shell::Status MacOpener::open(const std::string& url) {
  on_main([url] {
    AutoreleasePool pool;
    id ns_url = msg_send<id>(cls("NSURL"), sel("URLWithString:"), ns_string(url));
    id workspace = msg_send<id>(cls("NSWorkspace"), sel("sharedWorkspace"));
    if (!ns_url || !msg_send<BOOL>(workspace, sel("openURL:"), ns_url)) diag("cannot open " + url);
  });
  return shell::ok();
}

// ---- tray ------------------------------------------------------------------------------------

NSUInteger key_equivalent_modifiers(std::uint8_t modifiers) {
  NSUInteger flags = 0;
  if (modifiers & shell::kShift) flags |= kShiftKeyFlag;
  if (modifiers & shell::kControl) flags |= kControlKeyFlag;
  if (modifiers & shell::kAlt) flags |= kOptionKeyFlag;
  if (modifiers & shell::kSuper) flags |= kCommandKeyFlag;
  return flags;
}

namespace {

class Item final : public shell::MenuItemHandle {
 public:
  Item(std::string id, Retained item) : id_(std::move(id)), item_(std::move(item)) {}
  const std::string& id() const override { return id_; }
  shell::Status set_text(const std::string& text) override {
    on_main([item = item_, text] {
      AutoreleasePool pool;
      msg_send(item.get(), sel("setTitle:"), ns_string(text));
    });
    return shell::ok();
  }
  shell::Status set_enabled(bool enabled) override {
    on_main([item = item_, enabled] {
      msg_send(item.get(), sel("setEnabled:"), enabled ? kYes : kNo);
    });
    return shell::ok();
  }

 private:
  std::string id_;
  Retained item_;
};

}  // namespace

class MacTray::Icon final : public shell::TrayIcon {
 public:
  Icon(std::string id, Retained status_item, Retained menu,
       std::function<void(const std::string&)> on_menu)
      : id_(std::move(id)),
        status_item_(std::move(status_item)),
        menu_(std::move(menu)),
        on_menu_(std::move(on_menu)) {}

  shell::Status set_title(const std::optional<std::string>& title) override {
    on_main([item = status_item_, title] {
      AutoreleasePool pool;
      id button = msg_send<id>(item.get(), sel("button"));
      // The menu bar's size with digits of one width, so a running "24:59" does not jitter.
      const CGFloat size = msg_send<CGFloat>(
          msg_send<id>(cls("NSFont"), sel("menuBarFontOfSize:"), CGFloat{0}), sel("pointSize"));
      id font = msg_send<id>(cls("NSFont"), sel("monospacedDigitSystemFontOfSize:weight:"), size,
                             CGFloat{0});
      msg_send(button, sel("setFont:"), font);
      msg_send(button, sel("setTitle:"), ns_string(title ? " " + *title : std::string()));
    });
    return shell::ok();
  }

  const std::string& name() const { return id_; }
  ::id status_item() const { return status_item_.get(); }
  void chosen(const std::string& entry) const {
    if (on_menu_) on_menu_(entry);
  }

 private:
  std::string id_;
  Retained status_item_;
  Retained menu_;
  std::function<void(const std::string&)> on_menu_;
};

MacTray::MacTray() = default;
MacTray::~MacTray() = default;

shell::Result<std::vector<std::shared_ptr<shell::MenuItemHandle>>> MacTray::build(
    const shell::TrayIconOptions& options) {
  if (icon_) return shell::fail("a tray icon with id " + options.id + " exists already");
  AutoreleasePool pool;
  id bar = msg_send<id>(cls("NSStatusBar"), sel("systemStatusBar"));
  if (!bar) return shell::fail("the menu bar has no room for a status item");
  Retained item =
      Retained::retain(msg_send<id>(bar, sel("statusItemWithLength:"), kVariableStatusItemLength));
  if (!item) return shell::fail("the menu bar has no room for a status item");
  id button = msg_send<id>(item.get(), sel("button"));

  id data = msg_send<id>(cls("NSData"), sel("dataWithBytes:length:"),
                         static_cast<const void*>(options.png.data()),
                         static_cast<NSUInteger>(options.png.size()));
  Retained image = Retained::adopt(
      msg_send<id>(msg_send<id>(cls("NSImage"), sel("alloc")), sel("initWithData:"), data));
  if (!image) return shell::fail("the tray icon is not an image AppKit can read");
  // The ring is drawn at twice the menu bar's 22-point height.
  msg_send(image.get(), sel("setSize:"), CGSize{22, 22});
  msg_send(image.get(), sel("setTemplate:"), options.icon_as_template ? kYes : kNo);
  msg_send(button, sel("setImage:"), image.get());
  msg_send(button, sel("setToolTip:"), ns_string(options.tooltip));

  Retained menu = Retained::adopt(msg_send<id>(msg_send<id>(cls("NSMenu"), sel("alloc")),
                                               sel("initWithTitle:"), ns_string("")));
  msg_send(menu.get(), sel("setAutoenablesItems:"), kNo);
  std::vector<std::shared_ptr<shell::MenuItemHandle>> handles;
  for (const auto& entry : options.menu) {
    if (entry.separator) {
      msg_send(menu.get(), sel("addItem:"), msg_send<id>(cls("NSMenuItem"), sel("separatorItem")));
      continue;
    }
    std::string key;
    if (entry.accelerator)
      key = static_cast<char>(std::tolower(static_cast<unsigned char>(entry.accelerator->key)));
    Retained menu_item = Retained::adopt(msg_send<id>(
        msg_send<id>(cls("NSMenuItem"), sel("alloc")), sel("initWithTitle:action:keyEquivalent:"),
        ns_string(entry.text), sel(kTrayItemAction), ns_string(key)));
    if (entry.accelerator)
      msg_send(menu_item.get(), sel("setKeyEquivalentModifierMask:"),
               key_equivalent_modifiers(entry.accelerator->modifiers));
    msg_send(menu_item.get(), sel("setTarget:"), target_);
    msg_send(menu_item.get(), sel("setRepresentedObject:"), ns_string(entry.id));
    msg_send(menu_item.get(), sel("setEnabled:"), entry.enabled ? kYes : kNo);
    msg_send(menu.get(), sel("addItem:"), menu_item.get());
    handles.push_back(std::make_shared<Item>(entry.id, menu_item));
  }
  msg_send(item.get(), sel("setMenu:"), menu.get());
  icon_ = std::make_unique<Icon>(options.id, std::move(item), std::move(menu), options.on_menu);
  return handles;
}

shell::TrayIcon* MacTray::icon(std::string_view id) {
  return icon_ && icon_->name() == id ? icon_.get() : nullptr;
}

id MacTray::status_item() const {
  return icon_ ? icon_->status_item() : kNil;
}

void MacTray::chosen(id menu_item) {
  if (!icon_) return;
  const std::string entry = to_string(msg_send<id>(menu_item, sel("representedObject")));
  icon_->chosen(entry);
}

// ---- global shortcuts ------------------------------------------------------------------------

std::optional<std::uint32_t> ansi_key_code(char key) {
  // The US keyboard's key positions (kVK_ANSI_*): the same physical key whatever the layout.
  static constexpr std::pair<char, std::uint32_t> kCodes[] = {
      {'A', 0x00}, {'S', 0x01}, {'D', 0x02}, {'F', 0x03}, {'H', 0x04}, {'G', 0x05},
      {'Z', 0x06}, {'X', 0x07}, {'C', 0x08}, {'V', 0x09}, {'B', 0x0B}, {'Q', 0x0C},
      {'W', 0x0D}, {'E', 0x0E}, {'R', 0x0F}, {'Y', 0x10}, {'T', 0x11}, {'1', 0x12},
      {'2', 0x13}, {'3', 0x14}, {'4', 0x15}, {'6', 0x16}, {'5', 0x17}, {'9', 0x19},
      {'7', 0x1A}, {'8', 0x1C}, {'0', 0x1D}, {'O', 0x1F}, {'U', 0x20}, {'I', 0x22},
      {'P', 0x23}, {'L', 0x25}, {'J', 0x26}, {'K', 0x28}, {'N', 0x2D}, {'M', 0x2E}};
  for (const auto& [letter, code] : kCodes)
    if (letter == key) return code;
  return std::nullopt;
}

std::uint32_t carbon_modifiers(std::uint8_t modifiers) {
  std::uint32_t out = 0;
  if (modifiers & shell::kShift) out |= kShiftKey;
  if (modifiers & shell::kControl) out |= kControlKey;
  if (modifiers & shell::kAlt) out |= kOptionKey;
  if (modifiers & shell::kSuper) out |= kCmdKey;
  return out;
}

namespace {

OSStatus hotkey_event(EventHandlerCallRef, EventRef event, void* user_data) noexcept {
  EventHotKeyID key{};
  // Only Orvel's own hot keys are handled here; any other goes on to the handler after this one.
  if (GetEventParameter(event, kEventParamDirectObject, kTypeEventHotKeyID, nullptr, sizeof key,
                        nullptr, &key) != kNoErr ||
      key.signature != kHotKeySignature)
    return kEventNotHandledErr;
  const auto kind = GetEventKind(event);
  const auto state =
      kind == kEventHotKeyReleased ? shell::HotkeyState::Released : shell::HotkeyState::Pressed;
  try {
    if (!static_cast<MacHotkeys*>(user_data)->fired(key.id, state)) return kEventNotHandledErr;
  } catch (...) {
    diag("a global shortcut's handler failed");
  }
  return kNoErr;
}

}  // namespace

MacHotkeys::~MacHotkeys() {
  for (auto& [number, registration] : registered_)
    UnregisterEventHotKey(static_cast<EventHotKeyRef>(registration.ref));
  if (event_handler_) RemoveEventHandler(static_cast<EventHandlerRef>(event_handler_));
}

void MacHotkeys::set_handler(
    std::function<void(const shell::Shortcut&, shell::HotkeyState)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

shell::Status MacHotkeys::register_shortcut(const shell::Shortcut& shortcut) {
  const auto code = ansi_key_code(shortcut.key);
  if (!code) return shell::fail("no key for " + shortcut.text());
  std::lock_guard lock(mutex_);
  for (const auto& [number, registration] : registered_)
    if (registration.shortcut == shortcut)
      return shell::fail(shortcut.text() + " is registered already");
  if (!event_handler_) {
    static const EventTypeSpec kEvents[] = {{kEventClassKeyboard, kEventHotKeyPressed},
                                            {kEventClassKeyboard, kEventHotKeyReleased}};
    EventHandlerRef handler = nullptr;
    if (InstallEventHandler(GetApplicationEventTarget(), &hotkey_event, 2, kEvents, this,
                            &handler) != kNoErr)
      return shell::fail("the system refused to deliver global shortcuts");
    event_handler_ = handler;
  }
  const std::uint32_t number = next_number_++;
  EventHotKeyRef ref = nullptr;
  const OSStatus status = RegisterEventHotKey(*code, carbon_modifiers(shortcut.modifiers),
                                              EventHotKeyID{kHotKeySignature, number},
                                              GetApplicationEventTarget(), 0, &ref);
  if (status != kNoErr)
    return shell::fail("the system refused " + shortcut.text() + " (" + std::to_string(status) +
                       ")");
  registered_.emplace(number, Registration{shortcut, ref});
  return shell::ok();
}

shell::Status MacHotkeys::unregister_shortcut(const shell::Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  for (auto it = registered_.begin(); it != registered_.end(); ++it) {
    if (!(it->second.shortcut == shortcut)) continue;
    const OSStatus status = UnregisterEventHotKey(static_cast<EventHotKeyRef>(it->second.ref));
    registered_.erase(it);
    if (status != kNoErr)
      return shell::fail("the system could not release " + shortcut.text() + " (" +
                         std::to_string(status) + ")");
    return shell::ok();
  }
  return shell::fail(shortcut.text() + " is not registered");
}

bool MacHotkeys::fired(std::uint32_t number, shell::HotkeyState state) {
  std::function<void(const shell::Shortcut&, shell::HotkeyState)> handler;
  shell::Shortcut shortcut;
  {
    std::lock_guard lock(mutex_);
    auto found = registered_.find(number);
    if (found == registered_.end()) return false;
    if (!handler_) return true;
    shortcut = found->second.shortcut;
    handler = handler_;
  }
  handler(shortcut, state);
  return true;
}

}  // namespace orvel::mac
