#include "app/commands.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/bridge.h"
#include "app/card.h"
#include "app/login.h"
#include "app/pill.h"
#include "app/shortcuts.h"
#include "app/text.h"
#include "app/tray.h"
#include "app/update_commands.h"
#include "app/windows.h"
#include "shell/backend.h"

namespace orvel {

using nlohmann::json;

namespace {

bool frame_matches(const url::Url& frame, const url::Url& pattern) {
  if (frame.scheme() != pattern.scheme()) return false;
  if (frame.hostname() != pattern.hostname()) return false;
  const auto port = [](const url::Url& u) {
    return u.port_number() ? u.port_number() : url::default_port(u.scheme());
  };
  return port(frame) == port(pattern);
}

bool is_local_page(const url::Url& frame) {
  return frame.scheme() == shell::kLocalScheme && frame.hostname() == "localhost";
}

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Extracts named arguments in table order; the first bad one is the call's error.
class Args {
 public:
  Args(const json& args, std::string_view command) : args_(args), command_(command) {}

  std::expected<bool, std::string> boolean(const std::string& key) {
    auto v = need(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_boolean()) return std::unexpected(type_error(key, **v, "a boolean"));
    return (*v)->get<bool>();
  }
  std::expected<std::optional<bool>, std::string> optional_boolean(const std::string& key) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return std::unexpected(type_error(key, *v, "a boolean"));
    return std::optional<bool>{v->get<bool>()};
  }
  std::expected<double, std::string> number(const std::string& key) {
    auto v = need(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_number()) return std::unexpected(type_error(key, **v, "f64"));
    return (*v)->get<double>();
  }
  std::expected<std::string, std::string> string(const std::string& key) {
    auto v = need(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(type_error(key, **v, "a string"));
    return (*v)->get<std::string>();
  }

 private:
  const json* find(const std::string& key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  std::expected<const json*, std::string> need(const std::string& key) const {
    const json* v = find(key);
    if (!v) {
      return std::unexpected(prefix(key) + "command " + std::string(command_) +
                             " missing required key " + key);
    }
    return v;
  }
  std::string prefix(const std::string& key) const {
    return "invalid args `" + key + "` for command `" + std::string(command_) + "`: ";
  }
  std::string type_error(const std::string& key, const json& v, const char* expected) const {
    return prefix(key) + "invalid type: " + describe(v) + ", expected " + expected;
  }

  const json& args_;
  std::string_view command_;
};

template <class T>
std::expected<std::string, std::string> as_json(const T& value) {
  return json(value).dump();
}
const std::expected<std::string, std::string> kNull = std::string("null");

}  // namespace

shell::Status admit(const Config& config, std::string_view window, std::string_view frame_url,
                    std::string_view command) {
  const auto& known = known_commands();
  if (std::find(known.begin(), known.end(), command) == known.end())
    return shell::fail("Command " + std::string(command) + " not found");
  auto frame = url::parse(frame_url);
  if (frame) {
    for (const auto& capability : config.capabilities) {
      if (!capability.windows.contains(std::string(window))) continue;
      if (!capability.commands.contains(std::string(command))) continue;
      bool origin_ok = capability.local && is_local_page(*frame);
      for (const auto& pattern : capability.remote)
        origin_ok = origin_ok || frame_matches(*frame, pattern);
      if (origin_ok) return shell::ok();
    }
  }
  return shell::fail("Command " + std::string(command) + " not allowed by ACL");
}

std::optional<std::string> front_app(App& app) {
  auto name = app.shell().desktop().frontmost_app_name();
  if (!name) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*name);
  if (trimmed.empty()) return std::nullopt;
  return first_chars(trimmed, 100);
}

void handle_command(App& app, const shell::CommandCall& call, shell::Reply reply) {
  if (auto admitted = admit(app.config(), call.window, call.frame_url, call.command); !admitted) {
    reply(std::unexpected(admitted.error()));
    return;
  }
  json parsed = json::parse(call.args_json.empty() ? std::string_view("{}") : call.args_json,
                            nullptr, false);
  if (parsed.is_discarded()) parsed = json::object();
  Args args(parsed, call.command);
  const std::string& name = call.command;

  shell::Window* caller = app.shell().window(call.window);
  const auto calling_window = [&]() -> std::expected<shell::Window*, std::string> {
    if (!caller) return std::unexpected("the calling window " + call.window + " is gone");
    return caller;
  };

  if (name == "pill_size") {
    auto window = calling_window();
    if (!window) return reply(std::unexpected(window.error()));
    auto w = args.number("w");
    if (!w) return reply(std::unexpected(w.error()));
    auto h = args.number("h");
    if (!h) return reply(std::unexpected(h.error()));
    auto done = pill_size(app, **window, *w, *h);
    return reply(done ? kNull : std::unexpected(done.error()));
  }
  if (name == "card_show") {
    auto show = args.boolean("show");
    if (!show) return reply(std::unexpected(show.error()));
    card_show(app, *show);
    return reply(kNull);
  }
  if (name == "pill_hide") {
    pill_hide(app);
    return reply(kNull);
  }
  if (name == "pill_show") {
    show_pill(app, true);
    return reply(kNull);
  }
  if (name == "pill_home") {
    (void)home_pill(app);
    return reply(kNull);
  }
  if (name == "front_app") {
    auto front = front_app(app);
    return reply(front ? as_json(*front) : kNull);
  }
  if (name == "tray_state") {
    auto title = args.string("title");
    if (!title) return reply(std::unexpected(title.error()));
    auto line = args.string("line");
    if (!line) return reply(std::unexpected(line.error()));
    auto primary = args.string("primary");
    if (!primary) return reply(std::unexpected(primary.error()));
    auto running = args.boolean("running");
    if (!running) return reply(std::unexpected(running.error()));
    auto done = tray_state(app, std::move(*title), std::move(*line), std::move(*primary), *running);
    return reply(done ? kNull : std::unexpected(done.error()));
  }
  if (name == "login_item") {
    auto on = args.optional_boolean("on");
    if (!on) return reply(std::unexpected(on.error()));
    auto state = login_item(app, *on);
    return reply(state ? as_json(*state) : kNull);
  }
  if (name == "sync_windows") {
    auto window = calling_window();
    if (!window) return reply(std::unexpected(window.error()));
    sync_windows(app, **window);
    return reply(kNull);
  }
  if (name == "shortcuts_on") {
    auto on = args.boolean("on");
    if (!on) return reply(std::unexpected(on.error()));
    shortcuts_on(app, *on);
    return reply(kNull);
  }
  if (name == "open_dashboard") {
    auto path = args.string("path");
    if (!path) return reply(std::unexpected(path.error()));
    open_dashboard(app, *path);
    return reply(kNull);
  }
  if (name == "start_dragging") {
    auto window = calling_window();
    if (!window) return reply(std::unexpected(window.error()));
    auto done = (*window)->start_dragging();
    return reply(done ? kNull : std::unexpected(done.error()));
  }
  if (name == "update_check") return update_check_command(app, std::move(reply));
  if (name == "update_install") return update_install_command(app, std::move(reply));
  reply(std::unexpected("Command " + name + " not found"));
}

}  // namespace orvel
