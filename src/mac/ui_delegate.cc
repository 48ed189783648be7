/*
 * Answers what WebKit asks its delegate: a page's dialogs, file choices, new windows and responses
 * to save. The callbacks are plain C functions that add_ui_delegate_methods attaches to an
 * Objective-C class, and they reach the shell through guarded(). Those that owe WebKit an answer
 * share one shape: hold the handler, start from the refusing answer if there is one, let the
 * guarded body change it, then call the handler after that body. A download that starts from a
 * response goes through decide_response, became_download and decide_destination in that order,
 * then ends in download_finished or download_failed.
 */
#include "mac/ui_delegate.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "mac/block.h"
#include "mac/callbacks.h"
#include "shell/diag.h"

namespace orvel::mac {

namespace fs = std::filesystem;

// Compares only the part before the first semicolon: "Attachment; filename=a.pdf" is cut to
// "Attachment" and matches, while "inline" or an empty header leaves the response to be shown.
// Without a semicolon, find gives npos and substr takes the whole header.
bool downloads_response(bool can_show_mime_type, std::string_view content_disposition) {
  if (!can_show_mime_type) return true;
  // RFC 6266: the disposition type comes first, case-insensitively, before any parameter.
  std::string_view type = content_disposition.substr(0, content_disposition.find(';'));
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front())))
    type.remove_prefix(1);
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back())))
    type.remove_suffix(1);
  constexpr std::string_view kAttachment = "attachment";
  // The equal length also keeps the index below inside kAttachment.
  if (type.size() != kAttachment.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(type[i])) != kAttachment[i]) return false;
  return true;
}

fs::path download_destination(const fs::path& folder, std::string_view suggested) {
  std::string name;
  // Works byte by byte. The unsigned cast keeps the bytes of a UTF-8 character, 0x80 and above,
  // from comparing as negative and being replaced.
  for (char c : suggested) {
    // A separator or a control character never reaches the file system as such.
    if (c == '/' || c == ':' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
      name += '_';
    else
      name += c;
  }
  // No hidden file, and no name that is a folder of its own.
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  // A suggestion made only of dots and spaces, or an empty one, ends up here.
  if (name.empty()) name = "download";
  // The name no longer starts with a dot, so the stem has at least one character.
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  fs::path candidate = folder / name;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as a
  // taken name.
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n)
    candidate = folder / (stem + " " + std::to_string(n) + extension);
  return candidate;
}

namespace {

// An alert of the application's own, brought forward: an accessory application (no Dock icon,
// the pill's) is not active, and its alert would open behind the frontmost application's windows.
Retained make_alert(const std::string& message, bool with_cancel) {
  activate_application();
  // "new" returns an object the caller owns, hence adopt and not retain.
  Retained alert = Retained::adopt(msg_send<id>(cls("NSAlert"), sel("new")));
  msg_send(alert.get(), sel("setMessageText:"), ns_string(message));
  (void)msg_send<id>(alert.get(), sel("addButtonWithTitle:"), ns_string("OK"));
  // The order of the buttons is part of the contract: OK goes first, so it is the one runModal
  // reports as kAlertFirstButtonReturn.
  if (with_cancel) (void)msg_send<id>(alert.get(), sel("addButtonWithTitle:"), ns_string("Cancel"));
  return alert;
}

// WebKit checks each completion handler of its UI delegate: called once, whatever happens here.
// A failure before the answer gives WebKit's own answer without a delegate.

void run_alert(id, SEL, id, id message, id, id handler) noexcept {
  // Held outside the guarded body, so the call at the end does not depend on how far that body
  // got.
  HeldBlock done(handler);
  guarded("alert", [&](MacShell&) {
    AutoreleasePool pool;
    Retained alert = make_alert(to_string(message), false);
    (void)msg_send<NSInteger>(alert.get(), sel("runModal"));
  });
  // The page's script waits in alert() until this call.
  done.call();
}

// The answer starts as no, so only a click on OK makes confirm() return true.
void run_confirm(id, SEL, id, id message, id, id handler) noexcept {
  HeldBlock done(handler);
  BOOL answer = kNo;
  guarded("confirm", [&](MacShell&) {
    AutoreleasePool pool;
    Retained alert = make_alert(to_string(message), true);
    if (msg_send<NSInteger>(alert.get(), sel("runModal")) == kAlertFirstButtonReturn) answer = kYes;
  });
  done.call(answer);
}

// The page tells two outcomes apart: nil makes prompt() return null, as on Cancel, while OK on an
// empty field returns an empty string.
void run_prompt(id, SEL, id, id prompt, id default_text, id, id handler) noexcept {
  HeldBlock done(handler);
  // Declared outside the body because the answer must outlive the autorelease pool in there.
  Retained typed;
  guarded("prompt", [&](MacShell&) {
    AutoreleasePool pool;
    Retained alert = make_alert(to_string(prompt), true);
    Retained field =
        Retained::adopt(msg_send<id>(msg_send<id>(cls("NSTextField"), sel("alloc")),
                                     sel("initWithFrame:"), CGRect{{0, 0}, {260, 24}}));
    msg_send(field.get(), sel("setStringValue:"), default_text ? default_text : ns_string(""));
    msg_send(alert.get(), sel("setAccessoryView:"), field.get());
    // Gives the field the keyboard when the alert opens, so the user can type without clicking it
    // first.
    msg_send(msg_send<id>(alert.get(), sel("window")), sel("setInitialFirstResponder:"),
             field.get());
    // The copy belongs to us and no longer depends on the field, which is released when the body
    // ends.
    if (msg_send<NSInteger>(alert.get(), sel("runModal")) == kAlertFirstButtonReturn)
      typed =
          Retained::adopt(msg_send<id>(msg_send<id>(field.get(), sel("stringValue")), sel("copy")));
  });
  done.call(typed.get());
}

void run_open_panel(id, SEL, id, id parameters, id, id handler) noexcept {
  HeldBlock done(handler);
  Retained chosen;
  guarded("file choice", [&](MacShell&) {
    AutoreleasePool pool;
    activate_application();
    id panel = msg_send<id>(cls("NSOpenPanel"), sel("openPanel"));
    msg_send(panel, sel("setCanChooseFiles:"), kYes);
    // The page's input element decides both whether folders and whether several files may be
    // picked.
    msg_send(panel, sel("setCanChooseDirectories:"),
             msg_send<BOOL>(parameters, sel("allowsDirectories")));
    msg_send(panel, sel("setAllowsMultipleSelection:"),
             msg_send<BOOL>(parameters, sel("allowsMultipleSelection")));
    // The URLs array is autoreleased, so it is retained to survive the pool until the handler is
    // called.
    if (msg_send<NSInteger>(panel, sel("runModal")) == kModalResponseOK)
      chosen = Retained::retain(msg_send<id>(panel, sel("URLs")));
  });
  // nil: the input keeps what it had, as on Cancel.
  done.call(chosen.get());
}

// A link with a target, or window.open(): never a second web view. What the window's navigation
// policy lets load comes to this window; the policy hands the rest to the system.
id create_web_view(id, SEL, id web_view, id, id action, id) noexcept {
  guarded("new window", [&](MacShell& s) {
    AutoreleasePool pool;
    s.open_in_place(web_view, msg_send<id>(action, sel("request")));
  });
  // nil tells WebKit that no view was made; window.open() then returns null to the page.
  return kNil;
}

// The policy starts as cancel, so a failure before the decision drops the response instead of
// showing or saving it.
void decide_response(id, SEL, id, id navigation_response, id handler) noexcept {
  HeldBlock decision(handler);
  NSInteger policy = kResponseCancel;
  guarded("response", [&](MacShell&) {
    AutoreleasePool pool;
    const bool can_show = msg_send<BOOL>(navigation_response, sel("canShowMIMEType")) != kNo;
    id response = msg_send<id>(navigation_response, sel("response"));
    std::string disposition;
    // Only an HTTP response has header fields. For other schemes the disposition stays empty, and
    // whether WebKit can show the type decides alone.
    if (msg_send<BOOL>(response, sel("isKindOfClass:"), cls("NSHTTPURLResponse")))
      disposition = to_string(msg_send<id>(response, sel("valueForHTTPHeaderField:"),
                                           ns_string("Content-Disposition")));
    policy = downloads_response(can_show, disposition) ? kResponseDownload : kResponseAllow;
  });
  decision.call(policy);
}

// Serves two selectors, for downloads begun by a navigation action and by a response; in both, the
// third argument is the download. Without a delegate, decide_destination would not be asked where
// to save it.
void became_download(id self, SEL, id, id, id download) noexcept {
  // WebKit holds the download's delegate weakly; this one lives as long as the process.
  msg_send(download, sel("setDelegate:"), self);
}

void decide_destination(id, SEL, id, id, id suggested, id handler) noexcept {
  HeldBlock done(handler);
  Retained url;
  guarded("download", [&](MacShell& s) {
    AutoreleasePool pool;
    const auto folder = s.downloads_folder();
    // Returning here leaves the URL empty, so the handler below gets nil.
    if (!folder) {
      diag("a download has nowhere to go: no home folder");
      return;
    }
    std::error_code ec;
    // A folder that exists already is not an error, so this can run before each download.
    fs::create_directories(*folder, ec);
    const fs::path path = download_destination(*folder, to_string(suggested));
    url = Retained::retain(
        msg_send<id>(cls("NSURL"), sel("fileURLWithPath:"), ns_string(path.string())));
  });
  // nil cancels the download.
  done.call(url.get());
}

void download_finished(id, SEL, id download) noexcept {
  guarded("download", [&](MacShell&) {
    AutoreleasePool pool;
    diag("downloaded " +
         to_string(
             msg_send<id>(msg_send<id>(msg_send<id>(download, sel("originalRequest")), sel("URL")),
                          sel("absoluteString"))));
  });
}

// The resume data is ignored: a failed download is logged and not continued.
void download_failed(id, SEL, id, id error, id) noexcept {
  guarded("download", [&](MacShell&) {
    AutoreleasePool pool;
    diag("a download failed: " + to_string(msg_send<id>(error, sel("localizedDescription"))));
  });
}

}  // namespace

// Call this before an instance is handed to WebKit, which may look up the optional methods a
// delegate has at the moment it is set.
void add_ui_delegate_methods(Class delegate_class) {
  for (const char* protocol : {"WKUIDelegate", "WKDownloadDelegate"})
    if (Protocol* p = objc_getProtocol(protocol)) class_addProtocol(delegate_class, p);
  // Each row ties a selector to a function and its type encoding, and the three must agree: a
  // function takes self, the selector, then one argument per colon. The alert, confirm, file
  // choice and destination rows share an encoding because each takes four objects, the handler
  // block included, and returns nothing.
  const AddedMethod methods[] = {
      {"webView:runJavaScriptAlertPanelWithMessage:initiatedByFrame:completionHandler:",
       imp(&run_alert), ORVEL_PANEL_TYPES},
      {"webView:runJavaScriptConfirmPanelWithMessage:initiatedByFrame:completionHandler:",
       imp(&run_confirm), ORVEL_PANEL_TYPES},
      {"webView:runJavaScriptTextInputPanelWithPrompt:defaultText:initiatedByFrame:"
       "completionHandler:",
       imp(&run_prompt), ORVEL_PROMPT_TYPES},
      {"webView:runOpenPanelWithParameters:initiatedByFrame:completionHandler:",
       imp(&run_open_panel), ORVEL_PANEL_TYPES},
      {"webView:createWebViewWithConfiguration:forNavigationAction:windowFeatures:",
       imp(&create_web_view), ORVEL_CREATE_VIEW_TYPES},
      {"webView:decidePolicyForNavigationResponse:decisionHandler:", imp(&decide_response),
       ORVEL_DECISION_TYPES},
      {"webView:navigationAction:didBecomeDownload:", imp(&became_download),
       ORVEL_THREE_OBJECTS_ACTION_TYPES},
      {"webView:navigationResponse:didBecomeDownload:", imp(&became_download),
       ORVEL_THREE_OBJECTS_ACTION_TYPES},
      {"download:decideDestinationUsingResponse:suggestedFilename:completionHandler:",
       imp(&decide_destination), ORVEL_PANEL_TYPES},
      {"downloadDidFinish:", imp(&download_finished), kObjectActionTypes},
      {"download:didFailWithError:resumeData:", imp(&download_failed),
       ORVEL_THREE_OBJECTS_ACTION_TYPES},
  };
  for (const auto& m : methods) class_addMethod(delegate_class, sel(m.name), m.function, m.types);
}

}  // namespace orvel::mac
