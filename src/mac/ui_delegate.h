// What WebKit leaves to the application: a page's alert(), confirm() and prompt(), the picker of a
// file input, a page asking for a new window, and what a page cannot show (attachments,
// <a download>), saved as downloads. Without these WebKit shows nothing, answers no, cancels the
// window and drops the response.
#pragma once

#include <filesystem>
#include <string_view>

#include "mac/objc.h"

namespace orvel::mac {

// WKNavigationActionPolicyDownload; WKNavigationResponsePolicyCancel, ...Allow, ...Download.
inline constexpr NSInteger kNavigationDownload = 2;
inline constexpr NSInteger kResponseCancel = 0;
inline constexpr NSInteger kResponseAllow = 1;
inline constexpr NSInteger kResponseDownload = 2;
// NSAlertFirstButtonReturn and NSModalResponseOK.
inline constexpr NSInteger kAlertFirstButtonReturn = 1000;
inline constexpr NSInteger kModalResponseOK = 1;

// Adds the WKUIDelegate and WKDownloadDelegate methods, and the navigation delegate's response
// policy and download hand-over, to the delegate class being built.
void add_ui_delegate_methods(Class delegate_class);

// A response is saved rather than shown when WebKit cannot show it or the server sends it as an
// attachment (Content-Disposition).
bool downloads_response(bool can_show_mime_type, std::string_view content_disposition);

// Where a download WebKit names `suggested` is saved in `folder`: the name as one plain file name
// (never a path, never hidden), numbered "name 2.ext", "name 3.ext"... while the name is taken.
std::filesystem::path download_destination(const std::filesystem::path& folder,
                                           std::string_view suggested);

}  // namespace orvel::mac
