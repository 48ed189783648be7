// The web-app origin and the two questions asked of it: a page's address, and whether a URL is
// the web app's own.
#pragma once

#include <string>
#include <string_view>

#include "url/url.h"

namespace orvel {

// The address of the web-app page at `path`. Aborts when the built-in origin is not a URL.
std::string page(std::string_view path);
// Whether `target` has the web-app origin.
bool ours(const url::Url& target);

// The same, against any origin (the built-in one is fixed per build).
std::string page_for(std::string_view origin, std::string_view path);
bool ours_for(std::string_view origin, const url::Url& target);

// Same scheme, host and port (default ports filled in); path, query and fragment ignored.
bool same_origin(const url::Url& a, const url::Url& b);

}  // namespace orvel
