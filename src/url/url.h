// A WHATWG URL Standard parser: parse with an optional base, serialise, compute origins.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::url {

enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

// The origin of a URL: a (scheme, host, port) tuple, or opaque. An opaque origin equals only
// itself (the same opaque_id), and every parse mints a fresh one.
struct Origin {
  bool opaque = true;
  std::uint64_t opaque_id = 0;
  std::string scheme;                 // lower-case, no ":"
  std::string host;                   // serialised host (domain, dotted IPv4, "[v6]")
  std::optional<std::uint16_t> port;  // absent = the scheme's default
  std::string serialize() const;      // "https://example.com:8443" or "null"
  bool operator==(const Origin& other) const;
};

class Url {
 public:
  // WPT / URL API getters, serialised forms.
  std::string href() const;
  std::string protocol() const;                          // "https:"
  const std::string& scheme() const { return scheme_; }  // "https"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // hostname plus ":port" when a port is set
  std::string hostname() const;  // serialised host, "" when there is none
  std::string port() const;      // "" when absent
  std::optional<std::uint16_t> port_number() const { return port_; }
  std::string pathname() const;
  std::string search() const;  // "" or "?query"
  std::string hash() const;    // "" or "#fragment"
  Origin origin() const;

  bool has_host() const { return host_kind_ != HostKind::None; }
  HostKind host_kind() const { return host_kind_; }
  bool has_opaque_path() const { return opaque_path_; }
  bool is_special() const;

  // Filled by the parser.
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;  // serialised
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // segments, or one element holding the opaque path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  // Minted by parse() for URLs whose origin is opaque, so that repeated origin() calls on one
  // parsed URL agree while separate parses differ. 0: origin() mints a fresh one per call.
  std::uint64_t opaque_id_ = 0;
};

// Parses `input` against an optional base. The error is a short human-readable text.
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// Resolves a relative reference against `base` ("join").
std::expected<Url, std::string> join(const Url& base, std::string_view input);

// The scheme's default port, if it is a special scheme that has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The percent-encode sets, each a superset of the one before it, except that Fragment and Query
// are siblings (both extend C0Control).
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

// Percent-encodes every byte of `input` that is in `set` (all non-ASCII bytes are in every set),
// as %XX with upper-case hex.
std::string percent_encode(std::string_view input, EncodeSet set);

// Replaces each %XX (two hex digits) with its byte; other bytes, and a "%" not followed by two
// hex digits, pass through. The result may be invalid UTF-8.
std::string percent_decode(std::string_view input);

}  // namespace orvel::url
