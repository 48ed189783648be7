// The macOS backend against the Objective-C stand-in (tests/mac): what it sends to AppKit, in
// what order and with which values, and what it does with the answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "mac/desktop.h"
#include "mac/mac_window.h"
#include "mac/main_menu.h"
#include "mac/objc.h"
#include "mac/panels/panel_service.h"
#include "mac/panels/timer_panel.h"
#include "mac/service_management.h"
#include "mac/services.h"
#include "mac/ui_delegate.h"
#include "mac/window_ops.h"
#include "memory/memory_shell.h"
#include "native_state.h"
#include "realkit.h"
#include "shell/diag.h"
#include "standin.h"

namespace orvel::mac {
namespace {

using Lines = std::vector<std::string>;

class Mac : public ::testing::Test {
 protected:
  void SetUp() override { standin::reset(); }
  void TearDown() override {
    // Everything the backend autoreleases happens inside a pool of its own.
    EXPECT_EQ(standin::stray_autoreleases(), 0u);
    // A depth above zero would mean a pool was pushed and not popped.
    EXPECT_EQ(standin::pool_depth(), 0u);
  }
};

// This send is recorded like the backend's own. Tests that compare whole transcripts fetch the
// view first and then reset.
id content_of(id window) {
  return msg_send<id>(window, sel("contentView"));
}
// The array may be autoreleased, hence the pool. The ids are copied into the vector before the
// pool drains and carry no reference of their own: the views live as long as their parent holds
// them.
std::vector<id> subviews_of(id view) {
  AutoreleasePool pool;
  return array_items(msg_send<id>(view, sel("subviews")));
}
// Reads the object's actual class. Sending "class" would not do for an observed object, since the
// observer's subclass answers with the class it was made from.
std::string name_of_class(id object) {
  return class_getName(object_getClass(object));
}

// Messages to `object` and class changes, in order.
Lines transcript(id object) {
  Lines lines;
  // object_setClass is a runtime function and not a message to the object, so it is let in by
  // name. That puts the class swap in its place among the messages.
  for (const auto& call : standin::calls())
    if (call.self == object || call.selector == "object_setClass") lines.push_back(call.text());
  return lines;
}

// A text-input view class of the tests' own, to sit deeper than the content view's children.
Class deep_text_view_class() {
  // Made once by the static's initializer, as a class name can be registered only once in a
  // process.
  static Class made = [] {
    Class c = objc_allocateClassPair(cls("NSView"), "DeepTextView", 0);
    // The protocol is what marks the view as text input; the class has no other tie to
    // StandInTextView.
    class_addProtocol(c, objc_getProtocol("NSTextInputClient"));
    objc_registerClassPair(c);
    return c;
  }();
  return made;
}

// ---- the message layer -------------------------------------------------------------------------

TEST_F(Mac, ArgumentsOfEveryKindCrossTheTrampoline) {
  AutoreleasePool pool;
  // Four CGFloats in xmm0-3 after a look-up that is free to clobber them.
  id color = msg_send<id>(cls("NSColor"), sel("colorWithSRGBRed:green:blue:alpha:"), 0.25, 0.5,
                          CGFloat{0.75}, CGFloat{1});
  // Four different values, so arguments that change places would show.
  EXPECT_EQ(standin::sends_of("colorWithSRGBRed:green:blue:alpha:"),
            Lines{"NSColor colorWithSRGBRed:green:blue:alpha: 0.25 0.5 0.75 1"});
  EXPECT_EQ(msg_send<CGFloat>(color, sel("redComponent")), 0.25);

  // A CGRect goes on the stack one way and comes back through memory (objc_msgSend_stret).
  id view = msg_send<id>(msg_send<id>(cls("NSView"), sel("alloc")), sel("initWithFrame:"),
                         CGRect{{1.5, 2}, {640, 480}});
  const CGRect frame = msg_send<CGRect>(view, sel("frame"));
  EXPECT_EQ(frame.origin.x, 1.5);
  EXPECT_EQ(frame.size.height, 480);
  const CGRect bounds = msg_send<CGRect>(view, sel("bounds"));
  // The frame starts at 1.5 and the bounds at 0, so the two rectangles cannot be confused with
  // each other.
  EXPECT_EQ(bounds.origin.x, 0);
  EXPECT_EQ(bounds.size.width, 640);
  // alloc gave the test this reference, and no pool will release it.
  msg_send(view, sel("release"));

  // Messages to nil answer zero of every kind.
  EXPECT_EQ(msg_send<id>(kNil, sel("contentView")), kNil);
  EXPECT_EQ(msg_send<NSInteger>(kNil, sel("level")), 0);
  EXPECT_EQ(msg_send<CGFloat>(kNil, sel("cornerRadius")), 0.0);
  EXPECT_EQ(msg_send<CGRect>(kNil, sel("frame")).size.width, 0.0);
}

TEST_F(Mac, SelectorsAndClassesResolveByName) {
  // Selectors are unique per name, so comparing the pointers is enough.
  EXPECT_EQ(sel("setLevel:"), sel_registerName("setLevel:"));
  EXPECT_STREQ(sel_getName(sel("orderOut:")), "orderOut:");
  EXPECT_NE(cls("NSPanel"), nullptr);
  EXPECT_EQ(class_getSuperclass(cls("NSPanel")), cls("NSWindow"));
  // A name that does not exist gives null, which is how code can find out that a system lacks a
  // class.
  EXPECT_EQ(cls("NSNoSuchThing"), nullptr);
}

TEST_F(Mac, PoolsAndRetainedBalanceEveryReference) {
  id kept;
  {
    AutoreleasePool pool;
    EXPECT_EQ(standin::pool_depth(), 1u);
    kept = ns_string("focus");
    EXPECT_EQ(to_string(kept), "focus");
    EXPECT_FALSE(standin::deallocated(kept));
  }
  EXPECT_TRUE(standin::deallocated(kept));  // the pool held the only reference

  id window = standin::make_window();
  {
    // The window starts with one reference. This makes 2, the copy 3, and the move adds none.
    Retained first = Retained::retain(window);
    Retained copy = first;
    Retained moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(moved.get(), window);
    EXPECT_EQ(standin::retain_count(window), 3);
    // Assigning an empty value releases what was held, from 3 to 2; leaving the scope releases
    // `first` and brings it to 1.
    moved = Retained();
    EXPECT_EQ(standin::retain_count(window), 2);
  }
  EXPECT_EQ(standin::retain_count(window), 1);
  // Retaining nil gives an empty holder, which callers can test like a failure.
  EXPECT_FALSE(Retained::retain(kNil));
}

// ---- panels ------------------------------------------------------------------------------------

TEST_F(Mac, ConversionTurnsTheWindowIntoATimerPanel) {
  // The tree is content > web > a plain view > deep, with input beside web. It has a text view at
  // each of two depths, and views that the conversion must leave alone.
  id window = standin::make_window();
  id content = content_of(window);
  id web = standin::make_view("NSView", content);
  id input = standin::make_view("StandInTextView", content);
  (void)deep_text_view_class();
  id deep = standin::make_view("DeepTextView", standin::make_view("NSView", web));
  // The plain view made in passing in the line above, between web and deep.
  id nested = subviews_of(web)[0];
  // Set before the conversion, to show that the window's level is still there afterwards and is
  // what its text views report.
  msg_send(window, sel("setLevel:"), NSInteger{1000});
  EXPECT_TRUE(msg_send<BOOL>(window, sel("canHide")));
  // Drops the recording of the setup, so the transcript below begins with the conversion.
  standin::reset();

  auto panel = make_timer_panel("pill", content);
  ASSERT_TRUE(panel) << panel.error();
  EXPECT_EQ(name_of_class(window), "TimerPanel");
  EXPECT_EQ((*panel)->original_class(), cls("NSWindow"));
  EXPECT_EQ((*panel)->native(), window);
  EXPECT_EQ((*panel)->label(), "pill");
  // One reference is the test's, the other the panel's; the second goes when the panel is
  // destroyed below.
  EXPECT_EQ(standin::retain_count(window), 2);
  // The order is part of the contract: the class is looked at before it is swapped, and the panel
  // settings follow the swap because setFloatingPanel: belongs to NSPanel and not to NSWindow.
  EXPECT_EQ(transcript(window),
            (Lines{"NSWindow class", "runtime object_setClass <NSWindow> TimerPanel",
                   "TimerPanel retain", "TimerPanel setFloatingPanel: YES",
                   "TimerPanel setCanHide: NO", "TimerPanel contentView"}));
  // Hide Others in another application, or Command-H, never takes a panel away.
  EXPECT_FALSE(msg_send<BOOL>(window, sel("canHide")));

  // Only the content view's own children follow its size.
  for (id view : {web, input})
    EXPECT_EQ(msg_send<NSUInteger>(view, sel("autoresizingMask")), 18u) << name_of_class(view);
  for (id view : {content, nested, deep})
    EXPECT_EQ(msg_send<NSUInteger>(view, sel("autoresizingMask")), 0u) << name_of_class(view);

  // Text-input views anywhere below answer the panel's level, so IME windows open above it.
  Lines added;
  // Adding methods to the panel class itself goes through the same runtime function, so only the
  // lines about windowLevel are kept.
  for (const auto& line : standin::sends_of("class_addMethod"))
    if (line.ends_with(" windowLevel")) added.push_back(line);
  EXPECT_EQ(added, (Lines{"runtime class_addMethod -StandInTextView windowLevel",
                          "runtime class_addMethod -DeepTextView windowLevel"}));
  for (id view : {input, deep})
    EXPECT_EQ(msg_send<NSInteger>(view, sel("windowLevel")), 1000) << name_of_class(view);
  // web is a plain NSView. Had the method been added to NSView instead of the text classes, this
  // would answer yes.
  EXPECT_FALSE(msg_send<BOOL>(web, sel("respondsToSelector:"), sel("windowLevel")));

  // Destroys the panel inside the result, and with it the reference it held.
  panel->reset();
  EXPECT_EQ(standin::retain_count(window), 1);
}

// An observed window has a subclass of its own, made by key-value observing (WebKit observes the
// window its view is in). A window born a TimerPanel keeps that subclass; an observed window of
// another class is refused rather than stripped of it.
TEST_F(Mac, AnObservedWindowKeepsTheObserversSubclass) {
  // Registers the class first, or there would be none of that name to make the next window from.
  ASSERT_TRUE(timer_panel_class());
  id born = standin::make_window("TimerPanel");
  id other = standin::make_window("NSPanel");
  standin::observe(born);
  standin::observe(other);
  standin::reset();

  // The actual class is a subclass of TimerPanel, so nothing needs to be swapped and the window is
  // accepted as it is.
  auto panel = make_timer_panel("pill", content_of(born));
  ASSERT_TRUE(panel) << panel.error();
  EXPECT_EQ(name_of_class(born), "NSKVONotifying_TimerPanel");
  auto refused = make_timer_panel("card", content_of(other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Failed to make a NSKVONotifying_NSPanel a TimerPanel: the window is observed");
  EXPECT_EQ(name_of_class(other), "NSKVONotifying_NSPanel");
  // Neither the accepted window nor the refused one had its class changed.
  EXPECT_TRUE(standin::sends_of("object_setClass").empty());
}

// Converts windows of two different classes and finds both in the one registered class, while each
// panel still remembers the class its window came from.
TEST_F(Mac, PanelClassIsRegisteredOncePerProcess) {
  id first = standin::make_window();
  id second = standin::make_window("NSPanel");
  auto a = make_timer_panel("pill", content_of(first));
  auto b = make_timer_panel("card", content_of(second));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(standin::registrations("TimerPanel"), 1);
  EXPECT_EQ(object_getClass(first), object_getClass(second));
  EXPECT_EQ((*b)->original_class(), cls("NSPanel"));
  EXPECT_EQ(timer_panel_class(), cls("TimerPanel"));
}

TEST_F(Mac, AClassOfThePanelsNameIsTakenOnlyWhenItIsAPanel) {
  // A name that is taken by a class which is no NSPanel yields null, since windows turned into it
  // would not answer a panel's messages.
  Class stranger = objc_allocateClassPair(cls("NSObject"), "StrangerPanel", 0);
  objc_registerClassPair(stranger);
  EXPECT_EQ(panel_class_named("StrangerPanel"), nullptr);

  Class kin = objc_allocateClassPair(cls("NSPanel"), "KinPanel", 0);
  objc_registerClassPair(kin);
  EXPECT_EQ(panel_class_named("KinPanel"), kin);
  EXPECT_EQ(standin::registrations("KinPanel"), 1);  // taken as it is, not made again
}

TEST_F(Mac, AWindowLaidOutSmallerThanAPanelIsNotConverted) {
  (void)timer_panel_class();
  // Makes panel instances 16 bytes larger than windows. Changing the class does not enlarge the
  // object, so a panel's fields would then lie beyond the end of the window's memory.
  standin::set_panel_extra_bytes(16);
  id window = standin::make_window();
  auto refused = make_timer_panel("pill", content_of(window));
  ASSERT_FALSE(refused);
  // Only the start is compared, as the sizes that follow depend on the layout.
  EXPECT_TRUE(
      refused.error().starts_with("Failed to make a NSWindow a TimerPanel: its instances are "))
      << refused.error();
  EXPECT_EQ(name_of_class(window), "NSWindow");
  // The refusal comes before the window is retained, so no reference is left over.
  EXPECT_EQ(standin::retain_count(window), 1);

  // Made as a panel from the start, the window needs no swap at all.
  id panel = standin::make_window("NSPanel");
  auto made = make_timer_panel("pill", content_of(panel));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(name_of_class(panel), "TimerPanel");
  id again = standin::make_window("TimerPanel");
  standin::reset();
  ASSERT_TRUE(make_timer_panel("card", content_of(again)));
  // A window that is a TimerPanel from the start is taken without touching its class.
  EXPECT_EQ(standin::sends_of("object_setClass"), Lines{});
}

// Asks the class and an instance alike, because each answer is registered both as a class method
// and as an instance method.
TEST_F(Mac, PanelClassAnswersAsAFloatingNonMainPanel) {
  Class panel_class = timer_panel_class();
  ASSERT_NE(panel_class, nullptr);
  EXPECT_EQ(class_getSuperclass(panel_class), cls("NSPanel"));
  EXPECT_TRUE(class_conformsToProtocol(panel_class, objc_getProtocol("NSObject")));

  id window = standin::make_window();
  ASSERT_TRUE(make_timer_panel("pill", content_of(window)));
  const struct {
    const char* selector;
    BOOL answer;
  } rows[] = {
      {"canBecomeKeyWindow", kYes}, {"canBecomeMainWindow", kNo}, {"isFloatingPanel", kYes}};
  // kYes for key lets a panel take typing; kNo for main leaves that role to another window.
  for (const auto& row : rows) {
    EXPECT_EQ(msg_send<BOOL>(panel_class, sel(row.selector)), row.answer) << "+" << row.selector;
    EXPECT_EQ(msg_send<BOOL>(window, sel(row.selector)), row.answer) << "-" << row.selector;
  }
}

// A panel neither minimizes nor goes full screen: the Window and View menus' items for that are
// off while it is the key window; every other item is what NSWindow says of it.
TEST_F(Mac, APanelTurnsOffMinimizeAndFullScreenAndLeavesTheRestToTheWindow) {
  id window = standin::make_window();
  ASSERT_TRUE(make_timer_panel("card", content_of(window)));
  const struct {
    const char* action;
    BOOL enabled;
  } rows[] = {{"performMiniaturize:", kNo},
              {"toggleFullScreen:", kNo},
              {"performClose:", kYes},
              {"performZoom:", kNo}};  // NSWindow's own answer: the stand-in is not resizable
  // The first two rows are decided by the panel itself. The other two show that the remaining
  // actions go on to NSWindow, whose answer may be yes or no.
  for (const auto& row : rows) {
    // A pool for each row, to free the menu item made in it.
    AutoreleasePool pool;
    id item = menu_item("x", row.action, "", 0);
    EXPECT_EQ(msg_send<BOOL>(window, sel("validateMenuItem:"), item), row.enabled) << row.action;
  }
}

// A global because the method below is a plain function and cannot capture anything.
id last_tracked_event = nullptr;
// The signature the runtime calls a method with: the receiver, the selector, then the event.
void tracked(id, SEL, id event) noexcept {
  last_tracked_event = event;
}

TEST_F(Mac, MouseTrackingGoesToADelegateThatHandlesIt) {
  // The delegate implements two of the four tracking messages, so both outcomes can be seen with
  // one object.
  static Class delegate_class = [] {
    Class c = objc_allocateClassPair(cls("NSObject"), "TrackingDelegate", 0);
    for (const char* name : {"mouseEntered:", "cursorUpdate:"})
      class_addMethod(c, sel(name), reinterpret_cast<IMP>(&tracked), "v24@0:8@16");
    objc_registerClassPair(c);
    return c;
  }();
  id window = standin::make_window();
  auto panel = make_timer_panel("pill", content_of(window));
  ASSERT_TRUE(panel);
  id event = standin::make_object(cls("NSEvent"));

  // No delegate: the events go nowhere.
  for (const char* name : {"mouseEntered:", "mouseExited:", "mouseMoved:", "cursorUpdate:"})
    msg_send(window, sel(name), event);

  id delegate = standin::make_object(delegate_class);
  msg_send(window, sel("setDelegate:"), delegate);
  const struct {
    const char* selector;
    bool forwarded;
  } rows[] = {{"mouseEntered:", true},
              {"mouseExited:", false},
              {"mouseMoved:", false},
              {"cursorUpdate:", true}};
  for (const auto& row : rows) {
    // Clears the recording for each row, so that what the delegate received belongs to this event
    // alone.
    standin::reset();
    last_tracked_event = nullptr;
    msg_send(window, sel(row.selector), event);
    // The delegate is asked first in every row, and the event follows only on a yes; sending a
    // message an object does not implement would raise an exception.
    Lines expected{std::string("respondsToSelector: ") + row.selector};
    if (row.forwarded) expected.push_back(row.selector);
    EXPECT_EQ(standin::sends_to(delegate), expected) << row.selector;
    EXPECT_EQ(last_tracked_event, row.forwarded ? event : nullptr) << row.selector;
  }
}

// Three points at which a conversion can fail: no view, a view in no window, and a window that
// cannot be retained.
TEST_F(Mac, ConversionFailsWithoutAWindowToConvert) {
  id loose = standin::make_view();
  id refusing = standin::make_window();
  // By this point the class has been swapped already, so the failure has to put the old class
  // back, as the last check shows.
  standin::refuse_retain(refusing);
  const struct {
    id view;
    const char* error;
  } rows[] = {
      {kNil, "Failed to get NSWindow: the window has no native view"},
      {loose, "Failed to get NSWindow: <NSView> is in no window"},
      {content_of(refusing), "Failed to retain panel"},
  };
  for (const auto& row : rows) {
    auto panel = make_timer_panel("pill", row.view);
    ASSERT_FALSE(panel);
    EXPECT_EQ(panel.error(), row.error);
  }
  // None of the three got as far as the panel settings.
  EXPECT_EQ(standin::sends_of("setFloatingPanel:"), Lines{});
  EXPECT_EQ(name_of_class(refusing), "NSWindow");  // left as it was
}

// The app's windows, mapped to native content views by the test.
struct NativeViews : NativeWindowSource {
  // Keyed by window label. The tests change the entries between calls to give a label another
  // native window or none.
  std::map<std::string, id> views;
  // A label that is not in the map gives nil, which the code under test sees as a window without a
  // native view.
  id content_view(shell::Window& window) override { return views[window.label()]; }
};

// Unwraps the result and then the pointer in it without checking either, so the label has to be
// one the shell accepts.
shell::Window& memory_window(memory::MemoryShell& shell, const char* label) {
  shell::WindowOptions options;
  options.label = label;
  return **shell.create_window(options);
}

// Follows the reference counts of three native windows while the service makes, replaces, fails to
// make and finally drops their panels.
TEST_F(Mac, PanelServiceKeepsOnePanelPerLabel) {
  memory::MemoryShell shell(memory::MemoryShell::Options{});
  shell::Window& pill = memory_window(shell, "pill");
  shell::Window& card = memory_window(shell, "card");
  NativeViews native;
  id first = standin::make_window(), second = standin::make_window(),
     third = standin::make_window();
  {
    // Lives in a scope of its own, so the counts after it show what its destruction releases.
    MacPanelService service(native);
    native.views = {{"pill", content_of(first)}, {"card", content_of(third)}};
    auto made = service.to_panel(pill);
    ASSERT_TRUE(made);
    EXPECT_EQ(service.panel("pill"), *made);
    // A label without a panel gives null rather than an error.
    EXPECT_EQ(service.panel("card"), nullptr);
    ASSERT_TRUE(service.to_panel(card));

    // Made again under the same label: the new panel takes the slot, the old one lets go.
    native.views["pill"] = content_of(second);
    auto again = service.to_panel(pill);
    ASSERT_TRUE(again);
    // The slot of "pill" now has the second window, while "card" keeps the third: replacing goes
    // by label and leaves others alone.
    EXPECT_EQ(service.timer_panel("pill")->native(), second);
    EXPECT_EQ(service.timer_panel("card")->native(), third);
    // Back to the test's own reference, since the replaced panel was destroyed with its slot.
    EXPECT_EQ(standin::retain_count(first), 1);
    EXPECT_EQ(standin::retain_count(second), 2);

    // The view is gone, as for a window that has no native side. The failed call must leave the
    // existing panel in place.
    native.views["pill"] = kNil;
    auto failed = service.to_panel(pill);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to get NSWindow: ")) << failed.error();
    EXPECT_EQ(service.timer_panel("pill")->native(), second);  // a failure replaces nothing
  }
  EXPECT_EQ(standin::retain_count(second), 1);
  EXPECT_EQ(standin::retain_count(third), 1);
}

// The switch follows the combined mask and not just the bits added. 1 | 8 = 9 lacks the 128 bit
// and gives NO; 128 | 1 = 129 still has it and gives YES though only 1 was added.
TEST_F(Mac, AddStyleMaskFollowsWithTheActivationSwitch) {
  // One row: whether AppKit has the private switch, the mask before, the bits added, and the
  // messages expected in order.
  const struct {
    bool switch_exists;
    NSUInteger initial;
    NSUInteger added;
    Lines sends;
  } rows[] = {
      {true,
       0,
       kNonactivatingPanelMask,
       {"styleMask", "setStyleMask: 128",
        "respondsToSelector: _setPreventsActivation:", "_setPreventsActivation: YES"}},
      {true,
       1,
       8,
       {"styleMask", "setStyleMask: 9",
        "respondsToSelector: _setPreventsActivation:", "_setPreventsActivation: NO"}},
      {true,
       128,
       1,
       {"styleMask", "setStyleMask: 129",
        "respondsToSelector: _setPreventsActivation:", "_setPreventsActivation: YES"}},
      {false,
       0,
       kNonactivatingPanelMask,
       {"styleMask", "setStyleMask: 128", "respondsToSelector: _setPreventsActivation:"}},
  };
  std::vector<std::string> diagnostics;
  // The sink holds a reference to the local vector, so it is taken out again at the end of the
  // test.
  set_diag_sink([&](const std::string& line) { diagnostics.push_back(line); });
  for (const auto& row : rows) {
    standin::set_prevents_activation_supported(row.switch_exists);
    id window = standin::make_window();
    auto panel = make_timer_panel("pill", content_of(window));
    ASSERT_TRUE(panel);
    msg_send(window, sel("setStyleMask:"), row.initial);
    // Drops the conversion and the initial setStyleMask: from the recording.
    standin::reset();
    // Set once more after the reset, so the row's value holds for the call under test whatever
    // reset() puts back.
    standin::set_prevents_activation_supported(row.switch_exists);
    diagnostics.clear();

    ASSERT_TRUE((*panel)->add_style_mask(row.added));
    // The window is asked whether it responds before the switch is used. In the row without the
    // switch the question is the last message, and the call still succeeds.
    EXPECT_EQ(standin::sends_to(window), row.sends) << row.initial << " | " << row.added;
    EXPECT_EQ((*panel)->style_mask(), row.initial | row.added);
    // Where AppKit lacks the private switch, the user's log says what the pill is left with.
    EXPECT_EQ(diagnostics.size(), row.switch_exists ? 0u : 1u) << row.initial << " | " << row.added;
  }
  set_diag_sink(nullptr);
}

TEST_F(Mac, RejectedStyleMaskComesBackAsAnError) {
  id window = standin::make_window();
  auto panel = make_timer_panel("pill", content_of(window));
  ASSERT_TRUE(panel);
  // From here on setStyleMask: is turned down with this reason, which has to reach the caller's
  // error text.
  standin::reject_style_masks("NSWindowStyleMaskNonactivatingPanel is only for NSPanel");

  auto added = (*panel)->add_style({.non_activating = true});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(),
            "AppKit rejected the panel style mask: "
            "NSWindowStyleMaskNonactivatingPanel is only for NSPanel");
  // The old mask stays in force.
  EXPECT_EQ((*panel)->style_mask(), 0u);
  // The switch must not be touched after a rejection: it would then disagree with the mask the
  // window really has.
  EXPECT_EQ(standin::sends_of("_setPreventsActivation:"), Lines{});
}

// Each wrapper method sends one message, and the recording shows them in the order of the calls.
TEST_F(Mac, PanelForwardsReachThePanel) {
  id window = standin::make_window();
  auto made = make_timer_panel("pill", content_of(window));
  ASSERT_TRUE(made);
  TimerPanel& panel = **made;
  standin::reset();
  // Both values are tried, so a constant passed in place of the argument would be noticed.
  panel.set_hides_on_deactivate(false);
  panel.set_hides_on_deactivate(true);
  panel.set_level(3);
  panel.set_collection_behavior(1);
  panel.show();
  panel.hide();
  EXPECT_EQ(standin::sends_to(window),
            (Lines{"setHidesOnDeactivate: NO", "setHidesOnDeactivate: YES", "setLevel: 3",
                   "setCollectionBehavior: 1", "orderFrontRegardless", "orderOut: nil"}));
  EXPECT_EQ(panel.level(), 3);
  // Nothing here made it floating; the conversion did, with setFloatingPanel:.
  EXPECT_TRUE(panel.is_floating());
}

// ---- window behaviours -------------------------------------------------------------------------

TEST_F(Mac, FloatOnTopSetsTheLevelThenJoinsEverySpace) {
  id window = standin::make_window();
  ASSERT_TRUE(float_on_top(window));
  // 262481 is 262144 + 256 + 64 + 16 + 1, five behaviour bits in one value; the lowest of them, 1,
  // lets the window join all Spaces.
  EXPECT_EQ(standin::sends_to(window), (Lines{"setLevel: 1000", "setCollectionBehavior: 262481"}));
}

// Checks both the message sent and its effect, then both answers about the active Space, so a
// fixed answer would fail one of them.
TEST_F(Mac, OrderFrontRegardlessAndActiveSpaceAskTheWindow) {
  id window = standin::make_window();
  ASSERT_TRUE(order_front_regardless(window));
  EXPECT_EQ(standin::sends_to(window), Lines{"orderFrontRegardless"});
  EXPECT_TRUE(msg_send<BOOL>(window, sel("isVisible")));

  for (bool on : {true, false}) {
    standin::set_on_active_space(window, on);
    auto answer = is_on_active_space(window);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, on);
  }
}

// Messages to nil do nothing and answer zero, so without a check of their own these functions
// would seem to succeed.
TEST_F(Mac, WindowBehavioursFailWithoutANativeWindow) {
  EXPECT_FALSE(float_on_top(kNil));
  EXPECT_FALSE(order_front_regardless(kNil));
  EXPECT_FALSE(is_on_active_space(kNil));
  EXPECT_FALSE(apply_effects(kNil, {}));
}

// Lists glass first and the HUD second, so the HUD is used where glass does not exist.
shell::Effects glass_effects(double radius, std::optional<shell::Color> color = std::nullopt) {
  shell::Effects effects;
  effects.effects = {shell::Effect::LiquidGlassRegular, shell::Effect::HudWindow};
  effects.state = shell::EffectState::Active;
  effects.radius = radius;
  effects.color = color;
  return effects;
}

// Runs the same request with and without the glass class and compares the messages to the new
// view, to its layer and to NSColor.
TEST_F(Mac, EffectsInstallTheBestMaterialBehindThePage) {
  const struct {
    bool glass;
    // The request is the same in the first and last rows; what differs there is whether the system
    // has glass.
    shell::Effects effects;
    const char* view_class;
    Lines view_sends;
    // Empty means that no layer is expected at all, not merely one without messages.
    Lines layer_sends;
    // Colour channels of 0 to 255 become fractions: 51 / 255 = 0.2 in the row with a tint.
    Lines color_sends;
  } rows[] = {
      {true,
       glass_effects(14),
       "NSGlassEffectView",
       {"initWithFrame: {0,0,300,80}", "setStyle: 0", "setCornerRadius: 14", "setTintColor: nil",
        "setAutoresizingMask: 18", "setIdentifier: @\"orvel.effect\"", "release"},
       {},
       {}},
      {true,
       glass_effects(9, shell::Color{255, 0, 51, 255}),
       "NSGlassEffectView",
       {"initWithFrame: {0,0,300,80}", "setStyle: 0", "setCornerRadius: 9",
        "setTintColor: <NSColor>", "setAutoresizingMask: 18", "setIdentifier: @\"orvel.effect\"",
        "release"},
       {},
       {"NSColor colorWithSRGBRed:green:blue:alpha: 1 0 0.2 1"}},
      {false,
       glass_effects(14),
       "NSVisualEffectView",
       {"initWithFrame: {0,0,300,80}", "setMaterial: 13", "setBlendingMode: 0", "setState: 1",
        "setMaskImage: <NSImage>", "setAutoresizingMask: 18", "setIdentifier: @\"orvel.effect\"",
        "release"},
       {},
       {}},
  };
  for (const auto& row : rows) {
    standin::reset();
    // Comes after the reset, which could otherwise undo it.
    standin::set_glass_available(row.glass);
    id window = standin::make_window();
    id content = content_of(window);
    id web = standin::make_view("NSView", content);

    ASSERT_TRUE(apply_effects(window, row.effects));
    const auto views = subviews_of(content);
    // ASSERT, because the next lines index into the list.
    ASSERT_EQ(views.size(), 2u);
    id effect = views[0];
    EXPECT_EQ(views[1], web);  // the page stays in front
    EXPECT_EQ(name_of_class(effect), row.view_class);
    // The release at the end of each list gives back the reference from alloc, after the content
    // view has taken its own.
    EXPECT_EQ(standin::sends_to(effect), row.view_sends) << row.view_class;
    id layer = msg_send<id>(effect, sel("layer"));
    if (row.layer_sends.empty())
      EXPECT_EQ(layer, kNil);
    else
      EXPECT_EQ(standin::sends_to(layer), row.layer_sends);
    EXPECT_EQ(standin::sends_of("colorWithSRGBRed:green:blue:alpha:"), row.color_sends);
    // -1 is NSWindowBelow, and with nil as the sibling that means below all of them, so the web
    // view stays on top.
    EXPECT_EQ(standin::sends_of("addSubview:positioned:relativeTo:"),
              Lines{"NSView addSubview:positioned:relativeTo: <" + std::string(row.view_class) +
                    "> -1 nil"});
    EXPECT_EQ(standin::retain_count(effect), 1);  // held by the content view alone
  }
}

// The HUD material's corners: a mask image of a rounded rectangle, 2r+1 points square, its
// corners kept (cap insets r) and its middle stretched; drawn as AppKit asks, it fills the
// rounded rectangle in black (the mask's opaque part).
TEST_F(Mac, TheHudIsRoundedByAStretchedMaskImage) {
  id window = standin::make_window();
  (void)standin::make_view("NSView", content_of(window));
  // Glass is not available after a reset, so the request falls back to the HUD view.
  ASSERT_TRUE(apply_effects(window, glass_effects(14)));
  id effect = subviews_of(content_of(window))[0];
  id mask = msg_send<id>(effect, sel("maskImage"));
  ASSERT_NE(mask, kNil);
  // 29 = 2 * 14 + 1: two corners of 14 points and one point between them to stretch.
  EXPECT_EQ(standin::sends_of("imageWithSize:flipped:drawingHandler:"),
            Lines{"NSImage imageWithSize:flipped:drawingHandler: 29 29 NO <block>"});
  EXPECT_EQ(standin::sends_to(mask), (Lines{"setCapInsets: 14 14 14 14", "setResizingMode: 1"}));
  EXPECT_EQ(msg_send<id>(effect, sel("layer")), kNil);  // no layer to round
  // Leaves only what the drawing itself sends to be checked below.
  standin::reset();
  {
    AutoreleasePool drawing;  // AppKit draws inside a pool of its own
    // The drawing block runs long after apply_effects has returned, so it must carry its own copy
    // of the radius.
    EXPECT_EQ(standin::draw_image(mask), 1);
  }
  EXPECT_EQ(standin::sends_of("blackColor"), Lines{"NSColor blackColor"});
  EXPECT_EQ(standin::sends_of("set"), Lines{"NSColor set"});
  // The rectangle is the whole image and both radii equal the cap insets, so the rounded parts lie
  // entirely in the corners that are not stretched.
  EXPECT_EQ(standin::sends_of("bezierPathWithRoundedRect:xRadius:yRadius:"),
            Lines{"NSBezierPath bezierPathWithRoundedRect:xRadius:yRadius: {0,0,29,29} 14 14"});
  EXPECT_EQ(standin::sends_of("fill"), Lines{"NSBezierPath fill"});
}

TEST_F(Mac, EffectsReplaceTheViewInstalledBefore) {
  id window = standin::make_window();
  id content = content_of(window);
  id web = standin::make_view("NSView", content);
  ASSERT_TRUE(apply_effects(window, glass_effects(14)));
  // Kept as an address only, to ask later whether the view is gone.
  id old = subviews_of(content)[0];

  standin::set_glass_available(true);  // a material the system gained meanwhile
  ASSERT_TRUE(apply_effects(window, glass_effects(20)));
  auto views = subviews_of(content);
  // Two and not three: the new view takes the place of the old one instead of being laid on top of
  // it.
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(name_of_class(views[0]), "NSGlassEffectView");
  EXPECT_EQ(views[1], web);
  // The content view held the only reference, so removing the old view also frees it.
  EXPECT_TRUE(standin::deallocated(old));

  // An empty request is how effects are switched off, and it succeeds without adding a view.
  ASSERT_TRUE(apply_effects(window, shell::Effects{}));  // no material: only the removal
  EXPECT_EQ(subviews_of(content), std::vector<id>{web});
}

// ---- desktop -----------------------------------------------------------------------------------

TEST_F(Mac, SpaceChangesAreObservedOnTheWorkspaceCentre) {
  MacDesktop desktop;
  int changes = 0;
  desktop.on_active_space_changed([&changes] { ++changes; });

  // The workspace posts its notifications on its own centre; an observer on the default centre
  // would hear none of them.
  const auto observers = standin::observers(standin::workspace_center());
  ASSERT_EQ(observers.size(), 1u);
  EXPECT_EQ(observers[0].name, "NSWorkspaceActiveSpaceDidChangeNotification");
  // No sender is named, so the notification is heard whoever posts it.
  EXPECT_EQ(observers[0].object, kNil);
  // Without a queue the block runs during the post itself, which is why the counts below can be
  // read straight after it.
  EXPECT_EQ(observers[0].queue, kNil);
  EXPECT_TRUE(observers[0].block_is_global);  // outlives the call that made it
  EXPECT_TRUE(standin::observers(standin::default_center()).empty());

  // First the right name on the wrong centre, then the right centre with another name. Neither may
  // be counted.
  standin::post(standin::default_center(), kActiveSpaceDidChange);
  standin::post(standin::workspace_center(), "NSWorkspaceDidWakeNotification");
  EXPECT_EQ(changes, 0);
  standin::post(standin::workspace_center(), kActiveSpaceDidChange);
  standin::post(standin::workspace_center(), kActiveSpaceDidChange);
  EXPECT_EQ(changes, 2);
}

// The counterpart of the test above: screen changes come from the application, and so on the
// default centre.
TEST_F(Mac, DisplayChangesAreObservedOnTheDefaultCentre) {
  MacDesktop desktop;
  int changes = 0;
  desktop.on_displays_changed([&changes] { ++changes; });
  const auto observers = standin::observers(standin::default_center());
  ASSERT_EQ(observers.size(), 1u);
  EXPECT_EQ(observers[0].name, "NSApplicationDidChangeScreenParametersNotification");
  EXPECT_EQ(observers[0].object, kNil);
  EXPECT_TRUE(observers[0].block_is_global);
  // The same name on the workspace centre must go unheard.
  standin::post(standin::workspace_center(), kScreenParametersDidChange);
  EXPECT_EQ(changes, 0);
  standin::post(standin::default_center(), kScreenParametersDidChange);
  EXPECT_EQ(changes, 1);
}

// A C++ exception must not unwind through the notification centre's frames, so the block has to
// catch it. The second post shows that the observer is still in place after the first one threw.
TEST_F(Mac, AHandlerThatThrowsStaysOnItsSideOfTheBlock) {
  MacDesktop desktop;
  int calls = 0;
  desktop.on_active_space_changed([&calls] {
    ++calls;
    throw std::runtime_error("page gone");
  });
  standin::post(standin::workspace_center(), kActiveSpaceDidChange);
  standin::post(standin::workspace_center(), kActiveSpaceDidChange);
  EXPECT_EQ(calls, 2);
}

// A mask has the bit 1 << type for each event type: left down is 1 and gives 0x2, right down is 3
// and gives 0x8, other down is 25 and gives 0x2000000. All three together make 0x200000a.
TEST_F(Mac, MouseButtonsBecomeEventMasks) {
  EXPECT_EQ(event_mask({.left = true, .right = true, .other = true}), 0x200000aull);
  EXPECT_EQ(event_mask({.left = true}), 0x2ull);
  EXPECT_EQ(event_mask({.right = true}), 0x8ull);
  EXPECT_EQ(event_mask({.other = true}), 0x2000000ull);
  EXPECT_EQ(event_mask({}), 0ull);
  // The same idea for panel styles: the non-activating flag is the single bit 128, and no flag
  // gives an empty mask.
  EXPECT_EQ(panel_style_mask({.non_activating = true}), 128u);
  EXPECT_EQ(panel_style_mask({}), 0u);
}

// x86-64 returns aggregates over 16 bytes through memory, so those messages take the _stret entry;
// tests/mac/abi checks the same rule against clang for both Apple targets.
TEST_F(Mac, OnlyResultsOverSixteenBytesTakeTheStretEntry) {
  // Four doubles are 32 bytes. CGPoint and CGSize are exactly 16, which is still within the limit.
  EXPECT_TRUE(detail::kReturnsInMemory<CGRect>);
  EXPECT_FALSE(detail::kReturnsInMemory<CGPoint>);
  EXPECT_FALSE(detail::kReturnsInMemory<CGSize>);
  EXPECT_FALSE(detail::kReturnsInMemory<NSInteger>);
  EXPECT_FALSE(detail::kReturnsInMemory<id>);
}

TEST_F(Mac, GlobalMouseDownMonitorHasTheAppMask) {
  MacDesktop desktop;
  int clicks = 0;
  desktop.on_global_mouse_down({.left = true, .right = true, .other = true},
                               [&clicks] { ++clicks; });

  // The mask has the bits of the three button-down events and no others.
  EXPECT_EQ(standin::sends_of("addGlobalMonitorForEventsMatchingMask:handler:"),
            Lines{"NSEvent addGlobalMonitorForEventsMatchingMask:handler: 0x200000a <block>"});
  const auto monitors = standin::global_monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_TRUE(monitors[0].block_is_global);

  // Besides the downs it fires a button-up and a move, which the mask has to keep out.
  const struct {
    int event_type;
    bool counted;
  } rows[] = {{1, true}, {2, false}, {3, true}, {25, true}, {5, false}};  // downs; up, moved
  // A running total, so an event that is wrongly counted or missed shows at its own type and not
  // just at the end.
  int expected = 0;
  for (const auto& row : rows) {
    standin::fire_global_event(row.event_type);
    expected += row.counted;
    EXPECT_EQ(clicks, expected) << "event type " << row.event_type;
  }
}

// ---- tray and shortcuts -----------------------------------------------------------------------

TEST_F(Mac, TrayBuildsTheStatusItemAndItsMenu) {
  // Builds one tray icon with four menu entries, then chooses entries and changes them through the
  // handles that build returned.
  MacTray tray;
  id target = standin::make_object(cls("NSObject"));
  // The object the menu items send their action to.
  tray.set_target(target);
  std::vector<std::string> chosen;
  shell::TrayIconOptions options;
  options.id = "orvel";
  options.png = {1, 2, 3};
  options.icon_as_template = true;
  options.tooltip = "Orvel";
  // The fields are separator, id, text, enabled and shortcut. The first entry is a disabled line
  // of text, the second a separator.
  options.menu = {{false, "line", "Orvel", false, std::nullopt},
                  {true, "", "", true, std::nullopt},
                  {false, "primary", "Start deep work", true,
                   shell::Shortcut{shell::kControl | shell::kAlt, 'D'}},
                  {false, "quit", "Quit Orvel", true, shell::Shortcut{shell::kSuper, 'Q'}}};
  options.on_menu = [&chosen](const std::string& id) { chosen.push_back(id); };
  standin::reset();
  auto items = tray.build(options);
  ASSERT_TRUE(items) << items.error();
  // Four entries but three handles: the separator gets none, so the positions in `items` and in
  // the native menu differ from there on.
  ASSERT_EQ(items->size(), 3u);
  // -1 is AppKit's variable length, which lets the item widen when a title is set.
  EXPECT_EQ(standin::sends_of("statusItemWithLength:"),
            Lines{"NSStatusBar statusItemWithLength: -1"});
  EXPECT_EQ(standin::sends_of("setTemplate:"), Lines{"NSImage setTemplate: YES"});
  EXPECT_EQ(standin::sends_of("setSize:"), Lines{"NSImage setSize: 22 22"});
  // With automatic enabling on, AppKit would decide for itself which items are enabled and
  // override the setEnabled: calls.
  EXPECT_EQ(standin::sends_of("setAutoenablesItems:"), Lines{"NSMenu setAutoenablesItems: NO"});
  // 786432 is control (262144) plus option (524288), and 1048576 is command. The two entries
  // without a shortcut send no mask.
  EXPECT_EQ(standin::sends_of("setKeyEquivalentModifierMask:"),
            (Lines{"NSMenuItem setKeyEquivalentModifierMask: 786432",
                   "NSMenuItem setKeyEquivalentModifierMask: 1048576"}));
  EXPECT_EQ(standin::sends_of("setEnabled:"),
            (Lines{"NSMenuItem setEnabled: NO", "NSMenuItem setEnabled: YES",
                   "NSMenuItem setEnabled: YES"}));
  // The separator is added like any other item, so there are four.
  EXPECT_EQ(standin::sends_of("addItem:").size(), 4u);
  // The id "orvel" is in use, so a second build with the same options is refused.
  EXPECT_FALSE(tray.build(options));  // one icon per id

  id status_item = tray.status_item();
  id menu = msg_send<id>(status_item, sel("menu"));
  ASSERT_NE(menu, kNil);
  // The entries answer with their ids; a chosen one reaches the handler.
  const auto entries = standin::menu_items(menu);
  ASSERT_EQ(entries.size(), 4u);
  // Indices of the native menu, where the separator takes 1: entry 2 is "primary" and entry 3 is
  // "quit".
  tray.chosen(entries[2]);
  tray.chosen(entries[3]);
  EXPECT_EQ(chosen, (std::vector<std::string>{"primary", "quit"}));

  standin::reset();
  ASSERT_TRUE(tray.icon("orvel")->set_title("24:59"));
  EXPECT_EQ(standin::sends_of("setFont:"), Lines{"NSStatusBarButton setFont: <NSFont>"});
  // The title gets a space in front, which sets it off from the icon.
  EXPECT_EQ(to_string(msg_send<id>(msg_send<id>(status_item, sel("button")), sel("title"))),
            " 24:59");
  // Indices of the handles this time, without the separator: 1 is "primary" and 0 is the line of
  // text.
  ASSERT_TRUE((*items)[1]->set_enabled(false));
  ASSERT_TRUE((*items)[0]->set_text("Focus · 24:59"));
  EXPECT_EQ(standin::sends_of("setEnabled:"), Lines{"NSMenuItem setEnabled: NO"});
  EXPECT_EQ(to_string(msg_send<id>(entries[0], sel("title"))), "Focus · 24:59");
}

// Key codes name places on the keyboard and do not follow the alphabet, so each letter is looked
// up. Carbon's modifiers are bits: control 0x1000 + option 0x0800 = 0x1800, command 0x0100 + shift
// 0x0200 = 0x0300.
TEST_F(Mac, ShortcutsAreTheKeysPositionsWithCarbonModifiers) {
  EXPECT_EQ(ansi_key_code('D'), 0x02u);
  EXPECT_EQ(ansi_key_code('E'), 0x0Eu);
  EXPECT_EQ(ansi_key_code('P'), 0x23u);
  EXPECT_EQ(ansi_key_code('H'), 0x04u);
  // A character without a key in the table gives nothing, and registering it fails further down.
  EXPECT_EQ(ansi_key_code('?'), std::nullopt);
  EXPECT_EQ(carbon_modifiers(shell::kControl | shell::kAlt), 0x1800u);
  EXPECT_EQ(carbon_modifiers(shell::kSuper | shell::kShift), 0x0300u);

  MacHotkeys keys;
  std::vector<std::string> heard;
  keys.set_handler([&heard](const shell::Shortcut& s, shell::HotkeyState state) {
    heard.push_back(s.text() + (state == shell::HotkeyState::Pressed ? " down" : " up"));
  });
  const shell::Shortcut park{shell::kControl | shell::kAlt, 'P'};
  ASSERT_TRUE(keys.register_shortcut(park));
  // The second registration is refused with the shortcut's text in the message, and the first
  // stays in force, as the presses below show.
  auto again = keys.register_shortcut(park);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Ctrl+Alt+P is registered already");
  EXPECT_FALSE(keys.register_shortcut({shell::kControl, '?'}));
  // The last argument is 1 for down and 0 for up. The return value counts the registered shortcuts
  // that matched, so it is 0 for D.
  EXPECT_EQ(realkit_press_hotkey(0x23, 0x1800, 1), 1);
  EXPECT_EQ(realkit_press_hotkey(0x23, 0x1800, 0), 1);
  EXPECT_EQ(realkit_press_hotkey(0x02, 0x1800, 1), 0);  // D was never registered
  EXPECT_EQ(heard, (std::vector<std::string>{"Ctrl+Alt+P down", "Ctrl+Alt+P up"}));
  ASSERT_TRUE(keys.unregister_shortcut(park));
  EXPECT_EQ(keys.unregister_shortcut(park).error(), "Ctrl+Alt+P is not registered");
  // Neither of the refused registrations left anything behind in the system.
  EXPECT_EQ(realkit_hotkeys_registered(), 0u);
}

// No application and an application without a name both come back as no name; text outside ASCII
// passes through unchanged.
TEST_F(Mac, FrontmostApplicationName) {
  const struct {
    bool app;
    std::optional<std::string> name;
    std::optional<std::string> answer;
  } rows[] = {
      {false, std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt},
      {true, "Safari", "Safari"},
      {true, "Ünïcode Editor", "Ünïcode Editor"},
  };
  // One object serves all rows, so a name remembered from an earlier question would be caught.
  MacDesktop desktop;
  for (const auto& row : rows) {
    standin::set_frontmost_app(row.app, row.name);
    EXPECT_EQ(desktop.frontmost_app_name(), row.answer) << row.name.value_or("(nil)");
  }
}

// ---- the application ---------------------------------------------------------------------------

// A menu as text, one item a line: "Title [ctrl+opt+shift+cmd+key] action", submenus indented.
std::string menu_text(id menu, int depth = 0) {
  // Calls itself for submenus, one level deeper each time, so a whole menu bar can be compared as
  // one text.
  std::string out;
  for (id item : standin::menu_items(menu)) {
    out += std::string(depth * 2, ' ');
    // A separator is finished here, before its title, keys or action are read.
    if (msg_send<BOOL>(item, sel("isSeparatorItem"))) {
      out += "---\n";
      continue;
    }
    // An item without an action gives a null selector, which is written as an empty name.
    SEL action = msg_send<SEL>(item, sel("action"));
    out += expected::menu_line(to_string(msg_send<id>(item, sel("title"))),
                               msg_send<NSUInteger>(item, sel("keyEquivalentModifierMask")),
                               to_string(msg_send<id>(item, sel("keyEquivalent"))),
                               action ? sel_getName(action) : "");
    if (id sub = msg_send<id>(item, sel("submenu"))) out += menu_text(sub, depth + 1);
  }
  return out;
}

// The application menu and the File, Edit, View, Window and Help menus with the standard items
// and key equivalents of Apple's guidelines for the menu bar, each sent to AppKit's own action.
TEST_F(Mac, TheMenuBarHasTheStandardMenusAndItems) {
  id app = msg_send<id>(cls("NSApplication"), sel("sharedApplication"));
  id bar = install_main_menu("Orvel");
  // The bar that is returned is also the one installed in the application.
  EXPECT_EQ(msg_send<id>(app, sel("mainMenu")), bar);
  EXPECT_EQ(menu_text(bar), expected::kStandardMenuBar);
  // AppKit fills these three in itself (services, the window list, the help search field).
  const auto top = standin::menu_items(bar);
  ASSERT_EQ(top.size(), 6u);
  const auto app_menu = standin::menu_items(msg_send<id>(top[0], sel("submenu")));
  // Services is the third item of the application menu, after the first two, so moving items there
  // shifts this index.
  EXPECT_EQ(msg_send<id>(app, sel("servicesMenu")), msg_send<id>(app_menu[2], sel("submenu")));
  // Window is the fifth of the six menus and Help the last.
  EXPECT_EQ(msg_send<id>(app, sel("windowsMenu")), msg_send<id>(top[4], sel("submenu")));
  EXPECT_EQ(msg_send<id>(app, sel("helpMenu")), msg_send<id>(top[5], sel("submenu")));
}

// Undecorated windows (the panels) are borderless with the miniaturizable bit and non-activating:
// 132; the dashboard has the title bar and its three buttons and resizes: 15.
TEST_F(Mac, StyleMasksOfTheWindows) {
  // 15 is titled 1 + closable 2 + miniaturizable 4 + resizable 8, and 7 is the same without the 8.
  // For an undecorated window `resizable` makes no difference: 128 + 4 = 132 both times.
  const struct {
    bool decorations, resizable;
    NSUInteger mask;
  } rows[] = {{false, false, 132}, {false, true, 132}, {true, true, 15}, {true, false, 7}};
  for (const auto& row : rows) {
    shell::WindowOptions options;
    options.decorations = row.decorations;
    options.resizable = row.resizable;
    EXPECT_EQ(window_style_mask(options), row.mask) << row.decorations << row.resizable;
  }
}

// Set on the application and not on each window, so windows without an appearance of their own
// take it over.
TEST_F(Mac, TheDarkThemeIsTheApplications) {
  id app = msg_send<id>(cls("NSApplication"), sel("sharedApplication"));
  EXPECT_EQ(msg_send<id>(app, sel("appearance")), kNil);  // AppKit's start: the system's
  make_application_dark();
  AutoreleasePool pool;
  EXPECT_EQ(to_string(msg_send<id>(msg_send<id>(app, sel("appearance")), sel("name"))),
            "NSAppearanceNameDarkAqua");
}

// Accessory is AppKit's 1, without a Dock icon, and Regular is 0. Both are sent in turn, so a
// fixed value would fail.
TEST_F(Mac, ActivationPolicyValues) {
  ASSERT_TRUE(set_activation_policy(shell::ActivationPolicy::Accessory));
  ASSERT_TRUE(set_activation_policy(shell::ActivationPolicy::Regular));
  EXPECT_EQ(
      standin::sends_of("setActivationPolicy:"),
      (Lines{"NSApplication setActivationPolicy: 1", "NSApplication setActivationPolicy: 0"}));
}

// ---- the login item ----------------------------------------------------------------------------

TEST_F(Mac, TheLoginItemIsOnWhenItsFileIsThereAndTheSystemWillStartIt) {
  // Without the file the answer is off, whatever the system says. With it only RequiresApproval
  // turns it off; NotRegistered and NotFound leave the file's word standing.
  const struct {
    bool file;
    // Empty when the system cannot be asked, which is different from a status that says no.
    std::optional<AgentStatus> system;
    bool on;
  } rows[] = {{true, std::nullopt, true},
              {false, std::nullopt, false},
              {true, AgentStatus::Enabled, true},
              {true, AgentStatus::RequiresApproval, false},
              {true, AgentStatus::NotRegistered, true},
              {true, AgentStatus::NotFound, true},
              {false, AgentStatus::Enabled, false}};
  for (const auto& row : rows)
    EXPECT_EQ(login_item_on(row.file, row.system), row.on)
        << row.file << " " << (row.system ? static_cast<int>(*row.system) : -1);
}

// Without ServiceManagement's class (this stand-in has none, as macOS 12 has none) the system
// says nothing and the file alone answers.
TEST_F(Mac, WithoutServiceManagementTheSystemSaysNothing) {
  EXPECT_EQ(legacy_agent_status("/Users/me/Library/LaunchAgents/Orvel.plist"), std::nullopt);
}

// ---- downloads ---------------------------------------------------------------------------------

TEST_F(Mac, AResponseIsSavedWhenItCannotBeShownOrIsAnAttachment) {
  // Only the type before the semicolon counts, with spaces trimmed and case ignored.
  // "attachment-ish" is another type, and "filename=attachment" merely has the word in it. A
  // response that cannot be shown is saved whatever the header says.
  const struct {
    bool can_show;
    const char* disposition;
    bool saved;
  } rows[] = {{true, "", false},
              {false, "", true},
              {true, "inline; filename=a.pdf", false},
              {true, "attachment", true},
              {true, "  Attachment ; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", true},
              {true, "attachment-ish", false},
              {true, "filename=attachment", false}};
  for (const auto& row : rows)
    EXPECT_EQ(downloads_response(row.can_show, row.disposition), row.saved) << row.disposition;
}

TEST_F(Mac, ADownloadTakesAPlainFreeNameInTheFolder) {
  namespace fs = std::filesystem;
  // The process id keeps test programs running at the same time out of each other's folder.
  const fs::path folder =
      fs::temp_directory_path() / ("orvel-downloads-" + std::to_string(::getpid()));
  // Removes what an earlier run with the same id may have left, as stray files would change the
  // numbers chosen below.
  fs::remove_all(folder);
  fs::create_directories(folder);
  // With both "taken.csv" and "taken 2.csv" present, the next free name is number 3.
  std::ofstream(folder / "taken.csv") << "1";
  std::ofstream(folder / "taken 2.csv") << "2";
  std::ofstream(folder / "README") << "3";
  fs::create_directory(folder / "notes.txt");  // a folder of that name is taken too
  // Separators and colons become underscores, then dots at the start are dropped:
  // "../../etc/passwd" turns into ".._.._etc_passwd" and then "_.._etc_passwd", which stays inside
  // the folder. If nothing is left the name is "download". The number goes before the extension,
  // and spaces are trimmed at the ends only.
  const struct {
    const char* suggested;
    const char* saved;
  } rows[] = {{"report.pdf", "report.pdf"},
              {"taken.csv", "taken 3.csv"},
              {"README", "README 2"},
              {"notes.txt", "notes 2.txt"},
              {"../../etc/passwd", "_.._etc_passwd"},
              {".hidden", "hidden"},
              {"a:b\\c", "a_b_c"},
              {"...", "download"},
              {"", "download"},
              {" spaced .txt ", "spaced .txt"}};
  // The function only chooses a name and creates nothing: two rows in turn get "download", and the
  // second is not numbered.
  for (const auto& row : rows)
    EXPECT_EQ(download_destination(folder, row.suggested), folder / row.saved) << row.suggested;
  fs::remove_all(folder);
}

}  // namespace
}  // namespace orvel::mac
