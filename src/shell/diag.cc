/*
 * Builds each diagnostic as one prefixed line and hands it, under a mutex, to the installed sink
 * or else to standard error.
 */
#include "shell/diag.h"

#include <cstdio>
#include <mutex>

namespace orvel {
namespace {
std::mutex g_sink_mutex;
std::function<void(const std::string&)> g_sink;
}  // namespace

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

void diag(std::string_view text) noexcept {
  try {
    std::string line = "[orvel] " + one_line(text);
    // Held while the sink runs, so a sink must not call diag or set_diag_sink, which take the same
    // mutex.
    std::lock_guard lock(g_sink_mutex);
    if (g_sink) {
      g_sink(line);
      return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

void set_diag_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
}

}  // namespace orvel
