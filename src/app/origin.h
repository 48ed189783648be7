// The web-app origin and the two questions asked of it: a page's address, and whether a URL is
// the web app's own.
#pragma once

#include <string>
#include <string_view>

#include "url/url.h"

namespace orvel {

struct Config;

// The address of the web-app page at `path`, joined onto the configured origin.
std::string page(const Config& config, std::string_view path);
// Whether `target` has the web-app origin.
bool ours(const Config& config, const url::Url& target);

// Same scheme, host and port (default ports filled in); path, query and fragment ignored.
bool same_origin(const url::Url& a, const url::Url& b);

}  // namespace orvel
