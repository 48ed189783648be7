#include "gtk/shortcuts.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "gtk/internal.h"
#include "gtk/kwin_desktops.h"
#include "gtk/portal_shortcuts.h"
#include "shell/files.h"

namespace orvel::gtk {

namespace {

using shell::fail;
using shell::ok;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRegistryInterface = "org.freedesktop.host.portal.Registry";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kNotificationInterface = "org.freedesktop.portal.Notification";
// The session's own token: KDE names the keyboard settings' entry after it, and a new name at
// every start would make a new entry (with the same keys) each time.
constexpr const char* kSessionToken = "orvel";
// A portal that is being started takes a moment; one that hangs must not hold the keys forever.
constexpr int kCallTimeoutMs = 15000;

// An X11 session (or one that says nothing of Wayland) has the X server see every key: its grabs
// are all the shortcuts need, without a portal that may ask the user or open settings.
bool wayland_session() {
  const char* display = g_getenv("WAYLAND_DISPLAY");
  const char* type = g_getenv("XDG_SESSION_TYPE");
  return display && *display && !(type && std::string_view(type) == "x11");
}

// The caller's part of a request or session path: its unique name without ':' and with '_'
// for '.'.
std::string sender_element(GDBusConnection* bus) {
  std::string name =
      g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// One asynchronous call, or one awaited signal, that may outlive its DesktopHotkeys.
struct Pending {
  std::weak_ptr<bool> alive;
  std::function<void(GVariant*, const GError*)> done;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
};

void call_done_cb(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GErrorPtr error;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
  if (!pending->alive.expired())
    guarded("portal reply", [&] { pending->done(reply, error.get()); });
  if (reply) g_variant_unref(reply);
}

void call(GDBusConnection* bus, GCancellable* cancel, std::weak_ptr<bool> alive, const char* path,
          const char* interface, const char* method, GVariant* parameters,
          std::function<void(GVariant*, const GError*)> done) {
  auto* pending = new Pending{std::move(alive), std::move(done)};
  g_dbus_connection_call(bus, kPortal, path, interface, method, parameters, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel, call_done_cb, pending);
}

void response_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) noexcept {
  auto* pending = static_cast<Pending*>(data);
  // Answered once: the subscription ends here (and frees `pending` when it has).
  const guint subscription = std::exchange(pending->subscription, 0);
  if (!subscription) return;
  if (!pending->alive.expired())
    guarded("portal response", [&] { pending->done(parameters, nullptr); });
  g_dbus_connection_signal_unsubscribe(pending->bus, subscription);
}

void free_pending(gpointer data) noexcept {
  delete static_cast<Pending*>(data);
}

std::string error_text(const GError* error) {
  if (!error) return "no answer";
  GErrorPtr copy;
  std::string text = error->message;
  // GDBus puts the remote error's name in front of its message.
  if (g_dbus_error_is_remote_error(error)) {
    GError* plain = g_error_copy(error);
    g_dbus_error_strip_remote_error(plain);
    text = plain->message;
    g_error_free(plain);
  }
  return text;
}

bool cancelled(const GError* error) {
  return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace

DesktopHotkeys::DesktopHotkeys(std::vector<shell::BackendConfig::NamedShortcut> names,
                               std::string app_id, Setup setup)
    : names_(std::move(names)),
      app_id_(std::move(app_id)),
      setup_(std::move(setup)),
      wayland_(wayland_session()),
      kde_(kde_desktop()),
      cancel_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
  grabs_.set_handler([this](const shell::Shortcut& shortcut, shell::HotkeyState state) {
    if (!portal_fires(shortcut) && handler_) handler_(shortcut, state);
  });
  if (kde_ && !setup_.ids_file.empty()) {
    std::ifstream in(setup_.ids_file);
    unsigned generation = 0;
    if (in >> generation) id_generation_ = generation;
  }
  if (!wayland_) {
    route_ = Route::KeyGrabs;
    ready_for_notes(false);
    return;
  }
  start_probe();
}

DesktopHotkeys::~DesktopHotkeys() {
  *alive_ = false;
  alive_.reset();
  g_cancellable_cancel(cancel_.get());
  if (portal_watch_) g_bus_unwatch_name(portal_watch_);
  if (bus_) {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    // The session ends with the connection anyway; closing it says so at once.
    if (!session_.empty())
      g_dbus_connection_call(bus_.get(), kPortal, session_.c_str(),
                             "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  }
}

void DesktopHotkeys::set_handler(
    std::function<void(const shell::Shortcut&, shell::HotkeyState)> handler) {
  handler_ = std::move(handler);
}

shell::Status DesktopHotkeys::register_shortcut(const shell::Shortcut& shortcut) {
  if (!on_main_thread()) return fail("shortcuts are registered on the main thread");
  if (std::find(wanted_.begin(), wanted_.end(), shortcut) != wanted_.end())
    return fail(shortcut.text() + " is already registered");
  wanted_.push_back(shortcut);
  // Switched back on by the user after a refusal of the desktop's dialog: the one time it asks
  // again.
  const auto was = std::find(switched_.begin(), switched_.end(), shortcut);
  if (was != switched_.end()) {
    switched_.erase(was);
    if (portal::refusal_remembered(setup_.refusal_file)) ask_again();
  }
  shell::Status status = ok();
  if (!portal_fires(shortcut)) {
    // Until the portal has answered, and for whatever it leaves, the X server's grabs serve. A
    // key another X client holds may still be the portal's to bind: said once it is not.
    status = grabs_.register_shortcut(shortcut);
    if (!status && route_ == Route::KeyGrabs) grab(shortcut, true);
  }
  changed();
  return status;
}

shell::Status DesktopHotkeys::unregister_shortcut(const shell::Shortcut& shortcut) {
  if (!on_main_thread()) return fail("shortcuts are unregistered on the main thread");
  auto it = std::find(wanted_.begin(), wanted_.end(), shortcut);
  if (it == wanted_.end()) return fail(shortcut.text() + " is not registered");
  wanted_.erase(it);
  switched_.push_back(shortcut);
  pressed_at_.erase(portal_id(shortcut));
  // The portal keeps its binding: a smaller list would crash some portals and make others
  // forget the user's keys. The key just does nothing here.
  (void)grabs_.unregister_shortcut(shortcut);
  changed();
  return ok();
}

bool DesktopHotkeys::portal_fires(const shell::Shortcut& shortcut) const {
  return !session_.empty() && bound_.contains(portal_id(shortcut));
}

std::vector<std::string> DesktopHotkeys::registered() const {
  const auto grabbed = grabs_.registered();
  std::vector<std::string> out;
  for (const auto& shortcut : wanted_)
    if (portal_fires(shortcut) ||
        std::find(grabbed.begin(), grabbed.end(), shortcut.text()) != grabbed.end())
      out.push_back(shortcut.text());
  return out;
}

std::vector<std::pair<shell::Shortcut, std::optional<shell::Shortcut>>> DesktopHotkeys::keys()
    const {
  const auto grabbed = grabs_.registered();
  std::vector<std::pair<shell::Shortcut, std::optional<shell::Shortcut>>> out;
  for (const auto& named : names_) {
    std::optional<shell::Shortcut> fired_by;
    const bool wanted = std::find(wanted_.begin(), wanted_.end(), named.keys) != wanted_.end();
    if (wanted && portal_fires(named.keys)) {
      fired_by = portal::trigger_keys(bound_.at(portal_id(named.keys)));
    } else if (wanted &&
               std::find(grabbed.begin(), grabbed.end(), named.keys.text()) != grabbed.end()) {
      fired_by = named.keys;
    }
    out.emplace_back(named.keys, fired_by);
  }
  return out;
}

std::vector<std::string> DesktopHotkeys::portal_bound() const {
  std::vector<std::string> out;
  if (!session_.empty())
    for (const auto& [id, trigger] : bound_) out.push_back(id);
  return out;
}

void DesktopHotkeys::changed() const {
  if (setup_.keys_changed) setup_.keys_changed();
}

std::string DesktopHotkeys::portal_id(const shell::Shortcut& shortcut) const {
  const std::string suffix = id_generation_ ? "-" + std::to_string(id_generation_) : "";
  for (const auto& named : names_)
    if (named.keys == shortcut) return named.name + suffix;
  std::string id;
  for (char c : shortcut.text())
    id += c == '+' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id + suffix;
}

void DesktopHotkeys::renew_ids() {
  ++id_generation_;
  if (setup_.ids_file.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(setup_.ids_file.parent_path(), ec);
  if (auto written = write_file_atomically(setup_.ids_file, std::to_string(id_generation_) + "\n");
      !written)
    diag("cannot keep the shortcuts' ids: " + written.error());
}

std::optional<shell::Shortcut> DesktopHotkeys::shortcut_for_id(const std::string& id) const {
  for (const auto& shortcut : wanted_)
    if (portal_id(shortcut) == id) return shortcut;
  return std::nullopt;
}

std::vector<shell::BackendConfig::NamedShortcut> DesktopHotkeys::bind_list() const {
  std::vector<shell::BackendConfig::NamedShortcut> out;
  if (!names_.empty()) {
    for (const auto& named : names_)
      out.push_back({named.keys, portal_id(named.keys), named.description});
    return out;
  }
  for (const auto& shortcut : wanted_)
    out.push_back({shortcut, portal_id(shortcut), shortcut.text()});
  return out;
}

std::string DesktopHotkeys::action_hint(const std::vector<shell::Shortcut>& shortcuts) const {
  std::string names;
  for (const auto& shortcut : shortcuts)
    for (const auto& named : names_)
      if (named.keys == shortcut) names += (names.empty() ? "" : "|") + named.name;
  if (names.empty()) return "";
  return "; bind `" + portal::action_command(setup_.program, names) +
         "` as custom shortcuts in the desktop's keyboard settings instead";
}

void DesktopHotkeys::grab(const shell::Shortcut& shortcut, bool say_held) {
  const auto grabbed = grabs_.registered();
  if (std::find(grabbed.begin(), grabbed.end(), shortcut.text()) != grabbed.end()) return;
  if (auto status = grabs_.register_shortcut(shortcut); status || !say_held) return;
  // Another program holds it (Xfce binds Ctrl+Alt+D to show the desktop).
  if (!held_said_.insert(shortcut.text()).second) return;
  diag("global shortcuts: another program holds " + shortcut.text() + action_hint({shortcut}));
  std::string action = "NAME";
  for (const auto& named : names_)
    if (named.keys == shortcut) action = named.name;
  if (setup_.notify)
    setup_.notify(
        "held", "Orvel: " + shortcut.text() + " is taken",
        "Another program holds " + shortcut.text() +
            ", so it does not reach Orvel. Free it in that program's settings, or bind `" +
            portal::action_command(setup_.program, action) +
            "` to another key in the desktop's keyboard settings.");
}

void DesktopHotkeys::ready_for_notes(bool portal_notifications) {
  if (setup_.portal_ready) setup_.portal_ready(portal_notifications);
}

// ---- choosing the route ----

void DesktopHotkeys::start_probe() {
  struct Start {
    std::weak_ptr<bool> alive;
    DesktopHotkeys* self;
  };
  probing_ = true;
  g_bus_get(
      G_BUS_TYPE_SESSION, cancel_.get(),
      [](GObject*, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<Start> start(static_cast<Start*>(data));
        GErrorPtr error;
        auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
        if (start->alive.expired() || cancelled(error.get())) return;
        guarded("global shortcuts", [&] {
          DesktopHotkeys& self = *start->self;
          if (!bus) return self.give_up_probe("no session bus");
          self.bus_ = std::move(bus);
          // From the start: a portal that comes up late (a slow login) still gets the keys.
          self.watch_portal();
          self.introspect();
        });
      },
      new Start{alive_, this});
}

void DesktopHotkeys::introspect() {
  probing_ = true;
  reprobe_on_appear_ = false;
  // What the portal offers, read without a portal call: a host registry, where there is one,
  // must hear of us before any.
  call(bus_.get(), cancel_.get(), alive_, kPortalPath, "org.freedesktop.DBus.Introspectable",
       "Introspect", nullptr, [this](GVariant* reply, const GError* e) { probed(reply, e); });
}

void DesktopHotkeys::watch_portal() {
  if (portal_watch_) return;
  portal_watch_ = g_bus_watch_name_on_connection(
      bus_.get(), kPortal, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) noexcept {
        guarded("global shortcuts",
                [&] { static_cast<DesktopHotkeys*>(self)->portal_appeared(owner ? owner : ""); });
      },
      [](GDBusConnection*, const gchar*, gpointer self) noexcept {
        guarded("global shortcuts", [&] { static_cast<DesktopHotkeys*>(self)->portal_gone(); });
      },
      this, nullptr);
}

// A portal that ends takes its sessions with it, and one started again (or first started after
// we looked) knows nothing of us: register, make a session and bind again with the new one.
void DesktopHotkeys::portal_appeared(const std::string& owner) {
  portal_owner_ = owner;
  if (probing_ || !session_.empty() || !reprobe_on_appear_) return;
  introspect();
}

void DesktopHotkeys::portal_gone() {
  portal_owner_.clear();
  reprobe_on_appear_ = true;
  if (session_.empty()) return;
  for (guint id : std::exchange(subscriptions_, {}))
    g_dbus_connection_signal_unsubscribe(bus_.get(), id);
  session_.clear();
  bound_.clear();
  pressed_at_.clear();
  // Until a portal binds them again, the X server's grabs serve.
  for (const auto& shortcut : wanted_) grab(shortcut, false);
  changed();
}

void DesktopHotkeys::give_up_probe(const std::string& why) {
  probing_ = false;
  ready_for_notes(false);
  use_key_grabs(why);
}

void DesktopHotkeys::probed(GVariant* reply, const GError* error) {
  if (cancelled(error)) return;
  if (!reply) {
    reprobe_on_appear_ = true;
    return give_up_probe("no desktop portal (" + error_text(error) + ")");
  }
  const char* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml ? xml : "", nullptr);
  const bool has_shortcuts = node && g_dbus_node_info_lookup_interface(node, kShortcutsInterface);
  has_registry_ = node && g_dbus_node_info_lookup_interface(node, kRegistryInterface);
  has_notifications_ = node && g_dbus_node_info_lookup_interface(node, kNotificationInterface);
  if (node) g_dbus_node_info_unref(node);
  if (!has_shortcuts) {
    // A registry still hears of us, for the portal's notifications.
    if (!has_registry_) return give_up_probe("the desktop's portal has no GlobalShortcuts");
    register_app(false);
    return;
  }
  if (!has_registry_) {
    // Such a portal knows a program outside a sandbox by no name, and its desktop may drop a
    // note from no application: the notification daemon takes them.
    ready_for_notes(false);
    return read_version();
  }
  register_app(false);
}

void DesktopHotkeys::register_app(bool again) {
  call(bus_.get(), cancel_.get(), alive_, kPortalPath, kRegistryInterface, "Register",
       g_variant_new("(sa{sv})", app_id_.c_str(), nullptr),
       [this, again](GVariant*, const GError* e) { registered_app(e, again); });
}

void DesktopHotkeys::registered_app(const GError* error, bool again) {
  if (cancelled(error)) return;
  if (error && !again &&
      std::string_view(error_text(error)).find("not found") != std::string_view::npos) {
    // The launcher was written a moment ago: a portal that read the applications folder before
    // that sees it once its watch of the folder catches up.
    using Retry = std::pair<std::weak_ptr<bool>, DesktopHotkeys*>;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 1000,
        [](gpointer data) noexcept {
          auto* retry = static_cast<Retry*>(data);
          if (!retry->first.expired())
            guarded("global shortcuts", [&] { retry->second->register_app(true); });
          return G_SOURCE_REMOVE;
        },
        new Retry(alive_, this), [](gpointer data) noexcept { delete static_cast<Retry*>(data); });
    return;
  }
  // Without it the portal may know us by no name and refuse: it will say so below.
  if (error)
    diag("global shortcuts: the portal did not take the name " + app_id_ + ": " +
         error_text(error));
  if (!error) probed_owner_ = portal_owner_;
  ready_for_notes(has_notifications_ && !error);
  read_version();
}

void DesktopHotkeys::read_version() {
  call(bus_.get(), cancel_.get(), alive_, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
       g_variant_new("(ss)", kShortcutsInterface, "version"),
       [this](GVariant* reply, const GError* error) {
         if (cancelled(error)) return;
         if (!reply) {
           probing_ = false;
           return use_key_grabs("the desktop's portal has no GlobalShortcuts");
         }
         GVariant* value = nullptr;
         g_variant_get(reply, "(v)", &value);
         if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
           version_ = g_variant_get_uint32(value);
         if (value) g_variant_unref(value);
         if (portal::refusal_remembered(setup_.refusal_file)) {
           probing_ = false;
           return use_key_grabs(
               "the user refused the desktop's shortcuts dialog before (asked again when "
               "shortcuts are turned off and on in the card)");
         }
         create_session();
       });
}

void DesktopHotkeys::use_key_grabs(const std::string& why) {
  route_ = Route::KeyGrabs;
  for (const auto& shortcut : wanted_) grab(shortcut, true);
  changed();
  // Under Wayland the X server sees keys only while one of our windows has the keyboard, and
  // its grabs succeed all the same: say so instead of seeming to work.
  if (wayland_)
    diag("global shortcuts: " + why + ", and in a Wayland session " +
         "Ctrl+Alt+D, E, P and H reach Orvel only while one of its windows has the keyboard" +
         action_hint(wanted_));
}

// ---- the portal's session ----

// Unique, and not for another program to guess: a request's path is known before it is made.
std::string DesktopHotkeys::next_token() {
  return "orvel_" + std::to_string(++next_token_) + "_" + std::to_string(g_random_int());
}

std::string DesktopHotkeys::request_path(const std::string& token) const {
  return std::string(kPortalPath) + "/request/" + sender_element(bus_.get()) + "/" + token;
}

void DesktopHotkeys::request(const char* interface, const char* method, GVariant* parameters,
                             const std::string& token,
                             std::function<void(guint32, GVariant*)> done) {
  // The answer comes as a signal on a path known in advance: listen before asking.
  auto* pending = new Pending{alive_, nullptr, bus_.get()};
  auto finish = std::make_shared<std::function<void(guint32, GVariant*)>>(std::move(done));
  pending->done = [finish](GVariant* parameters, const GError*) {
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    (*finish)(response, results);
    if (results) g_variant_unref(results);
  };
  const std::string path = request_path(token);
  pending->subscription = g_dbus_connection_signal_subscribe(
      bus_.get(), kPortal, kRequestInterface, "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, response_cb, pending, free_pending);
  const guint subscription = pending->subscription;
  g_variant_ref_sink(parameters);
  call(bus_.get(), cancel_.get(), alive_, kPortalPath, interface, method, parameters,
       [this, finish, subscription, method = std::string(method)](GVariant*, const GError* e) {
         if (!e || cancelled(e)) return;
         g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
         diag("global shortcuts: the portal refused " + method + ": " + error_text(e));
         (*finish)(3, nullptr);
       });
  g_variant_unref(parameters);
}

void DesktopHotkeys::create_session() {
  probing_ = true;
  const std::string token = next_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(kSessionToken));
  // Plasma 5.27 and 6.0 read the shortcuts from here only.
  g_variant_builder_add(&options, "{sv}", "shortcuts", portal::shortcut_list(bind_list()));
  request(kShortcutsInterface, "CreateSession", g_variant_new("(a{sv})", &options), token,
          [this](guint32 response, GVariant* results) { session_created(response, results); });
}

void DesktopHotkeys::session_created(guint32 response, GVariant* results) {
  probing_ = false;
  const char* handle = nullptr;
  if (response == 0 && results) g_variant_lookup(results, "session_handle", "&s", &handle);
  if (!handle || !g_variant_is_object_path(handle)) {
    // The method itself was refused (said above), or the session was not made: the X server's
    // grabs stay, for whatever they can see.
    if (response != 3)
      diag("global shortcuts: the portal made no session (answer " + std::to_string(response) +
           ")");
    use_key_grabs("the portal's GlobalShortcuts did not answer");
    return;
  }
  session_ = handle;
  for (const char* signal : {"Activated", "Deactivated", "ShortcutsChanged"}) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_.get(), kPortal, kShortcutsInterface, signal, kPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
           GVariant* parameters, gpointer self) noexcept {
          guarded("global shortcut",
                  [&] { static_cast<DesktopHotkeys*>(self)->on_portal_signal(name, parameters); });
        },
        this, nullptr));
  }
  route_ = Route::Portal;
  bind();
}

void DesktopHotkeys::bind() {
  const auto list = bind_list();
  // Never an empty list: it crashes portals 1.18 to 1.20 and unbinds everything on Plasma 6.6.
  if (list.empty()) return;
  const std::string token = next_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // The desktop asks the user; the dialog is its own, with no window of ours as its parent.
  request(kShortcutsInterface, "BindShortcuts",
          g_variant_new("(o@a(sa{sv})sa{sv})", session_.c_str(), portal::shortcut_list(list), "",
                        &options),
          token, [this](guint32 response, GVariant* results) { bound(response, results); });
}

void DesktopHotkeys::bound(guint32 response, GVariant* results) {
  if (session_.empty()) return;
  GVariant* list =
      results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
  if (response == 0 && !list) return list_bound();  // Plasma 6.4.0 to 6.4.3 answer with none
  // GNOME's portal 48 answers a bound list with any number (its success path sets none): the
  // list is the answer.
  if (!portal::bound_triggers(list).empty()) response = 0;
  // GNOME's portal (48 and 50) answers a Cancel in its dialog with 2, not 1: both are the user's
  // no, kept until the card turns the shortcuts on again (which asks anew, also after a portal
  // that failed for a reason of its own).
  if (response == 1 || response == 2) {
    portal::remember_refusal(setup_.refusal_file);
    diag(
        "global shortcuts: the user refused the desktop's shortcuts dialog; Ctrl+Alt+D, E, P "
        "and H reach Orvel only while one of its windows has the keyboard, and the dialog comes "
        "again when shortcuts are turned off and on in the card" +
        action_hint(wanted_));
    if (setup_.notify)
      setup_.notify("refused", "Orvel's shortcuts are not bound",
                    "The desktop's shortcuts dialog was cancelled: Ctrl+Alt+D, E, P and H reach "
                    "Orvel only while one of its windows has the keyboard. Turn shortcuts off and "
                    "on in Orvel's card to be asked again.");
  } else if (response != 0) {
    diag("global shortcuts: the desktop ended without binding the shortcuts (answer " +
         std::to_string(response) + ")" + action_hint(wanted_));
  }
  take_bindings(list, response == 0);
  if (list) g_variant_unref(list);
}

void DesktopHotkeys::list_bound() {
  const std::string token = next_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  request(kShortcutsInterface, "ListShortcuts",
          g_variant_new("(oa{sv})", session_.c_str(), &options), token,
          [this](guint32 response, GVariant* results) {
            if (session_.empty()) return;
            GVariant* list =
                response == 0 && results
                    ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                    : nullptr;
            take_bindings(list, true);
            if (list) g_variant_unref(list);
          });
}

void DesktopHotkeys::take_bindings(GVariant* shortcuts, bool say_missing) {
  bound_ = portal::bound_triggers(shortcuts);
  std::vector<shell::Shortcut> missing;
  std::string keys;
  for (const auto& shortcut : wanted_) {
    if (portal_fires(shortcut)) {
      // The portal carries it now: the grab goes, so nothing fires twice.
      (void)grabs_.unregister_shortcut(shortcut);
      continue;
    }
    missing.push_back(shortcut);
    keys += (keys.empty() ? "" : ", ") + shortcut.text();
  }
  if (say_missing && !missing.empty())
    diag("global shortcuts: the desktop did not bind " + keys +
         ", which reach Orvel only while one of its windows has the keyboard" +
         action_hint(missing));
  for (const auto& shortcut : missing) grab(shortcut, true);
  changed();
}

void DesktopHotkeys::ask_again() {
  portal::forget_refusal(setup_.refusal_file);
  if (kde_ && wayland_) renew_ids();
  if (!wayland_ || !bus_ || probing_ || asking_again_) return;
  if (session_.empty()) {
    // Registered with this portal already: a session is all it takes.
    if (!portal_owner_.empty() && portal_owner_ == probed_owner_) return create_session();
    return introspect();
  }
  // The same session token again: the old session goes first.
  asking_again_ = true;
  const std::string old = std::exchange(session_, {});
  for (guint id : std::exchange(subscriptions_, {}))
    g_dbus_connection_signal_unsubscribe(bus_.get(), id);
  bound_.clear();
  g_dbus_connection_call(
      bus_.get(), kPortal, old.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancel_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply) g_variant_unref(reply);
        if (!pending->alive.expired())
          guarded("global shortcuts", [&] { pending->done(nullptr, nullptr); });
      },
      new Pending{alive_, [this](GVariant*, const GError*) {
                    asking_again_ = false;
                    create_session();
                  }});
}

void DesktopHotkeys::on_portal_signal(const char* signal, GVariant* parameters) {
  if (std::string_view(signal) == "ShortcutsChanged") {
    const char* session = nullptr;
    GVariant* list = nullptr;
    g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &list);
    // The user changed the keys in the desktop's settings: the tray shows what fires now.
    if (session && session_ == session) take_bindings(list, false);
    if (list) g_variant_unref(list);
    return;
  }
  const char* session = nullptr;
  const char* id = nullptr;
  guint64 timestamp = 0;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
  if (options) g_variant_unref(options);
  if (!session || session_ != session || !id) return;
  auto shortcut = shortcut_for_id(id);
  if (!shortcut || !handler_) return;
  const bool press = std::string_view(signal) == "Activated";
  const gint64 now = g_get_monotonic_time();
  if (press) {
    // One press, one action, as with the X server's grabs (which skip auto-repeat): another
    // activation before the release is the key held. Only from a portal that tells releases
    // (GNOME's may not), and not a second later: that release was lost.
    const auto last = pressed_at_.find(id);
    const bool held = releases_seen_ && last != pressed_at_.end() && now - last->second < 1000000;
    pressed_at_[id] = now;
    if (held) return;
  } else {
    releases_seen_ = true;
    if (pressed_at_.erase(id) == 0) return;
  }
  handler_(*shortcut, press ? shell::HotkeyState::Pressed : shell::HotkeyState::Released);
}

}  // namespace orvel::gtk
