#include "app/navigation.h"

#include <algorithm>

#include "app/app.h"
#include "app/origin.h"

namespace orvel {

namespace {
bool under_download(const url::Url& target) {
  return target.pathname().starts_with(kDownloadPrefix);
}

// The dashboard keeps its own origin, the payment and sign-in hosts and in-page documents.
bool dashboard_keeps(const Config& config, const url::Url& target) {
  if (ours(config, target)) return !under_download(target);
  const auto& scheme = target.scheme();
  if (scheme == "blob" || scheme == "data" || scheme == "about") return true;
  return target.has_host() && std::find(kDashboardHosts.begin(), kDashboardHosts.end(),
                                        target.hostname()) != kDashboardHosts.end();
}
}  // namespace

bool dashboard_policy(App& app, const url::Url& target) {
  if (dashboard_keeps(app.config(), target)) return true;
  open_outside(app, target);
  return false;
}

bool panel_policy(App& app, const url::Url& target) {
  if (ours(app.config(), target) && !under_download(target)) return true;
  open_outside(app, target);
  return false;
}

void open_outside(App& app, const url::Url& target) {
  const auto& scheme = target.scheme();
  if (scheme == "http" || scheme == "https" || scheme == "mailto")
    (void)app.shell().opener().open(target.href());
}

}  // namespace orvel
