#include "app/navigation.h"

#include <algorithm>

#include "app/app.h"
#include "app/origin.h"

namespace orvel {

namespace {
bool under_download(const url::Url& target) {
  return target.pathname().starts_with(kDownloadPrefix);
}
}  // namespace

bool stays_inside_for(std::string_view origin, const url::Url& target) {
  if (ours_for(origin, target)) return true;
  const auto& scheme = target.scheme();
  if (scheme == "blob" || scheme == "data" || scheme == "about") return true;
  if (target.has_host()) {
    const std::string host = target.hostname();
    if (std::find(kDashboardHosts.begin(), kDashboardHosts.end(), host) != kDashboardHosts.end())
      return true;
  }
  return false;
}

bool dashboard_policy_for(std::string_view origin, App& app, const url::Url& target) {
  if (stays_inside_for(origin, target)) {
    if (!ours_for(origin, target)) return true;
    if (!under_download(target)) return true;
  }
  open_outside(app, target);
  return false;
}

bool panel_policy_for(std::string_view origin, App& app, const url::Url& target) {
  if (ours_for(origin, target) && !under_download(target)) return true;
  open_outside(app, target);
  return false;
}

bool stays_inside(const url::Url& target) { return stays_inside_for(ORVEL_ORIGIN, target); }
bool dashboard_policy(App& app, const url::Url& target) {
  return dashboard_policy_for(ORVEL_ORIGIN, app, target);
}
bool panel_policy(App& app, const url::Url& target) {
  return panel_policy_for(ORVEL_ORIGIN, app, target);
}

void open_outside(App& app, const url::Url& target) {
  const auto& scheme = target.scheme();
  if (scheme == "http" || scheme == "https" || scheme == "mailto")
    (void)app.shell().opener().open(target.href());
}

}  // namespace orvel
