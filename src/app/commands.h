// The page command bridge: admission by window and origin, then the command table.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace orvel {

class App;
struct Config;
class CommandArgs;

// A command's JSON reply, or the error text that rejects the page's call.
using Answer = std::expected<std::string, std::string>;

// One call being run: the application, the call as the engine saw it, and its arguments.
struct Invocation {
  App& app;
  const shell::CommandCall& call;
  CommandArgs& args;
  // Answers the call; for a handler that must do something after its answer (see Command).
  const shell::Reply& reply;
  // The window whose page called, or the error when it has gone since.
  std::expected<shell::Window*, std::string> caller() const;
};

// One row of the command table. A handler returns nothing only where it has answered the call
// itself (a successful install answers, then restarts the application).
struct Command {
  enum class Runs { OnMainThread, OnWorkers };
  std::string_view name;
  Runs runs;
  std::optional<Answer> (*handler)(const Invocation&);
};

// Every command a page may ever be granted, in name order.
std::span<const Command> command_table();
const Command* find_command(std::string_view name);
// The names of the table, in its order.
const std::vector<std::string>& known_commands();
// "allow-card-show" and "deny-card-show" for "card_show".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// Whether the page of `window`, whose calling frame is at `frame_url`, may call `command`.
// The error is the exact text the page receives.
shell::Status admit(const Config& config, std::string_view window, std::string_view frame_url,
                    std::string_view command);

// Admits the call, reads its arguments and runs it, on the worker pool where the table says so;
// `reply` is called exactly once (for those, from a worker thread), except after a successful
// install.
void handle_command(App& app, const shell::CommandCall& call, shell::Reply reply);

std::optional<std::string> front_app(App& app);

}  // namespace orvel
