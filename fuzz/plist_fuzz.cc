// The Info.plist reader on any text. Beyond not crashing: what it reads back from a list it
// wrote itself is what went in, and a refusal says where.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "shell/xml.h"
#include "updater/internal.h"

using orvel::fuzz::require;
using orvel::shell::xml_escape;
namespace detail = orvel::updater::detail;

// Input: the text of an Info.plist, read as it is; then split at its first NUL into a key and a
// value that go into a list of the reader's own form and must come back unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = detail::read_info_plist(text);
  if (!read)
    require(read.error().find(" (at byte ") != std::string::npos ||
                read.error().starts_with("it is a binary"),
            "a refusal says where");
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view key = text.substr(0, nul), value = text.substr(nul + 1);
  const std::string list = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>" +
                           xml_escape(key) + "</key><string>" + xml_escape(value) +
                           "</string></dict></plist>\n";
  auto back = detail::read_info_plist(list);
  require(back.has_value(), "a list of the reader's own form reads");
  require(back->size() == 1 && back->begin()->first == key && back->begin()->second == value,
          "the key and value come back unchanged");
  return 0;
}
