// X11 hands out text properties of type STRING (WM_CLASS among them) in ISO Latin-1.
#pragma once

#include <string>
#include <string_view>

namespace orvel::gtk {

// `text`, read as Latin-1, in UTF-8: every byte is the code point of the same number.
inline std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace orvel::gtk
