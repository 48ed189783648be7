// minisign public keys and signatures, checked with libsodium.
#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "updater/internal.h"

namespace orvel::updater::detail {
namespace {

// Decodes minisign public keys and signatures and checks data against them with libsodium. Both
// parsers undo two layers of base64, one around the whole file and one on single lines, and return
// fixed-size structs or an error text. A Verifier copies those structs, takes the data through
// update and gives its verdict in finish: key ids first, then the signature over the data, then
// the one over the trusted comment. check_signed_version only reads text, so its answer means
// something only for a comment that finish has accepted.
void sodium_once() {
  static const int rc = sodium_init();
  (void)rc;  // < 0 only when no random source exists, which verifying does not need
}

std::optional<std::string> base64_decode(std::string_view in) {
  while (!in.empty() && std::strchr(" \t\r\n", in.front())) in.remove_prefix(1);
  while (!in.empty() && std::strchr(" \t\r\n", in.back())) in.remove_suffix(1);
  if (in.empty()) return std::nullopt;
  // Four characters carry three bytes, and the spare three cover an incomplete last group: the 56
  // characters of a 42-byte key line reserve 45.
  std::string out(in.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success, so the end must be compared to reject trailing garbage. Whitespace inside the text is
  // skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(),
                        in.size(), " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != in.data() + in.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The lines are views into `text`, which must outlive them. A final line feed adds no empty line,
// but blank lines in between count, so callers can rely on positions.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string key_id_hex(const std::array<unsigned char, 8>& id) {
  // minisign shows the key id as a little-endian 64-bit number.
  std::uint64_t n = 0;
  // Starts at the last byte, the most significant: the bytes 01 02 03 04 05 06 07 08 print as
  // 0807060504030201.
  for (int i = 7; i >= 0; --i) n = (n << 8) | id[static_cast<std::size_t>(i)];
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIX64, n);
  return buf;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// Includes the space, because what follows the prefix must be exactly the bytes the global
// signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64) {
  sodium_once();
  auto fail = [](std::string why) {
    return std::unexpected("the updater public key is not a minisign public key: " + why);
  };
  auto text = base64_decode(base64);
  if (!text)
    return std::unexpected(std::string(
        "the updater public key is not valid base64; expected the contents of the minisign "
        "public key file encoded as one base64 string"));
  auto lines = split_lines(*text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return fail("expected an untrusted comment line followed by the key");
  auto raw = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of key; the exact size keeps the copies below in
  // bounds.
  if (!raw || raw->size() != 42) return fail("the key line is not a base64 minisign key");
  if (raw->compare(0, 2, "Ed") != 0) return fail("unsupported signature algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view base64) {
  sodium_once();
  auto fail = [](std::string why) {
    return std::unexpected("the update signature is not a minisign signature: " + why);
  };
  auto text = base64_decode(base64);
  if (!text)
    return std::unexpected(std::string(
        "the update signature is not valid base64; expected the contents of the package's "
        ".minisig signature file encoded as one base64 string"));
  auto lines = split_lines(*text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(
        "expected an untrusted comment, the signature, a trusted comment and the global "
        "signature, one per line");
  auto raw = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74)
    return fail("the signature line is not a base64 minisign signature");
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") != 0)
    return fail("unsupported signature algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.sig.data(), raw->data() + 10, 64);
  // Copied, since the lines point into `text`, which is gone after the return.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the global signature line is not valid");
  std::memcpy(sig.global_sig.data(), global->data(), 64);
  return sig;
}

// The id is a mere label and proves nothing; comparing it first gives a wrong key a clearer error
// than a failed signature would.
std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& sig) {
  if (key.key_id != sig.key_id)
    return std::unexpected("the update was signed with another key (key ID " +
                           key_id_hex(sig.key_id) + ") than the updater's public key (key ID " +
                           key_id_hex(key.key_id) + ")");
  return {};
}

// Verifier keeps the hash state as 384 bytes aligned to 64 so that its header needs no libsodium.
static_assert(sizeof(crypto_generichash_state) == 384 && alignof(crypto_generichash_state) <= 64);

Verifier::Verifier(const PublicKey& key, const Signature& sig) : key_(key), sig_(sig) {
  sodium_once();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

// For a legacy signature the pieces are dropped, so the caller must keep the data and hand it
// whole to finish.
void Verifier::update(std::string_view piece) {
  if (sig_.prehashed)
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                              reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

// Call it once, after the last update: finalizing ends the hash state. `all_data` is ignored when
// the signature is prehashed.
std::expected<void, std::string> Verifier::finish(std::string_view all_data) {
  if (auto ok = check_key_id(key_, sig_); !ok) return ok;
  int rc;
  if (sig_.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), digest,
                             sizeof digest);
    rc = crypto_sign_verify_detached(sig_.sig.data(), digest, sizeof digest, key_.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig_.sig.data(),
                                     reinterpret_cast<const unsigned char*>(all_data.data()),
                                     all_data.size(), key_.key.data());
  }
  if (rc != 0)
    return std::unexpected(std::string("the signature does not match the downloaded update"));
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this one signature.
  std::string global(reinterpret_cast<const char*>(sig_.sig.data()), sig_.sig.size());
  global += sig_.trusted_comment;
  if (crypto_sign_verify_detached(sig_.global_sig.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key_.key.data()) != 0)
    return std::unexpected(
        std::string("the trusted comment of the update signature is not authentic"));
  return {};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::string_view data) {
  Verifier v(key, sig);
  // Passing the data to both calls serves either kind: update ignores it for a legacy signature,
  // finish for a prehashed one.
  v.update(data);
  return v.finish(data);
}

std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view announced) {
  std::string_view rest = trusted_comment;
  // Fields are separated by tabs and the first "version:" field decides: in
  // "file:a\tversion:1.2.0" the second pass compares 1.2.0.
  for (;;) {
    std::size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      std::string_view signed_version = field.substr(8);
      while (!signed_version.empty() && signed_version.front() == ' ')
        signed_version.remove_prefix(1);
      while (!signed_version.empty() && signed_version.back() == ' ')
        signed_version.remove_suffix(1);
      std::string_view a = strip_v(signed_version), b = strip_v(announced);
      auto va = parse_version(a), vb = parse_version(b);
      // Build metadata counts here, so 1.2.0+a differs from 1.2.0+b. If either side does not
      // parse, the texts must match, leading "v" aside.
      bool same = va && vb ? *va == *vb : a == b;
      if (same) return {};
      return std::unexpected("The update was signed for version " + std::string(signed_version) +
                             " but the update endpoint announced version " +
                             std::string(announced) +
                             ". The endpoint response may have been tampered with to force "
                             "installing a different release.");
    }
    // A comment without a version field passes.
    if (tab == std::string_view::npos) return {};
    rest.remove_prefix(tab + 1);
  }
}

}  // namespace orvel::updater::detail
