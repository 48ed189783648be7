// The program's only diagnostics: single lines on standard error that start "[orvel] ".
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvel {

// Writes "[orvel] " and `text`, with any line break in it made a space, as one line. Safe from
// any thread and inside C callbacks: it never throws.
void diag(std::string_view text) noexcept;

// `text` with every line break made a space.
std::string one_line(std::string_view text);

// Sends whole lines (prefix included, no line break) to `sink` in place of standard error, for
// the in-memory desktop's callers; an empty sink restores standard error.
void set_diag_sink(std::function<void(const std::string& line)> sink);

}  // namespace orvel
