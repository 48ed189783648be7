#include "app/commands.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/card.h"
#include "app/login.h"
#include "app/pill.h"
#include "app/shortcuts.h"
#include "app/tell.h"
#include "app/text.h"
#include "app/tray.h"
#include "app/update_commands.h"
#include "app/windows.h"
#include "shell/backend.h"

namespace orvel {

using nlohmann::json;

// Reads named arguments; the first bad one is the call's error.
class CommandArgs {
 public:
  CommandArgs(const json& args, std::string_view command) : args_(args), command_(command) {}

  std::expected<bool, std::string> boolean(const std::string& key) const {
    auto v = need(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_boolean()) return std::unexpected(type_error(key, **v, "a boolean"));
    return (*v)->get<bool>();
  }
  std::expected<std::optional<bool>, std::string> optional_boolean(const std::string& key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return std::unexpected(type_error(key, *v, "a boolean"));
    return std::optional<bool>{v->get<bool>()};
  }
  std::expected<double, std::string> number(const std::string& key) const {
    auto v = need(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_number()) return std::unexpected(type_error(key, **v, "f64"));
    return (*v)->get<double>();
  }
  std::expected<std::string, std::string> string(const std::string& key) const {
    auto v = need(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(type_error(key, **v, "a string"));
    return (*v)->get<std::string>();
  }

 private:
  static std::string describe(const json& value) {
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

std::expected<shell::Window*, std::string> Invocation::caller() const {
  shell::Window* window = app.shell().window(call.window);
  if (!window) return std::unexpected("the calling window " + call.window + " is gone");
  return window;
}

namespace {

// Reads an argument or returns its error from the handler.
#define ORVEL_ARG(name, read) \
  auto name = (read);         \
  if (!name) return Answer(std::unexpected(name.error()))

const Answer kNull = std::string("null");

Answer status_answer(const shell::Status& done) {
  return done ? kNull : Answer(std::unexpected(done.error()));
}

Answer json_answer(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Answer> card_show_command(const Invocation& in) {
  ORVEL_ARG(show, in.args.boolean("show"));
  card_show(in.app, *show);
  return kNull;
}

std::optional<Answer> front_app_command(const Invocation& in) {
  auto front = front_app(in.app);
  return front ? json_answer(*front) : kNull;
}

std::optional<Answer> login_item_command(const Invocation& in) {
  ORVEL_ARG(on, in.args.optional_boolean("on"));
  auto state = login_item(in.app, *on);
  if (!state) return Answer(std::unexpected(state.error()));
  return *state ? json_answer(**state) : kNull;
}

std::optional<Answer> open_dashboard_command(const Invocation& in) {
  ORVEL_ARG(path, in.args.string("path"));
  open_dashboard(in.app, *path);
  return kNull;
}

std::optional<Answer> pill_hide_command(const Invocation& in) {
  pill_hide(in.app);
  return kNull;
}

std::optional<Answer> pill_home_command(const Invocation& in) {
  (void)home_pill(in.app);
  return kNull;
}

std::optional<Answer> pill_show_command(const Invocation& in) {
  show_pill(in.app, true);
  return kNull;
}

std::optional<Answer> pill_size_command(const Invocation& in) {
  ORVEL_ARG(window, in.caller());
  ORVEL_ARG(w, in.args.number("w"));
  ORVEL_ARG(h, in.args.number("h"));
  return status_answer(pill_size(in.app, **window, *w, *h));
}

std::optional<Answer> shortcuts_on_command(const Invocation& in) {
  ORVEL_ARG(on, in.args.boolean("on"));
  shortcuts_on(in.app, *on);
  return kNull;
}

std::optional<Answer> start_dragging_command(const Invocation& in) {
  ORVEL_ARG(window, in.caller());
  return status_answer((*window)->start_dragging());
}

std::optional<Answer> sync_windows_command(const Invocation& in) {
  ORVEL_ARG(window, in.caller());
  sync_windows(in.app, **window);
  return kNull;
}

std::optional<Answer> tray_state_command(const Invocation& in) {
  ORVEL_ARG(title, in.args.string("title"));
  ORVEL_ARG(line, in.args.string("line"));
  ORVEL_ARG(primary, in.args.string("primary"));
  ORVEL_ARG(running, in.args.boolean("running"));
  return status_answer(
      tray_state(in.app, std::move(*title), std::move(*line), std::move(*primary), *running));
}

std::optional<Answer> update_check_command(const Invocation& in) {
  auto result = update_check(in.app);
  if (!result) return Answer(std::unexpected(result.error()));
  if (!*result) return kNull;
  nlohmann::ordered_json out;
  out["version"] = (*result)->version;
  out["notes"] = (*result)->notes ? nlohmann::ordered_json(*(*result)->notes) : nullptr;
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Answer> update_install_command(const Invocation& in) {
  auto restart = update_install(in.app);
  if (!restart) return Answer(std::unexpected(std::move(restart.error())));
  // The page hears of the success before the application goes: an engine may hold a call that
  // is never answered against the page. Answers and posts reach the main thread in order.
  in.reply(Answer("null"));
  (void)in.app.shell().post(std::move(*restart));
  return std::nullopt;
}

#undef ORVEL_ARG

using enum Command::Runs;
constexpr std::array kCommands = {
    Command{"card_show", OnMainThread, card_show_command},
    Command{"front_app", OnMainThread, front_app_command},
    Command{"login_item", OnMainThread, login_item_command},
    Command{"open_dashboard", OnMainThread, open_dashboard_command},
    Command{"pill_hide", OnMainThread, pill_hide_command},
    Command{"pill_home", OnMainThread, pill_home_command},
    Command{"pill_show", OnMainThread, pill_show_command},
    Command{"pill_size", OnMainThread, pill_size_command},
    Command{"shortcuts_on", OnMainThread, shortcuts_on_command},
    Command{"start_dragging", OnMainThread, start_dragging_command},
    Command{"sync_windows", OnMainThread, sync_windows_command},
    Command{"tray_state", OnMainThread, tray_state_command},
    Command{"update_check", OnWorkers, update_check_command},
    Command{"update_install", OnWorkers, update_install_command},
};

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

std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

void run_command(App& app, const Command& command, const shell::CommandCall& call,
                 const shell::Reply& reply) {
  json parsed =
      json::parse(call.args_json.empty() ? std::string_view("{}") : call.args_json, nullptr, false);
  if (parsed.is_discarded()) parsed = json::object();
  CommandArgs args(parsed, call.command);
  if (auto answer = command.handler(Invocation{app, call, args, reply})) reply(std::move(*answer));
}

}  // namespace

std::span<const Command> command_table() {
  return kCommands;
}

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

const std::vector<std::string>& known_commands() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Command& command : kCommands) out.emplace_back(command.name);
    return out;
  }();
  return names;
}

std::string allow_permission(std::string_view command) {
  return "allow-" + dashed(command);
}
std::string deny_permission(std::string_view command) {
  return "deny-" + dashed(command);
}

namespace {

// The admitted command's row, or the refusal's text.
std::expected<const Command*, std::string> admitted_command(const Config& config,
                                                            std::string_view window,
                                                            std::string_view frame_url,
                                                            std::string_view command) {
  const Command* found = find_command(command);
  if (!found) return std::unexpected("Command " + std::string(command) + " not found");
  if (auto frame = url::parse(frame_url)) {
    for (const auto& grant : config.permissions) {
      if (!grant.windows.contains(std::string(window))) continue;
      if (!grant.commands.contains(std::string(command))) continue;
      bool origin_ok = grant.local && is_local_page(*frame);
      for (const auto& pattern : grant.remote)
        origin_ok = origin_ok || frame_matches(*frame, pattern);
      if (origin_ok) return found;
    }
  }
  return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace

shell::Status admit(const Config& config, std::string_view window, std::string_view frame_url,
                    std::string_view command) {
  auto admitted = admitted_command(config, window, frame_url, command);
  if (!admitted) return shell::fail(admitted.error());
  return shell::ok();
}

std::optional<std::string> front_app(App& app) {
  auto name = app.shell().desktop().frontmost_app_name();
  if (!name) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*name);
  if (trimmed.empty()) return std::nullopt;
  return first_chars(trimmed, 100);
}

void handle_command(App& app, const shell::CommandCall& call, shell::Reply reply) {
  auto admitted = admitted_command(app.config(), call.window, call.frame_url, call.command);
  if (!admitted) return reply(std::unexpected(admitted.error()));
  const Command& command = **admitted;
  if (command.runs == Command::Runs::OnWorkers) {
    app.runtime().spawn([&app, &command, call, reply = std::move(reply)] {
      run_command(app, command, call, reply);
    });
    return;
  }
  run_command(app, command, call, reply);
}

}  // namespace orvel
