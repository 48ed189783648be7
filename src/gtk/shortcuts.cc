#include "gtk/shortcuts.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "gtk/internal.h"

namespace orvel::gtk {

namespace {

using shell::fail;
using shell::ok;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRegistryInterface = "org.freedesktop.host.portal.Registry";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// A portal that is being started takes a moment; one that hangs must not hold the keys forever.
constexpr int kCallTimeoutMs = 15000;

bool wayland_session() {
  const char* display = g_getenv("WAYLAND_DISPLAY");
  const char* type = g_getenv("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::string_view(type) == "wayland");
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
                               std::string app_id)
    : names_(std::move(names)),
      app_id_(std::move(app_id)),
      cancel_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
  grabs_.set_handler([this](const shell::Shortcut& shortcut, shell::HotkeyState state) {
    if (route_ != Route::Portal && handler_) handler_(shortcut, state);
  });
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
  if (route_ == Route::Portal) {
    // A session binds its shortcuts once: what the desktop bound can be switched back on.
    if (!session_.empty() && !bound_.contains(portal_id(shortcut)))
      return fail("the desktop did not bind " + shortcut.text());
    wanted_.push_back(shortcut);
    return ok();
  }
  // Until the portal has answered, and where there is none, the X server's grabs serve. A key
  // another X client holds may still be the portal's to bind.
  auto grabbed = grabs_.register_shortcut(shortcut);
  if (grabbed || route_ == Route::Deciding) wanted_.push_back(shortcut);
  return grabbed;
}

shell::Status DesktopHotkeys::unregister_shortcut(const shell::Shortcut& shortcut) {
  if (!on_main_thread()) return fail("shortcuts are unregistered on the main thread");
  auto it = std::find(wanted_.begin(), wanted_.end(), shortcut);
  if (it == wanted_.end()) return fail(shortcut.text() + " is not registered");
  wanted_.erase(it);
  down_.erase(portal_id(shortcut));
  if (route_ != Route::Portal) (void)grabs_.unregister_shortcut(shortcut);
  return ok();
}

std::vector<std::string> DesktopHotkeys::registered() const {
  if (route_ != Route::Portal) return grabs_.registered();
  std::vector<std::string> out;
  for (const auto& shortcut : wanted_)
    if (bound_.contains(portal_id(shortcut))) out.push_back(shortcut.text());
  return out;
}

std::string DesktopHotkeys::portal_id(const shell::Shortcut& shortcut) const {
  for (const auto& named : names_)
    if (named.keys == shortcut) return named.name;
  std::string id;
  for (char c : shortcut.text())
    id += c == '+' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

std::string DesktopHotkeys::portal_trigger(const shell::Shortcut& shortcut) {
  std::string out;
  if (shortcut.modifiers & shell::kControl) out += "CTRL+";
  if (shortcut.modifiers & shell::kAlt) out += "ALT+";
  if (shortcut.modifiers & shell::kShift) out += "SHIFT+";
  if (shortcut.modifiers & shell::kSuper) out += "LOGO+";
  // Key names are the keysyms': lower-case letters, digits as they are.
  out += static_cast<char>(std::tolower(static_cast<unsigned char>(shortcut.key)));
  return out;
}

std::optional<shell::Shortcut> DesktopHotkeys::shortcut_for_id(const std::string& id) const {
  for (const auto& shortcut : wanted_)
    if (portal_id(shortcut) == id) return shortcut;
  return std::nullopt;
}

std::string DesktopHotkeys::action_hint(const std::vector<shell::Shortcut>& shortcuts) const {
  std::string names;
  for (const auto& shortcut : shortcuts)
    for (const auto& named : names_)
      if (named.keys == shortcut) names += (names.empty() ? "" : "|") + named.name;
  if (names.empty()) return "";
  return "; bind `orvel --action " + names +
         "` as custom shortcuts in the desktop's keyboard settings instead";
}

// ---- choosing the route ----

void DesktopHotkeys::start_probe() {
  struct Start {
    std::weak_ptr<bool> alive;
    DesktopHotkeys* self;
  };
  g_bus_get(
      G_BUS_TYPE_SESSION, cancel_.get(),
      [](GObject*, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<Start> start(static_cast<Start*>(data));
        GErrorPtr error;
        auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
        if (start->alive.expired() || cancelled(error.get())) return;
        guarded("global shortcuts", [&] {
          DesktopHotkeys& self = *start->self;
          if (!bus) return self.use_key_grabs("no session bus");
          self.bus_ = std::move(bus);
          self.introspect();
        });
      },
      new Start{alive_, this});
}

void DesktopHotkeys::introspect() {
  // What the portal offers, read without a portal call: a host registry, where there is one,
  // must hear of us before any.
  call(bus_.get(), cancel_.get(), alive_, kPortalPath, "org.freedesktop.DBus.Introspectable",
       "Introspect", nullptr, [this](GVariant* reply, const GError* e) { probed(reply, e); });
}

// A portal that ends takes its sessions with it, and one started again knows nothing of us:
// register, make a session and bind again with the new one.
void DesktopHotkeys::watch_portal() {
  if (portal_watch_) return;
  portal_watch_ = g_bus_watch_name_on_connection(
      bus_.get(), kPortal, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) noexcept {
        guarded("global shortcuts", [&] {
          auto& hotkeys = *static_cast<DesktopHotkeys*>(self);
          const bool restarted = !hotkeys.portal_owner_.empty() && hotkeys.portal_owner_ != owner;
          hotkeys.portal_owner_ = owner;
          if (restarted && hotkeys.session_.empty()) hotkeys.introspect();
        });
      },
      [](GDBusConnection*, const gchar*, gpointer self) noexcept {
        guarded("global shortcuts", [&] { static_cast<DesktopHotkeys*>(self)->portal_gone(); });
      },
      this, nullptr);
}

void DesktopHotkeys::portal_gone() {
  if (session_.empty()) return;
  for (guint id : std::exchange(subscriptions_, {}))
    g_dbus_connection_signal_unsubscribe(bus_.get(), id);
  session_.clear();
  bound_.clear();
  down_.clear();
  if (portal_owner_.empty()) return;
  // Gone while its owner was known: the next owner is a new portal.
  portal_owner_ = "gone";
}

void DesktopHotkeys::probed(GVariant* reply, const GError* error) {
  if (cancelled(error)) return;
  if (!reply) return use_key_grabs("no desktop portal (" + error_text(error) + ")");
  const char* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml ? xml : "", nullptr);
  const bool has_shortcuts = node && g_dbus_node_info_lookup_interface(node, kShortcutsInterface);
  has_registry_ = node && g_dbus_node_info_lookup_interface(node, kRegistryInterface);
  if (node) g_dbus_node_info_unref(node);
  if (!has_shortcuts) return use_key_grabs("the desktop's portal has no GlobalShortcuts");
  if (!has_registry_) return read_version();
  call(bus_.get(), cancel_.get(), alive_, kPortalPath, kRegistryInterface, "Register",
       g_variant_new("(sa{sv})", app_id_.c_str(), nullptr),
       [this](GVariant*, const GError* e) { registered_app(e); });
}

void DesktopHotkeys::registered_app(const GError* error) {
  if (cancelled(error)) return;
  // Without it the portal may know us by no name and refuse: it will say so below.
  if (error)
    diag("global shortcuts: the portal did not take the name " + app_id_ + ": " +
         error_text(error));
  read_version();
}

void DesktopHotkeys::read_version() {
  call(bus_.get(), cancel_.get(), alive_, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
       g_variant_new("(ss)", kShortcutsInterface, "version"),
       [this](GVariant* reply, const GError* error) {
         if (cancelled(error)) return;
         if (reply) {
           GVariant* value = nullptr;
           g_variant_get(reply, "(v)", &value);
           if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
             version_ = g_variant_get_uint32(value);
           if (value) g_variant_unref(value);
         }
         create_session();
       });
}

void DesktopHotkeys::use_key_grabs(const std::string& why) {
  // After a portal that carried them: the keys go back to the X server.
  if (route_ == Route::Portal)
    for (const auto& shortcut : wanted_) (void)grabs_.register_shortcut(shortcut);
  route_ = Route::KeyGrabs;
  // Under Wayland the X server sees keys only while one of our windows has the keyboard, and
  // its grabs succeed all the same: say so instead of seeming to work.
  if (wayland_session())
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
  const std::string token = next_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(next_token().c_str()));
  request(kShortcutsInterface, "CreateSession", g_variant_new("(a{sv})", &options), token,
          [this](guint32 response, GVariant* results) { session_created(response, results); });
}

void DesktopHotkeys::session_created(guint32 response, GVariant* results) {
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
  for (const char* signal : {"Activated", "Deactivated"}) {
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
  // From here on the portal carries the keys: the grabs go, so nothing fires twice.
  route_ = Route::Portal;
  for (const auto& shortcut : wanted_) (void)grabs_.unregister_shortcut(shortcut);
  watch_portal();
  bind();
}

void DesktopHotkeys::bind() {
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& shortcut : wanted_) {
    std::string description = shortcut.text();
    for (const auto& named : names_)
      if (named.keys == shortcut) description = named.description;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description",
                          g_variant_new_string(description.c_str()));
    g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                          g_variant_new_string(portal_trigger(shortcut).c_str()));
    g_variant_builder_add(&shortcuts, "(sa{sv})", portal_id(shortcut).c_str(), &properties);
  }
  const std::string token = next_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // The desktop asks the user; the dialog is its own, with no window of ours as its parent.
  request(kShortcutsInterface, "BindShortcuts",
          g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &shortcuts, "", &options), token,
          [this](guint32 response, GVariant* results) { bound(response, results); });
}

void DesktopHotkeys::bound(guint32 response, GVariant* results) {
  bound_.clear();
  GVariant* list =
      results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
  if (list) {
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* id = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
      bound_.insert(id);
      g_variant_unref(properties);
    }
    g_variant_unref(list);
  }
  std::vector<shell::Shortcut> missing;
  std::string keys;
  for (const auto& shortcut : wanted_)
    if (!bound_.contains(portal_id(shortcut))) {
      missing.push_back(shortcut);
      keys += (keys.empty() ? "" : ", ") + shortcut.text();
    }
  if (missing.empty()) return;
  const std::string how = response == 0   ? "did not bind " + keys
                          : response == 1 ? "refused " + keys + " (the user said no)"
                                          : "ended without binding " + keys;
  diag("global shortcuts: the desktop " + how + action_hint(missing));
}

void DesktopHotkeys::on_portal_signal(const char* signal, GVariant* parameters) {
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
  // One press, one action, as with the X server's grabs (which skip auto-repeat).
  if (press ? !down_.insert(id).second : down_.erase(id) == 0) return;
  handler_(*shortcut, press ? shell::HotkeyState::Pressed : shell::HotkeyState::Released);
}

}  // namespace orvel::gtk
