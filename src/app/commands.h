// The page command bridge: admission by window and origin, then the command table.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace orvel {

class App;
struct Config;

// Whether the page of `window`, whose calling frame is at `frame_url`, may call `command`.
// The error is the exact text the page receives.
shell::Status admit(const Config& config, std::string_view window, std::string_view frame_url,
                    std::string_view command);

// Admits the call, extracts its arguments and runs it; `reply` is called exactly once (for the
// asynchronous commands, later and from a worker thread), except after a successful install.
void handle_command(App& app, const shell::CommandCall& call, shell::Reply reply);

std::optional<std::string> front_app(App& app);

}  // namespace orvel
