/*
 * Writes a small script naming this process and has KWin run it, so that its pager-skipping
 * windows stay on every virtual desktop. The D-Bus work is a chain of asynchronous calls, each
 * made from the callback of the one before: unloadScript, loadScript, run, start. One
 * heap-allocated Chain travels through them as user data, and the callback that ends the sequence
 * frees it.
 */
#include "gtk/kwin_desktops.h"

#include <gio/gio.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "gtk/gobject_ptr.h"
#include "gtk/internal.h"

namespace orvel::gtk {

namespace {

// The limit holds for each call on its own: four calls in a row may take up to 20 seconds.
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kScripting = "org.kde.kwin.Scripting";
// One script of this name at a time: a new start replaces the last start's.
constexpr const char* kPluginName = "io.orvel.panels-on-every-desktop";

// KWin forgets a window's desktops when it is withdrawn, and makes a new window of it when it is
// mapped again: each is put back when it appears.
std::string script_text(long pid) {
  // The pid test leaves other programs' windows alone. Both signals are watched because a window
  // may start to skip the pager, or lose its desktops, after it was added. Setting onAllDesktops
  // only when it is off keeps the script's own change from setting off another.
  return "// Orvel's floating panels on every virtual desktop (written at each start).\n"
         "const orvelPid = " +
         std::to_string(pid) +
         ";\n"
         "function orvelKeep(w) {\n"
         "  if (w && w.pid === orvelPid && w.skipPager && !w.onAllDesktops) "
         "w.onAllDesktops = true;\n"
         "}\n"
         "function orvelWatch(w) {\n"
         "  if (!w || w.pid !== orvelPid) return;\n"
         "  orvelKeep(w);\n"
         "  if (w.skipPagerChanged) w.skipPagerChanged.connect(() => orvelKeep(w));\n"
         "  if (w.desktopsChanged) w.desktopsChanged.connect(() => orvelKeep(w));\n"
         "}\n"
         "workspace.windowList().forEach(orvelWatch);\n"
         "workspace.windowAdded.connect(orvelWatch);\n";
}

// Exactly one pending call holds this at a time; the path is needed until loadScript is sent.
struct Chain {
  GObjectPtr<GDBusConnection> bus;
  std::string path;
};

// A desktop without KWin's scripting answers that the name, object or method is unknown: that
// is no fault to tell.
void tell(const GErrorPtr& error, std::string_view step) {
  const GError* e = error.get();
  if (!e) return;
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE))
    return;
  // `step` is a bare verb: "load" gives "KWin did not load the script...".
  diag("KWin did not " + std::string(step) +
       " the script keeping the panels on every desktop: " + error.message());
}

void call(Chain* chain, const char* path, const char* interface, const char* method, GVariant* args,
          GAsyncReadyCallback done) {
  // Without auto-start, asking never launches a KWin that is not running. `done` runs on failure
  // and timeout too, which is what lets the callbacks own the chain.
  g_dbus_connection_call(chain->bus.get(), kKWin, path, interface, method, args, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, done, chain);
}

// Scripts loaded over D-Bus run when their own object is told to, or with every script not yet
// running when the scripting is started: a number another script holds (KWin has numbered them
// by count) still has ours run so.
void started(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Chain> chain(static_cast<Chain*>(data));
  GErrorPtr error;
  if (GVariant* reply =
          g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()))
    g_variant_unref(reply);
  guarded("KWin script", [&] { tell(error, "start"); });
}

void ran(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  auto* chain = static_cast<Chain*>(data);
  GErrorPtr error;
  if (GVariant* reply =
          g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()))
    g_variant_unref(reply);
  // Sent whether or not run succeeded, as start is the second way to get the script going; only
  // its failure is told.
  call(chain, "/Scripting", kScripting, "start", nullptr, started);
}

void loaded(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  // Owned here, so each early return frees the chain; only a further call releases it.
  std::unique_ptr<Chain> chain(static_cast<Chain*>(data));
  GErrorPtr error;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
  if (!reply) return guarded("KWin script", [&] { tell(error, "load"); });
  gint32 id = -1;
  g_variant_get(reply, "(i)", &id);
  g_variant_unref(reply);
  guarded("KWin script", [&] {
    if (id < 0) return diag("KWin did not load the script keeping the panels on every desktop");
    // The number loadScript returned names the object: 3 gives /Scripting/Script3.
    const std::string object = "/Scripting/Script" + std::to_string(id);
    call(chain.release(), object.c_str(), "org.kde.kwin.Script", "run", nullptr, ran);
  });
}

void unloaded(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  auto* chain = static_cast<Chain*>(data);
  GErrorPtr error;
  if (GVariant* reply =
          g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()))
    g_variant_unref(reply);
  // Nobody owns KWin's name, so the sequence ends quietly. Other errors are passed over, because
  // loading may still work.
  if (error && (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))) {
    delete chain;
    return;
  }
  // Loading waits for the unload's answer: the last start's script carries that process's pid and
  // would not match these windows.
  call(chain, "/Scripting", kScripting, "loadScript",
       g_variant_new("(ss)", chain->path.c_str(), kPluginName), loaded);
}

}  // namespace

bool kde_desktop() {
  const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
  std::string_view rest = desktops ? desktops : "";
  // The variable is a colon-separated list: "ubuntu:KDE" is tried as "ubuntu", then "KDE". Whole
  // names are compared, so "KDE-like" does not match.
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    if (g_ascii_strcasecmp(std::string(rest.substr(0, colon)).c_str(), "KDE") == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

bool kwin_wayland_session() {
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  return wayland && *wayland && kde_desktop();
}

void keep_panels_on_every_kwin_desktop(const std::filesystem::path& folder) {
  static bool asked = false;
  if (asked || !kwin_wayland_session()) return;
  // Set before the work starts, so a failed attempt is not repeated in this run.
  asked = true;
  std::error_code error;
  // A failure here is not told on its own; it shows when the file cannot be written.
  std::filesystem::create_directories(folder, error);
  const std::filesystem::path file = folder / "kwin-panels-on-every-desktop.js";
  {
    // The inner scope closes the file, so its text is written out before KWin is asked to load it.
    std::ofstream out(file, std::ios::trunc);
    out << script_text(static_cast<long>(getpid()));
    if (!out) return diag("cannot write " + file.string() + ": the panels stay on one desktop");
  }
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) noexcept {
        // Takes back the string allocated for this callback, so it is freed even when there is no
        // session bus.
        std::unique_ptr<std::string> path(static_cast<std::string*>(data));
        auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, nullptr));
        if (!bus) return;
        auto* chain = new Chain{std::move(bus), std::move(*path)};
        call(chain, "/Scripting", kScripting, "unloadScript", g_variant_new("(s)", kPluginName),
             unloaded);
      },
      new std::string(file.string()));
}

}  // namespace orvel::gtk
