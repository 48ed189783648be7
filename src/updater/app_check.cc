// Whether an unpacked update is an app this computer can start, before it replaces one that is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "updater/internal.h"

namespace orvel::updater::detail {
namespace {

namespace fs = std::filesystem;

// ---- Info.plist ---------------------------------------------------------------------------

class PlistReader {
 public:
  // The reader keeps only a view, so the text must outlive it. It is meant for one read(), since
  // at_ and why_ are not reset.
  explicit PlistReader(std::string_view text) : s_(text) {}

  // Walks the text once with the cursor at_: prolog, <plist>, one <dict>, </plist>, then nothing
  // but whitespace and comments. The nested values are parsed too, so a malformed one anywhere
  // fails the read, but only the top dictionary's string entries are returned.
  std::expected<PlistStrings, std::string> read() {
    if (s_.starts_with("bplist"))
      return std::unexpected(std::string("it is a binary property list, not the XML form"));
    // A UTF-8 byte order mark is stepped over, as the prolog tests below match only at the cursor.
    if (s_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    skip_misc(true);
    if (!open_tag("plist")) return error("no <plist> element");
    skip_misc(false);
    // Only looks, without moving the cursor: value() has to consume the <dict> itself. An empty
    // <dict/> does not match and is refused here.
    if (!s_.substr(at_).starts_with("<dict>")) return error("its top element is not a <dict>");
    PlistStrings top;
    if (!value(0, &top))
      return error(why_.empty() ? "it is not a well-formed property list" : why_);
    skip_misc(false);
    if (!close_tag("plist")) return error("no </plist> where the list ends");
    skip_misc(false);
    if (at_ != s_.size()) return error("text after </plist>");
    return top;
  }

 private:
  // The byte is wherever the cursor stopped: the start of the tag that did not match, or the
  // entity that text() moved it back to.
  std::unexpected<std::string> error(std::string why) const {
    return std::unexpected(why + " (at byte " + std::to_string(at_) + ")");
  }

  void skip_space() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r' || s_[at_] == '\n'))
      ++at_;
  }
  // Whitespace and comments; before the root also the XML declaration and the doctype.
  void skip_misc(bool prolog) {
    // Each pass steps over one construct. When none matches, or one is never closed, end stays
    // npos and the cursor is left at its "<", so the caller's next tag test fails there.
    for (;;) {
      skip_space();
      std::string_view rest = s_.substr(at_);
      std::size_t end = std::string_view::npos;
      // The search starts after the four opening characters, so that their dashes cannot count as
      // part of the "-->". For "<!--a-->" it finds 5, and adding 3 moves the cursor by 8.
      if (rest.starts_with("<!--"))
        end = rest.find("-->", 4), end = end == std::string_view::npos ? end : end + 3;
      else if (prolog && rest.starts_with("<?xml"))
        end = rest.find("?>"), end = end == std::string_view::npos ? end : end + 2;
      else if (prolog && rest.starts_with("<!DOCTYPE"))
        end = rest.find('>'), end = end == std::string_view::npos ? end : end + 1;
      if (end == std::string_view::npos) return;
      at_ += end;
    }
  }
  // <name ...> with any attributes.
  bool open_tag(std::string_view name) {
    std::string_view rest = s_.substr(at_);
    if (!rest.starts_with("<") || !rest.substr(1).starts_with(name)) return false;
    // The character after the name stops a prefix from matching a longer name: "real" does not
    // open <really>. A "/" is refused as well, which is why value() tries the empty forms first.
    char after = rest.size() > name.size() + 1 ? rest[name.size() + 1] : '\0';
    if (after != '>' && after != ' ') return false;
    std::size_t end = rest.find('>');
    if (end == std::string_view::npos) return false;
    at_ += end + 1;
    return true;
  }
  // Matches the exact spelling, with no space before ">". As in open_tag and literal, a failed
  // match leaves the cursor alone, so callers can try one form after another.
  bool close_tag(std::string_view name) {
    std::string want = "</" + std::string(name) + ">";
    if (!s_.substr(at_).starts_with(want)) return false;
    at_ += want.size();
    return true;
  }
  bool literal(std::string_view text) {
    if (!s_.substr(at_).starts_with(text)) return false;
    at_ += text.size();
    return true;
  }

  // Character data up to the next '<', with the XML entities decoded.
  bool text(std::string* out) {
    // Character data has to be followed by some tag; running into the end of the input is a
    // failure.
    std::size_t end = s_.find('<', at_);
    if (end == std::string_view::npos) return false;
    std::string_view raw = s_.substr(at_, end - at_);
    const std::size_t start = at_;
    // Puts the cursor on the closing tag, where the caller's close_tag expects it. Decoding moves
    // it back to each entity for the sake of error positions, so it is set to the end again
    // afterwards.
    at_ = end;
    std::string decoded;
    for (std::size_t i = 0; i < raw.size();) {
      if (raw[i] != '&') {
        decoded += raw[i++];
        continue;
      }
      at_ = start + i;  // an error points at the entity
      std::size_t semi = raw.find(';', i);
      if (semi == std::string_view::npos) return fail("an unterminated entity");
      std::string_view entity = raw.substr(i + 1, semi - i - 1);
      if (entity == "amp")
        decoded += '&';
      else if (entity == "lt")
        decoded += '<';
      else if (entity == "gt")
        decoded += '>';
      else if (entity == "quot")
        decoded += '"';
      else if (entity == "apos")
        decoded += '\'';
      else if (entity.starts_with('#') && entity.size() > 1) {
        // "&#65;" and "&#x41;" both give 65, an "A". Only a lower-case "x" marks hexadecimal.
        const bool hex = entity[1] == 'x';
        std::uint32_t code = 0;
        std::string_view digits = entity.substr(hex ? 2 : 1);
        // Six digits reach every code point and keep the sum far below 32 bits (at most 0xFFFFFF),
        // so the loop cannot overflow. Leading zeros count towards the six.
        if (digits.empty() || digits.size() > 6) return fail("a bad character reference");
        for (char c : digits) {
          int v = c >= '0' && c <= '9'          ? c - '0'
                  : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : -1;
          if (v < 0) return fail("a bad character reference");
          code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        }
        // Zero, the surrogate halves and anything past the last Unicode code point have no valid
        // character to encode.
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
          return fail("a bad character reference");
        // UTF-8.
        if (code < 0x80) {
          decoded += static_cast<char>(code);
        } else if (code < 0x800) {
          decoded += static_cast<char>(0xC0 | (code >> 6));
          decoded += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
          // For example 0x20AC: 0xE0 | 0x2, then 0x80 | 0x02, then 0x80 | 0x2C, giving the bytes
          // E2 82 AC.
          decoded += static_cast<char>(0xE0 | (code >> 12));
          decoded += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          decoded += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          decoded += static_cast<char>(0xF0 | (code >> 18));
          decoded += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
          decoded += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          decoded += static_cast<char>(0x80 | (code & 0x3F));
        }
      } else {
        return fail("an unknown entity &" + std::string(entity) + ";");
      }
      i = semi + 1;
    }
    at_ = end;
    if (out) *out = std::move(decoded);
    return true;
  }

  // The first reason wins. The innermost parser reports first, and the more general reasons its
  // callers add while unwinding are dropped. Returning false lets callers write "return
  // fail(...)".
  bool fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
    return false;
  }

  // One value; a <dict> at depth 0 gives its string entries to `strings`.
  bool value(int depth, PlistStrings* strings, std::string* string_out = nullptr) {
    // Bounds the recursion, so deeply nested input cannot exhaust the stack. The top <dict> is
    // depth 0, and a value at depth 65 is refused.
    if (depth > 64) return fail("it nests too deeply");
    skip_misc(false);
    for (const char* empty :
         {"<true/>", "<false/>", "<dict/>", "<array/>", "<string/>", "<data/>"}) {
      if (literal(empty)) {
        if (string_out && std::string_view(empty) == "<string/>") string_out->clear();
        return true;
      }
    }
    // The content of numbers, dates and data is decoded as text but not interpreted; the element
    // only has to close properly.
    for (const char* scalar : {"string", "integer", "real", "date", "data"}) {
      if (!open_tag(scalar)) continue;
      std::string content;
      if (!text(&content) || !close_tag(scalar))
        return fail(std::string("a <") + scalar + "> that does not end");
      if (string_out && std::string_view(scalar) == "string") *string_out = std::move(content);
      return true;
    }
    if (literal("<array>")) {
      for (;;) {
        skip_misc(false);
        if (close_tag("array")) return true;
        if (!value(depth + 1, nullptr)) return fail("an <array> that does not end");
      }
    }
    if (literal("<dict>")) {
      for (;;) {
        skip_misc(false);
        if (close_tag("dict")) return true;
        std::string key;
        // The key goes through literal, not open_tag, so a <key> with attributes is refused.
        if (!literal("<key>") || !text(&key) || !close_tag("key"))
          return fail("a <dict> entry without its <key>");
        std::string str;
        bool is_string = false;
        skip_misc(false);
        // Looked at before value() moves the cursor past the element. The open-ended prefix also
        // covers <string/>, which is then kept as an entry with empty text.
        is_string = s_.substr(at_).starts_with("<string");
        // Passing null for the strings keeps a nested dictionary's entries out of the result, so a
        // key deeper down cannot pass for a top-level one.
        if (!value(depth + 1, nullptr, &str)) return false;
        // When a key is repeated, its last string value stays.
        if (strings && is_string) strings->insert_or_assign(std::move(key), std::move(str));
      }
    }
    return fail("an element that is not a property-list value");
  }

  std::string_view s_;
  // Byte offset of the next unread character; it stays within the text, so substr(at_) cannot
  // throw.
  std::size_t at_ = 0;
  std::string why_;
};

// ---- programs -----------------------------------------------------------------------------

std::uint32_t le32(const unsigned char* p) {
  // The top byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would
  // not fit a signed int. The bytes CF FA ED FE give 0xfeedfacf.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint32_t be32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
std::uint64_t be64(const unsigned char* p) {
  return static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4);
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// The same values serve the little-endian program header and the big-endian table of a
// multi-architecture file; only the reading function differs.
constexpr std::uint32_t kCpuX86_64 = 0x01000007, kCpuArm64 = 0x0100000c;

std::string_view arch_name(std::uint32_t cpu) {
  return cpu == kCpuX86_64 ? "x86_64" : cpu == kCpuArm64 ? "arm64" : "another processor";
}

// True only when all n bytes were read: short reads are continued, interrupted ones retried, and
// the end of the file counts as failure. pread leaves the descriptor's own position unchanged.
bool read_at(int fd, void* buf, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// A 64-bit little-endian Mach-O program header at `offset`, for `cpu`.
bool thin_program(int fd, std::uint64_t offset, std::uint32_t cpu) {
  // A failed read and a mismatch both give false; check_macho looks at the header again to word
  // the error.
  unsigned char h[16];
  return read_at(fd, h, sizeof h, offset) && le32(h) == 0xfeedfacf && le32(h + 4) == cpu &&
         le32(h + 12) == 2;  // MH_EXECUTE
}

std::expected<void, std::string> check_macho(int fd, std::uint32_t cpu, std::string_view shown) {
  unsigned char h[8];
  if (!read_at(fd, h, sizeof h, 0))
    return std::unexpected("its program " + std::string(shown) + " is not a Mach-O program");
  // A file for a single processor. If thin_program refuses it although the processor matches, the
  // file type is not an executable or the header is cut short.
  if (le32(h) == 0xfeedfacf) {
    if (thin_program(fd, 0, cpu)) return {};
    if (le32(h + 4) == cpu)
      return std::unexpected("its program " + std::string(shown) + " is not a Mach-O executable");
    return std::unexpected("its program " + std::string(shown) + " is built for " +
                           std::string(arch_name(le32(h + 4))) + ", not " +
                           std::string(arch_name(cpu)));
  }
  // The table of a multi-architecture file is big-endian, unlike the program headers it points to.
  const std::uint32_t magic = be32(h);
  if (magic == 0xcafebabe || magic == 0xcafebabf) {
    const bool wide = magic == 0xcafebabf;
    const std::uint32_t count = be32(h + 4);
    // Java class files share the magic; their "count" is a version far above this.
    if (count == 0 || count > 32)
      return std::unexpected("its program " + std::string(shown) + " is not a Mach-O program");
    // The 64-bit table has wider entries. Entries follow the 8-byte header, so in the narrow form
    // entry 1 starts at 8 + 20 = 28.
    const std::size_t size = wide ? 32 : 20;
    for (std::uint32_t i = 0; i < count; ++i) {
      unsigned char a[32];
      if (!read_at(fd, a, size, 8 + std::uint64_t{i} * size))
        return std::unexpected("its program " + std::string(shown) + " is a damaged Mach-O file");
      if (be32(a) != cpu) continue;
      // The offset starts at byte 8 of the entry in both forms, and only its width differs.
      const std::uint64_t offset = wide ? be64(a + 8) : be32(a + 8);
      // The table's word is not enough: the header at the offset must also name this processor and
      // be an executable. The first entry for the processor decides, and later ones are not tried.
      if (thin_program(fd, offset, cpu)) return {};
      return std::unexpected("its program " + std::string(shown) + " has a damaged " +
                             std::string(arch_name(cpu)) + " part");
    }
    return std::unexpected("its program " + std::string(shown) + " has no part for " +
                           std::string(arch_name(cpu)));
  }
  return std::unexpected("its program " + std::string(shown) + " is not a Mach-O program");
}

std::string_view elf_machine_name(std::uint16_t machine) {
  return machine == 62 ? "x86_64" : machine == 183 ? "aarch64" : "another processor";
}

std::expected<void, std::string> check_elf(int fd, std::uint16_t machine, std::string_view shown) {
  unsigned char h[20];
  // The literal is split because "E" is a hexadecimal digit and would otherwise be read as part of
  // the \x escape.
  if (!read_at(fd, h, sizeof h, 0) || std::memcmp(h,
                                                  "\x7f"
                                                  "ELF",
                                                  4) != 0)
    return std::unexpected("its program " + std::string(shown) + " is not an ELF program");
  const std::uint16_t type = le16(h + 16), got = le16(h + 18);
  // The 16-bit fields were read as little-endian, so the machine is named in the error only when
  // h[4] and h[5] have the expected values.
  if (h[4] != 2 || h[5] != 1 || got != machine)
    return std::unexpected(
        "its program " + std::string(shown) + " is built for " +
        std::string(h[4] == 2 && h[5] == 1 ? elf_machine_name(got) : "another processor") +
        ", not " + std::string(elf_machine_name(machine)));
  // Position-independent executables carry the type ET_DYN, so both types have to pass.
  if (type != 2 && type != 3)  // ET_EXEC, ET_DYN
    return std::unexpected("its program " + std::string(shown) + " is not an ELF program");
  return {};
}

// A regular file below `root`, reached without following any link.
std::expected<int, std::string> open_inside(int root, const std::string& rel) {
  // The loop closes each directory once it has opened the next, so it works on a duplicate and the
  // caller's root stays open. On success the caller owns the returned descriptor.
  int dir = ::dup(root);
  std::string_view rest = rel;
  while (dir >= 0) {
    const std::size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    // Opening one component at a time applies O_NOFOLLOW to every step; on a whole path it would
    // guard only the last one.
    int fd = ::openat(dir, part.c_str(),
                      (last ? O_RDONLY : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, since close may overwrite errno.
    const int err = errno;
    ::close(dir);
    // check_app compares the error with the word "missing", so the two must change together.
    if (fd < 0) return std::unexpected(std::string(err == ENOENT ? "missing" : "not a file"));
    if (last) {
      // Asks the open descriptor rather than the path, so the answer is about the very file that
      // is returned.
      struct stat st;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("not a file"));
      }
      return fd;
    }
    dir = fd;
    // Drops the component and its slash: "Contents/Info.plist" loses 9 characters and leaves
    // "Info.plist".
    rest.remove_prefix(slash + 1);
  }
  // Reached only when dup failed; every other way out returns from inside the loop.
  return std::unexpected(std::string("not readable"));
}

// Closes its descriptor at the end of the scope, and a negative one is ignored, so the result of a
// failed open can be put in directly. Keep one per descriptor: a copy would close it a second
// time.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<std::string, std::string> read_small(int fd, std::size_t limit) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::generic_category().message(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory use stays within the limit plus one buffer. A file of
    // exactly the limit is accepted.
    if (out.size() > limit) return std::unexpected(std::string("it is too large"));
  }
}

std::expected<PlistStrings, std::string> read_plist_file(int root, const std::string& rel) {
  auto fd = open_inside(root, rel);
  if (!fd) return std::unexpected(fd.error());
  FdCloser closer{*fd};
  // At most 1 MiB, or 1,048,576 bytes.
  auto text = read_small(*fd, 1u << 20);
  if (!text) return std::unexpected(text.error());
  return read_info_plist(*text);
}

}  // namespace

std::expected<PlistStrings, std::string> read_info_plist(std::string_view xml) {
  return PlistReader(xml).read();
}

// Goes from the cheap checks to the specific ones: the property list, the names in it, the program
// file, its permission and at last its header. The first failure ends the check with a message for
// the user. Nothing is written or started.
std::expected<void, std::string> check_app(const fs::path& fresh, Layout layout,
                                           const fs::path& installed, std::string_view program,
                                           Machine machine) {
  const std::string refused =
      "the update is not a working app for this computer, so the "
      "installed one stays: ";
  // Everything in the update is opened relative to this one descriptor, so all the checks look at
  // the same directory.
  FdCloser root{::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0)
    return std::unexpected("could not read the unpacked update: " +
                           std::generic_category().message(errno));
  std::string exe_rel;
  if (layout == Layout::MacApp) {
    auto info = read_plist_file(root.fd, "Contents/Info.plist");
    if (!info)
      return std::unexpected(
          refused + "its Contents/Info.plist is " +
          (info.error() == "missing" ? std::string("missing") : "not readable: " + info.error()));
    // What this app's own Info.plist says; without one, its program's name.
    std::optional<PlistStrings> mine;
    // An installed app that cannot be opened or parsed is no error: `mine` stays empty and the
    // comparison falls back to `program`. The descriptor is closed when the if statement ends.
    if (FdCloser here{::open(installed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; here.fd >= 0)
      if (auto r = read_plist_file(here.fd, "Contents/Info.plist")) mine = std::move(*r);
    // A missing key and an empty string come out the same, and both count as absent below.
    auto field = [](const PlistStrings& p, const char* key) {
      auto it = p.find(key);
      return it == p.end() ? std::string() : it->second;
    };
    const std::string exe = field(*info, "CFBundleExecutable");
    const std::string id = field(*info, "CFBundleIdentifier");
    const std::string my_exe = mine ? field(*mine, "CFBundleExecutable") : std::string(program);
    // The name becomes one component of the path below, so a slash, "." or ".." is refused before
    // it could point anywhere but into Contents/MacOS.
    if (exe.empty() || exe.find('/') != std::string::npos || exe == "." || exe == "..")
      return std::unexpected(refused + "its Info.plist names no program (CFBundleExecutable)");
    if (exe != my_exe)
      return std::unexpected(refused + "its Info.plist names the program `" + exe +
                             "`, this app's is `" + my_exe + "`");
    if (id.empty()) return std::unexpected(refused + "its Info.plist has no CFBundleIdentifier");
    // Identifiers are compared only when the installed app's own list was read; otherwise it is
    // enough that the update has one.
    if (mine && field(*mine, "CFBundleIdentifier") != id)
      return std::unexpected(refused + "it is the app `" + id + "`, not `" +
                             field(*mine, "CFBundleIdentifier") + "`");
    exe_rel = "Contents/MacOS/" + exe;
  } else {
    // This layout has no property list to consult, so the program's name comes from the caller and
    // `installed` is not used.
    exe_rel = "bin/" + std::string(program);
  }
  auto fd = open_inside(root.fd, exe_rel);
  if (!fd) return std::unexpected(refused + "its program " + exe_rel + " is " + fd.error());
  FdCloser exe{*fd};
  struct stat st;
  // Permission and header are both read from the descriptor opened above. Only the owner's execute
  // bit counts.
  if (::fstat(exe.fd, &st) != 0 || (st.st_mode & S_IXUSR) == 0)
    return std::unexpected(refused + "its program " + exe_rel + " is not executable");
  // exe_rel is passed along only to name the program in the error text; the file is read through
  // the descriptor.
  auto ok = layout == Layout::MacApp
                ? check_macho(exe.fd, machine == Machine::Arm64 ? kCpuArm64 : kCpuX86_64, exe_rel)
                : check_elf(exe.fd, machine == Machine::Arm64 ? 183 : 62, exe_rel);
  if (!ok) return std::unexpected(refused + ok.error());
  return {};
}

}  // namespace orvel::updater::detail
