// A GtkWindow holding one WebKitWebView: the GTK side of shell::Window, plus the panel state that
// the panel service switches on.
// Defined by concern in web_window.cc (building, lifetime, closing, the panel switch) and
// web_window_{page,navigation,glass,geometry,focus,full_screen}.cc.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gtk/gobject_ptr.h"
#include "shell/shell.h"

namespace orvel::gtk {

class GtkShell;

class WebWindow final : public shell::Window, public shell::Panel {
 public:
  // `related` shares its web process with the new view; null for the first view.
  WebWindow(GtkShell& shell, const shell::WindowOptions& spec, WebKitWebContext* context,
            WebKitWebView* related);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // shell::Window
  const std::string& label() const override { return label_; }
  std::string url() const override;
  shell::Status show() override;
  shell::Status hide() override;
  shell::Result<bool> is_visible() const override;
  shell::Status unminimize() override;
  shell::Status set_focus() override;
  shell::Status navigate(const std::string& url) override;
  shell::Status eval(const std::string& script) override;
  shell::Result<double> scale_factor() const override;
  shell::Result<shell::PhysicalPosition> outer_position() const override;
  shell::Result<shell::PhysicalSize> outer_size() const override;
  shell::Status set_position(shell::LogicalPosition) override;
  shell::Status set_size(shell::LogicalSize) override;
  shell::Result<std::optional<shell::Monitor>> current_monitor() const override;
  shell::Status set_effects(const shell::Effects&) override;
  shell::Status float_on_top() override;
  shell::Status order_front_regardless() override;
  shell::Result<bool> is_on_active_space() const override;
  shell::Status start_dragging() override;

  // shell::Panel
  shell::Status add_style(shell::PanelStyle style) override;
  void set_hides_on_deactivate(bool hides) override { hides_on_deactivate_ = hides; }

  // Turns the window into a floating, non-activating, transparent panel.
  shell::Status become_panel();
  bool is_panel() const { return panel_; }
  bool nonactivating() const { return nonactivating_; }
  bool takes_no_keyboard() const { return no_keyboard_; }
  bool hides_on_deactivate() const { return hides_on_deactivate_; }
  const std::optional<shell::Effects>& effects() const { return effects_; }

  void set_skip_taskbar(bool skip);
  bool alive() const { return window_ != nullptr; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_.get(); }
  // Whether a page of the window's own has arrived since it was last asked to load one.
  bool page_arrived() const { return committed_; }
  // True when the X window `xid` (or one of its descendants) belongs to this window.
  unsigned long xid() const;
  // Starts the page load held back while the window was hidden at start-up.
  void start_deferred_load();
  // A floating panel is made transient for `host`, another window that is active and full
  // screen, so that the window manager keeps it above; 0 lets it go again.
  void follow_full_screen(unsigned long host);
#ifdef ORVEL_TEST_SEAMS
  // A navigation the test controls let through once, whatever the policy says.
  void allow_once(std::string url) {
    allow_once_ = std::move(url);
  }
#endif

  // The frame on screen as the window manager last reported it (no pending request applied).
  std::optional<shell::PhysicalPosition> actual_position() const;
  std::optional<shell::PhysicalSize> actual_size() const;

 private:
  template <class T>
  struct Pending {
    T value;
    std::int64_t deadline_us;
    std::optional<T> from;  // where the window was when it was asked, when it was on screen
  };

  shell::Status alive_or_fail() const;
  void apply_panel_hints();
  void fix_size(gint width, gint height);
  void present(bool take_focus);
  // Takes the keyboard when offered, unless the window never does.
  void accept_keyboard(bool accept);
  void refuse_focus_offers();
  void come_back();  // out of the minimised state, without taking the keyboard
  double scale() const;
  shell::LogicalPosition logical_position() const;
  shell::LogicalSize logical_content_size() const;
  void schedule_geometry_check();
  void check_geometry();
  void emit(shell::WindowEventKind kind);
  bool on_delete();
  void on_destroyed();
  bool allows(const url::Url& target);
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void draw_glass(cairo_t* cr);
  bool has_glass() const;
  // Cuts the window to the glass's rounded outline where no compositor shows its transparency.
  void update_shape();
  // Asks for the window type a window manager keeps above an active full-screen window, where
  // one has such a type; the others read the panels' utility type after it.
  void prefer_type_over_full_screen();
  // A panel the window manager has not taken in (no WM_STATE) a while after it was shown is
  // shown again: KWin 6.7 now and then leaves a new client's first window mapped but unmanaged.
  void watch_managed();
  void check_managed();

  static gboolean configure_cb(GtkWidget*, GdkEventConfigure*, gpointer self) noexcept;
  static gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static void destroy_cb(GtkWidget*, gpointer self) noexcept;
  static gboolean focus_in_cb(GtkWidget*, GdkEventFocus*, gpointer self) noexcept;
  static gboolean key_cb(GtkWidget*, GdkEventKey*, gpointer self) noexcept;
  static gboolean focus_out_cb(GtkWidget*, GdkEventFocus*, gpointer self) noexcept;
  static gboolean press_cb(GtkWidget*, GdkEventButton*, gpointer self) noexcept;
  static gboolean clear_cb(GtkWidget*, cairo_t*, gpointer self) noexcept;
  static void composited_cb(GdkScreen*, gpointer self) noexcept;
  static void allocated_cb(GtkWidget*, GdkRectangle*, gpointer self) noexcept;
  static gboolean accept_focus_cb(gpointer self) noexcept;
  static void refresh_cb(WebKitUserContentManager*, WebKitJavascriptResult* result,
                         gpointer self) noexcept;
  static gboolean state_cb(GtkWidget*, GdkEventWindowState* event, gpointer self) noexcept;
  static gboolean draw_cb(GtkWidget*, cairo_t*, gpointer self) noexcept;
  static gboolean policy_cb(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                            gpointer self) noexcept;
  static gboolean geometry_idle_cb(gpointer self) noexcept;
  static void first_load_cb(WebKitWebView*, WebKitLoadEvent, gpointer self) noexcept;
  static void load_changed_cb(WebKitWebView*, WebKitLoadEvent, gpointer self) noexcept;
  static void process_gone_cb(WebKitWebView*, WebKitWebProcessTerminationReason,
                              gpointer self) noexcept;
  static gboolean load_watch_cb(gpointer self) noexcept;
  static gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*,
                                 gpointer self) noexcept;
  static gboolean offline_retry_cb(gpointer self) noexcept;
  static gboolean managed_check_cb(gpointer self) noexcept;

  // Loads `url` and watches that the page really arrives: a load that never commits, or a web
  // process that dies, loads the page again.
  void load(const std::string& url);
  void watch_load();
  void run_script(const std::string& script);

  GtkShell& shell_;
  std::string label_;
  shell::NavigationPolicy on_navigation_;
  GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  GObjectPtr<WebKitWebView> view_;
  bool decorations_;
  bool transparent_;
  bool panel_ = false;
  bool first_load_of_panel_ = false;  // a floating panel's first load, which the dashboard awaits
  bool nonactivating_ = false;
  bool hides_on_deactivate_ = true;
  bool sticky_ = false;
  bool fixed_size_ = false;
  bool no_keyboard_ = false;  // never takes the keyboard, shown or clicked
  bool above_ = false;
  unsigned long full_screen_host_ = 0;
  std::int64_t host_released_us_ = 0;  // when the panel last stopped being a transient
  bool coming_back_ = false;           // deiconified by us, not yet shown again
  guint accept_focus_timer_ = 0;
  guint managed_check_ = 0;  // the look for WM_STATE after a panel was shown
  unsigned remaps_ = 0;      // shown again for want of it, since it last had it
  std::optional<shell::Effects> effects_;
  std::pair<int, int> shaped_size_{0, 0};  // the size the window's shape was cut for
  gulong composited_handler_ = 0;
  std::optional<Pending<shell::LogicalPosition>> pending_position_;
  std::optional<Pending<shell::LogicalSize>> pending_size_;
  std::optional<shell::LogicalPosition> last_position_;
  std::optional<shell::LogicalPosition> hidden_position_;  // where a hidden window shows again
  std::optional<shell::LogicalSize> last_size_;
  guint geometry_idle_ = 0;
  std::string wanted_url_;  // the page this window is meant to show
  bool committed_ = false;  // a load of it reached the page
  static constexpr std::size_t kMaxWaitingScripts = 64;
  std::vector<std::string> waiting_scripts_;  // said to the page before it arrived
  guint load_watch_ = 0;                      // the check that it did
  unsigned load_attempts_ = 0;
  // The web app did not answer: the offline page stands in for it, and the page is asked for
  // again after 2 s, doubling up to a minute, and at once when the network comes back.
  std::optional<std::string> offline_url_;
  bool offline_page_loading_ = false;
  guint offline_retry_ = 0;
  std::chrono::milliseconds offline_delay_{0};

 public:
  bool offline() const {
    return offline_url_.has_value();
  }
  void retry_offline();

 private:
  bool show_offline(const std::string& failed_url);
  // The last button press inside the window, which a drag continues.
  struct Press {
    guint button;
    double root_x, root_y;
    guint32 time;
  };
  std::optional<Press> last_press_;
#ifdef ORVEL_TEST_SEAMS
  std::string allow_once_;
#endif
  std::string deferred_url_;
  std::vector<std::string> deferred_;   // loads let through until their response names the frame
  std::vector<std::string> refreshes_;  // where refreshes the top document declared will go
};

}  // namespace orvel::gtk
