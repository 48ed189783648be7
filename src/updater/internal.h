// Building blocks of the updater, exposed for its tests and benchmarks.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/stop.h"
#include "updater/updater.h"

namespace orvel::updater::detail {

// ---- versions -------------------------------------------------------------------------------

// A SemVer 2.0.0 version.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  std::string str() const;
  bool operator==(const Version&) const = default;  // every component, build included
};

// Any number of leading "v" is ignored.
std::expected<Version, std::string> parse_version(std::string_view text);
// SemVer precedence, with build metadata as the final tie-break.
std::strong_ordering compare(const Version& a, const Version& b);

// Checks an RFC 3339 date-time; the error says what is wrong.
std::expected<void, std::string> check_rfc3339(std::string_view text);

// ---- endpoints ------------------------------------------------------------------------------

std::string percent_encode_version(std::string_view version);
// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}, literal or
// percent-encoded.
std::string fill_template(std::string_view url, std::string_view current_version,
                          std::string_view target, std::string_view arch,
                          std::string_view bundle_type);

// ---- manifests ----------------------------------------------------------------------------

struct PlatformEntry {
  std::string url;  // absolute, as the URL parser writes it
  std::string signature;
  std::optional<std::uint64_t> size;
};

struct Manifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  std::optional<std::uint64_t> size;
};

struct ManifestError {
  std::string text;
  bool not_json =
      false;  // the body is not JSON at all: the check ends; otherwise the next endpoint is asked
};

// Reads a release manifest's body.
std::expected<Manifest, ManifestError> read_manifest(std::string_view body);
// The release in `manifest` for this platform, when it is newer than the running version.
std::expected<std::optional<Release>, std::string> choose_release(const Manifest& manifest,
                                                                  const Config& config);

// ---- HTTP -----------------------------------------------------------------------------------

struct HttpResponse {
  long status = 0;
  std::string reason;  // from the status line; empty when the server sent none
  std::string body;
};
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kStallBytes = 1024;
inline constexpr long kStallSeconds = 30;

// How much a transfer may take: the body's size, the whole transfer's time, and its pace.
struct HttpLimits {
  std::optional<std::uint64_t> max_body;  // a longer body, or Content-Length, ends it
  std::chrono::milliseconds deadline{0};  // the whole transfer; zero: no deadline
  long stall_bytes = kStallBytes;         // fewer bytes a second than this...
  long stall_seconds = kStallSeconds;     // ...for this long ends it
};

// A GET with the configured headers, `accept` unless an Accept header is configured, and the
// updater's User-Agent. Any status is a response; the error is the transport's text. A status
// outside 200-299 ends the transfer once its headers are in: its body is never read.
// `sink`, when set, takes a 2xx body piece by piece in place of the response (returning false
// ends the transfer with kSinkFailedText). A request that cannot connect within
// kConnectTimeout, or that breaks `limits`, fails; so does one whose `stop` is requested, at
// once.
inline constexpr std::string_view kCancelledText = "the update was cancelled: Orvel is quitting";
inline constexpr std::string_view kTooLargeText = "the response is larger than";
inline constexpr std::string_view kSinkFailedText = "the response could not be stored";
using Sink = std::function<bool(std::string_view)>;
std::expected<HttpResponse, std::string> http_get(const std::string& url, const Headers& headers,
                                                  std::string_view accept, const Sink& sink = {},
                                                  StopToken stop = {},
                                                  const HttpLimits& limits = {});
// A release manifest is a few KiB; past this it is refused unread.
inline constexpr std::uint64_t kMaxManifestBytes = 1u << 20;
// "512 MiB", "3 KiB", "100 bytes".
std::string size_text(std::uint64_t bytes);
std::string_view standard_reason(long status);
std::string user_agent();

// ---- minisign -------------------------------------------------------------------------------

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};
struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the data
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> sig{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_sig{};
};

// Both take the base64 of the whole key or signature file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64);
std::expected<Signature, std::string> parse_signature(std::string_view base64);
// The signature was made by this key.
std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& sig);

// Checks a signature over data that may arrive in pieces: a prehashed signature is hashed as the
// pieces come, so that finishing costs next to nothing; a legacy one needs all the data at the end.
class Verifier {
 public:
  Verifier(const PublicKey& key, const Signature& sig);
  void update(std::string_view piece);
  std::expected<void, std::string> finish(std::string_view all_data);

 private:
  PublicKey key_;
  Signature sig_;
  alignas(64) unsigned char state_[384];  // libsodium's BLAKE2b state, kept out of this header
};

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::string_view data);
// Compares the "version:" field of a trusted comment, if any, with the announced version.
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view announced);

// ---- unpacking ------------------------------------------------------------------------------

// Unpacks a gzip'd tar held in memory into the existing directory `dest`, dropping the first
// path component of every entry. Refuses absolute paths, "..", links leading outside `dest`,
// writes through symbolic links, devices, FIFOs and sockets. With `manifest`, also says what it
// wrote, entry by entry, as the archive's bytes have it (not as read back from disk).
std::expected<void, std::string> unpack(std::string_view archive, const std::filesystem::path& dest,
                                        TreeManifest* manifest = nullptr);

// ---- checking the unpacked app ---------------------------------------------------------------

// The string values at the top of an XML property list's root <dict>, by key. The whole list
// must be well formed; a binary property list is refused.
using PlistStrings = std::map<std::string, std::string>;
std::expected<PlistStrings, std::string> read_info_plist(std::string_view xml);

enum class Machine { X86_64, Arm64 };
#if defined(__aarch64__) || defined(__arm64__)
inline constexpr Machine kNativeMachine = Machine::Arm64;
#else
inline constexpr Machine kNativeMachine = Machine::X86_64;
#endif

// Refuses an unpacked bundle at `fresh` that would not start here in place of `installed`: on
// macOS an Info.plist that parses and names the installed app's program and identifier, that
// program present, executable and a Mach-O program (thin or universal) for `machine`; on Linux
// bin/<program>, executable and an ELF program for `machine`. `program` is the running
// executable's file name.
std::expected<void, std::string> check_app(const std::filesystem::path& fresh, Layout layout,
                                           const std::filesystem::path& installed,
                                           std::string_view program,
                                           Machine machine = kNativeMachine);

}  // namespace orvel::updater::detail
