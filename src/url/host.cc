// Host parsing: IPv6 literals, IPv4 in all its historic number forms, opaque hosts of
// non-special schemes, and domains through UTS #46 (ICU).
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <cstring>

#include "url/internal.h"

namespace orvel::url::detail {
namespace {

constexpr const char* kErrHost = "invalid host";
constexpr const char* kErrIpv4 = "invalid IPv4 address";
constexpr const char* kErrIpv6 = "invalid IPv6 address";
constexpr const char* kErrDomain = "invalid domain name";
constexpr const char* kErrTooLong = "host too long";

// Punycode in ICU is quadratic in the label length; hosts needing it that are longer than any
// usable DNS name by orders of magnitude are refused rather than left to stall the caller.
constexpr std::size_t kMaxIdnaInput = 1 << 14;

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) {
  return c <= 0x20 || c == '%' || c == 0x7F || is_forbidden_host(c);
}

// The value of one dotted part of an IPv4 address; saturates far above 2^32 so that overlong
// parts still fail the range checks instead of wrapping.
bool ipv4_number(std::string_view s, std::uint64_t& value) {
  if (s.empty()) return false;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return false;
      d = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_ascii_digit(c)) return false;
      d = c - '0';
      if (d >= radix) return false;
    }
    v = v * radix + d;
    if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;
  }
  value = v;
  return true;
}

bool ends_in_a_number(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == '.') s.remove_suffix(1);
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (const char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
  if (digits) return true;
  std::uint64_t ignored;
  return ipv4_number(last, ignored);
}

const char* parse_ipv4(std::string_view s, std::string& out) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = s.find('.');
    if (count == 4) return kErrIpv4;
    if (!ipv4_number(s.substr(0, dot), numbers[count++])) return kErrIpv4;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return kErrIpv4;
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return kErrIpv4;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  out.clear();
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return nullptr;
}

bool parse_ipv6(std::string_view s, std::uint16_t (&address)[8]) {
  std::memset(address, 0, sizeof address);
  const std::size_t n = s.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(s[i]) : -1; };
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return false;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return false;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return false;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return false;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return false;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

void serialize_ipv6(const std::uint16_t (&address)[8], std::string& out) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.assign(1, '[');
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
}

const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    const UIDNA* u =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &err);
    return U_SUCCESS(err) ? u : nullptr;
  }();
  return idna;
}

// ICU always applies the hyphen and DNS-length rules; URLs want neither.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool is_ldh(std::string_view label) {
  for (const char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-') return false;
  }
  return true;
}

bool is_ace(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// The six conditions on one label of a domain that has right-to-left text.
bool label_satisfies_bidi_rule(std::string_view label) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(label.data());
  const auto n = static_cast<int32_t>(label.size());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, n, c);
  const UCharDirection first = u_charDirection(c);
  const bool rtl = first == U_RIGHT_TO_LEFT || first == U_RIGHT_TO_LEFT_ARABIC;
  if (!rtl && first != U_LEFT_TO_RIGHT) return false;
  UCharDirection last = first;
  bool en = false, an = false;
  for (i = 0; i < n;) {
    U8_NEXT(s, i, n, c);
    const UCharDirection d = u_charDirection(c);
    switch (d) {
      case U_LEFT_TO_RIGHT:
        if (rtl) return false;
        break;
      case U_RIGHT_TO_LEFT:
      case U_RIGHT_TO_LEFT_ARABIC:
      case U_ARABIC_NUMBER:
        if (!rtl) return false;
        an |= d == U_ARABIC_NUMBER;
        break;
      case U_EUROPEAN_NUMBER:
        en = true;
        break;
      case U_EUROPEAN_NUMBER_SEPARATOR:
      case U_COMMON_NUMBER_SEPARATOR:
      case U_EUROPEAN_NUMBER_TERMINATOR:
      case U_OTHER_NEUTRAL:
      case U_BOUNDARY_NEUTRAL:
      case U_DIR_NON_SPACING_MARK:
        break;
      default:
        return false;
    }
    if (d != U_DIR_NON_SPACING_MARK) last = d;
  }
  if (rtl) {
    return !(en && an) && (last == U_RIGHT_TO_LEFT || last == U_RIGHT_TO_LEFT_ARABIC ||
                           last == U_EUROPEAN_NUMBER || last == U_ARABIC_NUMBER);
  }
  return last == U_LEFT_TO_RIGHT || last == U_EUROPEAN_NUMBER;
}

bool has_rtl(std::string_view label) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(label.data());
  const auto n = static_cast<int32_t>(label.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const UCharDirection d = u_charDirection(c);
    if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER) return true;
  }
  return false;
}

// ICU holds plain ASCII labels such as the "1" of "1.example-in-arabic" to the bidi rule too.
// Such labels are exempt, as long as none starting with a digit follows a right-to-left label
// (where it would render as part of it). Every other label must still satisfy the rule.
bool bidi_ok_with_ascii_labels_exempt(const UIDNA* idna, std::string_view ascii) {
  std::string unicode(ascii.size() * 4 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  const int32_t len =
      uidna_nameToUnicodeUTF8(idna, ascii.data(), static_cast<int32_t>(ascii.size()),
                              unicode.data(), static_cast<int32_t>(unicode.size()), &info, &err);
  if (U_FAILURE(err)) return false;
  unicode.resize(static_cast<std::size_t>(len));
  std::string_view rest = unicode, ascii_rest = ascii;
  bool after_rtl = false;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::size_t ascii_dot = ascii_rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    const std::string_view ascii_label = ascii_rest.substr(0, ascii_dot);
    if (!label.empty()) {
      if (is_ldh(ascii_label) && !is_ace(ascii_label)) {
        if (after_rtl && is_ascii_digit(static_cast<unsigned char>(label[0]))) return false;
      } else {
        if (!label_satisfies_bidi_rule(label)) return false;
        after_rtl |= has_rtl(label);
      }
    }
    if (dot == std::string_view::npos || ascii_dot == std::string_view::npos) {
      return dot == ascii_dot;
    }
    rest.remove_prefix(dot + 1);
    ascii_rest.remove_prefix(ascii_dot + 1);
  }
}

const char* idna_to_ascii(std::string_view domain, std::string& out) {
  if (domain.size() > kMaxIdnaInput) return kErrTooLong;
  const UIDNA* idna = uts46();
  if (!idna) return kErrDomain;
  std::string valid;
  append_utf8_sanitized(valid, domain);
  out.resize(valid.size() + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len =
        uidna_nameToASCII_UTF8(idna, valid.data(), static_cast<int32_t>(valid.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(len));
      continue;
    }
    if (U_FAILURE(err)) return kErrDomain;
    out.resize(static_cast<std::size_t>(len));
    const std::uint32_t errors = info.errors & ~kIgnoredIdnaErrors;
    if (errors == UIDNA_ERROR_BIDI && bidi_ok_with_ascii_labels_exempt(idna, out)) return nullptr;
    return errors ? kErrDomain : nullptr;
  }
  return kErrDomain;
}

// True when some label starts with "xn--" (any case): such labels must be validated by ICU.
bool has_ace_label(std::string_view s) {
  for (std::size_t start = 0;;) {
    if (s.size() - start >= 4 && (s[start] | 0x20) == 'x' && (s[start + 1] | 0x20) == 'n' &&
        s[start + 2] == '-' && s[start + 3] == '-') {
      return true;
    }
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

}  // namespace

std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t& bad) {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n || s[i] < lo || s[i] > hi) {
      bad = i;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

void append_utf8_sanitized(std::string& out, std::string_view in) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = i;
    std::size_t bad = 0;
    for (std::size_t len; i < n && (len = utf8_sequence(s + i, n - i, bad)) != 0;) i += len;
    out.append(in.data() + run, i - run);
    if (i < n) {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
}

const char* parse_host(std::string_view in, bool opaque, HostKind& kind, std::string& out) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return kErrIpv6;
    std::uint16_t address[8];
    if (!parse_ipv6(in.substr(1, in.size() - 2), address)) return kErrIpv6;
    serialize_ipv6(address, out);
    kind = HostKind::Ipv6;
    return nullptr;
  }
  if (opaque) {
    for (const char c : in) {
      if (is_forbidden_host(static_cast<unsigned char>(c))) return kErrHost;
    }
    out.clear();
    append_encoded(out, in.data(), in.data() + in.size(), kC0Set);
    kind = out.empty() ? HostKind::Empty : HostKind::Opaque;
    return nullptr;
  }

  std::string decoded;
  std::string_view domain = in;
  if (domain.find('%') != std::string_view::npos) {
    decoded = percent_decode(domain);
    domain = decoded;
  }
  bool ascii = true;
  for (const char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii && !has_ace_label(domain)) {
    // Plain ASCII comes out of UTS #46 only lower-cased, so ICU can be skipped.
    out.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) out[i] = ascii_lower(domain[i]);
  } else if (const char* err = idna_to_ascii(domain, out)) {
    return err;
  }
  if (out.empty()) return kErrDomain;
  for (const char c : out) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return kErrDomain;
  }
  if (ends_in_a_number(out)) {
    kind = HostKind::Ipv4;
    return parse_ipv4(out, out);
  }
  kind = HostKind::Domain;
  return nullptr;
}

}  // namespace orvel::url::detail
