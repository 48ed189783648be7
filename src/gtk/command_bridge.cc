#include "gtk/command_bridge.h"

#include <libsoup/soup.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "gtk/gtk_shell.h"
#include "gtk/internal.h"

namespace orvel::gtk {

namespace {

// Captures fetch and JSON before the page can replace them; the engine, not the page, names the
// calling frame (the Origin header), so nothing here vouches for identity.
constexpr const char* kBridgeScript = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, "orvelMacInvoke")) return;
  const send = window.fetch.bind(window);
  const encode = encodeURIComponent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const invoke = (command, args) =>
    send("orvel-ipc://localhost/" + encode(String(command)), {
      method: "POST",
      body: stringify(args === undefined || args === null ? {} : args),
      cache: "no-store",
    }).then(
      (response) =>
        response.text().then((text) => {
          if (!response.ok) throw text;
          return text === "" ? null : parse(text);
        }),
      (error) => {
        throw String((error && error.message) || error);
      });
  Object.defineProperty(window, "orvelMacInvoke", {
    value: invoke, writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

struct Answer {
  WebKitURISchemeRequest* request;  // one reference, released here
  guint status;
  std::string body;
  std::string origin;
  bool json;
};

void respond(WebKitURISchemeRequest* request, guint status, const std::string& body,
             const std::string& origin, const char* content_type) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Pages on the web-app origin call across schemes: let them read the answer. Whether the
  // caller may run the command at all is the application's decision, made on that origin.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Vary", "Origin");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean answer_cb(gpointer data) noexcept {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  guarded("command reply", [&] {
    respond(answer->request, answer->status, answer->body, answer->origin,
            answer->json ? "application/json" : "text/plain; charset=utf-8");
  });
  g_object_unref(answer->request);
  return G_SOURCE_REMOVE;
}

gboolean unref_cb(gpointer object) noexcept {
  g_object_unref(object);
  return G_SOURCE_REMOVE;
}

// Hands an answer to the main loop; safe from any thread.
void answer_later(WebKitURISchemeRequest* request, guint status, std::string body,
                  std::string origin, bool json) {
  g_object_ref(request);
  auto* answer = new Answer{request, status, std::move(body), std::move(origin), json};
  // At the priority of Shell::post, so that answers and posted tasks keep their order.
  g_idle_add_full(G_PRIORITY_DEFAULT, answer_cb, answer, nullptr);
}

// One page call in flight. The reply may come from any thread, late, or never: a call the
// application drops is rejected rather than left hanging.
class Exchange {
 public:
  Exchange(WebKitURISchemeRequest* request, std::string origin)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), origin_(std::move(origin)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    try {
      if (!answered_.exchange(true))
        answer(500, "the command was dropped without an answer", false);
    } catch (...) {
    }
    // The last reference may go on another thread; WebKit objects are released on the main one.
    if (on_main_thread()) {
      g_object_unref(request_);
    } else {
      g_idle_add_full(G_PRIORITY_HIGH_IDLE, unref_cb, request_, nullptr);
    }
  }

  void reply(std::expected<std::string, std::string> result) {
    if (answered_.exchange(true)) return;  // a second answer has nowhere to go
    if (result) {
      answer(200, std::move(*result), true);
    } else {
      answer(400, std::move(result.error()), false);
    }
  }

 private:
  void answer(guint status, std::string body, bool json) {
    // An answer given during the call (or later, on the main thread) goes out at once.
    if (on_main_thread()) {
      respond(request_, status, body, origin_,
              json ? "application/json" : "text/plain; charset=utf-8");
    } else {
      answer_later(request_, status, std::move(body), origin_, json);
    }
  }

 public:
 private:
  WebKitURISchemeRequest* request_;
  std::string origin_;
  std::atomic<bool> answered_{false};
};

struct BodyRead {
  GtkShell* shell;
  GObjectPtr<WebKitURISchemeRequest> request;
  GObjectPtr<GOutputStream> sink;
  shell::CommandCall call;
};

std::string header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? value : "";
}

void dispatch(GtkShell& shell, WebKitURISchemeRequest* request, shell::CommandCall call) {
  shell::AppHooks* hooks = shell.hooks();
  auto exchange = std::make_shared<Exchange>(request, call.frame_url);
  if (!hooks) {
    exchange->reply(std::unexpected(std::string("the application is not ready")));
    return;
  }
  hooks->command(call, [exchange](std::expected<std::string, std::string> result) {
    exchange->reply(std::move(result));
  });
}

void body_read_cb(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
  guarded("command call", [&] {
    GErrorPtr error;
    g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, error.out());
    if (error) {
      answer_later(read->request.get(), 400, std::string("unreadable call: ") + error.message(),
                   read->call.frame_url, false);
      return;
    }
    auto* memory = G_MEMORY_OUTPUT_STREAM(read->sink.get());
    const char* bytes = static_cast<const char*>(g_memory_output_stream_get_data(memory));
    gsize size = g_memory_output_stream_get_data_size(memory);
    read->call.args_json = size ? std::string(bytes, size) : "{}";
    dispatch(*read->shell, read->request.get(), std::move(read->call));
  });
}

void ipc_request(GtkShell& shell, WebKitURISchemeRequest* request) {
  std::string origin = header(request, "Origin");
  if (origin.empty()) origin = "null";
  std::string method = webkit_uri_scheme_request_get_http_method(request)
                           ? webkit_uri_scheme_request_get_http_method(request)
                           : "GET";
  if (method == "OPTIONS") {
    respond(request, 204, "", origin, "text/plain");
    return;
  }
  if (method != "POST") {
    respond(request, 405, "commands are sent with POST", origin, "text/plain; charset=utf-8");
    return;
  }
  WebWindow* window = shell.window_for_view(webkit_uri_scheme_request_get_web_view(request));
  if (!window) {
    respond(request, 403, "the call comes from no window of this application", origin,
            "text/plain; charset=utf-8");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view command = path ? path : "";
  if (!command.empty() && command.front() == '/') command.remove_prefix(1);
  std::unique_ptr<char, GFreeDeleter<char>> decoded(
      g_uri_unescape_string(std::string(command).c_str(), nullptr));
  // An empty name goes on like any other unknown one; only an undecodable one stops here.
  if (!decoded) {
    respond(request, 400, "the command name is not a decodable address path", origin,
            "text/plain; charset=utf-8");
    return;
  }

  shell::CommandCall call{window->label(), origin, decoded.get(), "{}"};
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) {
    dispatch(shell, request, std::move(call));
    return;
  }
  // The engine hands the body over in memory: take it in this turn of the loop when it can be
  // read without waiting, and only fall back to reading it asynchronously.
  std::string data;
  if (G_IS_POLLABLE_INPUT_STREAM(body) &&
      g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(body))) {
    char buffer[8192];
    for (;;) {
      gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(body), buffer,
                                                          sizeof buffer, nullptr, nullptr);
      if (n > 0) {
        data.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        g_object_unref(body);
        call.args_json = data.empty() ? "{}" : std::move(data);
        dispatch(shell, request, std::move(call));
        return;
      }
      break;  // would block, or an error the asynchronous read will report
    }
  }
  auto* read = new BodyRead{
      &shell, GObjectPtr<WebKitURISchemeRequest>::retain(request),
      GObjectPtr<GOutputStream>::adopt(g_memory_output_stream_new_resizable()), std::move(call)};
  GOutputStream* sink = read->sink.get();
  if (!data.empty())
    g_output_stream_write_all(sink, data.data(), data.size(), nullptr, nullptr, nullptr);
  g_output_stream_splice_async(
      sink, body,
      static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                            G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr, body_read_cb, read);
  g_object_unref(body);
}

const char* content_type_for(std::string_view path) {
  auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  return "text/html; charset=utf-8";
}

void local_request(GtkShell& shell, WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::string path = raw && *raw ? raw : "/";
  std::optional<std::string> page;
  if (shell.config().local_page) page = shell.config().local_page(path);
  if (!page) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page at %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string origin(shell::kLocalOrigin);
  respond(request, 200, *page, origin, content_type_for(path));
}

void ipc_cb(WebKitURISchemeRequest* request, gpointer shell) noexcept {
  bool done = false;
  guarded("command call", [&] {
    ipc_request(*static_cast<GtkShell*>(shell), request);
    done = true;
  });
  if (!done) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the call failed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

void local_cb(WebKitURISchemeRequest* request, gpointer shell) noexcept {
  bool done = false;
  guarded("local page", [&] {
    local_request(*static_cast<GtkShell*>(shell), request);
    done = true;
  });
  if (!done) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page failed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

}  // namespace

const char* bridge_script() noexcept {
  return kBridgeScript;
}

void install_schemes(WebKitWebContext* context, GtkShell& shell) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure so https pages may call it without a mixed-content block; CORS-enabled so fetch
  // from web pages reaches it at all.
  const std::string local(shell::kLocalScheme);
  for (const char* scheme : {kIpcScheme, local.c_str()}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, kIpcScheme, ipc_cb, &shell, nullptr);
  webkit_web_context_register_uri_scheme(context, local.c_str(), local_cb, &shell, nullptr);
}

}  // namespace orvel::gtk
