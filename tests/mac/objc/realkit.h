// The test side of the Objective-C AppKit stand-in (appkit.m), callable from C++.
#pragma once

#include <stddef.h>

#ifdef __OBJC__
#include <objc/objc.h>
#else
#include "mac/objc_runtime.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Clears the message log and the switches below.
void realkit_reset(void);
// The macOS the bed plays (14 unless set): what NSApplication answers follows it.
void realkit_set_macos(int major);
int realkit_app_active(void);
size_t realkit_log_size(void);
const char* realkit_log_line(size_t index);  // "Class selector args"

id realkit_make_window(const char* class_name);  // +new: an NSWindow or NSPanel (refs 1)
id realkit_content_view(id window);
id realkit_make_view(const char* class_name, id parent);
long realkit_retain_count(id object);
size_t realkit_stray_autoreleases(void);

void realkit_reject_style_masks(const char* reason);  // -setStyleMask: @throws with it; NULL: not
void realkit_reject_key(const char* key);     // a web view's -setValue:forKey: @throws for it
void realkit_post(const char* name);          // on the workspace's notification centre
void realkit_post_default(const char* name);  // on the default notification centre
void realkit_fire_global_event(int type);     // an NSEventType in another application

// Displays: `frames` holds x, y, width, height of each in AppKit's coordinates (the first is the
// primary one), `scales` their backing scale factors.
void realkit_set_screens(size_t count, const double* frames, const double* scales);
id realkit_app_delegate(void);
long realkit_activation_policy(void);
// Whether the menu bar answers: not when the agent became regular while it finished launching.
int realkit_menu_bar_works(void);
// -terminate:, as Quit from the application menu or the system (logout, shutdown) sends it. On
// the delegate's NSTerminateNow the process ends with exit(0), as AppKit's does.
void realkit_terminate(void);
int realkit_reopen(void);        // the Dock icon clicked while running
void realkit_close(id window);   // the close button, or Close in the Window menu
int realkit_alert_sounds(void);  // how often AppKit played the alert sound since the reset
id realkit_key_window(void);
// A left press in `window`, seen by the local event monitors; `held`: the button is still down.
void realkit_mouse_down(id window, int held);
// Asks the web view's navigation delegate about `url` in the main frame (target 1), a subframe
// (0) or a new window (-1); answers the decision (0 cancel, 1 allow, -1 none).
int realkit_navigate(id web_view, const char* url, int target);
// The same for a link with the download attribute (WKNavigationAction.shouldPerformDownload).
int realkit_navigate_download(id web_view, const char* url, int target, int download);
// The page calls alert(), confirm() or prompt() (`kind`) with `message` (a prompt's default text
// is "25"); the user answers with `button` (1000: OK, 1001: Cancel) after typing `typed`. Answers
// what the completion handler was given ("done", "YES", "NO", the text, "nil"), "called N times"
// when it was not called once, or "no UI delegate".
const char* realkit_js_panel(id web_view, const char* kind, const char* message, long button,
                             const char* typed);
// A file input asks for files: the open panel ends with `response` (1 OK, 0 Cancel) having chosen
// `paths` (separated by spaces); answers the URLs handed to the page, or as above.
const char* realkit_open_panel(id web_view, int multiple, int directories, long response,
                               const char* paths);
// window.open(url): "nil" or "a web view", as the UI delegate answered.
const char* realkit_new_window(id web_view, const char* url);
// The response policy for a main-frame response (decision 0 cancel, 1 allow, 2 download; -2 when
// the handler was not called once).
int realkit_response(id web_view, const char* url, int can_show, const char* disposition);
// A response became a download named `suggested`: answers the destination the download's
// delegate chose (a file URL, "nil"), then tells it the download finished.
const char* realkit_download(id web_view, const char* url, const char* suggested);
// Posts `body` as the page would, from a main frame of the given origin; answers how many
// replies came back at once, and realkit_reply() the last: "ok <json>" or "error <text>".
int realkit_page_call(id web_view, const char* body, const char* scheme, const char* host,
                      long port);
const char* realkit_reply(void);
// What the reply blocks saw go wrong since the reset, a line each ("" when nothing): released off
// the thread that reset the bed, called twice, or released without an answer. And how many
// copies of reply blocks are still held.
const char* realkit_block_faults(void);
long realkit_live_reply_blocks(void);
// The navigation delegate hears that loading `url` failed with NSURLErrorDomain `code`, or that a
// navigation finished.
void realkit_fail_load(id web_view, const char* url, long code);
void realkit_finish_load(id web_view);
// The path monitor reports the network's status (1 satisfied, 2 unsatisfied); 0 when no monitor
// was started.
int realkit_network(int status);
// Runs a request of the web view's custom scheme handler; answers what the task was told.
const char* realkit_scheme_task(id web_view, const char* url);
// The menus as text, one item a line: "Title [ctrl+opt+shift+cmd+key] action (off)".
const char* realkit_main_menu(void);
const char* realkit_tray_menu(void);
const char* realkit_tray_title(void);
void realkit_choose_tray_item(size_t index);

// The main queue: run what is queued now; move the virtual clock on, running timers that fall due.
void realkit_run_queued(void);
void realkit_advance_ms(long ms);
// Carbon hot keys: how many are registered; press or release one by key code and modifiers
// (answers whether one was registered).
size_t realkit_hotkeys_registered(void);
// A signal, as the shell's dispatch source would see it; 0 when none is listening.
int realkit_signal(int signal_number);
int realkit_press_hotkey(unsigned code, unsigned modifiers, int pressed);
// What the installed hot-key handler answers (an OSStatus) for a press of the hot key with this
// signature and number; 1 when no handler is installed.
int realkit_hotkey_answer(unsigned signature, unsigned number);

// Draws the mask image of an NSVisualEffectView as AppKit would, into a rect of the image's size;
// answers the drawing handler's answer, or -1 without a mask.
int realkit_draw_mask(id effect_view);

// What +[SMAppService statusForLegacyURL:] answers (0 not registered, 1 enabled, 2 requires
// approval, 3 not found); 1 after a reset.
void realkit_set_legacy_status(long status);

// The type encoding the compiler recorded for a method of the stand-in.
const char* realkit_method_types(const char* class_name, const char* selector);

#ifdef __cplusplus
}
#endif
