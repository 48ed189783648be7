// Files this program writes for itself, written so that a reader never sees half of one.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "shell/types.h"

namespace orvel {

// The user's home folder: $HOME, else the password database's entry.
std::optional<std::filesystem::path> user_home();

// Writes `text` beside `path`, flushes it to disk and renames it over `path`: readers see the old
// file or the whole new one. The error names the file and the system's reason.
shell::Status write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace orvel
