// What each window's page may load inside, and what goes to the operating system instead.
#pragma once

#include <array>
#include <string_view>

#include "url/url.h"

namespace orvel {

class App;

// Payment and sign-in hosts the dashboard may load, compared with the URL's host exactly.
inline constexpr std::array<std::string_view, 7> kDashboardHosts = {
    "checkout.stripe.com",     // hosted checkout
    "js.stripe.com",           // browser script
    "hooks.stripe.com",        // redirect hooks
    "api.orvel.io",            // the product's API
    "appleid.apple.com",       // Sign in with Apple
    "orvel.supabase.co",       // Supabase project
    "orvel-auth.supabase.co",  // Supabase auth project
};

inline constexpr std::string_view kDownloadPrefix = "/download/";

// Whether the page may load `target` in place; what it may not is handed out by open_outside.
bool dashboard_policy(App& app, const url::Url& target);
bool panel_policy(App& app, const url::Url& target);
void open_outside(App& app, const url::Url& target);

}  // namespace orvel
