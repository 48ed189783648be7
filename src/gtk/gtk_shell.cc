/*
 * Runs the program on a GApplication main loop and owns its windows, tray, hotkeys and web
 * context. make_shell() builds the shell; run() first offers the launch to a program already
 * running and otherwise enters the loop, whose first activation opens the display, calls the setup
 * hook and lets held page loads go. Windows belong to windows_ and are made on the main thread,
 * while panels_ only points into them under a mutex. Other threads get work onto the main thread
 * through post(). Once the loop ends, run() reports Exit and, if a restart was requested, replaces
 * the process.
 */
#include "gtk/gtk_shell.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "gtk/command_bridge.h"
#ifdef ORVEL_TEST_SEAMS
#include "gtk/control.h"
#endif
#include "gtk/autostart.h"
#include "gtk/full_screen.h"
#include "gtk/instance.h"
#include "gtk/internal.h"
#include "gtk/launcher.h"
#include "gtk/notices.h"
#include "gtk/shortcuts.h"
#include "gtk/tray.h"
#include "gtk/x11_desktop.h"
#include "shell/files.h"

namespace orvel::gtk {

namespace {

using shell::fail;
using shell::ok;

// Set by the GtkShell constructor, so that the free function on_main_thread() can answer without a
// shell at hand. Until then it equals no running thread's id.
std::thread::id g_main_thread;

// The toolkit's own messages, reshaped into the one-line diagnostics this program prints.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                            gpointer) noexcept {
  const char* domain = nullptr;
  const char* message = nullptr;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::string_view(fields[i].key) == "GLIB_DOMAIN")
      domain = static_cast<const char*>(fields[i].value);
    if (std::string_view(fields[i].key) == "MESSAGE")
      message = static_cast<const char*>(fields[i].value);
  }
  // GLib's own filter decides first, so debug and info messages stay hidden unless the environment
  // asks for them.
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  // Building the line can throw, and an exception leaving this noexcept function would end the
  // program; losing one message is the lesser harm.
  try {
    std::string line = domain ? std::string(domain) + ": " : std::string();
    line += message ? message : "";
    diag(line);
  } catch (...) {
  }
  if (level & G_LOG_LEVEL_ERROR) std::abort();
  return G_LOG_WRITER_HANDLED;
}

// Runs once: G_SOURCE_REMOVE makes GLib drop the source and then call free_task, so the function
// object must not be deleted here as well.
gboolean run_task_cb(gpointer data) noexcept {
  guarded("posted task", [&] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}

// GLib calls this whenever the source goes away, so a task that was never run is freed too.
void free_task(gpointer data) noexcept {
  delete static_cast<std::function<void()>*>(data);
}

// `data` is the g_strdup'd URL from open(). The handle takes it over at once, so it is freed on
// success and on failure alike.
void open_done_cb(GObject*, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<char, GFreeDeleter<char>> url(static_cast<char*>(data));
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri_finish(result, error.out()))
    guarded("open",
            [&] { diag(std::string("cannot open ") + url.get() + ": " + error.message()); });
}

// The session ending (or ^C) quits like the Quit item does, so the application hears of it.
gboolean quit_signal_cb(gpointer self) noexcept {
  guarded("quit signal", [&] { static_cast<GtkShell*>(self)->exit(0); });
  // The source has to stay installed, because run() removes it by id after the loop. A second
  // signal does no harm: exit() ignores every call after the first.
  return G_SOURCE_CONTINUE;
}

// Only a probe: the reference to the shared connection is dropped again on return.
bool session_bus_available() {
  GErrorPtr error;
  auto bus =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  return static_cast<bool>(bus);
}

}  // namespace

bool on_main_thread() noexcept {
  return std::this_thread::get_id() == g_main_thread;
}

// Gives an empty result for a null monitor. A monitor of 1920x1080 application pixels at x 1920
// with scale 2 comes out as 3840x2160 at x 3840.
std::optional<shell::Monitor> monitor_info(GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  shell::Monitor out;
  const char* model = gdk_monitor_get_model(monitor);
  if (model && *model) {
    out.name = model;
  } else {
    GdkDisplay* display = gdk_monitor_get_display(monitor);
    // A monitor without a model is named after its place in the display's list, so the second one
    // becomes "monitor-1".
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      if (gdk_display_get_monitor(display, i) == monitor) out.name = "monitor-" + std::to_string(i);
  }
  // GTK 3 speaks in application pixels; the shell's frames are device pixels.
  out.position = {area.x * scale, area.y * scale};
  out.size = {static_cast<std::uint32_t>(area.width * scale),
              static_cast<std::uint32_t>(area.height * scale)};
  out.scale_factor = scale;
  return out;
}

// Must run on the thread that will later run the loop, since that thread is recorded as the main
// one. The backend choice and the program name have to be set before start_ui() initialises GTK.
GtkShell::GtkShell(std::vector<std::string> args, shell::BackendConfig config)
    : args_(std::move(args)),
      config_(std::move(config)),
      notices_(config_.bundle_id, config_.product_name) {
  main_thread_ = std::this_thread::get_id();
  g_main_thread = main_thread_;
  // GLib accepts a log writer only once per process, so a second shell in the same process must
  // not set it again.
  static bool writer_set = false;
  if (!writer_set) {
    g_log_set_writer_func(log_writer, nullptr, nullptr);
    writer_set = true;
  }
#ifdef ORVEL_TEST_SEAMS
  if (const char* log = std::getenv("ORVEL_E2E_OPENED_LOG"); log && *log) opened_log_ = log;
#endif

  // WebKit's UI process otherwise re-reads /proc/meminfo every second or so, which is nearly all
  // this program does when idle; the web process keeps its own memory checks.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);

  // Global shortcuts, workspaces and the outside-click watch are X11 features; under Wayland the
  // program runs through XWayland.
  gdk_set_allowed_backends("x11");
  g_set_prgname("orvel");
  g_set_application_name(config_.product_name.c_str());

  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  // Without a session bus the instance socket alone hands a second launch over.
  if (!session_bus_available()) flags = G_APPLICATION_NON_UNIQUE;
  // g_application_new() takes a valid id or null. With null the application has no bus name, and
  // run() then has none to release before a restart.
  const char* id =
      g_application_id_is_valid(config_.bundle_id.c_str()) ? config_.bundle_id.c_str() : nullptr;
  // A plain GApplication: single instance is all this program needs from it, and GTK's own
  // application class adds session and portal round trips that slow every start.
  app_ = GObjectPtr<GApplication>::adopt(g_application_new(id, flags));
  g_signal_connect(app_.get(), "activate", G_CALLBACK(activate_cb), this);
}

// The network monitor belongs to GLib and outlives the shell, so its handler, which carries
// `this`, must be disconnected; it was connected only if start_ui() got through. The helpers go
// before the windows because their callbacks reach back into the shell: the full-screen watch, for
// one, walks windows_.
GtkShell::~GtkShell() {
  if (ui_ready_) g_signal_handlers_disconnect_by_data(g_network_monitor_get_default(), this);
#ifdef ORVEL_TEST_SEAMS
  control_.reset();
#endif
  tray_.reset();
  hotkeys_.reset();
  desktop_.reset();
  full_screen_.reset();
  {
    // panels_ holds plain pointers to objects owned by windows_, so it is emptied before they are
    // destroyed.
    std::lock_guard lock(panels_mutex_);
    panels_.clear();
  }
  windows_.clear();
  closed_.clear();
  if (app_) g_signal_handlers_disconnect_by_data(app_.get(), this);
}

// The size past which the web processes come under memory pressure (they are never killed).
constexpr guint kWebProcessMemoryLimitMiB = 320;

// Can be called again at will: on_activate(), create_window() and primary_monitor() all do, and
// only the first success does the work. When the display cannot be opened ui_ready_ stays false,
// so a later call tries again.
bool GtkShell::start_ui() {
  if (ui_ready_) return true;
  if (!gdk_display_get_default() && !gtk_init_check(nullptr, nullptr)) return false;
  ui_ready_ = true;
  // GTK's start-up derives the class from the program name; the product names the windows.
  gdk_set_program_class(config_.product_name.empty() ? "Orvel" : config_.product_name.c_str());
  desktop_text_ = gtk::desktop_text_colour();
  full_screen_ = std::make_unique<FullScreenWatch>([this](unsigned long host) {
    for (const auto& [label, window] : windows_) window->follow_full_screen(host);
  });

  std::filesystem::path data = app_data_dir(config_.bundle_id).value_or(".") / "webkit";
  std::filesystem::path cache =
      std::filesystem::path(g_get_user_cache_dir()) / config_.bundle_id / "webkit";
  // The web processes let go of caches and collect garbage as they grow, so that a day of page
  // loads in the dashboard does not ratchet their size up; none is ever killed for its size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  // With the limit of 320 MiB, the conservative threshold of 0.33 is reached at about 106 MiB and
  // the strict one of 0.8 at 256 MiB. A kill threshold of 0 turns killing off.
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
  // The strict threshold first: each must stay under the next, and the engine's default strict
  // threshold (0.5) is below the conservative one's value here.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.8);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
  // This call covers the network process and must come before the data manager is made; the web
  // processes get the same settings through the context's property below.
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = GObjectPtr<WebKitWebContext>::adopt(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", store,
                                      "memory-pressure-settings", pressure, nullptr)));
  // The context holds its own copy of the settings and its own reference to the store, so both
  // local ones are given up here.
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(store);
  // A handful of app pages, never browsed back and forth: keep no page cache.
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  install_schemes(context_.get(), *this);
  // Pages standing in for an unreachable web app are asked for again when the network returns.
  GNetworkMonitor* network = g_network_monitor_get_default();
  // The starting state, against which network_changed_cb() tells a return of the network from a
  // mere change.
  network_up_ = g_network_monitor_get_network_available(network);
  g_signal_connect(network, "network-changed", G_CALLBACK(network_changed_cb), this);

  if (!config_.window_icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GErrorPtr error;
    if (gdk_pixbuf_loader_write(loader, config_.window_icon_png.data(),
                                config_.window_icon_png.size(), error.out()) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The pixbuf is borrowed from the loader; GTK takes its own reference here, before the
      // loader is released below.
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
      diag(std::string("unreadable window icon: ") + error.message());
    }
    g_object_unref(loader);
  }

#ifdef ORVEL_TEST_SEAMS
  if (const char* path = std::getenv("ORVEL_E2E_CONTROL"); path && *path)
    control_ = std::make_unique<ControlServer>(*this, path);
#endif
  return true;
}

void GtkShell::network_changed_cb(GNetworkMonitor*, gboolean available, gpointer self) noexcept {
  auto* shell = static_cast<GtkShell*>(self);
  guarded("network change", [&] {
    // The signal also comes when the network merely changes, for instance from one connection to
    // another. Only a step from down to up retries the offline pages; up to up does nothing.
    const bool returned = available && !shell->network_up_;
    shell->network_up_ = available;
    if (!returned) return;
    for (auto& [label, window] : shell->windows_)
      if (window && window->offline()) window->retry_offline();
  });
}

void GtkShell::activate_cb(GApplication*, gpointer self) noexcept {
  guarded("activate", [&] { static_cast<GtkShell*>(self)->on_activate(); });
}

// The first activation starts the program and each later one is reported as Reopen. The order
// matters: display, setup, taskbar policy, held page loads, Ready, and only then the launch
// actions that arrived meanwhile.
void GtkShell::on_activate() {
  if (activated_) {
    if (hooks_) hooks_->run_event(shell::RunEventKind::Reopen);
    return;
  }
  activated_ = true;
  // The program lives in the tray: it runs on with no window open until asked to quit.
  g_application_hold(app_.get());
  install_desktop_entries();
  if (!start_ui()) {
    diag("cannot open the display");
    exit(1);
    return;
  }
  // Stands as the result if setup throws something that is not a std::exception, since the last
  // catch leaves it untouched.
  shell::Status status = fail("setup threw");
  // While this is set, hold_for_panels() accepts windows and the instance listener queues launch
  // actions instead of running them.
  in_setup_ = true;
  try {
    status = hooks_->setup();
  } catch (const std::exception& e) {
    status = fail(e.what());
  } catch (...) {
  }
  in_setup_ = false;
  if (!status) {
    std::string line = "Failed to setup app: " + one_line(status.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // _Exit runs no destructors and flushes no streams, which is why stderr is flushed by hand
    // just before.
    std::_Exit(1);
  }
  apply_activation_policy();
  // With no panel load under way nothing would call panel_load_finished(), so the held windows are
  // let go here. Otherwise the last panel load releases them, or the deadline in StartupWait does.
  if (panel_loads_ <= 0) held_.release();
  if (visible_loads_ <= 0) deferred_.release();
  hooks_->run_event(shell::RunEventKind::Ready);
  // The list is emptied before the first action runs, so a hook that leads to new entries cannot
  // disturb this loop.
  for (const std::string& action : std::exchange(early_actions_, {})) hooks_->launch_action(action);
  // An exit() made before run() marked the loop as running only recorded the request, as there was
  // no loop to quit; it takes effect here.
  if (exit_requested_) g_application_quit(app_.get());
}

// Returns 0 when a running program took the launch over and 1 when that program does not answer;
// in both cases hooks_ is never set and no loop starts. Otherwise it blocks until the loop ends
// and returns the code given to exit(), or GApplication's own status if exit() was not called.
int GtkShell::run(shell::AppHooks& hooks) {
  // A program already running for this user takes the launch over, bus or no bus.
  const auto socket = instance_socket_path(config_.bundle_id);
  if (socket) {
    switch (hand_over(*socket, config_.launch_action)) {
      case Handover::Reopened:
        return 0;
      case Handover::Unanswered:
        diag(config_.product_name + " is already running but does not answer");
        return 1;
      case Handover::NoneRunning:
        instance_ = InstanceListener::start(*socket, [this](LaunchRequest request) {
          // hooks_ is set only while run() is at work, so a request outside that span is dropped.
          if (!hooks_) return;
          // Asked while this program is still starting: done once it is up.
          if (!activated_ || in_setup_) {
            // Only an action needs to be kept. A launch without one just asks for the program to
            // appear, and it is already starting.
            if (request) early_actions_.push_back(*request);
            return;
          }
          if (request) {
            hooks_->launch_action(*request);
          } else {
            hooks_->run_event(shell::RunEventKind::Reopen);
          }
        });
        break;
    }
  }
  hooks_ = &hooks;
  loop_running_ = true;
  guint term = g_unix_signal_add(SIGTERM, quit_signal_cb, this);
  guint interrupt = g_unix_signal_add(SIGINT, quit_signal_cb, this);
  int status = g_application_run(app_.get(), 0, nullptr);
  g_source_remove(term);
  g_source_remove(interrupt);
  loop_running_ = false;
  // Timers from post_after() that are still waiting share this flag and do nothing once it is
  // false.
  loop_alive_->store(false);
  if (exit_requested_) status = exit_code_;
  // If GApplication passed the activation to another process, this one was never activated or set
  // up and so has no Exit to report.
  if (activated_) hooks.run_event(shell::RunEventKind::Exit);
#ifdef ORVEL_TEST_SEAMS
  control_.reset();
#endif

  // Dropped before the restart, because the new process begins with its own hand_over() on the
  // same socket.
  instance_.reset();
  if (!restart_.empty()) {
    // Give up the single-instance name first, so the new process becomes the primary one.
    const char* id = g_application_get_application_id(app_.get());
    // This is the shared connection through which GApplication took its name, and only the owning
    // connection can release it. Without an id there is no name, so the step is skipped.
    auto bus = GObjectPtr<GDBusConnection>::adopt(
        id ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr);
    if (bus) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
          nullptr);
      if (reply) g_variant_unref(reply);
    }
    // A successful exec discards whatever is still in the stdio buffers.
    std::fflush(nullptr);
    // exec returns only when it failed: then the next way is tried.
    for (auto& command : restart_) {
      if (command.empty()) continue;
      // The pointers lead into the strings held by restart_, which stay in place until exec has
      // copied them; execvp needs the closing null.
      std::vector<char*> argv;
      for (std::string& a : command) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      diag("cannot restart " + command[0] + ": " + g_strerror(errno));
    }
  }
  hooks_ = nullptr;
  return status;
}

// Can be called from any thread; off the main one it posts itself. The first call wins: exit(0)
// followed by exit(1) ends with 0. The flag is set before the hook runs, so a hook that calls
// exit() again returns at once.
void GtkShell::exit(int code) {
  if (!on_main_thread()) {
    post([this, code] { exit(code); });
    return;
  }
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_code_ = code;
  if (hooks_ && activated_) hooks_->run_event(shell::RunEventKind::ExitRequested);
  if (loop_running_) g_application_quit(app_.get());
}

// Only stores the commands. run() tries them in order after the loop has ended, so the caller
// still has to bring about the exit.
void GtkShell::request_restart(std::vector<std::vector<std::string>> commands) {
  restart_ = std::move(commands);
}

// Can be called from any thread, as GLib attaches the source to the main context. The default
// priority, higher than that of ordinary idle work, keeps tasks from waiting behind redraws, and
// tasks posted one after another run in that order.
shell::Status GtkShell::post(std::function<void()> task) {
  if (!task) return fail("nothing to run");
  auto* copy = new std::function<void()>(std::move(task));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task_cb, copy, free_task);
  return ok();
}

shell::Status GtkShell::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (!task) return fail("nothing to run");
  // A timer still waiting when the loop ends must not run later against a gone application.
  auto* copy = new std::function<void()>([alive = loop_alive_, task = std::move(task)] {
    if (alive->load()) task();
  });
  // A negative delay becomes 0, and one too long for a guint is cut to its maximum, about 49.7
  // days, instead of wrapping round to a short wait.
  const auto ms = static_cast<guint>(std::clamp<std::int64_t>(delay.count(), 0, G_MAXUINT));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_task_cb, copy, free_task);
  return ok();
}

bool GtkShell::is_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

std::optional<std::filesystem::path> GtkShell::home_dir() const {
  return user_home();
}

std::optional<std::filesystem::path> GtkShell::app_data_dir(std::string_view bundle_id) const {
  // The XDG rules allow only absolute paths here, so a relative or empty value is ignored and the
  // result is ~/.local/share followed by the id. Without a home directory there is no result.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / bundle_id;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / bundle_id;
}

// The kernel's link gives the real program whatever name it was started by. The fallback,
// args_[0], may be relative, so callers that need an absolute path must check, as
// install_desktop_entries() does.
std::filesystem::path GtkShell::executable() const {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return path;
  return args_.empty() ? std::filesystem::path() : std::filesystem::path(args_[0]);
}

shell::LoginAgent& GtkShell::login() {
  if (!login_) {
    auto home = home_dir().value_or("/");
    login_ = std::make_unique<XdgAutostart>(XdgAutostart::config_dir_for(home), executable(),
                                            icon_file_, config_.bundle_id);
  }
  return *login_;
}

void GtkShell::install_desktop_entries() {
  // Before the first portal call: the portal takes our application id only once it finds a
  // launcher for it whose program exists, and an install that was unpacked or moved has none.
  const auto home = home_dir();
  const std::filesystem::path program = executable();
  std::error_code ec;
  // If the program file was deleted while running, the kernel's link no longer names an existing
  // file, and no launcher is written for it.
  if (!home || config_.bundle_id.empty() || !program.is_absolute() ||
      !std::filesystem::is_regular_file(program, ec))
    return;
  auto launcher =
      install_launcher(data_home_for(*home), config_.bundle_id, program, config_.window_icon_png);
  if (!launcher) {
    diag("cannot write the launcher: " + launcher.error());
  } else {
    icon_file_ = launcher->icon;
    notices_.set_icon(icon_file_);
  }
  // XdgAutostart was given icon_file_ when it was made, so an earlier one is dropped and the next
  // login() builds one with the new path. References handed out before this point become invalid.
  login_.reset();
  // The cast holds because login() creates nothing but XdgAutostart.
  if (auto moved = static_cast<XdgAutostart&>(login()).adopt_old_entry(); !moved)
    diag("cannot move the login entry: " + moved.error());
}

shell::Hotkeys& GtkShell::hotkeys() {
  if (!hotkeys_) {
    DesktopHotkeys::Setup setup;
    setup.program = executable();
    // Without a data directory both file paths stay empty.
    if (auto data = app_data_dir(config_.bundle_id)) {
      setup.refusal_file = *data / "shortcuts-refused";
      setup.ids_file = *data / "shortcut-ids";
    }
    setup.notify = [this](const std::string& cause, const std::string& summary,
                          const std::string& body) { notices_.show(cause, summary, body); };
    setup.keys_changed = [this] {
      // Either may be missing: the tray is made on first use, and hotkeys_ is still null while the
      // DesktopHotkeys constructor runs.
      if (tray_ && hotkeys_) tray_->show_keys(hotkeys_->keys());
    };
    setup.portal_ready = [this](bool portal) { notices_.route_decided(portal); };
    hotkeys_ = std::make_unique<DesktopHotkeys>(config_.shortcut_names, config_.bundle_id,
                                                std::move(setup));
  }
  return *hotkeys_;
}

shell::Tray& GtkShell::tray() {
  if (!tray_) tray_ = std::make_unique<GtkTray>(*this);
  return *tray_;
}

shell::Desktop& GtkShell::desktop() {
  if (!desktop_) desktop_ = std::make_unique<X11Desktop>(*this);
  return *desktop_;
}

shell::Window* GtkShell::window(std::string_view label) {
  return live_window(label);
}

WebWindow* GtkShell::live_window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// A snapshot, so a caller can close windows while looping over it. The pointers survive that, as
// window_destroyed() moves a window to closed_ instead of deleting it.
std::vector<WebWindow*> GtkShell::live_windows() const {
  std::vector<WebWindow*> out;
  for (const auto& [label, window] : windows_) out.push_back(window.get());
  return out;
}

unsigned long GtkShell::full_screen_host() const {
  return full_screen_ ? full_screen_->host() : 0;
}

WebWindow* GtkShell::window_for_view(WebKitWebView* view) const {
  if (!view) return nullptr;
  for (const auto& [label, window] : windows_)
    if (window->view() == view) return window.get();
  return nullptr;
}

// A new view made with a related one shares its web process. The first window finds none and gets
// null.
WebKitWebView* GtkShell::related_view() const {
  for (const auto& [label, window] : windows_)
    if (window->alive()) return window->view();
  return nullptr;
}

shell::Result<shell::Window*> GtkShell::create_window(const shell::WindowOptions& spec) {
  if (!on_main_thread()) return fail("windows are made on the main thread");
  if (spec.label.empty()) return fail("a window needs a label");
  if (windows_.contains(spec.label)) return fail("a window labelled " + spec.label + " exists");
  if (!start_ui()) return fail("cannot open the display");
  // A window's theme is the whole application's, as NSApplication's appearance is on a Mac: from
  // the first dark window on, every window and every page (prefers-color-scheme) is dark.
  if (spec.theme == shell::Theme::Dark && !dark_) {
    dark_ = true;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  auto window = std::make_unique<WebWindow>(*this, spec, context_.get(), related_view());
  WebWindow* raw = window.get();
  windows_.emplace(spec.label, std::move(window));
  // The policy may have been set before this window existed, so it is applied now.
  if (spec.label == "main") apply_activation_policy();
  return raw;
}

// True means the window must wait until StartupWait calls start_deferred_load(); false means the
// wait is over and the caller loads the page itself.
bool GtkShell::defer_load(WebWindow& window) {
  return deferred_.add(window.label());
}

bool GtkShell::hold_for_panels(WebWindow& window) {
  return in_setup_ && held_.add(window.label());
}

void GtkShell::panel_load_finished() {
  if (--panel_loads_ <= 0) held_.release();
}

void GtkShell::visible_load_finished() {
  if (--visible_loads_ <= 0) deferred_.release();
}

GtkShell::StartupWait::~StartupWait() {
  if (deadline_) g_source_remove(deadline_);
}

// The first label starts the clock and later ones do not extend it: with labels added at 0 and
// 1000 ms, both are released at 1500 ms at the latest.
bool GtkShell::StartupWait::add(const std::string& label) {
  if (released_) return false;
  labels_.push_back(label);
  if (!deadline_) deadline_ = g_timeout_add(1500, deadline_cb, this);
  return true;
}

gboolean GtkShell::StartupWait::deadline_cb(gpointer self) noexcept {
  auto* wait = static_cast<StartupWait*>(self);
  // Cleared first because returning G_SOURCE_REMOVE already ends this source; release() would
  // otherwise remove it a second time.
  wait->deadline_ = 0;
  guarded("page load", [&] { wait->release(); });
  return G_SOURCE_REMOVE;
}

// released_ is set before any load starts, so a window that asks again from within one is told to
// go ahead. Labels are stored instead of pointers, and looked up only now, because a window may
// have gone in the meantime.
void GtkShell::StartupWait::release() {
  released_ = true;
  if (deadline_) g_source_remove(std::exchange(deadline_, 0));
  for (const std::string& label : std::exchange(labels_, {}))
    if (WebWindow* w = shell_.live_window(label)) w->start_deferred_load();
}

void GtkShell::window_destroyed(WebWindow& window) {
  {
    std::lock_guard lock(panels_mutex_);
    panels_.erase(window.label());
  }
  auto it = windows_.find(window.label());
  // Checks the object as well as the label, so a different window now holding that label is not
  // taken out.
  if (it != windows_.end() && it->second.get() == &window) {
    // The window is kept alive in closed_ because its own reference is still used below, and its
    // code may still be on the call stack.
    closed_.push_back(std::move(it->second));
    windows_.erase(it);
  }
  // Sent after the removal, so a hook can already create a new window with the same label.
  window_event(window.label(), shell::WindowEventKind::Destroyed);
}

bool GtkShell::window_event(const std::string& label, shell::WindowEventKind kind) {
  if (!hooks_) return false;
  shell::WindowEvent event{kind};
  hooks_->window_event(label, event);
  // The hook receives the event by reference and may set prevent_default; without hooks nothing is
  // prevented.
  return event.prevent_default;
}

shell::Result<std::optional<shell::Monitor>> GtkShell::primary_monitor() {
  if (!start_ui()) return fail("cannot open the display");
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // X11 may name no primary monitor, in which case the first one stands in. With no monitor at all
  // the call still succeeds, with an empty value.
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  return monitor_info(monitor);
}

void GtkShell::apply_activation_policy() {
  // The dashboard's taskbar entry is what "regular" versus "accessory" means on this desktop.
  if (WebWindow* main = live_window("main"))
    main->set_skip_taskbar(policy_ == shell::ActivationPolicy::Accessory);
}

shell::Status GtkShell::set_activation_policy(shell::ActivationPolicy policy) {
  policy_ = policy;
  if (on_main_thread()) {
    apply_activation_policy();
  } else {
    post([this] { apply_activation_policy(); });
  }
  return ok();
}

shell::Result<shell::Panel*> GtkShell::to_panel(shell::Window& window) {
  auto* web = dynamic_cast<WebWindow*>(&window);
  if (!web) return fail("not a window of this desktop");
  if (auto status = web->become_panel(); !status) return std::unexpected(status.error());
  // The lock covers the map alone. The pointer stored is not an owner: windows_ keeps the window,
  // and window_destroyed() takes the entry out.
  std::lock_guard lock(panels_mutex_);
  panels_[web->label()] = web;
  return static_cast<shell::Panel*>(web);
}

shell::Panel* GtkShell::panel(std::string_view label) {
  std::lock_guard lock(panels_mutex_);
  auto it = panels_.find(label);
  return it == panels_.end() ? nullptr : it->second;
}

// ok() means only that the launch was asked for; a later failure shows up in open_done_cb() as a
// diagnostic.
shell::Status GtkShell::open(const std::string& url) {
#ifdef ORVEL_TEST_SEAMS
  if (!opened_log_.empty()) {
    std::ofstream log(opened_log_, std::ios::app);
    log << url << '\n';
    if (!log) return fail("cannot write " + opened_log_);
    return ok();
  }
#endif
  // A posted launch runs after this call has returned, when the caller's string may be gone, so
  // the closure carries its own copy.
  std::string copy = url;
  auto launch = [copy] {
    g_app_info_launch_default_for_uri_async(copy.c_str(), nullptr, nullptr, open_done_cb,
                                            g_strdup(copy.c_str()));
  };
  if (on_main_thread()) {
    launch();
  } else {
    post(launch);
  }
  return ok();
}

}  // namespace orvel::gtk

namespace orvel::shell {

// The calling thread becomes the main thread, so this must be called where run() will be.
std::unique_ptr<Shell> make_shell(std::vector<std::string> args, BackendConfig config) {
  return std::make_unique<gtk::GtkShell>(std::move(args), std::move(config));
}

}  // namespace orvel::shell
