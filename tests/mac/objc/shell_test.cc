// The whole application on the macOS shell, on the real Objective-C runtime and the AppKit and
// WebKit stand-in: start-up, the three windows, the page bridge with its origin check, navigation
// decisions, local pages, the menus, the tray, the global shortcuts, closing and quitting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../native_state.h"
#include "../whole_line.h"
#include "app/app.h"
#include "app/start.h"
#include "mac/carbon.h"
#include "mac/mac_shell.h"
#include "mac/main_menu.h"
#include "mac/services.h"
#include "realkit.h"
#include "shell/diag.h"
#include "updater/updater.h"

namespace orvel::mac {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

Lines log_lines() {
  Lines out;
  for (std::size_t i = 0; i < realkit_log_size(); ++i) out.emplace_back(realkit_log_line(i));
  return out;
}
Lines log_of(std::string_view prefix) {
  Lines out;
  for (const auto& line : log_lines())
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

CGRect frame_of(shell::Window* window) {
  return msg_send<CGRect>(static_cast<MacWindow*>(window)->native(), sel("frame"));
}

// The application on a MacShell whose loop runs `during` once start-up is done.
class OnMac : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("orvel-mac-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    realkit_reset();
    set_diag_sink([this](const std::string& line) { diagnostics_.push_back(line); });
  }
  void TearDown() override {
    // Work left on the queue after the loop ended is dropped when it comes due, never run.
    realkit_run_queued();
    realkit_advance_ms(24 * 3600 * 1000);
    // Every reply block WebKit handed over was answered once and let go on the main thread.
    EXPECT_STREQ(realkit_block_faults(), "");
    EXPECT_EQ(realkit_live_reply_blocks(), 0);
    set_diag_sink(nullptr);
    fs::remove_all(home_);
  }

  int run(std::vector<std::string> args, const std::function<void(MacShell&, App&)>& during) {
    auto config = materialise_config();
    EXPECT_TRUE(config) << config.error();
    auto backend = backend_config(*config, args);
    MacShell shell(std::move(args), std::move(backend));
    auto application = start(shell, std::move(*config));
    (void)shell.post([&] { during(shell, application->app()); });
    return shell.run(application->hooks());
  }

  MacWindow& window(MacShell& shell, const char* label) {
    auto* w = static_cast<MacWindow*>(shell.window(label));
    EXPECT_NE(w, nullptr) << label;
    return *w;
  }

  fs::path home_;
  std::vector<std::string> diagnostics_;
};

TEST_F(OnMac, StartsWithThreeWindowsTheMenusTheTrayAndTheShortcuts) {
  const int code =
      run({"/Applications/Orvel.app/Contents/MacOS/orvel"}, [&](MacShell& shell, App&) {
        MacWindow& main = window(shell, "main");
        MacWindow& pill = window(shell, "pill");
        MacWindow& card = window(shell, "card");
        // WebKit observes each window its view is in; the panels were TimerPanels before that
        // and stay what key-value observing made of them.
        EXPECT_EQ(class_name(main.native()), "NSKVONotifying_NSWindow");
        for (MacWindow* panel : {&pill, &card}) {
          id native = panel->native();
          EXPECT_EQ(class_name(native), "NSKVONotifying_TimerPanel");
          EXPECT_EQ(msg_send<Class>(native, sel("class")), cls("TimerPanel"));
          // Neither Hide Others nor the application going inactive takes a panel away.
          EXPECT_FALSE(msg_send<BOOL>(native, sel("canHide")));
          EXPECT_FALSE(msg_send<BOOL>(native, sel("hidesOnDeactivate")));
        }
        EXPECT_TRUE(msg_send<BOOL>(main.native(), sel("canHide")));
        // Windows made in code are released when closed unless told not to: ours live on.
        for (MacWindow* w : {&main, &pill, &card})
          EXPECT_FALSE(msg_send<BOOL>(w->native(), sel("isReleasedWhenClosed")));
        EXPECT_EQ(msg_send<NSUInteger>(main.native(), sel("styleMask")), 15u);
        EXPECT_EQ(msg_send<NSUInteger>(pill.native(), sel("styleMask")), 132u);
        // The card (key when shown) offers neither Minimize nor Enter Full Screen; the dashboard
        // offers both, as NSWindow does.
        for (const char* action : {"performMiniaturize:", "toggleFullScreen:"}) {
          AutoreleasePool items;
          id item = menu_item("x", action, "", 0);
          EXPECT_FALSE(msg_send<BOOL>(card.native(), sel("validateMenuItem:"), item)) << action;
          EXPECT_TRUE(msg_send<BOOL>(main.native(), sel("validateMenuItem:"), item)) << action;
        }
        EXPECT_EQ(msg_send<NSInteger>(pill.native(), sel("level")), 1000);
        EXPECT_EQ(class_name(pill.web_view()), "OrvelFirstMouseWebView");
        EXPECT_EQ(class_name(main.web_view()), "WKWebView");
        EXPECT_EQ(realkit_activation_policy(), 0);  // Regular: a normal launch has a Dock icon
        // No "Show Tab Bar": automatic tabbing was off before the first window was made.
        EXPECT_FALSE(msg_send<BOOL>(cls("NSWindow"), sel("allowsAutomaticWindowTabbing")));
        // ... set before launching finished, so the agent's menu bar works.
        EXPECT_TRUE(realkit_menu_bar_works());

        // The pill at the top centre of the 1440x900 display, 48 points down: AppKit counts from
        // the bottom, so its frame starts at 900 - 48 - 44.
        const CGRect p = frame_of(&pill);
        EXPECT_EQ(p.origin.x, 580);
        EXPECT_EQ(p.origin.y, 808);
        EXPECT_EQ(p.size.width, 280);
        auto position = pill.outer_position();
        ASSERT_TRUE(position);
        EXPECT_EQ(*position, (shell::PhysicalPosition{580, 48}));
        EXPECT_FALSE(*card.is_visible());
        EXPECT_TRUE(*main.is_visible());
        EXPECT_TRUE(*pill.is_visible());
        EXPECT_EQ(pill.url(), "http://localhost:5173/mac");
        EXPECT_EQ(card.url(), "http://localhost:5173/mac?view=card");
        EXPECT_EQ(realkit_hotkeys_registered(), 4u);
        // The panels' dark theme is the application's: the dashboard is dark too.
        AutoreleasePool pool;
        id app = msg_send<id>(cls("NSApplication"), sel("sharedApplication"));
        EXPECT_EQ(to_string(msg_send<id>(msg_send<id>(app, sel("appearance")), sel("name"))),
                  "NSAppearanceNameDarkAqua");
        EXPECT_EQ(to_string(msg_send<id>(msg_send<id>(main.native(), sel("effectiveAppearance")),
                                         sel("name"))),
                  "NSAppearanceNameDarkAqua");
        shell.exit(0);
      });
  EXPECT_EQ(code, 0);
  // Set when the pill was made, before the card and long before the dashboard shows.
  const Lines dark = log_of("NSApplication setAppearance:");
  EXPECT_EQ(dark, Lines(2, "NSApplication setAppearance: <NSAppearanceNameDarkAqua>"));

  // Panels made TimerPanels and non-activating (borderless, miniaturizable, 128) from the start,
  // transparent and dark, with the page scripts at document start in the main frame only, the
  // bridge's handler and the local scheme.
  const Lines made = log_of("TimerPanel initWithContentRect");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0], "TimerPanel initWithContentRect:styleMask:backing:defer: 0 0 280 44 132 2 NO");
  EXPECT_EQ(log_of("NSWindow initWithContentRect"),
            Lines{"NSWindow initWithContentRect:styleMask:backing:defer: 0 0 1280 860 15 2 NO"});
  for (const char* expected :
       {"TimerPanel setOpaque: NO", "TimerPanel setBackgroundColor: <clearColor>",
        "TimerPanel setHasShadow: NO", "TimerPanel setAppearance: <NSAppearanceNameDarkAqua>",
        "OrvelFirstMouseWebView setValue:forKey: <NO> @\"drawsBackground\"",
        "NSWindow setContentMinSize: 900 600", "NSWindow setTitle: @\"Orvel\""}) {
    const Lines lines = log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
  // A development build's pages open in the web inspector; a release build's do not.
  const Lines inspectable = log_of("WKWebView setInspectable:");
  const Lines panel_inspectable = log_of("OrvelFirstMouseWebView setInspectable:");
  if (backend_config(*materialise_config(), {}).inspectable_pages) {
    EXPECT_EQ(inspectable, Lines{"WKWebView setInspectable: YES"});
    EXPECT_EQ(panel_inspectable, Lines(2, "OrvelFirstMouseWebView setInspectable: YES"));
  } else {
    EXPECT_TRUE(inspectable.empty() && panel_inspectable.empty());
  }
  EXPECT_EQ(log_of("WKUserContentController addUserScript:").size(), 6u);
  for (const auto& line : log_of("WKUserContentController addUserScript:"))
    EXPECT_TRUE(line.ends_with(" 0 main-frame>")) << line;
  EXPECT_EQ(log_of("WKUserContentController addScriptMessageHandlerWithReply:"),
            Lines(3,
                  "WKUserContentController addScriptMessageHandlerWithReply:contentWorld:name: "
                  "<OrvelAppDelegate> page @\"orvel\""));

  EXPECT_EQ(std::string(realkit_main_menu()), expected::kStandardMenuBar);
  EXPECT_EQ(std::string(realkit_tray_menu()),
            "Orvel [] orvelTrayItem: (off)\n"
            "---\n"
            "Start deep work [ctrl+opt+d] orvelTrayItem:\n"
            "Stop [] orvelTrayItem: (off)\n"
            "---\n"
            "Park a thought [ctrl+opt+p] orvelTrayItem:\n"
            "Show the card [ctrl+opt+e] orvelTrayItem:\n"
            "Show or hide the pill [ctrl+opt+h] orvelTrayItem:\n"
            "Move the pill to the top centre [] orvelTrayItem:\n"
            "---\n"
            "Open the dashboard [] orvelTrayItem:\n"
            "Quit Orvel [cmd+q] orvelTrayItem:\n");
  for (const char* expected :
       {"NSImage setSize: 22 22", "NSImage setTemplate: YES",
        "NSStatusBarButton setToolTip: @\"Orvel\"", "NSMenu setAutoenablesItems: NO"}) {
    const Lines lines = log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
  EXPECT_TRUE(fs::exists(home_ / "Library" / "LaunchAgents" / "Orvel.plist"));
  EXPECT_TRUE(diagnostics_.empty()) << diagnostics_.front();
}

// The native state of the application and of each window, as the test build's probe reports it
// (the macOS workflow reads the same file), value by value against the tables of what they are:
// the dashboard's attributes, the timer panels' attributes and native state, the activation
// policy of each launch, the dark appearance and the standard menus.
// Before liquid glass (this bed plays macOS 14) the panels' HUD material is rounded by its mask
// image, kept at the corners and stretched between them, which AppKit draws antialiased.
TEST_F(OnMac, TheHudIsRoundedByAMaskImageWithCapInsets) {
  run({"orvel"}, [&](MacShell& shell, App&) {
    EXPECT_EQ(log_of("NSImage imageWithSize:"),
              (Lines{"NSImage imageWithSize:flipped:drawingHandler: 45 45 NO",
                     "NSImage imageWithSize:flipped:drawingHandler: 53 53 NO"}));
    EXPECT_EQ(log_of("NSImage setCapInsets:"),
              (Lines{"NSImage setCapInsets: 22 22 22 22", "NSImage setCapInsets: 26 26 26 26"}));
    EXPECT_EQ(log_of("NSImage setResizingMode:"),
              (Lines{"NSImage setResizingMode: 1", "NSImage setResizingMode: 1"}));
    EXPECT_EQ(log_of("CALayer"), Lines{});  // no layer corner radius
    AutoreleasePool pool;
    const auto views =
        array_items(msg_send<id>(window(shell, "pill").content_view(), sel("subviews")));
    ASSERT_FALSE(views.empty());
    EXPECT_EQ(class_name(views.front()), "NSVisualEffectView");
    realkit_reset();
    EXPECT_EQ(realkit_draw_mask(views.front()), 1);
    EXPECT_EQ(log_lines(),
              (Lines{"NSColor set blackColor",
                     "NSBezierPath bezierPathWithRoundedRect:xRadius:yRadius: {0,0,45,45} 22 22",
                     "NSBezierPath fill"}));
    shell.exit(0);
  });
}

TEST_F(OnMac, TheNativeStateIsWhatTheTablesSay) {
  const fs::path probe = home_ / "probe.json";
  for (const bool login : {false, true}) {
    SCOPED_TRACE(login ? "at login" : "normal launch");
    fs::remove(probe);
    ::setenv("ORVEL_E2E_PROBE", probe.c_str(), 1);
    std::vector<std::string> args = {"orvel"};
    if (login) args.push_back("--at-login");
    run(args, [&](MacShell& shell, App&) { shell.exit(0); });
    ::unsetenv("ORVEL_E2E_PROBE");
    std::ifstream in(probe);
    const auto state = nlohmann::json::parse(in);

    const auto& application = state["application"];
    EXPECT_EQ(application["activationPolicy"], login ? 1 : 0);  // Accessory : Regular
    EXPECT_EQ(application["appearance"], expected::kDark);
    EXPECT_EQ(expected::probe_menu_text(application["menus"]), expected::kStandardMenuBar);

    const auto& main = state["main"];
    expected::expect_dashboard(main, !login);
    EXPECT_EQ(main["class"], "NSWindow");
    EXPECT_EQ(main["level"], 0);
    EXPECT_EQ(main["canBecomeKey"], true);
    EXPECT_EQ(main["canBecomeMain"], true);
    for (const auto& row : expected::kPanels) expected::expect_panel(state[row.label], row);
  }
}

// macOS 14 ignores -activateIgnoringOtherApps:: there the dashboard comes forward with
// -activate, and with the old call on macOS 13, which has no -activate.
TEST_F(OnMac, ShowingTheDashboardActivatesTheApplicationOnEachSystem) {
  for (const auto& [macos, call] : {std::pair{13, "NSApplication activateIgnoringOtherApps: YES"},
                                    std::pair{14, "NSApplication activate"}}) {
    realkit_reset();
    realkit_set_macos(macos);
    run({"orvel", "--at-login"}, [&](MacShell& shell, App&) {
      EXPECT_FALSE(realkit_app_active()) << macos;
      (void)window(shell, "main").show();
      EXPECT_TRUE(realkit_app_active()) << macos;
      shell.exit(0);
    });
    Lines activations;
    for (const auto& line : log_lines())
      if (line.starts_with("NSApplication activate")) activations.push_back(line);
    EXPECT_EQ(activations, Lines{call}) << macos;
  }
}

TEST_F(OnMac, TheBridgeAdmitsByWindowAndTheFramesOwnOrigin) {
  run({"orvel"}, [&](MacShell& shell, App&) {
    id pill = window(shell, "pill").web_view();
    id main = window(shell, "main").web_view();
    const struct {
      id view;
      const char* body;
      const char* scheme;
      const char* host;
      long port;
      const char* reply;
    } rows[] = {
        {pill, R"(["pill_show",{}])", "http", "localhost", 5173, "ok null"},
        {pill, R"(["login_item",{}])", "http", "localhost", 5173, "ok true"},
        {pill, R"(["pill_show",{}])", "https", "evil.example", 0,
         "error Command pill_show not allowed by ACL"},
        {pill, R"(["pill_show",{}])", "http", "localhost", 5174,
         "error Command pill_show not allowed by ACL"},
        {main, R"(["pill_show",{}])", "http", "localhost", 5173,
         "error Command pill_show not allowed by ACL"},
        {pill, R"(["open_url",{}])", "http", "localhost", 5173, "error Command open_url not found"},
        {pill, R"(["pill_size",{"w":"wide"}])", "http", "localhost", 5173,
         "error invalid args `w` for command `pill_size`: invalid type: string \"wide\", "
         "expected f64"},
        {pill, R"(not json)", "http", "localhost", 5173,
         "error a command call is [name, arguments]"},
    };
    for (const auto& row : rows) {
      EXPECT_EQ(realkit_page_call(row.view, row.body, row.scheme, row.host, row.port), 1)
          << row.body;
      EXPECT_EQ(std::string(realkit_reply()), row.reply) << row.body << " from " << row.host;
    }

    // A page call that resizes the pill keeps it centred where it was.
    ASSERT_EQ(
        realkit_page_call(pill, R"(["pill_size",{"w":320,"h":44}])", "http", "localhost", 5173), 1);
    EXPECT_EQ(std::string(realkit_reply()), "ok null");
    const CGRect p = frame_of(shell.window("pill"));
    EXPECT_EQ(p.size.width, 320);
    EXPECT_EQ(p.origin.x, 560);
    EXPECT_EQ(p.origin.y, 808);
    shell.exit(0);
  });
}

TEST_F(OnMac, NavigationIsJudgedBeforeItStartsAndLocalPagesAreServed) {
  run({"orvel"}, [&](MacShell& shell, App&) {
    id pill = window(shell, "pill").web_view();
    id main = window(shell, "main").web_view();
    realkit_reset();
    EXPECT_EQ(realkit_navigate(pill, "http://localhost:5173/mac", 1), 1);
    EXPECT_EQ(realkit_navigate(pill, "https://example.com/", 1), 0);
    EXPECT_EQ(realkit_navigate(pill, "http://localhost:5173/download/Orvel.dmg", 1), 0);
    EXPECT_EQ(realkit_navigate(pill, "https://example.com/frame", 0), 1);  // inside the page
    EXPECT_EQ(realkit_navigate(main, "https://checkout.stripe.com/pay", 1), 1);
    EXPECT_EQ(realkit_navigate(main, "mailto:hello@orvel.io", 1), 0);
    // A new window is never opened: an address of ours loads in place.
    EXPECT_EQ(realkit_navigate(main, "http://localhost:5173/settings", -1), 0);
    EXPECT_EQ(log_of("NSWorkspace openURL:"),
              (Lines{"NSWorkspace openURL: https://example.com/",
                     "NSWorkspace openURL: http://localhost:5173/download/Orvel.dmg",
                     "NSWorkspace openURL: mailto:hello@orvel.io"}));
    EXPECT_EQ(log_of("WKWebView loadRequest:"),
              Lines{"WKWebView loadRequest: http://localhost:5173/settings"});

    EXPECT_TRUE(
        std::string(realkit_scheme_task(pill, "orvel://localhost/")).starts_with("response data "));
    EXPECT_EQ(std::string(realkit_scheme_task(pill, "orvel://localhost/secret")),
              "fail NSURLErrorDomain -1100");
    shell.exit(0);
  });
}

// What WebKit leaves to its UI delegate, answered as WebKitGTK does by itself: each panel shows
// and its completion handler hears the user's answer once; a new window loads in place when the
// window's policy lets it, and goes to the system otherwise.
TEST_F(OnMac, APagesAlertsConfirmsPromptsAndFilePickersReachTheUser) {
  run({"orvel", "--at-login"}, [&](MacShell& shell, App&) {
    id main = window(shell, "main").web_view();
    id pill = window(shell, "pill").web_view();
    const struct {
      const char* kind;
      long button;
      const char* typed;
      const char* answer;
    } cases[] = {
        {"alert", 1000, nullptr, "done"}, {"confirm", 1000, nullptr, "YES"},
        {"confirm", 1001, nullptr, "NO"}, {"prompt", 1000, "45", "45"},
        {"prompt", 1000, nullptr, "25"},  {"prompt", 1001, "45", "nil"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.button));
      realkit_reset();
      EXPECT_STREQ(realkit_js_panel(pill, c.kind, "Sign out?", c.button, c.typed), c.answer);
      // At login the application is an accessory one, never active: the alert brings it forward.
      const Lines expected_buttons = std::string(c.kind) == "alert"
                                         ? Lines{"NSAlert addButtonWithTitle: @\"OK\""}
                                         : Lines{"NSAlert addButtonWithTitle: @\"OK\"",
                                                 "NSAlert addButtonWithTitle: @\"Cancel\""};
      EXPECT_EQ(log_of("NSAlert addButtonWithTitle:"), expected_buttons);
      EXPECT_EQ(log_of("NSAlert setMessageText:"), Lines{"NSAlert setMessageText: @\"Sign out?\""});
      EXPECT_EQ(log_of("NSAlert runModal").size(), 1u);
      EXPECT_TRUE(log_of("NSAlert runModal")[0].ends_with("app active"));
    }
    realkit_reset();
    EXPECT_STREQ(realkit_js_panel(main, "prompt", "Minutes?", 1000, nullptr), "25");
    EXPECT_EQ(log_of("NSAlert setAccessoryView:"),
              Lines{"NSAlert setAccessoryView: <NSTextField>"});
    EXPECT_EQ(log_of("NSTextField setStringValue:"), Lines{"NSTextField setStringValue: @\"25\""});

    const struct {
      int multiple, directories;
      long response;
      const char* chosen;
      const char* answer;
      const char* shown;
    } pickers[] = {
        {0, 0, 1, "/Users/me/notes.txt", "file:///Users/me/notes.txt",
         "files YES, directories NO, multiple NO"},
        {1, 1, 1, "/Users/me/notes.txt /Users/me/Photos",
         "file:///Users/me/notes.txt file:///Users/me/Photos",
         "files YES, directories YES, multiple YES"},
        {1, 0, 0, "/Users/me/notes.txt", "nil", "files YES, directories NO, multiple YES"},
    };
    for (const auto& p : pickers) {
      SCOPED_TRACE(p.shown);
      realkit_reset();
      EXPECT_STREQ(realkit_open_panel(main, p.multiple, p.directories, p.response, p.chosen),
                   p.answer);
      EXPECT_EQ(log_of("NSOpenPanel runModal"),
                Lines{"NSOpenPanel runModal " + std::string(p.shown) + ", app active"});
    }
    shell.exit(0);
  });
}

TEST_F(OnMac, ANewWindowLoadsInPlaceOrGoesToTheSystemByTheWindowsPolicy) {
  run({"orvel"}, [&](MacShell& shell, App&) {
    id main = window(shell, "main").web_view();
    id pill = window(shell, "pill").web_view();
    realkit_reset();
    EXPECT_STREQ(realkit_new_window(main, "http://localhost:5173/settings"), "nil");
    EXPECT_STREQ(realkit_new_window(main, "https://example.com/help"), "nil");
    EXPECT_STREQ(realkit_new_window(pill, "https://checkout.stripe.com/pay"), "nil");
    EXPECT_STREQ(realkit_new_window(main, "https://checkout.stripe.com/pay"), "nil");
    EXPECT_STREQ(realkit_new_window(main, "about:blank"), "nil");
    EXPECT_EQ(log_of("NSWorkspace openURL:"),
              (Lines{"NSWorkspace openURL: https://example.com/help",
                     "NSWorkspace openURL: https://checkout.stripe.com/pay"}));
    EXPECT_EQ(log_of("WKWebView loadRequest:"),
              (Lines{"WKWebView loadRequest: http://localhost:5173/settings",
                     "WKWebView loadRequest: https://checkout.stripe.com/pay"}));
    EXPECT_EQ(log_of("OrvelFirstMouseWebView loadRequest:"), Lines{});
    shell.exit(0);
  });
}

// What a page cannot show is saved in the Downloads folder under a name that takes nothing's
// place; WebKit by itself would drop it.
TEST_F(OnMac, AttachmentsAndDownloadLinksAreSavedInTheDownloadsFolder) {
  run({"orvel"}, [&](MacShell& shell, App&) {
    id main = window(shell, "main").web_view();
    const struct {
      int can_show;
      const char* disposition;
      int policy;
    } responses[] = {
        {1, nullptr, 1},      {1, "inline", 1},
        {0, nullptr, 2},      {1, "attachment; filename=\"sessions.csv\"", 2},
        {1, "ATTACHMENT", 2}, {1, "attachments", 1},
    };
    for (const auto& r : responses) {
      SCOPED_TRACE(r.disposition ? r.disposition : "none");
      EXPECT_EQ(realkit_response(main, "http://localhost:5173/export", r.can_show, r.disposition),
                r.policy);
    }
    // <a download>: saved when the window may load it, never loaded as a page.
    EXPECT_EQ(realkit_navigate_download(main, "http://localhost:5173/export.csv", 1, 1), 2);
    EXPECT_EQ(realkit_navigate_download(main, "blob:http://localhost:5173/5e1d", 0, 1), 2);
    EXPECT_EQ(realkit_navigate_download(main, "https://example.com/x.csv", 1, 1), 0);

    const std::string downloads = "file://" + (home_ / "Downloads").string();
    EXPECT_EQ(std::string(realkit_download(main, "http://localhost:5173/e", "sessions.csv")),
              downloads + "/sessions.csv");
    std::ofstream(home_ / "Downloads" / "sessions.csv") << "taken\n";
    EXPECT_EQ(std::string(realkit_download(main, "http://localhost:5173/e", "sessions.csv")),
              downloads + "/sessions 2.csv");
    EXPECT_EQ(std::string(realkit_download(main, "http://localhost:5173/e", "../../.profile")),
              downloads + "/_.._.profile");
    shell.exit(0);
  });
}

TEST_F(OnMac, AFailedLoadOfTheWebAppShowsTheOfflinePageUntilTheNetworkReturns) {
  run({"orvel"}, [&](MacShell& shell, App&) {
    MacWindow& pill = window(shell, "pill");
    MacWindow& main = window(shell, "main");
    realkit_reset();
    realkit_fail_load(pill.web_view(), "http://localhost:5173/mac", -1009);
    realkit_fail_load(main.web_view(), "http://localhost:5173/", -1004);
    realkit_fail_load(main.web_view(), "https://checkout.stripe.com/pay", -1009);  // not ours
    realkit_fail_load(main.web_view(), "http://localhost:5173/sessions", -999);    // cancelled
    EXPECT_EQ(log_of("OrvelFirstMouseWebView loadSimulatedRequest:"),
              Lines{"OrvelFirstMouseWebView loadSimulatedRequest:responseHTMLString: "
                    "http://localhost:5173/mac <compact offline page>"});
    EXPECT_EQ(log_of("WKWebView loadSimulatedRequest:"),
              Lines{"WKWebView loadSimulatedRequest:responseHTMLString: http://localhost:5173/ "
                    "<offline page>"});
    EXPECT_EQ(pill.url(), "http://localhost:5173/mac");  // the window keeps the failed address
    realkit_finish_load(pill.web_view());                // the offline page itself
    EXPECT_TRUE(pill.offline());

    // The network comes back: both pages load again.
    realkit_reset();
    ASSERT_EQ(realkit_network(2), 1);
    ASSERT_EQ(realkit_network(1), 1);
    EXPECT_EQ(log_of("OrvelFirstMouseWebView loadRequest:"),
              Lines{"OrvelFirstMouseWebView loadRequest: http://localhost:5173/mac"});
    EXPECT_EQ(log_of("WKWebView loadRequest:"),
              Lines{"WKWebView loadRequest: http://localhost:5173/"});
    realkit_finish_load(pill.web_view());
    EXPECT_FALSE(pill.offline());

    // Still failing meanwhile: tried again after 2 s, then after 4 s.
    realkit_fail_load(main.web_view(), "http://localhost:5173/", -1004);
    realkit_finish_load(main.web_view());
    realkit_reset();
    realkit_advance_ms(1999);
    EXPECT_EQ(log_of("WKWebView loadRequest:"), Lines{});
    realkit_advance_ms(1);
    EXPECT_EQ(log_of("WKWebView loadRequest:"),
              Lines{"WKWebView loadRequest: http://localhost:5173/"});
    shell.exit(0);
  });
}

TEST_F(OnMac, ClosingHidesTheDashboardAndReopenBringsItBack) {
  run({"orvel"}, [&](MacShell& shell, App&) {
    MacWindow& main = window(shell, "main");
    realkit_reset();
    realkit_close(main.native());
    EXPECT_FALSE(*main.is_visible());
    EXPECT_EQ(realkit_alert_sounds(), 0);       // Cmd+W hides without a beep
    EXPECT_EQ(realkit_activation_policy(), 1);  // Accessory
    // A close request on a panel (Close in the Window menu) only hides it too.
    MacWindow& pill = window(shell, "pill");
    realkit_close(pill.native());
    EXPECT_FALSE(*pill.is_visible());
    EXPECT_EQ(realkit_alert_sounds(), 0);
    ASSERT_TRUE(pill.show());

    EXPECT_EQ(realkit_reopen(), 1);
    EXPECT_TRUE(*main.is_visible());
    EXPECT_EQ(realkit_key_window(), main.native());
    EXPECT_EQ(realkit_activation_policy(), 0);
    shell.exit(0);
  });
}

TEST_F(OnMac, ShortcutsAndTheTrayDriveThePanels) {
  run({"orvel", "--at-login"}, [&](MacShell& shell, App&) {
    MacWindow& card = window(shell, "card");
    EXPECT_EQ(realkit_activation_policy(), 1);  // at login: no Dock icon
    EXPECT_FALSE(*window(shell, "main").is_visible());
    realkit_reset();
    // Control+Option+P: the physical P key (0x23) with control and option.
    ASSERT_EQ(realkit_press_hotkey(0x23, kControlKey | kOptionKey, 1), 1);
    EXPECT_TRUE(*card.is_visible());
    EXPECT_EQ(realkit_key_window(), card.native());
    EXPECT_EQ(log_of("OrvelFirstMouseWebView evaluateJavaScript:completionHandler:"),
              (Lines{"OrvelFirstMouseWebView evaluateJavaScript:completionHandler: "
                     "window.orvelMac && window.orvelMac('sync')",
                     "OrvelFirstMouseWebView evaluateJavaScript:completionHandler: "
                     "window.orvelMac && window.orvelMac('park')"}));
    ASSERT_EQ(realkit_press_hotkey(0x23, kControlKey | kOptionKey, 0), 1);  // release: nothing
    // Another application's hot key, or one not (or no longer) ours, goes on to the next
    // handler: Carbon lets several applications register one combination.
    EXPECT_EQ(realkit_hotkey_answer(four_chars("Othr"), 1), -9874);  // eventNotHandledErr
    EXPECT_EQ(realkit_hotkey_answer(kHotKeySignature, 4242), -9874);

    // "shortcuts_on" false lets every key go.
    id pill = window(shell, "pill").web_view();
    realkit_page_call(pill, R"(["shortcuts_on",{"on":false}])", "http", "localhost", 5173);
    EXPECT_EQ(realkit_hotkeys_registered(), 0u);
    realkit_page_call(pill, R"(["shortcuts_on",{"on":true}])", "http", "localhost", 5173);
    EXPECT_EQ(realkit_hotkeys_registered(), 4u);

    // The page writes the tray's title in digits of one width; Quit in the tray ends the loop.
    realkit_page_call(pill,
                      R"(["tray_state",{"title":"24:59","line":"Deep work","primary":"Pause",)"
                      R"("running":true}])",
                      "http", "localhost", 5173);
    EXPECT_EQ(std::string(realkit_tray_title()), " 24:59");
    EXPECT_EQ(log_of("NSStatusBarButton setFont:"),
              Lines{"NSStatusBarButton setFont: <monospacedDigits 13>"});
    realkit_choose_tray_item(11);  // "Quit Orvel"
  });
}

// A property WebKit refuses (here by key-value coding) costs that property alone: every window
// is made, the start goes on, and the refusal is one diagnostic line a window.
TEST_F(OnMac, ARefusedWindowPropertyIsReportedAndTheStartGoesOn) {
  realkit_reject_key("drawsBackground");
  const int code = run({"orvel"}, [&](MacShell& shell, App&) {
    for (const char* label : {"main", "pill", "card"}) EXPECT_NE(shell.window(label), nullptr);
    EXPECT_TRUE(*window(shell, "pill").is_visible());
    EXPECT_EQ(realkit_hotkeys_registered(), 4u);  // setup went on past the windows
    shell.exit(0);
  });
  EXPECT_EQ(code, 0);
  const std::string refused =
      "window goes on without a transparent page background: [<WKWebView> "
      "setValue:forUndefinedKey:]: this class is not key value coding-compliant for the key "
      "drawsBackground.";
  EXPECT_EQ(diagnostics_, (Lines{"[orvel] the pill " + refused, "[orvel] the card " + refused}));
}

TEST_F(OnMac, TheSessionEndingQuitsLikeQuit) {
  bool asked = false;
  bool ran_late = false;
  const int code = run({"orvel"}, [&](MacShell& shell, App& app) {
    (void)shell.post_after(std::chrono::milliseconds(400), [&] { ran_late = true; });
    ASSERT_EQ(realkit_signal(SIGTERM), 1);
    asked = app.stopping().stop_requested();  // the exit was asked for through the hooks
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(asked);
  realkit_advance_ms(1000);  // the timer fires after the loop: it must not run the task
  EXPECT_FALSE(ran_late);
}

// The commands that answer later answer from a worker: the reply still reaches WebKit's block on
// the main thread, and the block is let go there (TearDown checks).
TEST_F(OnMac, ALaterReplyIsAnsweredAndReleasedOnTheMainThread) {
  run({"orvel"}, [&](MacShell& shell, App&) {
    id pill = window(shell, "pill").web_view();
    EXPECT_EQ(realkit_page_call(pill, R"(["update_check",{}])", "http", "localhost", 5173), 0);
    for (int i = 0; i < 1000 && !*realkit_reply(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      realkit_run_queued();
    }
    EXPECT_NE(std::string(realkit_reply()), "") << "no reply";
    shell.exit(0);
  });
}

// The page is told what the system will do at the next login: a login item the user switched off
// in System Settings (Allow in the Background) is off though its agent's file is there.
TEST_F(OnMac, TheLoginItemsStateIsTheSystems) {
  run({"orvel"}, [&](MacShell& shell, App&) {
    id pill = window(shell, "pill").web_view();
    const fs::path agent = home_ / "Library" / "LaunchAgents" / "Orvel.plist";
    ASSERT_TRUE(fs::exists(agent));  // the first start turned it on
    const struct {
      long status;
      bool file;
      const char* told;
    } rows[] = {{1, true, "ok true"}, {2, true, "ok false"},  {0, true, "ok true"},
                {3, true, "ok true"}, {1, false, "ok false"}, {2, false, "ok false"}};
    for (const auto& row : rows) {
      SCOPED_TRACE(std::to_string(row.status) + (row.file ? " with the file" : " without"));
      if (row.file)
        realkit_page_call(pill, R"(["login_item",{"on":true}])", "http", "localhost", 5173);
      else
        fs::remove(agent);
      realkit_reset();
      realkit_set_legacy_status(row.status);
      realkit_page_call(pill, R"(["login_item",{}])", "http", "localhost", 5173);
      EXPECT_STREQ(realkit_reply(), row.told);
      EXPECT_EQ(
          log_of("SMAppService"),
          row.file ? Lines{"SMAppService statusForLegacyURL: file://" + agent.string()} : Lines{});
    }
    shell.exit(0);
  });
}

// A second launch of the program, however it was started (launchd's agent, a login item, a
// second run), hands its request to the running one and ends with status 0: one program keeps
// the hot keys, the pill and the tray.
TEST_F(OnMac, ASecondLaunchHandsItsRequestToTheRunningProgramAndEnds) {
  std::string bundle_id;
  run({"orvel", "--at-login"}, [&](MacShell& shell, App&) {
    bundle_id = shell.config().bundle_id;
    MacWindow& card = window(shell, "card");
    MacWindow& main = window(shell, "main");
    ASSERT_FALSE(*card.is_visible());
    ASSERT_FALSE(*main.is_visible());
    // The later launch in a process of its own, with this program's identity.
    auto launch = [&](std::vector<std::string> args, std::optional<std::string> action) {
      shell::BackendConfig config = shell.config();
      config.launch_action = std::move(action);
      const pid_t child = ::fork();
      if (child == 0) {
        struct : shell::AppHooks {
          shell::Status setup() override { return shell::fail("the second launch set up"); }
          void window_event(const std::string&, shell::WindowEvent&) override {}
          void run_event(shell::RunEventKind) override {}
          void command(const shell::CommandCall&, shell::Reply) override {}
        } hooks;
        MacShell second(std::move(args), std::move(config));
        std::_Exit(second.run(hooks));
      }
      int status = -1;
      for (int i = 0; i < 1000; ++i) {
        realkit_run_queued();
        if (::waitpid(child, &status, WNOHANG) == child) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      realkit_run_queued();
      return status;
    };
    int status = launch({"orvel", "--action", "card"}, "card");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(*card.is_visible());
    EXPECT_FALSE(*main.is_visible());
    status = launch({"orvel"}, std::nullopt);  // opened again: the dashboard comes back
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(*main.is_visible());
    EXPECT_EQ(realkit_hotkeys_registered(), 4u);
    shell.exit(0);
  });
  // Once this program has ended, a launch is the program itself.
  const fs::path folder = home_ / "Library" / "Application Support" / bundle_id;
  EXPECT_FALSE(fs::exists(folder / "instance.sock"));
  auto claim = shell::claim_instance(folder, "card", [](shell::LaunchAsk) {});
  EXPECT_EQ(claim.outcome, shell::InstanceClaim::Outcome::Primary) << claim.why;
}

// After an update: `open` first; when LaunchServices fails, the bundle's executable itself, in a
// session of its own so that launchd ending the agent's process group does not end it too.
TEST_F(OnMac, RestartFallsBackWhenOpenFails) {
  const fs::path open = home_ / "open";
  const fs::path started = home_ / "started";
  {
    std::ofstream script(open);
    script << "#!/bin/sh\nexit 1\n";
  }
  fs::permissions(open, fs::perms::owner_all);
  run({"orvel"}, [&](MacShell& shell, App&) {
    shell.request_restart({{open.string(), "-n", "-g", "/Applications/Orvel.app"},
                           {"/bin/sh", "-c",
                            "read -r pid comm state ppid group session rest < /proc/$$/stat; "
                            "echo \"$0 $$ $group $session\" > " +
                                started.string(),
                            "--at-login"}});
    shell.exit(0);
  });
  std::istringstream in(whole_line(started, std::chrono::seconds(2)));
  std::string argument;
  long pid = 0, group = 0, session = 0;
  in >> argument >> pid >> group >> session;
  EXPECT_EQ(argument, "--at-login");
  // The leader of a new session and of its process group, not in this one's.
  EXPECT_EQ(session, pid);
  EXPECT_EQ(group, pid);
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
}

// Quit in the application menu, and the system quitting the application (logout, restart,
// shutdown), send -terminate:. The answer lets it go ahead (a cancel would cancel the logout);
// the application hears of the quit first, a requested restart starts, and AppKit ends the
// process with status 0.
TEST_F(OnMac, ATerminationIsAnsweredSoItGoesAheadAndTheProcessEndsWell) {
  const fs::path heard = home_ / "heard";
  const fs::path restarted = home_ / "restarted";
  EXPECT_EXIT(
      {
        run({"orvel"}, [&](MacShell& shell, App& app) {
          // Kept to the end of the process, which never returns here.
          static std::unique_ptr<StopCallback> kept;
          kept = std::make_unique<StopCallback>(app.stopping(),
                                                [&] { std::ofstream(heard) << "quit\n"; });
          shell.request_restart({{"/bin/sh", "-c", "echo started > " + restarted.string()}});
          realkit_terminate();
        });
        std::exit(3);  // the loop returned: the termination was cancelled
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::exists(heard));
  for (int i = 0; i < 200 && !fs::exists(restarted); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(restarted));
}

// An update waiting on the administrator prompt when the user quits: from the tray, by SIGTERM
// (launchd), or by -terminate: (Command-Q, logout, shutdown). The prompt's program is told to end
// with a signal it has not inherited as ignored, the process exits 0, the install's temporary
// folders are gone and the installed app is the one it was.
TEST_F(OnMac, QuittingEndsAPendingAdministratorPrompt) {
  const fs::path bin = home_ / "bin", marker = home_ / "prompt", tmp = home_ / "tmp";
  const fs::path app = home_ / "apps" / "orvel", quit_at = home_ / "quit-at";
  fs::create_directories(bin);
  {
    // A shell that starts with SIGTERM ignored cannot trap it: "ended" proves it was not.
    std::ofstream fake(bin / "osascript");
    fake << "#!/bin/sh\ntrap 'echo ended >> " << marker.string()
         << "; exit 143' TERM\necho waiting > " << marker.string()
         << "\nwhile :; do sleep 0.02; done\n";
  }
  fs::permissions(bin / "osascript", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  fs::create_directories(home_ / "pkg" / "orvel-2" / "bin");
  {
    // An update must carry a program for this machine: an ELF header is what the folder layout
    // asks for (64-bit, little-endian, ET_DYN, this processor's e_machine).
#if defined(__aarch64__) || defined(__arm64__)
    const char machine = char(183);
#else
    const char machine = char(62);
#endif
    std::string elf =
        "\x7f"
        "ELF\x02\x01\x01";
    elf.resize(16, '\0');
    elf += {'\x03', '\0', machine, '\0'};
    elf.resize(64, '\0');
    std::ofstream(home_ / "pkg" / "orvel-2" / "bin" / "orvel", std::ios::binary) << elf;
    fs::permissions(home_ / "pkg" / "orvel-2" / "bin" / "orvel", fs::perms(0755));
  }
  ASSERT_EQ(std::system(("tar -C '" + (home_ / "pkg").string() + "' -czf '" +
                         (home_ / "pkg.tgz").string() + "' orvel-2")
                            .c_str()),
            0);
  std::ifstream packed(home_ / "pkg.tgz", std::ios::binary);
  const std::string package((std::istreambuf_iterator<char>(packed)), {});

  // Starts an install that needs administrator rights, and waits for its prompt.
  auto start_install = [&](App& application) {
    application.runtime().spawn([&, stop = application.stopping()] {
      updater::InstallTarget target;
      target.executable = app / "bin" / "orvel";
      target.layout = updater::Layout::LinuxDir;
      target.temp_dir = tmp;
      target.stop = stop;
      target.before_step = [](std::string_view step) { return step == "exchange" ? EACCES : 0; };
      target.privileged = updater::macos_privileged_runner(stop);
      (void)updater::install(target, package);
    });
    for (int i = 0; i < 500 && !fs::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ofstream(quit_at) << std::chrono::steady_clock::now().time_since_epoch().count();
  };
  const char* ways[] = {"tray", "SIGTERM", "terminate"};
  for (const std::string way : ways) {
    SCOPED_TRACE(way);
    fs::remove_all(app);
    fs::remove_all(tmp);
    fs::remove(marker);
    fs::create_directories(app / "bin");
    fs::create_directories(tmp);
    std::ofstream(app / "bin" / "orvel") << "old\n";
    auto quit = [&](MacShell&, App& application) {
      start_install(application);
      if (way == "tray")
        realkit_choose_tray_item(11);  // "Quit Orvel"
      else if (way == "SIGTERM")
        ASSERT_EQ(realkit_signal(SIGTERM), 1);
      else
        realkit_terminate();
    };
    if (way == "terminate") {
      EXPECT_EXIT(
          {
            run({"orvel"}, quit);
            std::exit(3);
          },
          ::testing::ExitedWithCode(0), "");
    } else {
      EXPECT_EQ(run({"orvel"}, quit), 0);
    }
    std::ifstream at(quit_at);
    long long asked = 0;
    at >> asked;
    const auto took = std::chrono::steady_clock::now().time_since_epoch().count() - asked;
    std::printf("[ measure  ] %s: the process was gone %.0f ms after the quit\n", way.c_str(),
                static_cast<double>(took) / 1e6);
    std::ifstream said(marker);
    const std::string text((std::istreambuf_iterator<char>(said)), {});
    EXPECT_EQ(text, "waiting\nended\n");
    EXPECT_TRUE(fs::is_empty(tmp));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ifstream installed(app / "bin" / "orvel");
    std::string line;
    std::getline(installed, line);
    EXPECT_EQ(line, "old");
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace orvel::mac
