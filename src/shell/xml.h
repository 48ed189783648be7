// Text put into an XML document, such as a property list, as character data.
#pragma once

#include <string>
#include <string_view>

namespace orvel::shell {

// "&", "<" and ">" as entity references.
std::string xml_escape(std::string_view text);

}  // namespace orvel::shell
