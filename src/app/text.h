// UTF-8 helpers for texts that are cut or trimmed by Unicode scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

// The first `n` scalar values of `text` (never cut inside one). Invalid bytes count as one each.
std::string first_chars(std::string_view text, std::size_t n);
// `text` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace orvel
