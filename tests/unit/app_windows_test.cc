// Start-up, the dashboard, the pill, the card and Spaces on the in-memory desktop.
#include <gtest/gtest.h>

#include "app/card.h"
#include "app/origin.h"
#include "app/pill.h"
#include "app/spaces.h"
#include "app/windows.h"
#include "app_fixture.h"

namespace orvel::testing {
namespace {

using shell::ActivationPolicy;

// Adds to the arguments that Options already holds instead of replacing them, so the extra ones
// come last.
MemoryShell::Options with_args(std::vector<std::string> extra) {
  MemoryShell::Options o;
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  return o;
}

// Only an argument equal to --at-login counts, wherever it stands; an attached value, other letter
// case or a longer word gives a normal start.
TEST(Startup, LaunchModeFromArguments) {
  const struct {
    std::vector<std::string> args;
    bool at_login;
  } cases[] = {
      {{}, false},
      {{"--at-login"}, true},
      {{"--verbose", "--at-login"}, true},
      {{"--at-login=1"}, false},
      {{"--AT-LOGIN"}, false},
      {{"--at-logins"}, false},
  };
  for (const auto& c : cases) {
    Started s(with_args(c.args));
    EXPECT_EQ(s.shell->policy,
              c.at_login ? ActivationPolicy::Accessory : ActivationPolicy::Regular);
    // A login start differs in the activation policy and in the hidden dashboard. The pill is
    // visible and the card hidden in both modes.
    EXPECT_EQ(s.w("main").visible, !c.at_login);
    EXPECT_TRUE(s.w("pill").visible);
    EXPECT_FALSE(s.w("card").visible);
    EXPECT_NE(s.shell->tray_icon(), nullptr);
  }
}

TEST(Startup, BuildsTheThreeWindowsAsDescribed) {
  Started s;
  EXPECT_EQ(s.shell->window_order, (std::vector<std::string>{"main", "pill", "card"}));
  const auto& main = s.w("main").options();
  EXPECT_EQ(main.url, page(s.app->config(), "/"));
  EXPECT_EQ(main.title, "Orvel");
  EXPECT_EQ(main.size, (shell::LogicalSize{1280, 860}));
  EXPECT_EQ(main.min_size, (shell::LogicalSize{900, 600}));
  EXPECT_EQ(main.init_scripts, std::vector<std::string>{"window.orvelMacVersion = '0.1.7';"});
  for (const char* label : {"pill", "card"}) {
    const auto& spec = s.w(label).options();
    EXPECT_EQ(spec.title, "Orvel timer");
    EXPECT_FALSE(spec.decorations);
    EXPECT_FALSE(spec.resizable);
    EXPECT_TRUE(spec.transparent);
    EXPECT_FALSE(spec.shadow);
    EXPECT_TRUE(spec.always_on_top);
    EXPECT_TRUE(spec.visible_on_all_workspaces);
    EXPECT_FALSE(spec.focused);
    EXPECT_TRUE(spec.accept_first_mouse);
    EXPECT_EQ(spec.theme, shell::Theme::Dark);
    // The panels get the same version script as the dashboard, so pages in all three windows can
    // read the version.
    EXPECT_EQ(spec.init_scripts, main.init_scripts);
    EXPECT_EQ(s.w(label).floated, 1);
    auto& panel = *s.shell->panel_registry().at(label);
    EXPECT_TRUE(panel.style.non_activating);
    // Clicking the pill leaves the keyboard where it was; the card's page takes typing.
    EXPECT_EQ(panel.style.no_keyboard, std::string_view(label) == "pill") << label;
    EXPECT_FALSE(panel.hides_on_deactivate);
  }
  EXPECT_EQ(s.w("pill").options().url, page(s.app->config(), "/mac"));
  EXPECT_EQ(s.w("card").options().url, page(s.app->config(), "/mac?view=card"));
  EXPECT_EQ(s.size("pill"), (shell::LogicalSize{280, 44}));
  EXPECT_EQ(s.size("card"), (shell::LogicalSize{392, 420}));
  // The pill's radius is half its height of 44, which gives it round ends. The card's 26 is not
  // derived from its height.
  EXPECT_EQ(s.w("pill").effects, glass(22));
  EXPECT_EQ(s.w("card").effects, glass(26));
  EXPECT_EQ(s.shell->focused_label, "main");  // the panels never took focus
  EXPECT_TRUE(s.diagnostics.empty());
}

TEST(Startup, GlassRecord) {
  const shell::Effects g = glass(13);
  // Vectors compare in order, so liquid glass has to stay ahead of the HUD material.
  EXPECT_EQ(g.effects, (std::vector<shell::Effect>{shell::Effect::LiquidGlassRegular,
                                                   shell::Effect::HudWindow}));
  EXPECT_EQ(g.state, shell::EffectState::Active);
  EXPECT_EQ(g.radius, 13);
  EXPECT_FALSE(g.color);
  EXPECT_FALSE(g.interactive);
}

// The two failures leave different states. A refused style mask still leaves the pill floated
// once, while a card that could not become a panel is never floated. The card keeps its glass all
// the same.
TEST(Startup, PanelFailuresAreReportedOnceAndLeaveUsableWindows) {
  MemoryShell::Options o;
  o.panel_fails = {"card"};
  o.style_mask_refused = {"pill"};
  Started s(o);
  // Comparing the whole list proves that each failure gives one line, with the pill's before the
  // card's as in the order of creation.
  EXPECT_EQ(s.diagnostics,
            (std::vector<std::string>{
                "[orvel] pill kept activating: AppKit rejected the panel style mask: "
                "NSInternalInconsistencyException",
                "[orvel] card could not become a panel: Failed to get NSWindow: the window has no "
                "native view"}));
  EXPECT_EQ(s.w("card").floated, 0);
  EXPECT_EQ(s.w("card").effects, glass(26));
  EXPECT_EQ(s.w("pill").floated, 1);
}

TEST(Pill, GoesHomeToTheTopCentreAtAnyScale) {
  for (double scale : {1.0, 2.0}) {
    MemoryShell::Options o;
    // The pixel frame grows with the scale, so the display measures 1440 x 900 points both times
    // and the expected positions in points stay the same.
    o.monitors = {
        {"",
         {0, 0},
         {static_cast<std::uint32_t>(1440 * scale), static_cast<std::uint32_t>(900 * scale)},
         scale}};
    Started s(o);
    // Centred, (1440 - 280) / 2 = 580, and 48 below the top. The card shares the pill's centre,
    // 580 + 140 - 196 = 524, and sits 10 under it, 48 + 44 + 10 = 102.
    EXPECT_EQ(s.pos("pill"), (shell::LogicalPosition{580, 48})) << scale;
    EXPECT_EQ(s.w("pill").px, 580 * scale);
    // The card follows: below the pill at home.
    EXPECT_EQ(s.pos("card"), (shell::LogicalPosition{524, 102})) << scale;
  }
}

TEST(Pill, HomeUsesThePrimaryDisplayFrame) {
  MemoryShell::Options o;
  // The primary lies at negative coordinates, so its offset has to be added: leaving it out would
  // give 580, 48.
  o.monitors = {{"", {-2880, -400}, {2880, 1800}, 2}, {"", {0, 0}, {1920, 1080}, 1}};
  Started s(o);
  // Primary is the first: x = -1440 + (1440 - 280) / 2, y = -200 + 48.
  EXPECT_EQ(s.pos("pill"), (shell::LogicalPosition{-860, -152}));
}

TEST(Pill, HomeAcrossDisplaysOfOtherScalesAndOffsets) {
  // Monitors in physical pixels; the pill is 280 x 44 points and the card 392 x 420, below it.
  const shell::Monitor scale1{"", {0, 0}, {1440, 900}, 1};
  const struct {
    const char* what;
    std::vector<shell::Monitor> monitors;
    std::optional<shell::LogicalPosition> dragged_to;  // before the pill is sent home
    shell::LogicalPosition pill;
    // Pixels expected after the move, which are points times the scale of the display the pill
    // lands on, not the one it left. In the first row the frame starts at 400 / 2 = 200 points, so
    // x = 200 + 580 = 780 points or 1560 pixels, and the width is 280 * 2 = 560.
    double physical_x, physical_y, physical_width;
    shell::LogicalPosition card;
  } cases[] = {
      {"a scale-2 primary away from the origin",
       {{"", {400, 400}, {2880, 1800}, 2}},
       std::nullopt,
       {780, 248},
       1560,
       496,
       560,
       {724, 302}},
      {"home from a scale-2 display beside a scale-1 primary",
       {scale1, {"", {2880, 0}, {2880, 1800}, 2}},
       shell::LogicalPosition{2000, 300},
       {580, 48},
       580,
       48,
       280,
       {524, 102}},
      {"home from a scale-1 display beside a scale-2 primary",
       {{"", {0, 0}, {2880, 1800}, 2}, {"", {2880, 0}, {1920, 1080}, 1}},
       shell::LogicalPosition{3000, 300},
       {580, 48},
       1160,
       96,
       560,
       {524, 102}},
  };
  for (const auto& c : cases) {
    MemoryShell::Options o;
    o.monitors = c.monitors;
    Started s(o);
    // Rows without a drag check the placement made at start-up; the others cross from one scale to
    // another through the tray's home item.
    if (c.dragged_to) {
      s.shell->user_moves("pill", *c.dragged_to);
      // Fatal, because a drag that did not take effect would leave the pill at home, and the row
      // would pass without crossing displays.
      ASSERT_EQ(s.pos("pill"), *c.dragged_to) << c.what;
      ASSERT_TRUE(s.shell->click_tray("home")) << c.what;
    }
    EXPECT_EQ(s.pos("pill"), c.pill) << c.what;
    EXPECT_EQ(s.w("pill").px, c.physical_x) << c.what;
    EXPECT_EQ(s.w("pill").py, c.physical_y) << c.what;
    EXPECT_EQ(s.w("pill").pw, c.physical_width) << c.what;
    EXPECT_EQ(s.size("pill"), (shell::LogicalSize{280, 44})) << c.what;
    EXPECT_EQ(s.pos("card"), c.card) << c.what;
  }
}

TEST(Pill, GoesHomeWhenItsDisplayChangesScale) {
  MemoryShell::Options o;
  o.monitors = {{"main", {0, 0}, {1440, 900}, 1}};
  Started s(o);
  s.shell->user_moves("pill", {100, 600});
  // The same frame in pixels at twice the scale: 720 x 450 points.
  s.shell->displays_change({{"main", {0, 0}, {1440, 900}, 2}});
  // x = (720 - 280) / 2 = 220. The size in points must survive the change of scale.
  EXPECT_EQ(s.pos("pill"), (shell::LogicalPosition{220, 48}));
  EXPECT_EQ(s.size("pill"), (shell::LogicalSize{280, 44}));
}

TEST(Pill, GoesHomeWhenItsDisplayGoesOrChanges) {
  const shell::Monitor side{"side", {1440, 0}, {1920, 1080}, 1};
  MemoryShell::Options o;
  o.monitors = {{"main", {0, 0}, {1440, 900}, 1}, side};
  Started s(o);
  // x = 2000 lies on the side display, which spans 1440 to 3360.
  s.shell->user_moves("pill", {2000, 500});
  // Another display changing leaves the pill where its owner put it.
  s.shell->displays_change({{"main", {0, 0}, {1440, 1000}, 1}, side});
  EXPECT_EQ(s.pos("pill"), (shell::LogicalPosition{2000, 500}));
  // Its display unplugged: home on the primary.
  s.shell->displays_change({{"main", {0, 0}, {1440, 1000}, 1}});
  EXPECT_EQ(s.pos("pill"), (shell::LogicalPosition{580, 48}));
  // Its display's resolution changed: home again, centred on the new width.
  s.shell->user_moves("pill", {100, 600});
  s.shell->displays_change({{"main", {0, 0}, {1280, 800}, 1}});
  // x = (1280 - 280) / 2 = 500, and the card follows to 500 + 140 - 196 = 444.
  EXPECT_EQ(s.pos("pill"), (shell::LogicalPosition{500, 48}));
  EXPECT_EQ(s.pos("card"), (shell::LogicalPosition{444, 102}));
}

// Width is held to 60..560 and height to 30..900, and the radius is half the resulting height. The
// centre at home is 720, 70, so 20 x 1000 becomes 60 x 900 at 720 - 30 = 690 and 70 - 450 = -380.
// The position is not clamped to the screen, hence the negative y.
TEST(Pill, SizeClampsKeepsTheCentreAndReshapes) {
  const struct {
    double w, h;
    shell::LogicalSize size;
    shell::LogicalPosition pos;
    double radius;
  } cases[] = {
      {20, 1000, {60, 900}, {690, -380}, 450},
      {600, 10, {560, 30}, {440, 55}, 15},
      {320, 44, {320, 44}, {560, 48}, 22},
      {320.0, 60, {320, 60}, {560, 40}, 30},
  };
  for (const auto& c : cases) {
    Started s;
    auto reply = s.call("pill", "pill_size", nlohmann::json{{"w", c.w}, {"h", c.h}}.dump());
    ASSERT_TRUE(reply) << reply.error();
    // A command with nothing to return answers with JSON null.
    EXPECT_EQ(*reply, "null");
    EXPECT_EQ(s.size("pill"), c.size);
    EXPECT_EQ(s.pos("pill"), c.pos);
    EXPECT_EQ(s.w("pill").effects->radius, c.radius);
    // The card is placed again relative to the new pill.
    EXPECT_EQ(s.pos("card").x, c.pos.x + c.size.width / 2 - 196);
  }
}

TEST(Pill, SizeWithinHalfAPointChangesNothing) {
  // The pill starts at 280 x 44, so the second pair is off by 0.4 each way and the third by 0.3 in
  // width.
  for (auto [w, h] : {std::pair{280.0, 44.0}, {280.4, 43.6}, {20.0 + 260.3, 44.0}}) {
    Started s;
    // Counting requests is stricter than comparing geometry: even a call that set the same size
    // again would show up.
    const auto before = s.w("pill").requests.size();
    const auto card_before = s.w("card").requests.size();
    ASSERT_TRUE(s.call("pill", "pill_size", nlohmann::json{{"w", w}, {"h", h}}.dump()));
    EXPECT_EQ(s.w("pill").requests.size(), before);
    EXPECT_EQ(s.w("card").requests.size(), card_before);
  }
}

// The command acts on the window that calls it. From the card it changes the card's size and
// leaves the radius at 26, where the pill would have taken half the height.
TEST(Pill, SizeFromTheCardKeepsItsCornerAndRadius) {
  Started s;
  s.shell->user_moves("pill", {580, 800});
  const auto card_pos = s.pos("card");
  ASSERT_TRUE(s.call("card", "pill_size", R"({"w":300,"h":200})"));
  EXPECT_EQ(s.size("card"), (shell::LogicalSize{300, 200}));
  EXPECT_EQ(s.w("card").effects->radius, 26);
  // Placed again: centred on the pill, above it.
  EXPECT_EQ(s.pos("card"), (shell::LogicalPosition{570, 590}));
  EXPECT_NE(s.pos("card"), card_pos);
}

TEST(Pill, SizeFromAnyOtherWindowIsRefused) {
  Started s;
  MemoryWindow& main = s.w("main");
  // Called directly so that the dashboard's window can be given as the caller.
  auto result = pill_size(*s.app, main, 100, 100);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "only the timer windows");
}

TEST(Pill, SizeStopsAtTheFirstShellError) {
  Started s;
  s.w("pill").failures["set_effects"] = "effects unavailable";
  auto reply = s.call("pill", "pill_size", R"({"w":320,"h":44})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "effects unavailable");
  // Effects are applied between resizing and centring. The failure therefore leaves the new width
  // with the old x of 580, where a full run would have moved the pill to 560.
  EXPECT_EQ(s.size("pill"), (shell::LogicalSize{320, 44}));  // resized, not re-centred
  EXPECT_EQ(s.pos("pill"), (shell::LogicalPosition{580, 48}));
}

TEST(Pill, ShowHideToggle) {
  Started s;
  toggle_pill(*s.app);
  EXPECT_FALSE(s.w("pill").visible);
  toggle_pill(*s.app);
  EXPECT_TRUE(s.w("pill").visible);
  ASSERT_TRUE(s.call("pill", "pill_hide"));
  EXPECT_FALSE(s.w("pill").visible);
  ASSERT_TRUE(s.call("card", "pill_show"));
  EXPECT_TRUE(s.w("pill").visible);
  // When visibility cannot be read, the toggle hides the pill, as it does for a visible one.
  s.w("pill").failures["is_visible"] = "gone";
  toggle_pill(*s.app);
  EXPECT_FALSE(s.w("pill").visible);
}

// The card goes above when pill y - 420 - 10 is at least 30 below the display's top edge,
// otherwise 10 under the pill. At 460 that is exactly 30; at 459 it is 29, so the card drops to
// 459 + 44 + 10 = 513. Only the vertical side is chosen this way; x just follows the pill's
// centre.
TEST(Card, PlacementAboveOrBelowThePill) {
  const struct {
    shell::LogicalPosition pill;
    shell::LogicalPosition card;
  } cases[] = {
      {{580, 48}, {524, 102}},     // home: below
      {{580, 800}, {524, 370}},    // low on the screen: above
      {{580, 460}, {524, 30}},     // exactly enough room: above
      {{580, 459}, {524, 513}},    // one point short: below
      {{-100, 600}, {-156, 170}},  // off the left edge: never clamped
      {{1400, 300}, {1344, 354}},
  };
  for (const auto& c : cases) {
    Started s;
    s.shell->user_moves("pill", c.pill);
    EXPECT_EQ(s.pos("card"), c.card) << c.pill.x << "," << c.pill.y;
  }
}

TEST(Card, LimitFollowsThePillsDisplayOrThirty) {
  MemoryShell::Options o;
  o.monitors = {{"", {0, 0}, {1440, 900}, 1}, {"", {0, 900}, {1440, 900}, 1}};
  Started s(o);
  // The limit here is 900 + 30 = 930. From 1300 the card would rise to 870, so it goes below; from
  // 1400 it reaches 970 and fits.
  s.shell->user_moves("pill", {580, 1300});  // on the lower display, top edge at 900
  EXPECT_EQ(s.pos("card").y, 1300 + 44 + 10);
  s.shell->user_moves("pill", {580, 1400});
  EXPECT_EQ(s.pos("card").y, 1400 - 420 - 10);
  // From 450 the card would rise to 20, short of the limit, while 460 gives exactly 30.
  s.shell->user_moves("pill", {5000, 450});  // on no display: limit 30
  EXPECT_EQ(s.pos("card").y, 504);
  s.shell->user_moves("pill", {5000, 460});
  EXPECT_EQ(s.pos("card").y, 30);
}

TEST(Card, LimitOnAScaledDisplayBelowThePrimary) {
  // The lower display's top edge is at 1800 pixels, 900 points: the card may rise to 930.
  MemoryShell::Options o;
  o.monitors = {{"", {0, 0}, {1440, 900}, 1}, {"", {0, 1800}, {2880, 1800}, 2}};
  Started s(o);
  const struct {
    shell::LogicalPosition pill, card;
  } cases[] = {
      {{580, 1400}, {524, 970}},   // room above: 1400 - 420 - 10 = 970
      {{580, 1360}, {524, 930}},   // exactly enough
      {{580, 1359}, {524, 1413}},  // one point short: below, 1359 + 44 + 10
  };
  for (const auto& c : cases) {
    s.shell->user_moves("pill", c.pill);
    // Confirms that the pill took the lower display's scale. The limit has to be in points too:
    // measured from 1800 instead of 900, even the first row would be placed below.
    EXPECT_EQ(s.w("pill").px, c.pill.x * 2) << "on the scale-2 display";
    EXPECT_EQ(s.pos("card"), c.card) << c.pill.y;
  }
}

TEST(Card, ShowToldSyncEveryTimeHideTellsNothing) {
  Started s;
  ASSERT_TRUE(s.call("pill", "card_show", R"({"show":true})"));
  ASSERT_TRUE(s.call("pill", "card_show", R"({"show":true})"));
  EXPECT_TRUE(s.w("card").visible);
  EXPECT_EQ(s.shell->focused_label, "card");
  ASSERT_TRUE(s.call("card", "card_show", R"({"show":false})"));
  EXPECT_FALSE(s.w("card").visible);
  // The second show comes while the card is already visible and still sends a sync, so the page
  // refreshes on every request; the hide adds none.
  EXPECT_EQ(s.told(), (std::vector<std::string>{"card:sync", "card:sync"}));
  // Placed before shown, and told after.
  auto& req = s.w("card").requests;
  // The search runs backwards to the last show, so place + 1 is the request made just before it:
  // the card is positioned first and does not appear in an old place.
  auto place = std::find(req.rbegin(), req.rend(), "show");
  ASSERT_NE(place, req.rend());
  EXPECT_TRUE((place + 1)->starts_with("set_position"));
}

TEST(Card, ToggleAndOutsideClicks) {
  Started s;
  toggle_card(*s.app);
  EXPECT_TRUE(s.w("card").visible);
  s.shell->outside_click();
  EXPECT_FALSE(s.w("card").visible);
  s.shell->outside_click();  // already folded: nothing
  EXPECT_FALSE(s.w("card").visible);
  // Another application taking the keyboard folds it the same way.
  toggle_card(*s.app);
  EXPECT_TRUE(s.w("card").visible);
  s.shell->keyboard_elsewhere();
  EXPECT_FALSE(s.w("card").visible);
  s.shell->keyboard_elsewhere();
  EXPECT_FALSE(s.w("card").visible);
  toggle_card(*s.app);
  toggle_card(*s.app);
  EXPECT_FALSE(s.w("card").visible);
  // Of the four toggles three show the card and one hides it. Neither that hide nor the folds send
  // anything to the page.
  EXPECT_EQ(s.told(), (std::vector<std::string>{"card:sync", "card:sync", "card:sync"}));
}

TEST(Card, FoldsOnAClickOfAnyButtonElsewhere) {
  using Button = MemoryShell::Button;
  // All buttons are tried because a handler that watched only the left one would leave the card
  // open on a right click.
  for (Button button : {Button::Left, Button::Right, Button::Other}) {
    Started s;
    show_card(*s.app, true);
    s.shell->outside_click(button);
    EXPECT_FALSE(s.w("card").visible) << static_cast<int>(button);
  }
}

TEST(Card, FollowsEveryMoveOfThePillShownOrHidden) {
  Started s;
  // The card is still hidden here but is placed all the same: y = 500 - 430 = 70, above the pill.
  // The later move to 200 leaves no room, so it goes below at 200 + 54 = 254.
  s.shell->user_moves("pill", {100, 500});
  EXPECT_EQ(s.pos("card"), (shell::LogicalPosition{44, 70}));
  show_card(*s.app, true);
  s.shell->user_moves("pill", {100, 200});
  EXPECT_EQ(s.pos("card"), (shell::LogicalPosition{44, 254}));
}

TEST(Card, FollowsAPillResizedUnderIt) {
  Started s;
  show_card(*s.app, true);
  s.shell->user_moves("pill", {100, 200});
  // This resize does not come through pill_size, so the card has to react to the window's own
  // change of size. The pill's corner stays put and the card moves from 254 to 200 + 300 + 10 =
  // 510.
  s.shell->system_resizes("pill", {280, 300});
  EXPECT_EQ(s.pos("card"), (shell::LogicalPosition{44, 510}));
}

TEST(Dashboard, CloseHidesAndReopenRestores) {
  Started s;
  // A page other than the start page, so that the last check can tell a kept page from one loaded
  // afresh at /.
  s.w("main").url_ = page(s.app->config(), "/sessions");
  s.shell->user_closes("main");
  ASSERT_NE(s.shell->memory_window("main"), nullptr);  // hidden, not destroyed
  EXPECT_FALSE(s.w("main").visible);
  EXPECT_EQ(s.shell->policy, ActivationPolicy::Accessory);
  // Set by hand so that reopening has to undo both the hiding and the minimising.
  s.w("main").minimized = true;
  s.shell->run_event(shell::RunEventKind::Reopen);
  EXPECT_TRUE(s.w("main").visible);
  EXPECT_FALSE(s.w("main").minimized);
  EXPECT_EQ(s.shell->focused_label, "main");
  EXPECT_EQ(s.shell->policy, ActivationPolicy::Regular);
  EXPECT_EQ(s.w("main").url(), page(s.app->config(), "/sessions"));  // page kept
}

TEST(Panels, CloseRequestsHideAndNeverDestroy) {
  Started s;
  for (const char* label : {"pill", "card"}) {
    // Shown first because the card starts hidden, and would otherwise pass the visibility check
    // without the close request doing anything.
    s.app->shell().window(label)->show();
    s.shell->user_closes(label);
    ASSERT_NE(s.shell->memory_window(label), nullptr) << label;
    EXPECT_FALSE(s.w(label).visible) << label;
  }
  // The panels still answer to what shows them.
  s.shell->press("Ctrl+Alt+H", shell::HotkeyState::Pressed);
  // The hotkey's work is run from the posted queue, so the queue is drained before visibility is
  // checked.
  s.shell->run_posted();
  EXPECT_TRUE(s.w("pill").visible);
  ASSERT_TRUE(s.call("pill", "card_show", R"({"show":true})"));
  EXPECT_TRUE(s.w("card").visible);
}

// A null target means that the path is not followed; the command still succeeds and brings up the
// dashboard on the page it had, here /. A path needs one leading slash with no slash or backslash
// after it, since URL parsing would read either as the start of another host.
TEST(Dashboard, ShowMainNavigatesOnlyToOwnPaths) {
  const struct {
    const char* path;
    const char* navigates_to;
  } cases[] = {
      {"/", "/"},
      {"/sessions?tab=week#top", "/sessions?tab=week#top"},
      {"", nullptr},
      {"sessions", nullptr},
      {"//evil.example/x", nullptr},
      {"/\\evil.example/x", nullptr},
      {"/\\/evil.example/x", nullptr},
      {"https://evil.example/", nullptr},
  };
  for (const auto& c : cases) {
    Started s;
    s.shell->user_closes("main");
    ASSERT_TRUE(s.call("pill", "open_dashboard", nlohmann::json{{"path", c.path}}.dump()));
    EXPECT_EQ(s.w("main").url(), page(s.app->config(), c.navigates_to ? c.navigates_to : "/"))
        << c.path;
    EXPECT_TRUE(s.w("main").visible);
    auto& req = s.w("main").requests;
    ASSERT_GE(req.size(), 3u);
    // Checking the last three requests leaves room for a navigation before them and fixes their
    // order: restored, shown, then focused.
    EXPECT_EQ(std::vector<std::string>(req.end() - 3, req.end()),
              (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  }
}

TEST(Spaces, FlagAndPolicyTable) {
  Started s;
  auto& main = s.w("main");
  auto change = [&](bool main_here) {
    main.on_active_space = main_here;
    s.shell->space_changed();
  };
  change(false);  // leave for a full-screen app
  EXPECT_EQ(s.shell->policy, ActivationPolicy::Accessory);
  // The exchange reads the flag and writes back the value expected, so the check does not disturb
  // the steps that follow.
  EXPECT_TRUE(AWAY_FOR_FULL_SCREEN.exchange(true));
  EXPECT_EQ(s.w("pill").raised, 1);
  EXPECT_EQ(s.w("card").raised, 0);  // hidden panels are never shown
  s.shell->advance(std::chrono::milliseconds(399));
  EXPECT_EQ(s.w("pill").raised, 1);
  s.shell->advance(std::chrono::milliseconds(1));
  // The panels are raised at once and again 400 ms later. The pill has then floated three times:
  // once at start-up and once with each raise.
  EXPECT_EQ(s.w("pill").raised, 2);
  EXPECT_EQ(s.w("pill").floated, 3);

  const auto changes = s.shell->policy_changes.size();
  change(false);  // on to another full-screen Space: nothing
  EXPECT_EQ(s.shell->policy_changes.size(), changes);
  change(true);  // back
  EXPECT_EQ(s.shell->policy, ActivationPolicy::Regular);
  EXPECT_FALSE(AWAY_FOR_FULL_SCREEN.exchange(false));
  change(true);
  // Only the first return counts, from Accessory to Regular. With the flag already cleared, the
  // second changes nothing.
  EXPECT_EQ(s.shell->policy_changes.size(), changes + 1);
}

TEST(Spaces, ReturningWithinTheDelayStillRaisesOnce) {
  Started s;
  // The card has to be visible, since hidden panels are not raised.
  show_card(*s.app, true);
  s.w("main").on_active_space = false;
  s.shell->space_changed();
  s.w("main").on_active_space = true;
  s.shell->advance(std::chrono::milliseconds(100));
  s.shell->space_changed();
  EXPECT_EQ(s.shell->policy, ActivationPolicy::Regular);
  // This reaches 100 + 300 = 400 ms after leaving. Coming back neither cancels the pending second
  // raise nor adds one of its own, so both panels end at two.
  s.shell->advance(std::chrono::milliseconds(300));
  EXPECT_EQ(s.w("pill").raised, 2);
  EXPECT_EQ(s.w("card").raised, 2);
}

TEST(Spaces, HiddenDashboardOrNoNativeWindow) {
  Started s;
  s.shell->user_closes("main");
  // Away from the active Space as well as hidden: being hidden has to win, or the pill would be
  // raised and the policy switched for a window nobody sees.
  s.w("main").on_active_space = false;
  const auto changes = s.shell->policy_changes.size();
  s.shell->space_changed();
  EXPECT_EQ(s.shell->policy_changes.size(), changes);
  EXPECT_EQ(s.w("pill").raised, 0);

  Started t;
  t.w("main").native_window = false;  // counts as on the active Space
  t.shell->space_changed();
  EXPECT_EQ(t.shell->policy, ActivationPolicy::Regular);
  EXPECT_EQ(t.w("pill").raised, 0);
}

TEST(Spaces, ShowMainWhileAwayClearsTheFlag) {
  Started s;
  s.w("main").on_active_space = false;
  s.shell->space_changed();
  ASSERT_TRUE(s.shell->click_tray("dashboard"));
  EXPECT_EQ(s.shell->policy, ActivationPolicy::Regular);
  // The window still reports another Space, so this call switches only if showing the dashboard
  // cleared the flag. Left set, it would look like a move between two full-screen Spaces, which
  // changes nothing.
  s.shell->space_changed();  // still away: switches again
  EXPECT_EQ(s.shell->policy, ActivationPolicy::Accessory);
}

}  // namespace
}  // namespace orvel::testing
