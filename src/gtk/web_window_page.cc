// The window's page: loading it and watching that it arrives, the offline page standing in for
// it, and the scripts said to it.
#include <algorithm>
#include <string_view>
#include <utility>

#include "gtk/gtk_shell.h"
#include "gtk/internal.h"
#include "gtk/web_window.h"
#include "shell/offline.h"

namespace orvel::gtk {

namespace {

using shell::ok;

}  // namespace

void WebWindow::start_deferred_load() {
  if (deferred_url_.empty() || !view_) return;
  gtk_widget_show(GTK_WIDGET(view_.get()));
  load(std::exchange(deferred_url_, std::string()));
}

void WebWindow::load(const std::string& url) {
  wanted_url_ = url;
  committed_ = false;
  load_attempts_ = 0;
  webkit_web_view_load_uri(view_.get(), url.c_str());
  watch_load();
}

void WebWindow::watch_load() {
  if (load_watch_) g_source_remove(load_watch_);
  // 10 s, then 20, 40 and every 60 s: a slow network is given its time, a lost load is not
  // left for good.
  const guint seconds = std::min(10u << std::min(load_attempts_, 3u), 60u);
  load_watch_ = g_timeout_add_seconds(seconds, load_watch_cb, this);
}

gboolean WebWindow::load_watch_cb(gpointer self) noexcept {
  auto* window = static_cast<WebWindow*>(self);
  window->load_watch_ = 0;
  guarded("page load check", [&] {
    if (window->committed_ || !window->view_ || window->wanted_url_.empty()) return;
    diag("the page of " + window->label_ + " did not arrive; loading it again");
    ++window->load_attempts_;
    webkit_web_view_load_uri(window->view_.get(), window->wanted_url_.c_str());
    window->watch_load();
  });
  return G_SOURCE_REMOVE;
}

void WebWindow::load_changed_cb(WebKitWebView* view, WebKitLoadEvent event,
                                gpointer self) noexcept {
  auto* window = static_cast<WebWindow*>(self);
  if (event == WEBKIT_LOAD_FINISHED && window->committed_) {
    for (const std::string& script : std::exchange(window->waiting_scripts_, {}))
      window->run_script(script);
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !*uri || std::string_view(uri) == "about:blank") return;
  window->committed_ = true;
  // The page itself arrived, not the offline page standing in for it: the window is back.
  if (!std::exchange(window->offline_page_loading_, false)) {
    window->offline_url_.reset();
    window->offline_delay_ = {};
  }
  if (window->load_watch_) g_source_remove(std::exchange(window->load_watch_, 0));
}

gboolean WebWindow::load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                   GError* error, gpointer self) noexcept {
  gboolean handled = FALSE;
  guarded("failed load", [&] {
    // Navigations the policy stopped, or that a newer one replaced, are no failure of the network.
    if (!failing_uri ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
      return;
    handled = static_cast<WebWindow*>(self)->show_offline(failing_uri);
  });
  return handled;
}

bool WebWindow::show_offline(const std::string& failed_url) {
  auto page = shell::offline_page(shell_.config(), failed_url, panel_);
  if (!page) return false;
  offline_url_ = page->address;
  offline_page_loading_ = true;
  // In place of the failed page, under its address: a reload asks for the page itself again.
  webkit_web_view_load_alternate_html(view_.get(), page->html.c_str(), offline_url_->c_str(),
                                      offline_url_->c_str());
  offline_delay_ = shell::next_offline_retry(offline_delay_);
  if (offline_retry_) g_source_remove(offline_retry_);
  offline_retry_ =
      g_timeout_add(static_cast<guint>(offline_delay_.count()), offline_retry_cb, this);
  return true;
}

gboolean WebWindow::offline_retry_cb(gpointer self) noexcept {
  auto* window = static_cast<WebWindow*>(self);
  window->offline_retry_ = 0;
  guarded("offline retry", [&] { window->retry_offline(); });
  return G_SOURCE_REMOVE;
}

void WebWindow::retry_offline() {
  if (!offline_url_ || !view_) return;
  if (offline_retry_) g_source_remove(std::exchange(offline_retry_, 0));
  webkit_web_view_load_uri(view_.get(), offline_url_->c_str());
}

void WebWindow::process_gone_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                gpointer self) noexcept {
  auto* window = static_cast<WebWindow*>(self);
  guarded("web process ended", [&] {
    const char* uri = webkit_web_view_get_uri(view);
    std::string again = uri && *uri && std::string_view(uri) != "about:blank" ? std::string(uri)
                                                                              : window->wanted_url_;
    diag("the web process of " + window->label_ + " ended (" +
         (reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                               : "ended") +
         "); loading its page again");
    if (again.empty()) return;
    // The page comes back through the policy like any navigation of the window.
    window->load(again);
  });
}

void WebWindow::first_load_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self) noexcept {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(first_load_cb), self);
  guarded("page load", [&] {
    auto* window = static_cast<WebWindow*>(self);
    if (std::exchange(window->first_load_of_panel_, false)) window->shell_.panel_load_finished();
    window->shell_.visible_load_finished();
  });
}

std::string WebWindow::url() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_.get()) : nullptr;
  return uri ? uri : "";
}

shell::Status WebWindow::navigate(const std::string& url) {
  if (auto s = alive_or_fail(); !s) return s;
  deferred_url_.clear();
  load(url);
  return ok();
}

shell::Status WebWindow::eval(const std::string& script) {
  if (auto s = alive_or_fail(); !s) return s;
  start_deferred_load();
  // A script run in a view whose first page has not arrived runs in the engine's empty document,
  // and the page's own load can then be lost for good (a second web process takes it and never
  // answers). What is said to a page before it is there waits for it.
  if (!committed_) {
    if (waiting_scripts_.size() < kMaxWaitingScripts) waiting_scripts_.push_back(script);
    return ok();
  }
  run_script(script);
  return ok();
}

void WebWindow::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace orvel::gtk
