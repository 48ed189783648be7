/*
 * Serves a Unix stream socket on which a peer sends one request per line and gets JSON lines back.
 * The server accepts a connection, and from then on the pending read or page evaluation holds the
 * shared Connection, which goes away with the last of them. A line passes through line_cb and
 * handle, and then read_next asks for the next one. An eval answers later, so its reply can come
 * after those to later requests. Life, shared by the server and its connections, tells a late
 * callback whether the shell may still be touched. Everything runs in main loop callbacks, so
 * there are no locks.
 */
#include "gtk/control.h"

#include <jsc/jsc.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "gtk/gtk_shell.h"
#include "gtk/internal.h"
#include "gtk/shortcuts.h"
#include "gtk/tray.h"
#include "gtk/x11_desktop.h"
#include "gtk/x11_util.h"
#include "gtk/xlib.h"

namespace orvel::gtk {

using nlohmann::json;

namespace {

// What outlives the server: pending reads and page evaluations check it before touching the
// shell.
struct Life {
  // Borrowed, so it may be followed only after `alive` was found true in the same callback.
  GtkShell* shell;
  // Goes from true to false once, when the server or its service ends, and never back.
  bool alive = true;
};

}  // namespace

// Held through ConnectionRef by whatever is still pending. When a read yields no line, no new read
// starts, and dropping the last reference closes the socket.
struct ControlServer::Connection {
  std::shared_ptr<Life> life;
  GObjectPtr<GSocketConnection> socket;
  // One stream for the whole connection: it reads ahead, so bytes of the next request may already
  // sit in its buffer.
  GObjectPtr<GDataInputStream> in;
  GObjectPtr<GCancellable> cancel;
};

namespace {

using ConnectionRef = std::shared_ptr<ControlServer::Connection>;

void read_next(const ConnectionRef& c);

// With no indentation, and with line breaks inside strings escaped, a reply is exactly one line.
// Invalid UTF-8 is replaced, since dump would otherwise throw. The write result is ignored: a peer
// that has gone shows up at the next read.
void send(const ConnectionRef& c, const json& reply) {
  std::string line = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->socket.get()));
  // Answers are a few kilobytes at most, and the peer is waiting for them.
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

// Values the window cannot tell at the moment are left out instead of being sent as null, so a
// reader has to test for the key.
json geometry_state(WebWindow& w) {
  json out;
  out["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.gtk_window())));
  out["url"] = w.url();
  out["offline"] = w.offline();
  if (auto p = w.actual_position()) out["position"] = {{"x", p->x}, {"y", p->y}};
  if (auto s = w.actual_size()) out["size"] = {{"width", s->width}, {"height", s->height}};
  if (auto p = w.outer_position()) out["outer_position"] = {{"x", p->x}, {"y", p->y}};
  if (auto s = w.outer_size()) out["outer_size"] = {{"width", s->width}, {"height", s->height}};
  if (auto s = w.scale_factor()) out["scale_factor"] = *s;
  gint cw = 0, ch = 0;
  // GTK's own figure, in application pixels and without the window manager's frame.
  gtk_window_get_size(w.gtk_window(), &cw, &ch);
  out["content_size"] = {{"width", cw}, {"height", ch}};
  out["panel"] = w.is_panel();
  out["nonactivating"] = w.nonactivating();
  out["no_keyboard"] = w.takes_no_keyboard();
  out["focused"] = static_cast<bool>(gtk_window_has_toplevel_focus(w.gtk_window()));
  out["decorated"] = static_cast<bool>(gtk_window_get_decorated(w.gtk_window()));
  out["inspectable"] = static_cast<bool>(
      webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(w.view())));
  // Taken from the panel flag. What the window manager actually recorded is "above", further down.
  out["keep_above_hint"] = w.is_panel();
  unsigned long xid = w.xid();
  out["xid"] = xid;
  // What the window manager recorded, which is what a taskbar or pager reads.
  out["skip_taskbar"] = x11::atom_list_has(xid, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR");
  out["skip_pager"] = x11::atom_list_has(xid, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_PAGER");
  out["above"] = x11::atom_list_has(xid, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
  out["sticky"] = x11::atom_list_has(xid, "_NET_WM_STATE", "_NET_WM_STATE_STICKY");
  out["utility"] = x11::atom_list_has(xid, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY");
  if (auto d = x11::long_property(xid, "_NET_WM_DESKTOP")) out["desktop"] = *d;
  if (auto on = w.is_on_active_space()) out["on_active_space"] = *on;
  // Effects without a radius report 0, so 0 does not tell "none set" from "set to zero".
  if (const auto& e = w.effects()) {
    out["effects"] = {{"count", e->effects.size()}, {"radius", e->radius.value_or(0)}};
  }
  return out;
}

json state(GtkShell& shell) {
  json out;
  out["pid"] = ::getpid();
  out["activation_policy"] =
      shell.activation_policy() == shell::ActivationPolicy::Regular ? "regular" : "accessory";
  json windows = json::object();
  for (WebWindow* w : shell.live_windows()) windows[w->label()] = geometry_state(*w);
  out["windows"] = windows;
  json tray = json::object();
  // Asks without building, so that a state request does not itself bring a tray into being.
  if (GtkTray* t = shell.tray_if_built()) {
    for (const auto& icon : t->state()) {
      json items = json::array();
      for (const auto& item : icon.items)
        items.push_back({{"id", item.id},
                         {"text", item.text},
                         {"enabled", item.enabled},
                         {"accelerator", item.accelerator}});
      tray[icon.id] = {{"title", icon.title ? json(*icon.title) : json(nullptr)},
                       {"tooltip", icon.tooltip},
                       {"icon_file", icon.icon_file},
                       {"items", items}};
    }
  }
  out["tray"] = tray;
  // The downcast holds because GtkShell::hotkeys() creates a DesktopHotkeys. Unlike the tray, this
  // call builds the object if nothing has used it yet.
  auto& hotkeys = static_cast<DesktopHotkeys&>(shell.hotkeys());
  out["hotkeys"] = hotkeys.registered();
  out["shortcut_route"] = hotkeys.route() == DesktopHotkeys::Route::Portal     ? "portal"
                          : hotkeys.route() == DesktopHotkeys::Route::KeyGrabs ? "key-grabs"
                                                                               : "deciding";
  out["key_grabs"] = hotkeys.key_grabs().registered();
  out["portal"] = {{"version", hotkeys.portal_version()},
                   {"session", hotkeys.portal_session()},
                   {"bound", hotkeys.portal_bound()}};
  auto front = shell.desktop().frontmost_app_name();
  out["frontmost_app"] = front ? json(*front) : json(nullptr);
  if (auto d = x11::long_property(x11::root(), "_NET_CURRENT_DESKTOP")) out["current_desktop"] = *d;
  // A login item whose state cannot be read counts as off.
  out["login_item"] = shell.login().is_enabled().value_or(false);
  return out;
}

// Travels through WebKit as the callback's user data and keeps the connection open until the page
// answers. evaluated_cb deletes it.
struct Evaluation {
  ConnectionRef connection;
};

// The result is collected before the life check, because a returned value is ours to release even
// when the server is gone and nobody gets an answer.
void evaluated_cb(GObject* view, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Evaluation> e(static_cast<Evaluation*>(data));
  guarded("control eval", [&] {
    GErrorPtr error;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, error.out());
    if (!e->connection->life->alive) {
      if (value) g_object_unref(value);
      return;
    }
    if (!value) {
      send(e->connection, {{"ok", false}, {"error", error.message()}});
      return;
    }
    json reply = {{"ok", true}, {"value", nullptr}};
    // undefined has no JSON form, so the reply keeps its null. A script ending in "return 5" gives
    // "value":5, one without a return gives "value":null.
    if (!jsc_value_is_undefined(value)) {
      std::unique_ptr<char, GFreeDeleter<char>> text(jsc_value_to_json(value, 0));
      if (text) reply["value"] = json::parse(text.get(), nullptr, false);
    }
    g_object_unref(value);
    send(e->connection, reply);
  });
}

// Splits at the first space only, so a script keeps its own spaces. "eval main return 1" gives
// "eval" and "main return 1", and a second split of the rest gives "main" and "return 1". Without
// a space the second part is empty.
std::pair<std::string, std::string> split_word(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, space)), std::string(text.substr(space + 1))};
}

// Answers one request line, at once or, for an evaluation, when the page has answered.
void handle(const ConnectionRef& c, const std::string& line) {
  // Valid because line_cb has just checked `alive`, and nothing runs between that check and this
  // call.
  GtkShell& shell = *c->life->shell;
  auto [verb, rest] = split_word(line);
  if (verb == "ping") return send(c, {{"ok", true}});
  if (verb == "state") return send(c, {{"ok", true}, {"state", state(shell)}});
  if (verb == "tray") {
    GtkTray* tray = shell.tray_if_built();
    if (!tray) return send(c, {{"ok", false}, {"error", "no tray"}});
    auto done = tray->activate(rest);
    return send(c, done ? json{{"ok", true}} : json{{"ok", false}, {"error", done.error()}});
  }
  // Both take a window label and then the rest of the line: a script for eval, an address for
  // load. The load reply means that loading was asked for, not that the page is there.
  if (verb == "eval" || verb == "load") {
    auto [label, body] = split_word(rest);
    WebWindow* w = shell.live_window(label);
    if (!w) return send(c, {{"ok", false}, {"error", "no window " + label}});
    if (verb == "load") {
      // Lets the test put a page where the application's policy would not go.
      w->allow_once(body);
      webkit_web_view_load_uri(w->view(), body.c_str());
      return send(c, {{"ok", true}});
    }
    // Like the application's own scripts, the test's wait for the page (see WebWindow::eval).
    if (!w->page_arrived()) return send(c, {{"ok", false}, {"error", "the page has not arrived"}});
    // The text runs as the body of an async function, so it needs a return to yield a value and
    // may use await. The Evaluation belongs to evaluated_cb from here on.
    webkit_web_view_call_async_javascript_function(
        w->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr, evaluated_cb, new Evaluation{c});
    return;
  }
  send(c, {{"ok", false}, {"error", "unknown request " + verb}});
}

// Takes back the reference that read_next gave to the pending read, so leaving without a new read
// lets go of the connection.
void line_cb(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<ConnectionRef> ref(static_cast<ConnectionRef*>(data));
  guarded("control", [&] {
    gsize length = 0;
    GErrorPtr error;
    std::unique_ptr<char, GFreeDeleter<char>> line(g_data_input_stream_read_line_finish_utf8(
        G_DATA_INPUT_STREAM(source), result, &length, error.out()));
    if (!line || !(*ref)->life->alive) return;  // closed, cancelled or unreadable
    // The next read starts after the request was handled, so one read at most is pending per
    // connection. If handle throws, no further read is started.
    handle(*ref, line.get());
    read_next(*ref);
  });
}

// The heap copy of the shared pointer carries the connection across the asynchronous read, and
// line_cb frees it.
void read_next(const ConnectionRef& c) {
  g_data_input_stream_read_line_async(c->in.get(), G_PRIORITY_DEFAULT, c->cancel.get(), line_cb,
                                      new ConnectionRef(c));
}

}  // namespace

// A socket file left by an earlier run would make the bind fail, so it is removed first. If
// listening still fails, the program goes on without the server: service_ stays empty and the
// destructor has nothing to undo.
ControlServer::ControlServer(GtkShell& shell, std::string path)
    : shell_(shell), path_(std::move(path)) {
  ::unlink(path_.c_str());
  service_ = GObjectPtr<GSocketService>::adopt(g_socket_service_new());
  auto address = GObjectPtr<GSocketAddress>::adopt(g_unix_socket_address_new(path_.c_str()));
  GErrorPtr error;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_.get()), address.get(),
                                     G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                     nullptr, error.out())) {
    diag("test control socket " + path_ + ": " + error.message());
    service_.reset();
    return;
  }
  // A shared pointer on the heap, owned by the service and freed with it. incoming_cb gets the
  // same address as its user data and copies the shared pointer for each connection.
  auto* life = new std::shared_ptr<Life>(std::make_shared<Life>(Life{&shell_}));
  g_object_set_data_full(G_OBJECT(service_.get()), "orvel-life", life, [](gpointer p) {
    auto* l = static_cast<std::shared_ptr<Life>*>(p);
    (*l)->alive = false;
    delete l;
  });
  // Borrowed from the service, so it dangles once service_ has been reset.
  life_ = life;
  g_signal_connect(service_.get(), "incoming", G_CALLBACK(incoming_cb), life);
  g_socket_service_start(service_.get());
}

ControlServer::~ControlServer() {
  if (!service_) return;
  (*static_cast<std::shared_ptr<Life>*>(life_))->alive = false;
  // `alive` was cleared first, so callbacks that run from here on leave the shell alone. Resetting
  // the service frees what life_ points to, so it has to come after that last use.
  g_socket_service_stop(service_.get());
  g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
  service_.reset();
  ::unlink(path_.c_str());
}

// The signal only lends the socket, so the connection takes a reference of its own. TRUE tells GIO
// that the connection has been handled.
gboolean ControlServer::incoming_cb(GSocketService*, GSocketConnection* socket, GObject*,
                                    gpointer data) noexcept {
  guarded("control", [&] {
    auto life = *static_cast<std::shared_ptr<Life>*>(data);
    auto c = std::make_shared<Connection>();
    c->life = life;
    c->socket = GObjectPtr<GSocketConnection>::retain(socket);
    c->in = GObjectPtr<GDataInputStream>::adopt(
        g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket))));
    c->cancel = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    read_next(c);
  });
  return TRUE;
}

}  // namespace orvel::gtk
