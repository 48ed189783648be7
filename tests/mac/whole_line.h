// What a program the test started apart writes to a file, read once the line is whole.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace orvel::mac {

// The text of `path` once it ends with a newline, or what it holds when `wait` has passed.
inline std::string whole_line(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.ends_with('\n') || std::chrono::steady_clock::now() >= until) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvel::mac
