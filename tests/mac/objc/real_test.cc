// The macOS backend on a real Objective-C runtime (GCC's libobjc with a shim) against an AppKit
// stand-in compiled from Objective-C: real class pairs and metaclasses, real @throw caught by
// objc_try.mm, real Block_copy of the hand-made blocks, and the type encodings the compiler
// recorded. Built with AddressSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mac/block.h"
#include "mac/desktop.h"
#include "mac/objc.h"
#include "mac/panels/timer_panel.h"
#include "mac/window_ops.h"
#include "realkit.h"

namespace orvel::mac {
namespace {

using Lines = std::vector<std::string>;

Lines log_lines() {
  Lines out;
  for (std::size_t i = 0; i < realkit_log_size(); ++i) out.emplace_back(realkit_log_line(i));
  return out;
}

class RealRuntime : public ::testing::Test {
 protected:
  void SetUp() override { realkit_reset(); }
  AutoreleasePool pool_;
};

TEST_F(RealRuntime, PanelClassIsARealSubclassWithMetaclassAnswers) {
  Class panel_class = timer_panel_class();
  ASSERT_NE(panel_class, nullptr);
  EXPECT_EQ(class_getSuperclass(panel_class), cls("NSPanel"));
  EXPECT_EQ(std::string(class_getName(panel_class)), "TimerPanel");
  EXPECT_EQ(class_getInstanceSize(panel_class), class_getInstanceSize(cls("NSPanel")));
  EXPECT_TRUE(class_conformsToProtocol(panel_class, objc_getProtocol("NSObject")));
  const struct {
    const char* selector;
    BOOL answer;
  } rows[] = {
      {"canBecomeKeyWindow", kYes}, {"canBecomeMainWindow", kNo}, {"isFloatingPanel", kYes}};
  for (const auto& row : rows)
    EXPECT_EQ(msg_send<BOOL>(panel_class, sel(row.selector)), row.answer) << "+" << row.selector;
}

// What the backend passes to class_addMethod must be what the compiler writes for the same
// method, here the stand-in's -isFloatingPanel, -windowLevel-like getters and a one-object setter.
TEST_F(RealRuntime, HandWrittenTypeEncodingsMatchTheCompilers) {
  EXPECT_STREQ(realkit_method_types("NSPanel", "isFloatingPanel"), kBoolGetterTypes);
  EXPECT_STREQ(realkit_method_types("NSWindow", "level"), kIntegerGetterTypes);
  EXPECT_STREQ(realkit_method_types("NSWindow", "orderOut:"), kObjectActionTypes);
}

TEST_F(RealRuntime, AWindowIsNotConvertedIntoTheLargerPanel) {
  id window = realkit_make_window("NSWindow");
  auto refused = make_timer_panel("pill", realkit_content_view(window));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to make a NSWindow a TimerPanel"))
      << refused.error();
  EXPECT_EQ(class_name(window), "NSWindow");
  msg_send(window, sel("release"));
}

TEST_F(RealRuntime, APanelBecomesATimerPanel) {
  id window = realkit_make_window("NSPanel");
  id content = realkit_content_view(window);
  id web = realkit_make_view("NSView", content);
  id input = realkit_make_view("StandInTextView", content);
  realkit_reset();

  auto panel = make_timer_panel("pill", content);
  ASSERT_TRUE(panel) << panel.error();
  EXPECT_EQ(class_name(window), "TimerPanel");
  EXPECT_EQ((*panel)->original_class(), cls("NSPanel"));
  EXPECT_EQ(realkit_retain_count(window), 2);
  EXPECT_EQ(log_lines(), (Lines{"TimerPanel setFloatingPanel: YES", "TimerPanel setCanHide: NO",
                                "TimerPanel contentView", "NSView setAutoresizingMask: 18",
                                "StandInTextView setAutoresizingMask: 18"}));
  EXPECT_TRUE((*panel)->is_floating());
  msg_send(window, sel("setLevel:"), NSInteger{1000});
  EXPECT_EQ(msg_send<NSInteger>(input, sel("windowLevel")), 1000);
  EXPECT_FALSE(msg_send<BOOL>(web, sel("respondsToSelector:"), sel("windowLevel")));

  realkit_reset();
  ASSERT_TRUE(float_on_top(window));
  EXPECT_EQ(log_lines(),
            (Lines{"TimerPanel setLevel: 1000", "TimerPanel setCollectionBehavior: 262481"}));
  panel->reset();
  EXPECT_EQ(realkit_retain_count(window), 1);
  msg_send(window, sel("release"));
}

TEST_F(RealRuntime, ARaisedNSExceptionComesBackAsAnError) {
  id window = realkit_make_window("NSPanel");
  auto panel = make_timer_panel("card", realkit_content_view(window));
  ASSERT_TRUE(panel) << panel.error();
  realkit_reject_style_masks("NSWindowStyleMaskNonactivatingPanel is only for NSPanel");
  auto added = (*panel)->add_style({.non_activating = true});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(),
            "AppKit rejected the panel style mask: "
            "NSWindowStyleMaskNonactivatingPanel is only for NSPanel");
  EXPECT_EQ((*panel)->style_mask(), 0u);

  realkit_reject_style_masks(nullptr);
  realkit_reset();
  ASSERT_TRUE((*panel)->add_style({.non_activating = true}));
  EXPECT_EQ(log_lines(), (Lines{"TimerPanel styleMask", "TimerPanel setStyleMask: 128",
                                "TimerPanel _setPreventsActivation: YES"}));
  panel->reset();
  msg_send(window, sel("release"));
}

TEST_F(RealRuntime, HandMadeBlocksSurviveARealBlockCopy) {
  MacDesktop desktop;
  int spaces = 0, clicks = 0;
  int displays = 0;
  desktop.on_active_space_changed([&spaces] { ++spaces; });
  desktop.on_global_mouse_down({.left = true, .right = true, .other = true},
                               [&clicks] { ++clicks; });
  desktop.on_displays_changed([&displays] { ++displays; });
  EXPECT_EQ(log_lines(),
            (Lines{"NSNotificationCenter addObserverForName:object:queue:usingBlock: "
                   "NSWorkspaceActiveSpaceDidChangeNotification nil nil <block>",
                   "NSEvent addGlobalMonitorForEventsMatchingMask:handler: 0x200000a <block>",
                   "NSNotificationCenter addObserverForName:object:queue:usingBlock: "
                   "NSApplicationDidChangeScreenParametersNotification nil nil <block>"}));
  realkit_post(kActiveSpaceDidChange);
  realkit_post(kActiveSpaceDidChange);
  EXPECT_EQ(spaces, 2);
  realkit_post(kScreenParametersDidChange);
  EXPECT_EQ(displays, 0);
  realkit_post_default(kScreenParametersDidChange);
  EXPECT_EQ(displays, 1);
  for (int type : {1, 2, 3, 25, 5}) realkit_fire_global_event(type);
  EXPECT_EQ(clicks, 3);
}

TEST_F(RealRuntime, StructResultsAndStringsCrossTheRealDispatch) {
  id view = realkit_make_view("NSView", kNil);
  const CGRect bounds = msg_send<CGRect>(view, sel("bounds"));
  EXPECT_EQ(bounds.size.width, 10);
  EXPECT_EQ(bounds.size.height, 10);
  EXPECT_EQ(msg_send<CGRect>(kNil, sel("bounds")).size.width, 0);  // nil answers zero
  EXPECT_EQ(to_string(ns_string("focus · 25:00")), "focus · 25:00");
  EXPECT_EQ(describe(view), "NSView");
  EXPECT_EQ(array_items(msg_send<id>(view, sel("subviews"))).size(), 0u);
  EXPECT_TRUE(set_activation_policy(shell::ActivationPolicy::Accessory));
  msg_send(view, sel("release"));
  EXPECT_EQ(realkit_stray_autoreleases(), 0u);
}

}  // namespace
}  // namespace orvel::mac
