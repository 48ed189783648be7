// The navigation policy: which addresses the window's view may go to, and what it may show.
#include <algorithm>

#include "gtk/internal.h"
#include "gtk/web_window.h"
#include "url/url.h"

namespace orvel::gtk {

bool WebWindow::allows(const url::Url& target) {
  bool allowed = false;
  guarded("navigation policy", [&] { allowed = on_navigation_(target); });
  return allowed;
}

gboolean WebWindow::on_decide_policy(WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      std::string target = uri ? uri : "";
#ifdef ORVEL_TEST_SEAMS
      if (!allow_once_.empty() && target == allow_once_) {
        allow_once_.clear();
        return FALSE;
      }
#endif
      // A frame's first empty document is no navigation; everything asked for by name, about:
      // addresses included, is the window's policy's to judge.
      if (!on_navigation_) return FALSE;
      auto parsed = url::parse(target);
      if (!parsed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // A refresh the top document declared is the main frame's: judged now, before any request.
      if (auto told = std::find(refreshes_.begin(), refreshes_.end(), target);
          told != refreshes_.end()) {
        refreshes_.erase(told);
        if (allows(*parsed)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // WebKitGTK does not tell which frame a navigation is for. Frames get their content through
      // document-initiated loads without a gesture; those go ahead here and are judged when the
      // response says whether they are the main frame's.
      SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
      bool from_document = headers && soup_message_headers_get_one(headers, "Referer");
      bool web = parsed->scheme() == "http" || parsed->scheme() == "https";
      if (web && from_document && !webkit_navigation_action_is_user_gesture(action) &&
          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER) {
        if (deferred_.size() >= 32) deferred_.erase(deferred_.begin());
        deferred_.push_back(target);
        return FALSE;
      }
      if (allows(*parsed)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // What the engine cannot show would become a download: never inside the app.
      const bool shown = webkit_response_policy_decision_is_mime_type_supported(response);
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      auto it = std::find(deferred_.begin(), deferred_.end(), std::string(uri ? uri : ""));
      if (it != deferred_.end()) {
        deferred_.erase(it);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
          // Judged now: the policy hands a download, like any address it refuses, out once.
          auto parsed = url::parse(uri);
          if (parsed && allows(*parsed) && shown) return FALSE;
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      if (shown) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void WebWindow::refresh_cb(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self) noexcept {
  guarded("refresh", [&] {
    auto* w = static_cast<WebWindow*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    if (w->refreshes_.size() >= 8) w->refreshes_.erase(w->refreshes_.begin());
    w->refreshes_.emplace_back(text ? text : "");
    g_free(text);
  });
}

gboolean WebWindow::policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer self) noexcept {
  gboolean handled = FALSE;
  guarded("navigation policy",
          [&] { handled = static_cast<WebWindow*>(self)->on_decide_policy(decision, type); });
  return handled;
}

}  // namespace orvel::gtk
