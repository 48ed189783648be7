#include "mac/panels/timer_panel.h"

#include <mutex>
#include <string_view>

#include "mac/objc_try.h"
#include "shell/diag.h"

namespace orvel::mac {
namespace {

BOOL answer_yes(id, SEL) noexcept {
  return kYes;
}
BOOL answer_no(id, SEL) noexcept {
  return kNo;
}

// One IMP for every tracking message: the selector it was called as is passed on unchanged.
void forward_to_delegate(id self, SEL cmd, id event) noexcept {
  try {
    id delegate = msg_send<id>(self, sel("delegate"));
    if (delegate && msg_send<BOOL>(delegate, sel("respondsToSelector:"), cmd))
      msg_send(delegate, cmd, event);
  } catch (...) {
    // Only an allocation in the selector cache can throw; the event is dropped.
  }
}

// Installed on text-input views: input-method candidate windows open at this level, so the
// panel's own level keeps them above it rather than behind.
NSInteger window_level(id self, SEL) noexcept {
  try {
    return msg_send<NSInteger>(msg_send<id>(self, sel("window")), sel("level"));
  } catch (...) {
    return 0;
  }
}

// The Window menu's Minimize and the View menu's Enter Full Screen, while a panel is the key
// window: a panel does neither (its style keeps the miniaturizable bit AppKit would enable
// Minimize by). Every other item is what NSWindow (NSMenuItemValidation) says of it.
BOOL validate_menu_item(id self, SEL cmd, id item) noexcept {
  try {
    const std::string_view action = sel_getName(msg_send<SEL>(item, sel("action")));
    if (action == "performMiniaturize:" || action == "toggleFullScreen:") return kNo;
    Class panel = cls("NSPanel");
    if (!panel || !class_respondsToSelector(panel, cmd)) return kYes;
    return reinterpret_cast<BOOL (*)(id, SEL, id)>(class_getMethodImplementation(panel, cmd))(
        self, cmd, item);
  } catch (...) {
    return kYes;
  }
}

bool descends_from(Class cls, Class ancestor) {
  for (; cls; cls = class_getSuperclass(cls))
    if (cls == ancestor) return true;
  return false;
}

// A class of that name made by someone else is taken over only when it is a kind of NSPanel.
Class usable(Class existing) {
  return descends_from(existing, cls("NSPanel")) ? existing : nullptr;
}

}  // namespace

Class panel_class_named(const char* name) {
  if (Class existing = objc_lookUpClass(name)) return usable(existing);
  Class panel = cls("NSPanel");
  if (!panel) return nullptr;
  Class made = objc_allocateClassPair(panel, name, 0);
  if (!made) return usable(objc_lookUpClass(name));  // lost a registration race
  if (Protocol* object_protocol = objc_getProtocol("NSObject"))
    class_addProtocol(made, object_protocol);

  // AppKit asks both the class and the instance, so both answer.
  Class meta = object_getClass(as_id(made));
  const struct {
    const char* name;
    IMP answer;
  } answers[] = {{"canBecomeKeyWindow", imp(&answer_yes)},
                 {"canBecomeMainWindow", imp(&answer_no)},
                 {"isFloatingPanel", imp(&answer_yes)}};
  for (const auto& [name, answer] : answers) {
    class_addMethod(meta, sel(name), answer, kBoolGetterTypes);
    class_addMethod(made, sel(name), answer, kBoolGetterTypes);
  }
  for (const char* name : {"mouseEntered:", "mouseExited:", "mouseMoved:", "cursorUpdate:"})
    class_addMethod(made, sel(name), imp(&forward_to_delegate), kObjectActionTypes);
  class_addMethod(made, sel("validateMenuItem:"), imp(&validate_menu_item),
                  ORVEL_OBJECT_PREDICATE_TYPES);
  objc_registerClassPair(made);
  return made;
}

namespace {

// Every view under (and including) `root`, parents first.
std::vector<id> subtree(id root) {
  std::vector<id> views{root};
  for (std::size_t i = 0; i < views.size(); ++i)
    for (id child : array_items(msg_send<id>(views[i], sel("subviews")))) views.push_back(child);
  return views;
}

}  // namespace

Class timer_panel_class() {
  static std::once_flag once;
  static Class registered = nullptr;
  std::call_once(once, [] { registered = panel_class_named(kTimerPanelClassName); });
  return registered;
}

TimerPanel::TimerPanel(std::string label, Retained panel, Class original_class)
    : label_(std::move(label)), panel_(std::move(panel)), original_class_(original_class) {}

shell::Status TimerPanel::add_style(shell::PanelStyle style) {
  return add_style_mask(panel_style_mask(style));
}

shell::Status TimerPanel::add_style_mask(NSUInteger mask) {
  AutoreleasePool pool;
  id window = panel_.get();
  const NSUInteger next = msg_send<NSUInteger>(window, sel("styleMask")) | mask;
  id raised = kNil;
  if (!orvel_objc_try_send_ulong(window, sel("setStyleMask:"), next, &raised)) {
    const Retained exception = Retained::adopt(raised);
    return shell::fail("AppKit rejected the panel style mask: " + describe(exception.get()));
  }
  // A style mask alone leaves clicks activating the app on recent systems; this private switch
  // is what makes the panel truly non-activating, where AppKit has it.
  SEL prevents = sel("_setPreventsActivation:");
  if (msg_send<BOOL>(window, sel("respondsToSelector:"), prevents))
    msg_send(window, prevents, (next & kNonactivatingPanelMask) ? kYes : kNo);
  else if (next & kNonactivatingPanelMask)
    diag("the " + label_ +
         " has only its non-activating style: AppKit here lacks the switch "
         "that keeps a click on it from activating the application");
  return shell::ok();
}

void TimerPanel::set_hides_on_deactivate(bool hides) {
  msg_send(panel_.get(), sel("setHidesOnDeactivate:"), hides ? kYes : kNo);
}

NSUInteger TimerPanel::style_mask() const {
  return msg_send<NSUInteger>(panel_.get(), sel("styleMask"));
}

NSInteger TimerPanel::level() const {
  return msg_send<NSInteger>(panel_.get(), sel("level"));
}

void TimerPanel::set_level(NSInteger level) {
  msg_send(panel_.get(), sel("setLevel:"), level);
}

void TimerPanel::set_collection_behavior(NSUInteger behavior) {
  msg_send(panel_.get(), sel("setCollectionBehavior:"), behavior);
}

bool TimerPanel::is_floating() const {
  return msg_send<BOOL>(panel_.get(), sel("isFloatingPanel")) != kNo;
}

void TimerPanel::show() {
  msg_send(panel_.get(), sel("orderFrontRegardless"));
}

void TimerPanel::hide() {
  msg_send(panel_.get(), sel("orderOut:"), kNil);
}

shell::Result<std::unique_ptr<TimerPanel>> make_timer_panel(std::string label, id content_view) {
  AutoreleasePool pool;
  if (!content_view) return shell::fail("Failed to get NSWindow: the window has no native view");
  id window = msg_send<id>(content_view, sel("window"));
  if (!window)
    return shell::fail("Failed to get NSWindow: " + describe(content_view) + " is in no window");

  Class original = object_getClass(window);
  Class panel_class = timer_panel_class();
  if (!panel_class) return shell::fail("Failed to register the TimerPanel class");
  // A window born a TimerPanel stays as it is, with whatever subclass observers gave it since.
  const bool swap = !descends_from(original, panel_class);
  // A window someone observes has a subclass that answers -class with the class it had (that is
  // how key-value observing hides itself); swapping would drop the observer's subclass.
  if (swap && original != msg_send<Class>(window, sel("class"))) {
    return shell::fail("Failed to make a " + class_name(window) +
                       " a TimerPanel: the window is observed");
  }
  // The swap only relabels the object: a class whose instances are laid out larger would read and
  // write past the end of it. Windows made as NSPanels have the same size and swap safely.
  if (swap && class_getInstanceSize(original) != class_getInstanceSize(panel_class)) {
    return shell::fail("Failed to make a " + std::string(class_getName(original)) +
                       " a TimerPanel: its instances are " +
                       std::to_string(class_getInstanceSize(original)) + " bytes, a TimerPanel's " +
                       std::to_string(class_getInstanceSize(panel_class)));
  }
  if (swap) object_setClass(window, panel_class);
  Retained panel = Retained::retain(window);
  if (!panel) {
    if (swap) object_setClass(window, original);  // nothing will hold it as a panel
    return shell::fail("Failed to retain panel");
  }

  msg_send(window, sel("setFloatingPanel:"), kYes);
  // Windows can hide by default: another application's Hide Others, or Command-H here, would
  // take the pill away.
  msg_send(window, sel("setCanHide:"), kNo);

  id content = msg_send<id>(window, sel("contentView"));
  if (Protocol* text_input = objc_getProtocol("NSTextInputClient")) {
    for (id view : subtree(content)) {
      if (msg_send<BOOL>(view, sel("conformsToProtocol:"), text_input))
        // Leaves a class's own windowLevel alone: class_addMethod does not replace.
        class_addMethod(object_getClass(view), sel("windowLevel"), imp(&window_level),
                        kIntegerGetterTypes);
    }
  }
  for (id view : array_items(msg_send<id>(content, sel("subviews"))))
    msg_send(view, sel("setAutoresizingMask:"), kViewFillsSuperview);

  return std::make_unique<TimerPanel>(std::move(label), std::move(panel), original);
}

}  // namespace orvel::mac
