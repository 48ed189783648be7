/*
 * Sends each cause's desktop notification at most once, through the portal or the notification
 * daemon. show() holds notes back until route_decided() has chosen; after that they go to send(),
 * which gets the session bus asynchronously and makes the D-Bus call from its callback. A portal
 * call that fails falls back to send_to_daemon(). Both callbacks may run after the object is gone,
 * so they check a weak reference to alive_ before touching it.
 */
#include "gtk/notices.h"

#include <utility>

#include "gtk/gobject_ptr.h"
#include "gtk/internal.h"

namespace orvel::gtk {

namespace {

constexpr int kCallTimeoutMs = 5000;

}  // namespace

Notices::Notices(std::string app_id, std::string app_name)
    : app_id_(std::move(app_id)), app_name_(std::move(app_name)) {}

Notices::~Notices() {
  *alive_ = false;
}

void Notices::show(const std::string& cause, const std::string& summary, const std::string& body) {
  // The cause counts as shown before anything is sent, so a note that is never delivered still
  // uses it up.
  if (!causes_.insert(cause).second) return;
  Note note{cause, summary, body};
  // This asks whether a route is chosen, not which: a decided false goes on to send().
  if (!portal_) {
    waiting_.push_back(std::move(note));
    return;
  }
  send(note);
}

void Notices::route_decided(bool portal) {
  // The first decision stands: a true that follows a false changes nothing.
  if (portal_) return;
  portal_ = portal;
  for (const Note& note : std::exchange(waiting_, {})) send(note);
}

void Notices::send(const Note& note) {
  // Holds its own copy of the note, because the callback runs after send() has returned.
  struct Start {
    std::weak_ptr<bool> alive;
    Notices* self;
    Note note;
  };
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) noexcept {
        // Takes ownership first, so that every early return frees the context.
        std::unique_ptr<Start> start(static_cast<Start*>(data));
        auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, nullptr));
        if (start->alive.expired() || !bus) return;
        guarded("notification", [&] {
          Notices& self = *start->self;
          if (!*self.portal_) return self.send_to_daemon(bus.get(), start->note);
          GVariantBuilder fields;
          g_variant_builder_init(&fields, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&fields, "{sv}", "title",
                                g_variant_new_string(start->note.summary.c_str()));
          g_variant_builder_add(&fields, "{sv}", "body",
                                g_variant_new_string(start->note.body.c_str()));
          const std::string id = "orvel-" + start->note.cause;
          struct Added {
            std::weak_ptr<bool> alive;
            Notices* self;
            Note note;
            GObjectPtr<GDBusConnection> bus;
          };
          // Read before the argument list below moves `bus` into Added, which would leave it null.
          GDBusConnection* connection = bus.get();
          g_dbus_connection_call(
              connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
              "org.freedesktop.portal.Notification", "AddNotification",
              g_variant_new("(sa{sv})", id.c_str(), &fields), nullptr, G_DBUS_CALL_FLAGS_NONE,
              kCallTimeoutMs, nullptr,
              [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
                std::unique_ptr<Added> added(static_cast<Added*>(data));
                GErrorPtr error;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
                if (reply) {
                  g_variant_unref(reply);
                  return;
                }
                // A portal that takes no notes from us: the daemon may.
                if (!added->alive.expired())
                  guarded("notification",
                          [&] { added->self->send_to_daemon(added->bus.get(), added->note); });
              },
              new Added{start->alive, &self, start->note, std::move(bus)});
        });
      },
      new Start{alive_, this, note});
}

void Notices::send_to_daemon(GDBusConnection* bus, const Note& note) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id_.c_str()));
  // "^as" reads a null-terminated array, so this lone null is an empty list of actions.
  const char* actions[] = {nullptr};
  // No callback is given: a failure here goes unreported and nothing further is tried.
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susss^asa{sv}i)", app_name_.c_str(), 0u, icon_.c_str(), note.summary.c_str(),
                    note.body.c_str(), actions, &hints, -1),
      nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
}

}  // namespace orvel::gtk
