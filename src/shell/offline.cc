/*
 * Decides whether a failed load gets the embedded page in its place, and how long to wait before
 * trying again.
 */
#include "shell/offline.h"

#include <algorithm>

#include "url/url.h"

namespace orvel::shell {

std::optional<OfflinePage> offline_page(const BackendConfig& config, std::string_view failed_url,
                                        bool panel) {
  if (config.origin.empty() || !config.local_page) return std::nullopt;
  auto target = url::parse(failed_url);
  auto origin = url::parse(config.origin);
  if (!target || !origin || target->origin() != origin->origin()) return std::nullopt;
  std::optional<std::string> html = config.local_page("/");
  if (!html) return std::nullopt;
  if (panel) {
    // Offset 5 lands just past the tag name, before any attributes; a page without the tag stays
    // unchanged.
    if (auto at = html->find("<html"); at != std::string::npos)
      html->insert(at + 5, " class=\"compact\"");
  }
  return OfflinePage{target->href(), std::move(*html)};
}

std::chrono::milliseconds next_offline_retry(std::chrono::milliseconds previous) {
  // Gives 2000, 4000, 8000, 16000, 32000, then 60000, as 64000 exceeds the cap.
  return previous.count() > 0 ? std::min(previous * 2, kLongestOfflineRetry) : kFirstOfflineRetry;
}

}  // namespace orvel::shell
