#include "app/origin.h"

#include "app/config.h"

namespace orvel {

std::string page(const Config& config, std::string_view path) {
  auto joined = url::join(config.origin, path);
  // The origin is a URL (the configuration checks it), onto which any text joins.
  return joined ? joined->href() : config.origin.href();
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.origin() == b.origin();
}

bool ours(const Config& config, const url::Url& target) {
  return same_origin(target, config.origin);
}

}  // namespace orvel
