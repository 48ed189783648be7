// Page commands and their admission, words to pages, the tray, the shortcuts and launch at login.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "app/actions.h"
#include "app/commands.h"
#include "app/login.h"
#include "app/origin.h"
#include "app/shortcuts.h"
#include "app/tell.h"
#include "app/tray.h"
#include "app_fixture.h"
#include "config/embedded.h"

namespace orvel::testing {
namespace {

using shell::HotkeyState;

TEST(Admission, ByCommandWindowAndOrigin) {
  auto config = materialise_config();
  ASSERT_TRUE(config);
  const std::string origin = config->origin.origin().serialize();
  const struct {
    const char* window;
    std::string frame;
    const char* command;
    const char* error;  // nullptr: admitted
  } cases[] = {
      {"pill", origin + "/mac", "tray_state", nullptr},
      {"card", origin + "/mac?view=card#x", "update_install", nullptr},
      {"pill", "https://preview.orvel.io/any/path", "start_dragging", nullptr},
      {"card", "http://localhost:5173/mac?view=card", "pill_show", nullptr},
      {"card", "orvel://localhost/index.html", "pill_show", nullptr},
      {"card", "orvel://evil.example/index.html", "pill_show",
       "Command pill_show not allowed by ACL"},
      {"card", "orvel://localhost.evil.example/", "pill_show",
       "Command pill_show not allowed by ACL"},
      {"card", "http://localhost:5174/mac", "pill_show", "Command pill_show not allowed by ACL"},
      {"pill", "https://preview.orvel.io:8443/", "pill_show",
       "Command pill_show not allowed by ACL"},
      {"pill", "http://preview.orvel.io/", "pill_show", "Command pill_show not allowed by ACL"},
      {"pill", "https://evil.example/", "pill_show", "Command pill_show not allowed by ACL"},
      {"pill", "null", "pill_show", "Command pill_show not allowed by ACL"},
      {"main", origin + "/", "login_item", "Command login_item not allowed by ACL"},
      {"settings", origin + "/", "pill_show", "Command pill_show not allowed by ACL"},
      {"pill", origin + "/mac", "Pill_Show", "Command Pill_Show not found"},
      {"main", origin + "/", "open_url", "Command open_url not found"},
      {"pill", origin + "/mac", "open_url", "Command open_url not found"},
      {"card", origin + "/mac?view=card", "download_and_install",
       "Command download_and_install not found"},
  };
  for (const auto& c : cases) {
    auto admitted = admit(*config, c.window, c.frame, c.command);
    if (!c.error) {
      EXPECT_TRUE(admitted) << c.window << " " << c.frame << " " << c.command << ": "
                            << admitted.error();
    } else {
      ASSERT_FALSE(admitted) << c.window << " " << c.frame << " " << c.command;
      EXPECT_EQ(admitted.error(), c.error);
    }
  }
}

TEST(Commands, RefusedCallsChangeNothing) {
  Started s;
  auto before = s.shell->launch_agent().is_enabled();
  auto reply = s.call("main", "login_item", R"({"on":false})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Command login_item not allowed by ACL");
  EXPECT_EQ(s.shell->launch_agent().is_enabled(), before);
}

TEST(Commands, ArgumentErrorsNameTheFirstBadKey) {
  Started s;
  const struct {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"card_show", R"({"show":"yes"})",
       "invalid args `show` for command `card_show`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"card_show", R"({})",
       "invalid args `show` for command `card_show`: command card_show missing required key show"},
      {"tray_state", R"({"line":1})",
       "invalid args `title` for command `tray_state`: command tray_state missing required key "
       "title"},
      {"tray_state", R"({"title":"a","line":"b","primary":"c","running":1})",
       "invalid args `running` for command `tray_state`: invalid type: integer `1`, expected a "
       "boolean"},
      {"pill_size", R"({"w":"wide","h":2})",
       "invalid args `w` for command `pill_size`: invalid type: string \"wide\", expected f64"},
      {"pill_size", R"({"w":100})",
       "invalid args `h` for command `pill_size`: command pill_size missing required key h"},
      {"login_item", R"({"on":"no"})",
       "invalid args `on` for command `login_item`: invalid type: string \"no\", expected a "
       "boolean"},
      {"open_dashboard", R"({"path":null})",
       "invalid args `path` for command `open_dashboard`: invalid type: null, expected a string"},
      {"shortcuts_on", R"({"on":[true]})",
       "invalid args `on` for command `shortcuts_on`: invalid type: sequence, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto reply = s.call("card", c.command, c.args);
    ASSERT_FALSE(reply) << c.command;
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_FALSE(s.w("card").visible);
  EXPECT_TRUE(s.told().empty());
}

TEST(Commands, RepliesOfTheSynchronousCommands) {
  Started s;
  EXPECT_EQ(s.call("pill", "pill_size", R"({"w":300,"h":44})"), "null");
  EXPECT_EQ(s.call("pill", "pill_home"), "null");
  EXPECT_EQ(s.pos("pill"), (shell::LogicalPosition{570, 48}));
  EXPECT_EQ(s.call("pill", "front_app"), "null");
  s.shell->frontmost = "  Safari\t";
  EXPECT_EQ(s.call("pill", "front_app"), "\"Safari\"");
  s.shell->frontmost = std::string(150, 'x');
  EXPECT_EQ(s.call("pill", "front_app"), "\"" + std::string(100, 'x') + "\"");
  s.shell->frontmost = std::string(150, 'e') + "\u00e9";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\u00e9";
  s.shell->frontmost = hundred + "\u00e9\u00e9";
  EXPECT_EQ(s.call("pill", "front_app"), "\"" + hundred + "\"");
  s.shell->frontmost = "   ";
  EXPECT_EQ(s.call("pill", "front_app"), "null");
  EXPECT_EQ(s.call("pill", "shortcuts_on", R"({"on":true})"), "null");
  EXPECT_EQ(s.call("pill", "start_dragging"), "null");
  EXPECT_EQ(s.w("pill").drags, 1);
}

TEST(Commands, UpdateInstallBeforeAnyCheck) {
  Started s;
  auto reply = s.call("card", "update_install");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "no update found yet");
}

TEST(Commands, TableNamesEveryKnownCommandAndItsPermissions) {
  // Every command a page may call, where it runs, and the permissions that grant and deny it,
  // written out as the pages and the configuration spell them.
  using enum Command::Runs;
  const struct {
    const char* name;
    Command::Runs runs;
    const char* allow;
    const char* deny;
  } expected[] = {
      {"card_show", OnMainThread, "allow-card-show", "deny-card-show"},
      {"front_app", OnMainThread, "allow-front-app", "deny-front-app"},
      {"login_item", OnMainThread, "allow-login-item", "deny-login-item"},
      {"open_dashboard", OnMainThread, "allow-open-dashboard", "deny-open-dashboard"},
      {"pill_hide", OnMainThread, "allow-pill-hide", "deny-pill-hide"},
      {"pill_home", OnMainThread, "allow-pill-home", "deny-pill-home"},
      {"pill_show", OnMainThread, "allow-pill-show", "deny-pill-show"},
      {"pill_size", OnMainThread, "allow-pill-size", "deny-pill-size"},
      {"shortcuts_on", OnMainThread, "allow-shortcuts-on", "deny-shortcuts-on"},
      {"start_dragging", OnMainThread, "allow-start-dragging", "deny-start-dragging"},
      {"sync_windows", OnMainThread, "allow-sync-windows", "deny-sync-windows"},
      {"tray_state", OnMainThread, "allow-tray-state", "deny-tray-state"},
      {"update_check", OnWorkers, "allow-update-check", "deny-update-check"},
      {"update_install", OnWorkers, "allow-update-install", "deny-update-install"},
  };
  ASSERT_EQ(command_table().size(), std::size(expected));
  ASSERT_EQ(known_commands().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    const Command& command = command_table()[i];
    EXPECT_EQ(command.name, e.name);
    EXPECT_EQ(command.runs, e.runs) << e.name;
    EXPECT_EQ(known_commands()[i], e.name);
    EXPECT_EQ(find_command(e.name), &command) << e.name;
    EXPECT_EQ(allow_permission(e.name), e.allow);
    EXPECT_EQ(deny_permission(e.name), e.deny);
  }
  EXPECT_EQ(find_command(""), nullptr);
  EXPECT_EQ(find_command("pill-home"), nullptr);
  EXPECT_EQ(find_command("Pill_home"), nullptr);
}

TEST(AsyncRuntime, AStalledTaskNeverHoldsUpTheNext) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> third_ran;
  {
    AsyncRuntime runtime;
    runtime.spawn([released] { released.wait(); });
    runtime.spawn([released] { released.wait(); });
    runtime.spawn([&third_ran] { third_ran.set_value(); });
    EXPECT_EQ(third_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
    runtime.drain();
  }
}

// An update check against an endpoint that never answers: quitting ends it at once, and the
// page still gets its one answer.
TEST(Commands, QuitEndsAStalledUpdateCheck) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);  // connections wait in the backlog, never answered
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  Config config = config_with_origin();
  config.update_endpoints = {"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/m"};

  auto s = std::make_unique<Started>(MemoryShell::Options{}, true, std::move(config));
  std::promise<std::expected<std::string, std::string>> answer;
  auto answered = answer.get_future();
  const std::string frame = page(s->app->config(), "/mac");
  s->hooks->command(
      {"pill", frame, "update_check", "{}"},
      [&answer](std::expected<std::string, std::string> a) { answer.set_value(std::move(a)); });
  s->hooks->command({"pill", frame, "update_check", "{}"},
                    [](std::expected<std::string, std::string>) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  const auto begun = std::chrono::steady_clock::now();
  s->hooks->run_event(shell::RunEventKind::ExitRequested);
  s.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto got = answered.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the update was cancelled: Orvel is quitting");
  close(listener);
}

TEST(Words, TellAndSyncWindows) {
  Started s;
  ASSERT_TRUE(s.call("pill", "sync_windows"));
  ASSERT_TRUE(s.call("card", "sync_windows"));
  EXPECT_EQ(s.told(), (std::vector<std::string>{"card:sync", "pill:sync"}));
  s.w("card").scripts.clear();
  tell(*s.app, "nowhere", "sync");  // no window: nothing
  sync_windows(*s.app, s.w("main"));
  EXPECT_EQ(s.w("pill").scripts.back(), "window.orvelMac && window.orvelMac('sync')");
  EXPECT_TRUE(s.w("card").scripts.empty());
  EXPECT_TRUE(s.w("main").scripts.empty());
}

TEST(Park, ShowsFocusesThenTellsSyncBeforePark) {
  Started s;
  s.w("pill").visible = false;
  s.shell->press("Ctrl+Alt+P", HotkeyState::Pressed);
  EXPECT_TRUE(s.w("pill").visible);
  EXPECT_TRUE(s.w("card").visible);
  EXPECT_EQ(s.shell->focused_label, "card");
  EXPECT_EQ(s.told(), (std::vector<std::string>{"card:sync", "card:park"}));
  s.shell->press("Ctrl+Alt+P", HotkeyState::Released);
  ASSERT_TRUE(s.shell->click_tray("park"));  // again while open: placed, focused, told again
  EXPECT_EQ(s.told().size(), 4u);
  auto& req = s.w("card").requests;
  EXPECT_EQ(req.back(), "set_focus");
}

TEST(Shortcuts, PressesActReleasesDoNot) {
  Started s;
  EXPECT_EQ(s.shell->registered_hotkeys(),
            (std::vector<std::string>{"Ctrl+Alt+D", "Ctrl+Alt+E", "Ctrl+Alt+P", "Ctrl+Alt+H"}));
  s.shell->press("Ctrl+Alt+D", HotkeyState::Released);
  EXPECT_TRUE(s.told().empty());
  s.shell->press("Ctrl+Alt+D", HotkeyState::Pressed);
  EXPECT_EQ(s.told(), std::vector<std::string>{"pill:toggle"});
  s.shell->press("Ctrl+Alt+H", HotkeyState::Pressed);
  EXPECT_FALSE(s.w("pill").visible);
  s.shell->press("Ctrl+Alt+E", HotkeyState::Pressed);  // shows the pill, then the card
  EXPECT_TRUE(s.w("pill").visible);
  EXPECT_TRUE(s.w("card").visible);
  // Combinations that are not ours reach the handler as nothing.
  on_shortcut(*s.app, {shell::kControl | shell::kAlt | shell::kShift, 'D'}, HotkeyState::Pressed);
  on_shortcut(*s.app, {shell::kSuper | shell::kAlt, 'D'}, HotkeyState::Pressed);
  on_shortcut(*s.app, {shell::kControl | shell::kAlt, 'X'}, HotkeyState::Pressed);
  EXPECT_EQ(s.told().size(), 2u);
}

TEST(Shortcuts, OffOnAndRefusals) {
  MemoryShell::Options o;
  o.hotkeys_refused = {"Ctrl+Alt+P"};
  Started s(o);
  EXPECT_EQ(s.shell->registered_hotkeys(),
            (std::vector<std::string>{"Ctrl+Alt+D", "Ctrl+Alt+E", "Ctrl+Alt+H"}));
  EXPECT_EQ(s.call("pill", "shortcuts_on", R"({"on":false})"), "null");
  EXPECT_TRUE(s.shell->registered_hotkeys().empty());
  s.shell->press("Ctrl+Alt+D", HotkeyState::Pressed);
  EXPECT_TRUE(s.told().empty());
  ASSERT_TRUE(s.shell->click_tray("primary"));  // the tray still works
  EXPECT_EQ(s.told(), std::vector<std::string>{"pill:toggle"});
  EXPECT_EQ(s.call("pill", "shortcuts_on", R"({"on":false})"), "null");
  EXPECT_EQ(s.call("pill", "shortcuts_on", R"({"on":true})"), "null");
  EXPECT_EQ(s.call("pill", "shortcuts_on", R"({"on":true})"), "null");
  EXPECT_EQ(s.shell->registered_hotkeys().size(), 3u);
}

TEST(Tray, BuiltWithTwelveEntries) {
  Started s;
  auto items = s.shell->tray_items();
  ASSERT_EQ(items.size(), 12u);
  const struct {
    bool separator;
    const char* id;
    const char* text;
    bool enabled;
    const char* accelerator;
  } expected[] = {
      {false, "line", "Orvel", false, nullptr},
      {true, "", "", true, nullptr},
      {false, "primary", "Start deep work", true, "Ctrl+Alt+D"},
      {false, "stop", "Stop", false, nullptr},
      {true, "", "", true, nullptr},
      {false, "park", "Park a thought", true, "Ctrl+Alt+P"},
      {false, "card", "Show the card", true, "Ctrl+Alt+E"},
      {false, "pill", "Show or hide the pill", true, "Ctrl+Alt+H"},
      {false, "home", "Move the pill to the top centre", true, nullptr},
      {true, "", "", true, nullptr},
      {false, "dashboard", "Open the dashboard", true, nullptr},
      {false, "quit", "Quit Orvel", true, "Cmd+Q"},
  };
  for (std::size_t i = 0; i < 12; ++i) {
    const auto& e = items[i]->entry;
    EXPECT_EQ(e.separator, expected[i].separator) << i;
    if (e.separator) continue;
    EXPECT_EQ(e.id, expected[i].id);
    EXPECT_EQ(e.text, expected[i].text);
    EXPECT_EQ(e.enabled, expected[i].enabled);
    EXPECT_EQ(e.accelerator, expected[i].accelerator
                                 ? shell::parse_shortcut(expected[i].accelerator)
                                 : std::nullopt);
    if (e.accelerator) {
      EXPECT_EQ(e.accelerator->text(), expected[i].accelerator);
    }
  }
  EXPECT_EQ(s.shell->tray_icon()->title, std::nullopt);
}

TEST(Tray, IconIsA44PixelTemplatePng) {
  auto size = png_dimensions(embedded::tray_png.view());
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, (std::pair<std::uint32_t, std::uint32_t>{44, 44}));
  EXPECT_EQ(embedded::tray_png.size, 1085u);
  std::string broken(embedded::tray_png.view());
  broken[40] ^= 0x55;
  EXPECT_FALSE(png_dimensions(broken));
  EXPECT_FALSE(png_dimensions("GIF89a"));
  EXPECT_FALSE(png_dimensions(std::string(embedded::tray_png.view().substr(0, 500))));
}

TEST(Tray, MenuActions) {
  Started s;
  EXPECT_FALSE(s.shell->click_tray("line"));
  EXPECT_FALSE(s.shell->click_tray("stop"));  // disabled until running
  s.w("pill").visible = false;
  ASSERT_TRUE(s.shell->click_tray("card"));
  EXPECT_TRUE(s.w("pill").visible);
  EXPECT_TRUE(s.w("card").visible);
  ASSERT_TRUE(s.shell->click_tray("card"));
  EXPECT_TRUE(s.w("pill").visible);
  EXPECT_FALSE(s.w("card").visible);
  s.shell->user_moves("pill", {10, 700});
  s.w("pill").visible = false;
  ASSERT_TRUE(s.shell->click_tray("home"));
  EXPECT_TRUE(s.w("pill").visible);
  EXPECT_EQ(s.pos("pill"), (shell::LogicalPosition{580, 48}));
  s.w("main").url_ = page(s.app->config(), "/settings");
  s.shell->user_closes("main");
  ASSERT_TRUE(s.shell->click_tray("dashboard"));
  EXPECT_TRUE(s.w("main").visible);
  EXPECT_EQ(s.w("main").url(), page(s.app->config(), "/settings"));
  ASSERT_TRUE(s.shell->click_tray("pill"));
  EXPECT_FALSE(s.w("pill").visible);
  EXPECT_EQ(s.shell->exit_code, std::nullopt);
  ASSERT_TRUE(s.shell->click_tray("quit"));
  EXPECT_EQ(s.shell->exit_code, 0);
}

TEST(Actions, FromTheCommandLine) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> action;  // nullopt: none asked for
    const char* error;                  // or refused with this text
  } cases[] = {
      {{"orvel"}, std::nullopt, nullptr},
      {{"orvel", "--at-login"}, std::nullopt, nullptr},
      {{"orvel", "--action", "park"}, "park", nullptr},
      {{"orvel", "--action=dashboard"}, "dashboard", nullptr},
      {{"orvel", "--at-login", "--action", "timer"}, "timer", nullptr},
      {{"orvel", "--action", "PARK"},
       std::nullopt,
       "unknown action \"PARK\": choose one of timer, card, park, pill, dashboard"},
      {{"orvel", "--action=quit"},
       std::nullopt,
       "unknown action \"quit\": choose one of timer, card, park, pill, dashboard"},
      {{"orvel", "--action"},
       std::nullopt,
       "--action needs the name of an action: one of timer, card, park, pill, dashboard"},
      {{"--action", "park"}, std::nullopt, nullptr},  // the program's own path is no argument
  };
  for (const auto& c : cases) {
    auto got = requested_action(c.args);
    if (c.error) {
      ASSERT_FALSE(got) << c.args.back();
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.action);
    }
  }
}

TEST(Actions, DoWhatTheirTrayEntriesDo) {
  Started s;
  (void)s.call("card", "card_show", R"({"show":false})");
  const auto told_before = s.told().size();
  s.hooks->launch_action("timer");
  EXPECT_EQ(s.told().back(), "pill:toggle");
  s.w("pill").visible = false;
  s.hooks->launch_action("card");
  EXPECT_TRUE(s.w("pill").visible);
  EXPECT_TRUE(s.w("card").visible);
  s.hooks->launch_action("card");
  EXPECT_FALSE(s.w("card").visible);
  s.hooks->launch_action("park");
  EXPECT_TRUE(s.w("card").visible);
  EXPECT_EQ(s.shell->focused_label, "card");
  EXPECT_EQ(s.told().back(), "card:park");
  s.hooks->launch_action("pill");
  EXPECT_FALSE(s.w("pill").visible);
  s.shell->user_closes("main");
  s.hooks->launch_action("dashboard");
  EXPECT_TRUE(s.w("main").visible);
  EXPECT_EQ(s.shell->policy, shell::ActivationPolicy::Regular);
  const auto told = s.told().size();
  s.hooks->launch_action("quit");  // no such action: nothing happens, and it is said
  EXPECT_EQ(s.told().size(), told);
  EXPECT_EQ(s.shell->exit_code, std::nullopt);
  EXPECT_EQ(s.diagnostics.back(), "[orvel] a later launch asked for an unknown action: quit");
  EXPECT_GT(told, told_before);
  // Every action with keys has the same keys as the shortcut doing the same.
  for (const Action& action : kActions) {
    if (action.keys) {
      EXPECT_NE(std::find(kShortcuts.begin(), kShortcuts.end(), *action.keys), kShortcuts.end());
    }
  }
}

TEST(Actions, AFirstLaunchWithAnActionStartsQuietlyAndPerformsIt) {
  MemoryShell::Options o;
  o.args.push_back("--action");
  o.args.push_back("park");
  Started s(o);
  EXPECT_FALSE(s.w("main").visible);
  EXPECT_EQ(s.shell->policy, shell::ActivationPolicy::Accessory);
  EXPECT_TRUE(s.w("pill").visible);
  EXPECT_TRUE(s.w("card").visible);
  EXPECT_EQ(s.told(), (std::vector<std::string>{"card:sync", "card:park"}));
  auto config = backend_config(s.app->config(), s.shell->args());
  EXPECT_EQ(config.launch_action, "park");
  EXPECT_EQ(config.launch_policy, shell::ActivationPolicy::Accessory);
  ASSERT_EQ(config.shortcut_names.size(), 4u);
  EXPECT_EQ(config.shortcut_names[2].keys.text(), "Ctrl+Alt+P");
  EXPECT_EQ(config.shortcut_names[2].name, "park");
  EXPECT_EQ(config.shortcut_names[2].description, "Park a thought");
}

TEST(Tray, WithoutATrayHostAStartAtLoginShowsTheDashboard) {
  for (bool login : {true, false}) {
    MemoryShell::Options o;
    if (login) o.args.push_back("--at-login");
    Started s(o);
    s.shell->user_closes("main");
    s.shell->no_tray_host("no StatusNotifierWatcher");
    EXPECT_EQ(s.w("main").visible, login) << login;
    if (login) {
      EXPECT_EQ(s.shell->policy, shell::ActivationPolicy::Regular);
      EXPECT_EQ(s.diagnostics.back(),
                "[orvel] no tray on this desktop (no StatusNotifierWatcher): showing the "
                "dashboard, the way to Orvel's actions and Quit");
    }
  }
}

TEST(TrayState, WritesAndCutsByCharacters) {
  Started s;
  auto state = [&](const std::string& title, const std::string& line, const std::string& primary,
                   bool running) {
    return s.call(
        "pill", "tray_state",
        nlohmann::json{{"title", title}, {"line", line}, {"primary", primary}, {"running", running}}
            .dump());
  };
  auto entry = [&](const char* id) {
    for (auto& item : s.shell->tray_items())
      if (item->entry.id == id) return item->entry;
    return shell::MenuEntry{};
  };
  std::string twelve_accented;
  for (int i = 0; i < 12; ++i) twelve_accented += "\u00e9";
  ASSERT_EQ(state("0123456789abc", std::string(81, 'l'), std::string(41, 'p'), true), "null");
  EXPECT_EQ(s.shell->tray_icon()->title, "0123456789ab");
  EXPECT_EQ(entry("line").text, std::string(80, 'l'));
  EXPECT_EQ(entry("primary").text, std::string(40, 'p'));
  EXPECT_TRUE(entry("stop").enabled);
  ASSERT_TRUE(s.shell->click_tray("stop"));
  EXPECT_EQ(s.told().back(), "pill:stop");
  ASSERT_EQ(state(twelve_accented, "", "", false), "null");
  EXPECT_EQ(s.shell->tray_icon()->title, twelve_accented);
  EXPECT_EQ(entry("line").text, "");
  EXPECT_EQ(entry("primary").text, "");
  EXPECT_FALSE(entry("stop").enabled);
  ASSERT_EQ(state("", "x", "y", false), "null");
  EXPECT_EQ(s.shell->tray_icon()->title, std::nullopt);

  // A failure at one step leaves the earlier ones applied.
  for (auto& item : s.shell->tray_items())
    if (item->entry.id == "primary") item->fail_with = "menu item gone";
  auto failed = state("25:00", "Deep work", "Pause", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "menu item gone");
  EXPECT_EQ(s.shell->tray_icon()->title, "25:00");
  EXPECT_EQ(entry("line").text, "Deep work");
  EXPECT_FALSE(entry("stop").enabled);
}

TEST(Startup, SetupFailsWithoutItsTray) {
  MemoryShell::Options o;
  o.tray_fails = true;
  Started s(o, false);
  auto started = s.shell->start(*s.hooks);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the tray service is unavailable");
  EXPECT_TRUE(s.shell->registered_hotkeys().empty());
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Login, FirstLaunchRegistersOnceAndRespectsTheUsersChoice) {
  char tmpl[] = "/tmp/orvel-login-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl);
  const auto plist = home / "Library/LaunchAgents/Orvel.plist";
  const auto marker = home / "Library/Application Support/io.orvel.mac/login-item-chosen";
  MemoryShell::Options o;
  o.home = home;
  o.args = {(home / "Orvel & <Co>.app/Contents/MacOS/orvel").string()};
  {
    Started s(o);
    EXPECT_EQ(read(marker), "on at first launch\n");
    EXPECT_EQ(read(marker).size(), 19u);
    EXPECT_EQ(read(plist),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n"
              "  <key>Label</key>\n  <string>Orvel</string>\n"
              "  <key>AssociatedBundleIdentifiers</key>\n  <array/>\n"
              "  <key>ProgramArguments</key>\n  <array>\n"
              "    <string>" +
                  home.string() +
                  "/Orvel &amp; &lt;Co&gt;.app/Contents/MacOS/orvel</string>\n"
                  "    <string>--at-login</string>\n  </array>\n"
                  "  <key>RunAtLoad</key>\n  <true/>\n</dict>\n</plist>\n");
    EXPECT_EQ(s.call("pill", "login_item", R"({"on":false})"), "false");
    EXPECT_FALSE(std::filesystem::exists(plist));
    EXPECT_EQ(s.call("pill", "login_item", R"({"on":false})"), "false");
    EXPECT_EQ(s.call("pill", "login_item", R"({"on":null})"), "false");
    EXPECT_EQ(s.call("pill", "login_item", R"({})"), "false");
  }
  {
    Started s(o);  // the user's "off" survives a restart
    EXPECT_FALSE(std::filesystem::exists(plist));
    EXPECT_EQ(s.call("card", "login_item", R"({"on":true})"), "true");
  }
  std::filesystem::remove(plist);
  std::filesystem::remove(marker);
  {
    Started s(o);  // marker deleted by hand: on again
    EXPECT_TRUE(std::filesystem::exists(plist));
    EXPECT_TRUE(std::filesystem::exists(marker));
  }
  std::filesystem::remove_all(home);
}

TEST(Login, AMarkerOfAnyKindCountsAndFailuresWriteNoMarker) {
  char tmpl[] = "/tmp/orvel-login-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl);
  const auto data = home / "Library/Application Support/io.orvel.mac";
  MemoryShell::Options o;
  o.home = home;
  // LaunchAgents is a file: enabling fails, so no marker is written and the next start retries.
  std::filesystem::create_directories(home / "Library");
  std::ofstream(home / "Library/LaunchAgents") << "not a folder";
  {
    Started s(o);
    EXPECT_FALSE(std::filesystem::exists(data / "login-item-chosen"));
    auto on = s.call("pill", "login_item", R"({"on":true})");
    ASSERT_FALSE(on);  // the page hears that it did not work
    EXPECT_TRUE(on.error().starts_with("could not create ")) << on.error();
  }
  std::filesystem::remove(home / "Library/LaunchAgents");
  std::filesystem::create_directories(data / "login-item-chosen");  // a folder is "something"
  {
    Started s(o);
    EXPECT_FALSE(std::filesystem::exists(home / "Library/LaunchAgents/Orvel.plist"));
  }
  std::filesystem::remove_all(home);
}

// A copy the system runs from a temporary place (Gatekeeper's translocation, a disk image) is gone
// at the next login: no agent points there, and the user hears why instead of a silent "on".
TEST(Login, AnAppRunningFromATemporaryCopyIsNotRegistered) {
  char tmpl[] = "/tmp/orvel-login-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl);
  const std::string copy =
      "/private/var/folders/zz/x1/T/AppTranslocation/5E3A-91B2/d/Orvel.app/Contents/MacOS/orvel";
  MemoryShell::Options o;
  o.home = home;
  o.args = {copy};
  {
    Started s(o);
    const std::string why =
        "Orvel cannot open at login: it runs from a temporary copy macOS made (" + copy +
        "): move it to the Applications folder, open it from there " + "and try again";
    EXPECT_EQ(s.diagnostics, std::vector<std::string>{"[orvel] launch at login is not on: " + why});
    EXPECT_EQ(s.call("pill", "login_item", R"({"on":true})"), std::unexpected(why));
    EXPECT_EQ(s.call("pill", "login_item", R"({})"), "false");
  }
  EXPECT_FALSE(std::filesystem::exists(home / "Library/LaunchAgents/Orvel.plist"));
  EXPECT_FALSE(
      std::filesystem::exists(home / "Library/Application Support/io.orvel.mac/login-item-chosen"));
  std::filesystem::remove_all(home);
}

// The registration follows the app: moved since the last start (from Downloads to Applications,
// say), a registration that is on is rewritten for where it now runs; one that names this app
// already is left as it is; off stays off; a temporary copy never takes it over.
TEST(Login, AMovedAppKeepsOpeningAtLogin) {
  char tmpl[] = "/tmp/orvel-login-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl);
  const auto plist = home / "Library/LaunchAgents/Orvel.plist";
  const std::string downloads = (home / "Downloads/Orvel.app/Contents/MacOS/orvel").string();
  const std::string applications = (home / "Applications/Orvel.app/Contents/MacOS/orvel").string();
  const std::string translocated =
      "/private/var/folders/zz/x1/T/AppTranslocation/5E3A-91B2/d/Orvel.app/Contents/MacOS/orvel";
  auto names = [&](const std::string& path) {
    return read(plist).find("<string>" + path + "</string>") != std::string::npos;
  };
  auto inode = [&] {
    struct stat st {};
    ::stat(plist.c_str(), &st);
    return st.st_ino;
  };
  MemoryShell::Options o;
  o.home = home;
  const struct {
    std::string runs_from;
    const char* page_sets;  // login_item's argument during that run, if any
    bool on_after;
    std::string named;
  } starts[] = {
      {downloads, nullptr, true, downloads},         // the first launch turns it on
      {applications, nullptr, true, applications},   // moved: rewritten for the new place
      {translocated, nullptr, true, applications},   // a temporary copy leaves it alone
      {applications, R"({"on":false})", false, ""},  // the user turns it off
      {downloads, nullptr, false, ""},               // and it stays off wherever the app is
      {applications, R"({"on":true})", true, applications},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.runs_from);
    o.args = {start.runs_from};
    Started s(o);
    if (start.page_sets) (void)s.call("pill", "login_item", start.page_sets);
    EXPECT_EQ(std::filesystem::exists(plist), start.on_after);
    if (start.on_after) {
      EXPECT_TRUE(names(start.named)) << read(plist);
      EXPECT_EQ(s.call("pill", "login_item", R"({})"), "true");
    }
  }
  // Started again from where the agent points: the file is not written again.
  const auto before = inode();
  {
    o.args = {applications};
    Started s(o);
  }
  EXPECT_EQ(inode(), before);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace orvel::testing
