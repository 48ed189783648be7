#include "mac/mac_shell.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "mac/block.h"
#include "mac/callbacks.h"
#include "mac/dispatch.h"
#include "mac/main_menu.h"
#include "mac/network.h"
#include "mac/probe.h"
#include "mac/service_management.h"
#include "mac/ui_delegate.h"
#include "shell/diag.h"
#include "shell/files.h"
#include "url/url.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace orvel::mac {

namespace {

std::atomic<MacShell*> g_shell{nullptr};

void will_finish_launching(id, SEL, id) noexcept {
  guarded("launch", [](MacShell& s) { s.will_finish_launching(); });
}

void did_finish_launching(id, SEL, id) noexcept {
  guarded("launch", [](MacShell& s) { s.did_finish_launching(); });
}

BOOL should_handle_reopen(id, SEL, id, BOOL) noexcept {
  guarded("reopen", [](MacShell& s) { s.reopen(); });
  return kYes;
}

// Quit from the application menu, and the system quitting the application (logout, restart,
// shutdown, an installer), come here. The application hears of it as of any quit, and the answer
// lets the termination go ahead: cancelling would cancel the user's logout. AppKit then sends
// applicationWillTerminate: and ends the process with exit(0) without returning from -run.
NSUInteger should_terminate(id, SEL, id) noexcept {
  guarded("quit", [](MacShell& s) { s.terminate_requested(); });
  return kTerminateNow;
}

void will_terminate(id, SEL, id) noexcept {
  guarded("quit", [](MacShell& s) { s.finish(); });
}

void window_did_move(id, SEL, id notification) noexcept {
  guarded("window moved", [notification](MacShell& s) {
    s.window_moved(msg_send<id>(notification, sel("object")));
  });
}

void window_did_resize(id, SEL, id notification) noexcept {
  guarded("window resized", [notification](MacShell& s) {
    s.window_resized(msg_send<id>(notification, sel("object")));
  });
}

BOOL window_should_close(id, SEL, id window) noexcept {
  bool close = false;
  guarded("close", [&](MacShell& s) { close = s.window_should_close(window); });
  return close ? kYes : kNo;
}

void decide_policy(id, SEL, id web_view, id action, id handler) noexcept {
  HeldBlock decision(handler);
  NSInteger policy = kNavigationCancel;
  guarded("navigation", [&](MacShell& s) { policy = s.decide_navigation(web_view, action); });
  decision.call(policy);
}

void did_receive_message(id, SEL, id, id message, id reply_handler) noexcept {
  guarded("page command", [&](MacShell& s) { s.page_message(message, reply_handler); });
}

void start_scheme_task(id, SEL, id, id task) noexcept {
  guarded("local page", [task](MacShell& s) { s.start_scheme_task(task); });
}

void did_fail_provisional(id, SEL, id web_view, id, id error) noexcept {
  guarded("page load", [&](MacShell& s) { s.load_failed(web_view, error); });
}

void did_fail_navigation(id, SEL, id web_view, id, id error) noexcept {
  guarded("page load", [&](MacShell& s) { s.load_failed(web_view, error); });
}

void did_finish_navigation(id, SEL, id web_view, id) noexcept {
  guarded("page load", [&](MacShell& s) { s.load_finished(web_view); });
}

void stop_scheme_task(id, SEL, id, id) noexcept {
  // Local pages are answered at once: nothing is ever still running to stop.
}

void tray_item_chosen(id, SEL, id item) noexcept {
  guarded("tray", [item](MacShell& s) { static_cast<MacTray&>(s.tray()).chosen(item); });
}

BOOL accepts_first_mouse(id, SEL, id) noexcept {
  return kYes;
}

Class register_delegate_class() {
  if (Class existing = objc_lookUpClass(kDelegateClassName)) return existing;
  Class made = objc_allocateClassPair(cls("NSObject"), kDelegateClassName, 0);
  if (!made) return objc_lookUpClass(kDelegateClassName);
  for (const char* protocol : {"NSApplicationDelegate", "NSWindowDelegate", "WKNavigationDelegate",
                               "WKScriptMessageHandlerWithReply", "WKURLSchemeHandler"})
    if (Protocol* p = objc_getProtocol(protocol)) class_addProtocol(made, p);
  const AddedMethod methods[] = {
      {"applicationWillFinishLaunching:", imp(&will_finish_launching), kObjectActionTypes},
      {"applicationDidFinishLaunching:", imp(&did_finish_launching), kObjectActionTypes},
      {"applicationShouldHandleReopen:hasVisibleWindows:", imp(&should_handle_reopen),
       ORVEL_REOPEN_TYPES},
      {"applicationShouldTerminate:", imp(&should_terminate), ORVEL_TERMINATE_TYPES},
      {"applicationWillTerminate:", imp(&will_terminate), kObjectActionTypes},
      {"windowDidMove:", imp(&window_did_move), kObjectActionTypes},
      {"windowDidResize:", imp(&window_did_resize), kObjectActionTypes},
      {"windowShouldClose:", imp(&window_should_close), ORVEL_OBJECT_PREDICATE_TYPES},
      {"webView:decidePolicyForNavigationAction:decisionHandler:", imp(&decide_policy),
       ORVEL_DECISION_TYPES},
      {"userContentController:didReceiveScriptMessage:replyHandler:", imp(&did_receive_message),
       ORVEL_DECISION_TYPES},
      {"webView:didFailProvisionalNavigation:withError:", imp(&did_fail_provisional),
       ORVEL_THREE_OBJECTS_ACTION_TYPES},
      {"webView:didFailNavigation:withError:", imp(&did_fail_navigation),
       ORVEL_THREE_OBJECTS_ACTION_TYPES},
      {"webView:didFinishNavigation:", imp(&did_finish_navigation), ORVEL_TWO_OBJECTS_ACTION_TYPES},
      {"webView:startURLSchemeTask:", imp(&start_scheme_task), ORVEL_TWO_OBJECTS_ACTION_TYPES},
      {"webView:stopURLSchemeTask:", imp(&stop_scheme_task), ORVEL_TWO_OBJECTS_ACTION_TYPES},
      {kTrayItemAction, imp(&tray_item_chosen), kObjectActionTypes},
  };
  for (const auto& m : methods) class_addMethod(made, sel(m.name), m.function, m.types);
  add_ui_delegate_methods(made);
  objc_registerClassPair(made);
  return made;
}

Class register_first_mouse_web_view() {
  if (Class existing = objc_lookUpClass(kFirstMouseWebViewClassName)) return existing;
  Class web_view = cls("WKWebView");
  if (!web_view) return nullptr;
  Class made = objc_allocateClassPair(web_view, kFirstMouseWebViewClassName, 0);
  if (!made) return objc_lookUpClass(kFirstMouseWebViewClassName);
  class_addMethod(made, sel("acceptsFirstMouse:"), imp(&accepts_first_mouse),
                  ORVEL_OBJECT_PREDICATE_TYPES);
  objc_registerClassPair(made);
  return made;
}

std::string frame_origin(id frame_info) {
  id origin = msg_send<id>(frame_info, sel("securityOrigin"));
  const std::string scheme = to_string(msg_send<id>(origin, sel("protocol")));
  const std::string host = to_string(msg_send<id>(origin, sel("host")));
  const NSInteger port = msg_send<NSInteger>(origin, sel("port"));
  if (scheme.empty()) return "null";
  // Port 0 stands for the scheme's default.
  std::string text = scheme + "://" + host;
  if (port != 0) text += ":" + std::to_string(port);
  return text;
}

// The address a request asks for, parsed.
std::expected<url::Url, std::string> request_url(id request) {
  return url::parse(
      to_string(msg_send<id>(msg_send<id>(request, sel("URL")), sel("absoluteString"))));
}

// How a restart is started. In a session of its own: launchd ends the whole process group of an
// agent's job once the job's program exits (launchd.plist(5), AbandonProcessGroup), and this
// process is that program after a start at login. With every signal's default: this process
// ignores SIGTERM and SIGINT. On macOS with no descriptor of ours but the standard three
// (POSIX_SPAWN_CLOEXEC_DEFAULT, Apple's own flag): the new program opens what it needs.
class RestartSpawn {
 public:
  RestartSpawn() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);  // their action cannot be changed: naming them fails some spawns
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, restart_spawn_flags());
#ifdef __APPLE__
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      posix_spawn_file_actions_addinherit_np(&actions_, fd);
#endif
  }
  ~RestartSpawn() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  RestartSpawn(const RestartSpawn&) = delete;
  RestartSpawn& operator=(const RestartSpawn&) = delete;
  const posix_spawnattr_t* attributes() const {
    return &attr_;
  }
  const posix_spawn_file_actions_t* actions() const {
    return &actions_;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Starts `command` for good; false when it could not start, so that the next way is tried.
bool start_detached(std::vector<std::string>& command) {
  if (command.empty()) return false;
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const RestartSpawn spawn;
  if (int rc =
          posix_spawnp(&child, argv[0], spawn.actions(), spawn.attributes(), argv.data(), environ);
      rc != 0) {
    diag("cannot restart with " + command[0] + ": " + std::strerror(rc));
    return false;
  }
  // `open` hands the start to LaunchServices and says how that went; anything else is the app
  // itself, which goes on running.
  if (std::filesystem::path(command[0]).filename() != "open") return true;
  int status = 0;
  if (::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return true;
  diag("cannot restart with " + command[0] + ": it failed");
  return false;
}

}  // namespace

short restart_spawn_flags() {
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#elif defined(__APPLE__)
#error "spawn.h has no POSIX_SPAWN_SETSID (macOS 10.15 and later; _DARWIN_C_SOURCE)"
#endif
#ifdef __APPLE__
#ifndef POSIX_SPAWN_CLOEXEC_DEFAULT
#error "spawn.h has no POSIX_SPAWN_CLOEXEC_DEFAULT (_DARWIN_C_SOURCE)"
#endif
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  return static_cast<short>(flags);
}

void post_wake_event() {
  AutoreleasePool pool;
  id wake = msg_send<id>(cls("NSEvent"),
                         sel("otherEventWithType:location:modifierFlags:timestamp:windowNumber:"
                             "context:subtype:data1:data2:"),
                         kApplicationDefinedEvent, CGPoint{0, 0}, NSUInteger{0}, CGFloat{0},
                         NSInteger{0}, kNil, static_cast<short>(0), NSInteger{0}, NSInteger{0});
  msg_send(msg_send<id>(cls("NSApplication"), sel("sharedApplication")), sel("postEvent:atStart:"),
           wake, kYes);
}

MacShell* MacShell::current() {
  return g_shell.load();
}

MacShell::MacShell(std::vector<std::string> args, shell::BackendConfig config)
    : args_(std::move(args)), config_(std::move(config)), main_thread_(std::this_thread::get_id()) {
  g_shell = this;
  AutoreleasePool pool;
  (void)msg_send<id>(cls("NSApplication"), sel("sharedApplication"));
  // Before any window exists: AppKit would otherwise give every window "Show Tab Bar" and "Merge
  // All Windows", which these windows cannot do.
  msg_send(cls("NSWindow"), sel("setAllowsAutomaticWindowTabbing:"), kNo);
  delegate_ = Retained::adopt(msg_send<id>(register_delegate_class(), sel("new")));
  (void)register_first_mouse_web_view();
  process_pool_ = Retained::adopt(msg_send<id>(cls("WKProcessPool"), sel("new")));
  tray_.set_target(delegate_.get());
  // Left presses in our windows, kept for start_dragging; the event goes on unchanged.
  msg_send<id>(cls("NSEvent"), sel("addLocalMonitorForEventsMatchingMask:handler:"),
               kLeftMouseDownMaskForDrag, immortal_filter_block([](id event) {
                 if (MacShell* shell = MacShell::current()) shell->mouse_down(event);
                 return event;
               }));
}

MacShell::~MacShell() {
  instance_.reset();
  windows_.clear();
  g_shell = nullptr;
}

shell::Window* MacShell::window(std::string_view label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

shell::Result<shell::Window*> MacShell::create_window(const shell::WindowOptions& options) {
  if (!is_main_thread()) return shell::fail("windows are made on the main thread");
  if (windows_.contains(options.label))
    return shell::fail("a window with label `" + options.label + "` already exists");
  auto window = std::make_unique<MacWindow>(*this, options);
  if (!window->native() || !window->web_view())
    return shell::fail("AppKit could not make the window " + options.label);
  MacWindow* made = window.get();
  windows_.emplace(options.label, std::move(window));
  return made;
}

shell::Result<std::optional<shell::Monitor>> MacShell::primary_monitor() {
  if (!is_main_thread()) return shell::fail("displays are read on the main thread");
  AutoreleasePool pool;
  id primary = primary_screen();
  if (!primary) return std::optional<shell::Monitor>{};
  return std::optional(monitor_of(primary, primary));
}

shell::Status MacShell::set_activation_policy(shell::ActivationPolicy policy) {
  if (!is_main_thread()) {
    (void)post([policy] { (void)mac::set_activation_policy(policy); });
    return shell::ok();
  }
  return mac::set_activation_policy(policy);
}

shell::Status MacShell::post(std::function<void()> task) {
  if (!task) return shell::fail("nothing to run");
  queue_on_main(std::move(task));
  return shell::ok();
}

shell::Status MacShell::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (!task) return shell::fail("nothing to run");
  // Work still waiting when the loop has ended must not run against a gone application.
  queue_on_main_after(delay, [alive = loop_alive_, task = std::move(task)] {
    if (alive->load()) task();
  });
  return shell::ok();
}

bool MacShell::is_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

void MacShell::exit(int code) {
  if (!is_main_thread()) {
    (void)post([this, code] { exit(code); });
    return;
  }
  if (request_exit(code)) stop_loop();
}

bool MacShell::request_exit(int code) {
  if (exit_requested_) return false;
  exit_requested_ = true;
  exit_code_ = code;
  if (hooks_ && launched_) hooks_->run_event(shell::RunEventKind::ExitRequested);
  return true;
}

void MacShell::stop_loop() {
  if (!running_) return;
  AutoreleasePool pool;
  id app = msg_send<id>(cls("NSApplication"), sel("sharedApplication"));
  msg_send(app, sel("stop:"), kNil);
  post_wake_event();
}

void MacShell::request_restart(std::vector<std::vector<std::string>> commands) {
  restart_ = std::move(commands);
}

std::optional<std::filesystem::path> MacShell::home_dir() const {
  return user_home();
}

std::optional<std::filesystem::path> MacShell::app_data_dir(std::string_view bundle_id) const {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / std::string(bundle_id);
}

std::filesystem::path MacShell::executable() const {
#ifdef __APPLE__
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) == 0) {
    path.resize(std::strlen(path.c_str()));
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    return ec ? std::filesystem::path(path) : resolved;
  }
#else
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return self;
#endif
  return args_.empty() ? std::filesystem::path() : std::filesystem::path(args_.front());
}

shell::LoginAgent& MacShell::login() {
  if (!login_)
    login_ =
        std::make_unique<LaunchAgent>(home_dir().value_or("/"), config_.product_name, executable(),
                                      std::vector<std::string>{"--at-login"}, &legacy_agent_status);
  return *login_;
}

id MacShell::content_view(shell::Window& window) {
  auto* mac_window = dynamic_cast<MacWindow*>(&window);
  return mac_window ? mac_window->content_view() : kNil;
}

int MacShell::run(shell::AppHooks& hooks) {
  // One program per user however it was started: launchd's agent, a login item and a second run
  // bypass LaunchServices, which would otherwise keep one. A later one hands its request over and
  // ends, so only one holds the hot keys, the pill and the tray.
  if (auto folder = app_data_dir(config_.bundle_id)) {
    auto claim = shell::claim_instance(*folder, config_.launch_action, [](shell::LaunchAsk ask) {
      queue_on_main([ask = std::move(ask)] {
        if (MacShell* shell = MacShell::current()) shell->later_launch(ask);
      });
    });
    switch (claim.outcome) {
      case shell::InstanceClaim::Outcome::HandedOver:
        return 0;
      case shell::InstanceClaim::Outcome::Unanswered:
        diag(config_.product_name + " is already running but does not answer (" + claim.why + ")");
        return 1;
      case shell::InstanceClaim::Outcome::Unavailable:
        diag("going on without the single-instance check: " + claim.why);
        break;
      case shell::InstanceClaim::Outcome::Primary:
        instance_ = std::move(claim.server);
        break;
    }
  }
  hooks_ = &hooks;
  AutoreleasePool pool;
  id app = msg_send<id>(cls("NSApplication"), sel("sharedApplication"));
  msg_send(app, sel("setDelegate:"), delegate_.get());
  install_main_menu(config_.product_name);
  // The session ending (or ^C) quits like Quit does, so the application hears of it.
  for (int signal_number : {SIGTERM, SIGINT}) {
    ::signal(signal_number, SIG_IGN);
    dispatch_source_t source = dispatch_source_create(
        &_dispatch_source_type_signal, static_cast<std::uintptr_t>(signal_number), 0, main_queue());
    if (!source) continue;
    dispatch_set_context(source, this);
    dispatch_source_set_event_handler_f(
        source, [](void* shell) noexcept { static_cast<MacShell*>(shell)->exit(0); });
    dispatch_resume(source);
  }
  if (!path_monitor_) {
    path_monitor_ = nw_path_monitor_create();
    nw_path_monitor_set_queue(path_monitor_, main_queue());
    nw_path_monitor_set_update_handler(
        path_monitor_, immortal_block([](id path) {
          if (MacShell* shell = MacShell::current())
            shell->network_changed(nw_path_get_status(path) == kPathSatisfied);
        }));
    nw_path_monitor_start(path_monitor_);
  }
  running_ = true;
  msg_send(app, sel("run"));
  finish();
  return exit_code_;
}

void MacShell::finish() {
  if (finished_) return;
  finished_ = true;
  running_ = false;
  loop_alive_->store(false);
  if (hooks_ && launched_) hooks_->run_event(shell::RunEventKind::Exit);
  hooks_ = nullptr;
  // Given up before a restart starts, so the new program becomes the one.
  instance_.reset();
  for (auto& command : restart_)
    if (start_detached(command)) break;
}

// ---- what the delegate hears -------------------------------------------------------------------

void MacShell::did_finish_launching() {
  if (!hooks_ || launched_) return;
  shell::Status status = hooks_->setup();
  if (!status) {
    std::string line = "Failed to setup app: " + one_line(status.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  launched_ = true;
  hooks_->run_event(shell::RunEventKind::Ready);
  for (const auto& ask : std::exchange(early_asks_, {})) later_launch(ask);
#ifdef ORVEL_TEST_SEAMS
  // The test build's probe: what the windows became, for a check from outside the process.
  if (const char* probe = std::getenv("ORVEL_E2E_PROBE"); probe && *probe) {
    std::vector<std::pair<std::string, id>> windows;
    for (auto& [label, window] : windows_) windows.emplace_back(label, window->native());
    (void)write_file_atomically(probe, native_state(windows).dump() + "\n");
  }
#endif
}

void MacShell::later_launch(const shell::LaunchAsk& ask) {
  if (!hooks_ || finished_) return;
  // Asked while this program is still starting: done once it is up.
  if (!launched_) {
    early_asks_.push_back(ask);
    return;
  }
  if (ask)
    hooks_->launch_action(*ask);
  else
    reopen();
}

void MacShell::reopen() {
  if (hooks_ && launched_) hooks_->run_event(shell::RunEventKind::Reopen);
}

void MacShell::will_finish_launching() {
  // An agent application (LSUIElement) that becomes a regular one only once launching has
  // finished is left without a working menu bar: the policy is set before that.
  if (config_.launch_policy) (void)mac::set_activation_policy(*config_.launch_policy);
}

void MacShell::terminate_requested() {
  // The loop does not end by -stop: here: AppKit goes on to terminate the process.
  (void)request_exit(0);
}

MacWindow* MacShell::window_of(id ns_window) {
  for (auto& [label, window] : windows_)
    if (window->native() == ns_window) return window.get();
  return nullptr;
}

MacWindow* MacShell::window_of_view(id web_view) {
  for (auto& [label, window] : windows_)
    if (window->web_view() == web_view) return window.get();
  return nullptr;
}

void MacShell::window_moved(id ns_window) {
  MacWindow* window = window_of(ns_window);
  if (!window || !hooks_) return;
  shell::WindowEvent event{shell::WindowEventKind::Moved};
  hooks_->window_event(window->label(), event);
}

void MacShell::window_resized(id ns_window) {
  MacWindow* window = window_of(ns_window);
  if (!window || !hooks_) return;
  shell::WindowEvent event{shell::WindowEventKind::Resized};
  hooks_->window_event(window->label(), event);
}

bool MacShell::window_should_close(id ns_window) {
  MacWindow* window = window_of(ns_window);
  if (!window) return true;
  shell::WindowEvent event{shell::WindowEventKind::CloseRequested};
  if (hooks_) hooks_->window_event(window->label(), event);
  // The windows live as long as the application: a close that goes ahead only hides.
  if (!event.prevent_default) (void)window->hide();
  // AppKit plays the alert sound when the answer is no (Cmd+W would beep on every hide). A
  // window that ends hidden may close: it is not released when closed, and comes back shown.
  return msg_send<BOOL>(ns_window, sel("isVisible")) == kNo;
}

NSInteger MacShell::decide_navigation(id web_view, id action) {
  MacWindow* window = window_of_view(web_view);
  if (!window) return kNavigationCancel;
  AutoreleasePool pool;
  id target_frame = msg_send<id>(action, sel("targetFrame"));
  id request = msg_send<id>(action, sel("request"));
  // A request for a new window (no target frame) is never a second window.
  if (!target_frame) {
    open_in_place(web_view, request);
    return kNavigationCancel;
  }
  // Frames inside the page load what the page puts there; every main-frame navigation is judged.
  if (msg_send<BOOL>(target_frame, sel("isMainFrame")) != kNo) {
    const auto parsed = request_url(request);
    const auto& policy = window->options().on_navigation;
    if (!parsed || (policy && !policy(*parsed))) return kNavigationCancel;
  }
  // <a download>, on an address the window may load: saved, not shown. (Answering "allow" would
  // load it as a page.)
  return msg_send<BOOL>(action, sel("shouldPerformDownload")) != kNo ? kNavigationDownload
                                                                     : kNavigationAllow;
}

void MacShell::open_in_place(id web_view, id request) {
  MacWindow* window = window_of_view(web_view);
  if (!window) return;
  const auto parsed = request_url(request);
  // window.open() with no address opens a blank page: nothing to load here.
  if (!parsed || parsed->href() == "about:blank") return;
  // The policy hands what may not load here to the system, as it does for any navigation.
  const auto& policy = window->options().on_navigation;
  if (!policy || policy(*parsed)) (void)window->navigate(parsed->href());
}

std::optional<std::filesystem::path> MacShell::downloads_folder() const {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Downloads";
}

void MacShell::page_message(id message, id reply_handler) {
  // WebKit's reply block is called once and released on the main thread, whichever thread lets
  // the last reference go: releasing it runs WebKit's own finalizer, which belongs there. A call
  // dropped unanswered is rejected, for WebKit holds an unanswered call against the page.
  std::shared_ptr<HeldBlock> held(new HeldBlock(reply_handler), [](HeldBlock* block) {
    on_main([block] {
      if (*block) {
        AutoreleasePool pool;
        block->call(kNil, ns_string("the command was dropped without an answer"));
      }
      delete block;
    });
  });
  // The block answers on the main thread, once; replies may come from a worker.
  auto answer = [held](std::expected<std::string, std::string> reply) {
    on_main([held, reply = std::move(reply)] {
      if (!*held) return;
      AutoreleasePool pool;
      if (reply)
        held->call(ns_string(*reply), kNil);
      else
        held->call(kNil, ns_string(reply.error()));
      held->reset();
    });
  };
  MacWindow* window = window_of_view(msg_send<id>(message, sel("webView")));
  if (!window || !hooks_) return answer(std::unexpected(std::string("the calling window is gone")));

  shell::CommandCall call;
  call.window = window->label();
  call.frame_url = frame_origin(msg_send<id>(message, sel("frameInfo")));
  const std::string body = to_string(msg_send<id>(message, sel("body")));
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != 2 || !parsed[0].is_string())
    return answer(std::unexpected(std::string("a command call is [name, arguments]")));
  call.command = parsed[0].get<std::string>();
  call.args_json = parsed[1].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  hooks_->command(call, answer);
}

void MacShell::start_scheme_task(id task) {
  AutoreleasePool pool;
  id request = msg_send<id>(task, sel("request"));
  id ns_url = msg_send<id>(request, sel("URL"));
  const std::string path = to_string(msg_send<id>(ns_url, sel("path")));
  std::optional<std::string> page =
      config_.local_page ? config_.local_page(path.empty() ? "/" : path) : std::nullopt;
  if (!page) {
    id error = msg_send<id>(cls("NSError"), sel("errorWithDomain:code:userInfo:"),
                            ns_string("NSURLErrorDomain"), NSInteger{-1100}, kNil);
    msg_send(task, sel("didFailWithError:"), error);
    return;
  }
  id response =
      msg_send<id>(msg_send<id>(msg_send<id>(cls("NSURLResponse"), sel("alloc")),
                                sel("initWithURL:MIMEType:expectedContentLength:textEncodingName:"),
                                ns_url, ns_string("text/html"),
                                static_cast<NSInteger>(page->size()), ns_string("utf-8")),
                   sel("autorelease"));
  msg_send(task, sel("didReceiveResponse:"), response);
  msg_send(
      task, sel("didReceiveData:"),
      msg_send<id>(cls("NSData"), sel("dataWithBytes:length:"),
                   static_cast<const void*>(page->data()), static_cast<NSUInteger>(page->size())));
  msg_send(task, sel("didFinish"));
}

void MacShell::load_failed(id web_view, id error) {
  MacWindow* window = window_of_view(web_view);
  if (!window || config_.origin.empty()) return;
  AutoreleasePool pool;
  // Navigations the policy stopped (or that a newer one replaced) are no failure of the network.
  const NSInteger code = msg_send<NSInteger>(error, sel("code"));
  if (code == kCancelledLoad || code == kLoadInterruptedByPolicy) return;
  id info = msg_send<id>(error, sel("userInfo"));
  id failed = msg_send<id>(info, sel("objectForKey:"), ns_string("NSErrorFailingURLKey"));
  window->show_offline(to_string(msg_send<id>(failed, sel("absoluteString"))));
}

void MacShell::load_finished(id web_view) {
  if (MacWindow* window = window_of_view(web_view)) window->load_finished();
}

void MacShell::network_changed(bool reachable) {
  const bool returned = reachable && !reachable_;
  reachable_ = reachable;
  if (!returned) return;
  for (auto& [label, window] : windows_)
    if (window->offline()) window->retry_offline();
}

void MacShell::mouse_down(id event) {
  if (id window = msg_send<id>(event, sel("window")); window && window_of(window))
    last_mouse_down_ = Retained::retain(event);
}

}  // namespace orvel::mac
