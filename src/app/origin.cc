#include "app/origin.h"

#include <cstdlib>
#include <iostream>

namespace orvel {

namespace {
[[noreturn]] void abort_with(const char* message) {
  std::cerr << message << '\n';
  std::abort();
}
}  // namespace

std::string page_for(std::string_view origin, std::string_view path) {
  auto base = url::parse(origin);
  if (!base) abort_with("ORVEL_ORIGIN is a URL");
  auto joined = url::join(*base, path);
  if (!joined) abort_with("ORVEL_ORIGIN is a URL");
  return joined->href();
}

std::string page(std::string_view path) { return page_for(ORVEL_ORIGIN, path); }

bool same_origin(const url::Url& a, const url::Url& b) {
  const url::Origin oa = a.origin();
  const url::Origin ob = b.origin();
  return oa == ob;
}

bool ours_for(std::string_view origin, const url::Url& target) {
  auto base = url::parse(origin);
  if (!base) return false;
  return same_origin(target, *base);
}

bool ours(const url::Url& target) { return ours_for(ORVEL_ORIGIN, target); }

}  // namespace orvel
