// The page that stands in for the web app when a load of one of its pages fails, and when to ask
// for the page again. Every backend shows it the same way.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "shell/backend.h"

namespace orvel::shell {

struct OfflinePage {
  std::string address;  // the failed address in its written form: the window keeps it
  std::string html;     // the embedded offline page, in its compact form in a panel
};

// What to show in place of a failed load of `failed_url`: nothing for an address outside the web
// app's origin, or when the program has no offline page.
std::optional<OfflinePage> offline_page(const BackendConfig& config, std::string_view failed_url,
                                        bool panel);

inline constexpr std::chrono::milliseconds kFirstOfflineRetry{2000};
inline constexpr std::chrono::milliseconds kLongestOfflineRetry{60000};

// The wait before the page is asked for again, after `previous` (zero: none yet): 2 s, doubling
// to a minute.
std::chrono::milliseconds next_offline_retry(std::chrono::milliseconds previous);

}  // namespace orvel::shell
