// The application on the real AppKit and WebKit of a Mac: what the test beds stand in for, run by
// the macOS workflow. Pages come from two local servers: the web-app origin the build was made for
// (http://localhost:PORT) and a foreign one (127.0.0.1 on the next port).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/start.h"
#include "mac/mac_shell.h"
#include "mac/panels/timer_panel.h"
#include "mac/services.h"
#include "native_state.h"
#include "shell/stop.h"
#include "whole_line.h"

namespace orvel::mac {
namespace {

namespace fs = std::filesystem;

// The web app's page: it says when it is ready, and what a frame of another origin was told.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
window.addEventListener("message", (e) => { document.title = "frame:" + e.data; });
window.addEventListener("load", () => { document.title = "ready"; });
</script></body></html>)";

// A frame of another origin, calling a command straight through the message handler.
constexpr const char* kForeignFrame = R"(<!doctype html><html><body><script>
const say = (text) => parent.postMessage(text, "*");
window.webkit.messageHandlers.orvel.postMessage(JSON.stringify(["login_item", {}])).then(
  (v) => say("reply:" + v), (e) => say("error:" + ((e && e.message) || e)));
</script></body></html>)";

// The one window server each origin needs; runs until the test ends.
class Server {
 public:
  Server(const char* host, int port, std::function<std::string(const std::string&)> page)
      : page_(std::move(page)) {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      ++hits_;
      last_path_ = request.path;
      response.set_content(page_(request.path), "text/html; charset=utf-8");
    });
    ok_ = server_.bind_to_port(host, port);
    if (ok_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Server() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int hits() const { return hits_; }

 private:
  std::function<std::string(const std::string&)> page_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<int> hits_{0};
  std::string last_path_;
  bool ok_ = false;
};

// Lets AppKit and WebKit work until `done` holds, or `seconds` have passed.
bool spin_until(const std::function<bool()>& done, double seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    AutoreleasePool pool;
    msg_send<BOOL>(msg_send<id>(cls("NSRunLoop"), sel("currentRunLoop")),
                   sel("runMode:beforeDate:"), ns_string("kCFRunLoopDefaultMode"),
                   msg_send<id>(cls("NSDate"), sel("dateWithTimeIntervalSinceNow:"), 0.05));
  }
  return true;
}

std::string title(id web_view) {
  AutoreleasePool pool;
  return to_string(msg_send<id>(web_view, sel("title")));
}

class OnAppKit : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("orvel-appkit-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home_); }

  // The application at login on a MacShell, with `during` run on the main thread once it is up.
  int run(const std::function<void(MacShell&, App&)>& during) {
    auto config = materialise_config();
    EXPECT_TRUE(config) << config.error();
    const std::vector<std::string> args = {"orvel", "--at-login"};
    MacShell shell(args, backend_config(*config, args));
    auto application = start(shell, std::move(*config));
    (void)shell.post([&] { during(shell, application->app()); });
    return shell.run(application->hooks());
  }

  // Serves kPage at the origin the build was made for, on both loopback addresses (localhost is
  // either), until the test ends; nullopt, with `skip` saying why, when that origin is not a local
  // one. A failure to read the configuration or to serve is the test's.
  std::optional<url::Url> serve_web_app(std::string& skip) {
    auto config = materialise_config();
    EXPECT_TRUE(config) << config.error();
    if (!config) return std::nullopt;
    const url::Url origin = config->origin;
    if (origin.scheme() != "http" || origin.hostname() != "localhost" || !origin.port_number()) {
      skip = "built for the web app at " + origin.href() + ", not a local one";
      return std::nullopt;
    }
    const auto page = [](const std::string&) { return std::string(kPage); };
    web_app_ = std::make_unique<Server>("127.0.0.1", *origin.port_number(), page);
    web_app6_ = std::make_unique<Server>("::1", *origin.port_number(), page);
    EXPECT_TRUE(web_app_->ok());
    if (!web_app_->ok()) return std::nullopt;
    return origin;
  }

  fs::path home_;
  std::unique_ptr<Server> web_app_, web_app6_;
};

TEST_F(OnAppKit, ThePanelsAreNonActivatingTimerPanelsThatStayAndTheTrayHasItsEntries) {
  const int code = run([&](MacShell& shell, App&) {
    for (const char* label : {"pill", "card"}) {
      SCOPED_TRACE(label);
      auto* window = static_cast<MacWindow*>(shell.window(label));
      ASSERT_NE(window, nullptr);
      id panel = window->native();
      // Whatever subclass observing made of it, the window is a TimerPanel.
      EXPECT_EQ(msg_send<Class>(panel, sel("class")), cls("TimerPanel"));
      EXPECT_TRUE(msg_send<BOOL>(panel, sel("isKindOfClass:"), cls("NSPanel")));
      EXPECT_NE(msg_send<NSUInteger>(panel, sel("styleMask")) & kNonactivatingPanelMask, 0u);
      EXPECT_EQ(msg_send<NSInteger>(panel, sel("level")), 1000);
      EXPECT_EQ(msg_send<NSUInteger>(panel, sel("collectionBehavior")), 0x40151u);
      EXPECT_FALSE(msg_send<BOOL>(panel, sel("canHide")));
      EXPECT_FALSE(msg_send<BOOL>(panel, sel("hidesOnDeactivate")));
      EXPECT_FALSE(msg_send<BOOL>(panel, sel("isReleasedWhenClosed")));
    }
    EXPECT_FALSE(*shell.window("main")->is_visible());  // at login: the dashboard waits
    EXPECT_EQ(msg_send<NSInteger>(msg_send<id>(cls("NSApplication"), sel("sharedApplication")),
                                  sel("activationPolicy")),
              1);  // Accessory
    id menu = msg_send<id>(static_cast<MacTray&>(shell.tray()).status_item(), sel("menu"));
    EXPECT_EQ(msg_send<NSInteger>(menu, sel("numberOfItems")), 12);
    shell.exit(0);
  });
  EXPECT_EQ(code, 0);
}

// The test build's probe on the real AppKit, value by value against the tables of what the
// application and its windows are (started at login, as the workflow starts it). AppKit adds
// items of its own to some menus (dictation, window tiling, the window list): ours must be there,
// in order.
TEST_F(OnAppKit, TheNativeStateIsWhatTheTablesSay) {
  const fs::path probe = home_ / "probe.json";
  ::setenv("ORVEL_E2E_PROBE", probe.c_str(), 1);
  const int code = run([&](MacShell& shell, App&) { shell.exit(0); });
  ::unsetenv("ORVEL_E2E_PROBE");
  EXPECT_EQ(code, 0);
  if (!fs::exists(probe)) GTEST_SKIP() << "built without the test build's probe";
  std::ifstream in(probe);
  const auto state = nlohmann::json::parse(in);

  const auto& application = state["application"];
  EXPECT_EQ(application["activationPolicy"], 1);  // Accessory: started at login
  EXPECT_EQ(application["appearance"], expected::kDark);
  const auto wanted = expected::menus_of(expected::kStandardMenuBar);
  const auto menus = expected::menus_of(expected::probe_menu_text(application["menus"]));
  ASSERT_EQ(menus.size(), wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    SCOPED_TRACE(wanted[i].first);
    EXPECT_EQ(menus[i].first, wanted[i].first);
    const auto& lines = menus[i].second;
    auto at = lines.begin();
    for (const auto& line : wanted[i].second) {
      if (line == "---") continue;  // AppKit may add its own groups between ours
      at = std::find(at, lines.end(), line);
      EXPECT_NE(at, lines.end()) << line;
    }
  }

  expected::expect_dashboard(state["main"], false);
  for (const auto& row : expected::kPanels) expected::expect_panel(state[row.label], row);
}

TEST_F(OnAppKit, APageCallsACommandAndAnotherOriginIsRefused) {
  std::string skip;
  const auto origin = serve_web_app(skip);
  ASSERT_FALSE(HasFailure());
  if (!origin) GTEST_SKIP() << skip;
  const int port = *origin->port_number();
  Server foreign("127.0.0.1", port + 1,
                 [](const std::string&) { return std::string(kForeignFrame); });
  ASSERT_TRUE(foreign.ok());

  const int code = run([&](MacShell& shell, App&) {
    auto* pill = static_cast<MacWindow*>(shell.window("pill"));
    ASSERT_NE(pill, nullptr);
    id view = pill->web_view();
    ASSERT_TRUE(spin_until([&] { return title(view) == "ready"; })) << title(view);

    // The page's own origin: the command runs and answers.
    ASSERT_TRUE(
        pill->eval("orvelMacInvoke('login_item', {}).then("
                   "(v) => { document.title = 'reply:' + JSON.stringify(v); },"
                   "(e) => { document.title = 'error:' + e; })"));
    ASSERT_TRUE(spin_until([&] { return title(view) != "ready"; }));
    EXPECT_EQ(title(view), "reply:true");  // switched on at the first launch

    // A frame of another origin inside the page is refused by its own origin.
    const std::string frame = "http://127.0.0.1:" + std::to_string(port + 1) + "/frame";
    ASSERT_TRUE(pill->eval("const f = document.createElement('iframe'); f.src = '" + frame +
                           "'; document.body.appendChild(f);"));
    ASSERT_TRUE(spin_until([&] { return title(view).starts_with("frame:"); })) << title(view);
    EXPECT_EQ(title(view), "frame:error:Command login_item not allowed by ACL");

    // The page sending itself to another origin goes nowhere.
    const int before = foreign.hits();
    ASSERT_TRUE(pill->eval("location.href = 'http://127.0.0.1:" + std::to_string(port + 1) +
                           "/elsewhere';"));
    spin_until([] { return false; }, 2);
    EXPECT_EQ(foreign.hits(), before);
    EXPECT_EQ(pill->url(), origin->href() + "mac");
    shell.exit(0);
  });
  EXPECT_EQ(code, 0);
}

// While a page's panel runs its modal session, answers for the user: once AppKit has a modal
// window, notes its class and ends the session with `code`, as a click on the button would.
void answer_modal(MacShell& shell, NSInteger code, std::shared_ptr<std::string> seen) {
  (void)shell.post_after(std::chrono::milliseconds(100), [&shell, code, seen] {
    AutoreleasePool pool;
    id app = msg_send<id>(cls("NSApplication"), sel("sharedApplication"));
    id modal = msg_send<id>(app, sel("modalWindow"));
    if (!modal) return answer_modal(shell, code, seen);
    *seen = class_name(modal);
    msg_send(app, sel("stopModalWithCode:"), code);
    post_wake_event();
  });
}

// What WebKit leaves to the application on a Mac's own WebKit: a page's confirm() shows an alert
// and hears the answer the user gives, and a file input opens an open panel.
TEST_F(OnAppKit, APagesConfirmGetsTheAnswerAndAFileInputOpensAPanel) {
  std::string skip;
  const auto origin = serve_web_app(skip);
  ASSERT_FALSE(HasFailure());
  if (!origin) GTEST_SKIP() << skip;

  const int code = run([&](MacShell& shell, App&) {
    auto* pill = static_cast<MacWindow*>(shell.window("pill"));
    ASSERT_NE(pill, nullptr);
    id view = pill->web_view();
    ASSERT_TRUE(spin_until([&] { return title(view) == "ready"; })) << title(view);

    const struct {
      NSInteger button;
      const char* told;
    } answers[] = {{1000, "confirm:true"}, {1001, "confirm:false"}};  // OK, Cancel
    for (const auto& answer : answers) {
      SCOPED_TRACE(answer.told);
      auto seen = std::make_shared<std::string>();
      answer_modal(shell, answer.button, seen);
      ASSERT_TRUE(pill->eval("document.title = 'confirm:' + confirm('Sign out?')"));
      ASSERT_TRUE(spin_until([&] { return title(view).starts_with("confirm:"); })) << title(view);
      EXPECT_EQ(title(view), answer.told);
      EXPECT_FALSE(seen->empty()) << "no alert ran";
      ASSERT_TRUE(pill->eval("document.title = 'ready'"));
      ASSERT_TRUE(spin_until([&] { return title(view) == "ready"; }));
    }

    // A script's click on a file input counts as the user's (evaluateJavaScript is a user
    // gesture): the open panel runs, and Cancel leaves the input empty.
    auto seen = std::make_shared<std::string>();
    answer_modal(shell, NSInteger{0}, seen);  // NSModalResponseCancel
    ASSERT_TRUE(
        pill->eval("const input = document.createElement('input'); input.type = 'file';"
                   "input.multiple = true; document.body.appendChild(input); input.click();"));
    ASSERT_TRUE(spin_until([&] { return !seen->empty(); })) << "no open panel";
    EXPECT_NE(seen->find("Open"), std::string::npos) << "the modal window was " << *seen;
    ASSERT_TRUE(
        pill->eval("document.title = 'files:' + document.querySelector('input').files.length"));
    ASSERT_TRUE(spin_until([&] { return title(view).starts_with("files:"); })) << title(view);
    EXPECT_EQ(title(view), "files:0");
    shell.exit(0);
  });
  EXPECT_EQ(code, 0);
}

// The fallback restart (after an update, when `open` fails) leads a process group of its own, so
// that launchd ending the agent's group as this program exits leaves it running, and inherits no
// descriptor of this process but the standard three.
TEST_F(OnAppKit, TheFallbackRestartLeadsItsOwnGroupAndInheritsNoDescriptor) {
  const fs::path said = home_ / "restarted";
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // neither end is close-on-exec
  ASSERT_EQ(::dup2(ends[1], 20), 20);
  const int code = run([&](MacShell& shell, App&) {
    shell.request_restart({{"/bin/sh", "-c",
                            "if [ -e /dev/fd/20 ]; then f=inherited; else f=closed; fi; "
                            "echo \"$$ $(ps -o pgid= -p $$ | tr -d ' ') $f\" > '" +
                                said.string() + "'"}});
    shell.exit(0);
  });
  EXPECT_EQ(code, 0);
  ::close(20);
  ::close(ends[0]);
  ::close(ends[1]);
  std::istringstream in(whole_line(said, std::chrono::seconds(5)));
  long pid = 0, group = 0;
  std::string descriptor;
  in >> pid >> group >> descriptor;
  EXPECT_NE(pid, 0);
  EXPECT_EQ(group, pid);
  EXPECT_EQ(descriptor, "closed");
}

// A termination from the system (logout, shutdown), as Quit sends it, is answered so that it goes
// ahead; the application hears of the quit and the process ends with status 0.
TEST_F(OnAppKit, ASystemTerminationIsAnsweredAndTheProcessEndsWell) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path heard = home_ / "heard";
  EXPECT_EXIT(
      {
        run([&](MacShell&, App& app) {
          static std::unique_ptr<StopCallback> kept;
          kept = std::make_unique<StopCallback>(app.stopping(),
                                                [&] { std::ofstream(heard) << "quit\n"; });
          msg_send(msg_send<id>(cls("NSApplication"), sel("sharedApplication")), sel("terminate:"),
                   kNil);
        });
        std::exit(3);  // the loop returned: the termination was cancelled
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(OnAppKit, SigtermQuitsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(run([](MacShell&, App&) { ::kill(::getpid(), SIGTERM); })),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvel::mac
