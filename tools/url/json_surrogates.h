// JSON text written by JavaScript tools may hold "\uD800"-style escapes of unpaired UTF-16
// surrogates, which nlohmann::json refuses. Browsers turn such code units into U+FFFD before a
// URL parser sees them; this does the same to the JSON text, so it parses to that string.
#pragma once

#include <string>
#include <string_view>

namespace orvel::url {

inline std::string replace_lone_surrogate_escapes(std::string_view json) {
  auto hex4 = [&](std::size_t i) -> int {
    if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = json[k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        d = (c | 0x20) - 'a' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] != '\\') {
      out += json[i++];
      continue;
    }
    const int unit = hex4(i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      // Any other escape, kept whole so that "\\u..." is not misread as a \u escape.
      out.append(json.substr(i, unit < 0 ? 2 : 6));
      i += unit < 0 ? 2 : 6;
      continue;
    }
    const int next = hex4(i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(json.substr(i, 12));
      i += 12;
    } else {
      out += "\\uFFFD";
      i += 6;
    }
  }
  return out;
}

}  // namespace orvel::url
