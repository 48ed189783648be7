// GET requests through libcurl: small bodies kept in memory, large ones handed on as they come.
#include <curl/curl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "updater/internal.h"

#ifndef ORVEL_UPDATER_VERSION
// Used only when the build defines no version; user_agent() then gives "orvel-updater/0.0.0".
#define ORVEL_UPDATER_VERSION "0.0.0"
#endif

namespace orvel::updater::detail {
namespace {

// Bodies without a Content-Length are gathered in pieces of this size and joined at the end, so
// the peak stays near the body's size instead of doubling while a single buffer grows.
constexpr std::size_t kChunk = 4u << 20;
// A Content-Length only sizes the buffer up front; past this it is not believed.
constexpr std::uint64_t kMaxReserve = std::uint64_t{4} << 30;

struct Transfer {
  HttpResponse response;
  std::optional<std::uint64_t> content_length;
  bool started = false;  // the first body byte of the final response has arrived
  bool direct = false;   // the body goes straight into response.body
  std::vector<std::string> chunks;
  bool out_of_memory = false;
  std::optional<std::uint64_t> max_body;
  std::uint64_t received = 0;
  bool too_large = false;
  long code = 0;             // of the response whose headers are coming in
  bool status_only = false;  // ended after the headers of a response that is not a 2xx
  bool sink_failed = false;
  const Sink* sink = nullptr;
};

bool success(long code) {
  return code >= 200 && code <= 299;
}

// Folds ASCII letters only, so the locale has no say in header names. The size test must come
// first, because std::equal reads as many characters from `b` as `a` has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The end also loses CR and LF, since libcurl passes header lines with their line ending.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 1xx) starts over.
    t->response.reason.clear();
    t->content_length.reset();
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = trim(rest);
    std::size_t sp = rest.find(' ');
    t->response.reason = sp == std::string_view::npos ? "" : std::string(trim(rest.substr(sp + 1)));
    t->code = 0;
    for (char c : rest.substr(0, std::min<std::size_t>(sp, 3)))
      t->code = c >= '0' && c <= '9' ? t->code * 10 + (c - '0') : -1;
    return size * count;
  }
  if (trim(line).empty()) {
    // The headers are in. A failure status ends the transfer here, its body unread; a redirect
    // is followed; a body announced as too large is refused before it comes.
    if (t->code >= 400 || t->code < 100) {
      t->status_only = true;
      return 0;
    }
    if (success(t->code) && t->max_body && t->content_length && *t->content_length > *t->max_body) {
      t->too_large = true;
      return 0;
    }
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "content-length")) {
    std::string_view value = trim(line.substr(colon + 1));
    std::uint64_t n = 0;
    bool ok = !value.empty() && value.size() <= 19;
    for (char c : value) {
      if (c < '0' || c > '9')
        ok = false;
      else
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) t->content_length = n;
  }
  return size * count;
}

// Large bodies are backed by huge pages where the system offers them on request: faulting in
// 256 MiB one 4 KiB page at a time costs more than the transfer itself.
void prefer_huge_pages(std::string& buffer) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = 2u << 20;
  auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  std::uintptr_t end = begin + buffer.capacity();
  // The start is rounded up and the end down, so the advice covers only whole 2 MiB pages inside
  // the buffer. A 4 MiB buffer starting 1 MiB past a boundary spans 1 to 5, which shrinks to 2 to
  // 4; a small buffer leaves nothing and is skipped.
  begin = (begin + kHuge - 1) & ~(kHuge - 1);
  end &= ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)buffer;
#endif
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  // The body of a redirect that is not followed, or of any other status outside 2xx.
  if (!success(t->code)) {
    t->status_only = true;
    return 0;
  }
  t->received += len;
  if (t->max_body &&
      (t->received > *t->max_body || (t->content_length && *t->content_length > *t->max_body))) {
    t->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  if (t->sink && *t->sink) {
    if (!(*t->sink)(std::string_view(data, len))) {
      t->sink_failed = true;
      return 0;
    }
    return len;
  }
  try {
    if (!t->started) {
      t->started = true;
      if (t->content_length && *t->content_length <= kMaxReserve) {
        t->response.body.reserve(static_cast<std::size_t>(*t->content_length));
        prefer_huge_pages(t->response.body);
        t->direct = true;
      }
    }
    if (t->direct) {
      t->response.body.append(data, len);
      return len;
    }
    while (len > 0) {
      if (t->chunks.empty() || t->chunks.back().size() == kChunk) {
        t->chunks.emplace_back();
        t->chunks.back().reserve(kChunk);
        prefer_huge_pages(t->chunks.back());
      }
      std::string& c = t->chunks.back();
      std::size_t n = std::min(len, kChunk - c.size());
      c.append(data, n);
      data += n;
      len -= n;
    }
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;  // makes libcurl stop with a write error
  }
  return size * count;
}

// Does nothing for a direct body, which has no pieces. Reserving may throw std::bad_alloc, which
// http_get catches.
void join_chunks(Transfer& t) {
  if (t.chunks.empty()) return;
  std::size_t total = t.response.body.size();
  for (const auto& c : t.chunks) total += c.size();
  // Reserving the full size once keeps the appends below from reallocating and copying the body
  // again.
  t.response.body.reserve(total);
  prefer_huge_pages(t.response.body);
  for (auto& c : t.chunks) {
    t.response.body += c;
    std::string().swap(c);  // give each piece back as soon as it is copied
  }
  t.chunks.clear();
}

void global_init() {
  // A function-local static is initialized once even when several threads arrive together; the
  // others wait until it is done.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer on a multi handle of its own, so that a stop request wakes the wait at once
// instead of at libcurl's next progress tick.
CURLcode perform(CURL* c, const StopToken& stop, bool& cancelled) {
  // A token without a source can never be stopped, so the plain blocking call is enough.
  if (!stop.stop_possible()) return curl_easy_perform(c);
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLM* m = multi.get();
  // Must be declared after `multi`, so that it is destroyed first: its destructor waits for a
  // running callback, and no wakeup can reach a freed handle. curl_multi_wakeup may be called from
  // another thread.
  StopCallback wake(stop, [m] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  for (;;) {
    // Checked before each round. A stop that arrives after this check is not lost, because its
    // wakeup makes the next poll return at once.
    if (stop.stop_requested()) {
      cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // Nothing is running any more, so the transfer has ended, well or badly; its outcome is only
    // in the message queue.
    if (!running) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    // Returns early on socket activity, a libcurl timer or a wakeup; the 1000 ms is just the upper
    // bound of one wait.
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  // Every way out of the loop comes through here, so the easy handle is detached before the multi
  // handle is cleaned up and http_get can still query it.
  curl_multi_remove_handle(m, c);
  return result;
}

// The first request and every redirect may use http and https only. The string options came
// with libcurl 7.85; older ones (macOS 13.0 ships 7.84) answer CURLE_UNKNOWN_OPTION, even when
// the program was built against newer headers, and know the bitmask options, which newer ones
// still honour.
bool limit_to_http(CURL* c) {
#if LIBCURL_VERSION_NUM >= 0x075500
  if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK)
    return true;
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Must be a long: curl_easy_setopt is variadic and reads this option as one, as it does the 1L
  // and 10L values in http_get.
  const long allowed = CURLPROTO_HTTP | CURLPROTO_HTTPS;
  return curl_easy_setopt(c, CURLOPT_PROTOCOLS, allowed) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, allowed) == CURLE_OK;
#pragma GCC diagnostic pop
}

std::string deadline_text(std::chrono::milliseconds deadline) {
  const auto ms = deadline.count();
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

std::string user_agent() {
  return std::string("orvel-updater/") + ORVEL_UPDATER_VERSION;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::expected<HttpResponse, std::string> http_get(const std::string& url, const Headers& headers,
                                                  std::string_view accept, const Sink& sink,
                                                  StopToken stop, const HttpLimits& limits) {
  global_init();
  if (stop.stop_requested()) return std::unexpected(std::string(kCancelledText));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("could not start an HTTP request"));

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  bool has_accept = false;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "accept")) has_accept = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_accept) add("Accept: " + std::string(accept));

  Transfer t;
  t.sink = &sink;
  t.max_body = limits.max_body;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (!limit_to_http(c))
    return std::unexpected(std::string(
        "this libcurl cannot limit a transfer to http and https: the update check is not made"));
  const std::string agent = user_agent();
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  if (limits.deadline.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count()));

  bool cancelled = false;
  CURLcode rc = perform(c, stop, cancelled);
  if (cancelled) return std::unexpected(std::string(kCancelledText));
  if (t.too_large)
    return std::unexpected(std::string(kTooLargeText) + " " + size_text(*limits.max_body));
  if (t.out_of_memory)
    return std::unexpected(std::string("out of memory while receiving the response"));
  if (t.sink_failed) return std::unexpected(std::string(kSinkFailedText));
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    const std::string_view text = error;
    if (text.starts_with("Operation too slow"))
      return std::unexpected("the transfer stalled: less than " +
                             size_text(static_cast<std::uint64_t>(limits.stall_bytes)) +
                             " a second for " + std::to_string(limits.stall_seconds) + " s");
    if (limits.deadline.count() > 0 && text.starts_with("Operation timed out"))
      return std::unexpected("the transfer took longer than " + deadline_text(limits.deadline) +
                             " and was stopped");
  }
  if (rc != CURLE_OK && !t.status_only)
    return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (t.status_only) {
    t.response.status = t.code;
    t.chunks.clear();
    t.response.body.clear();
  }
  try {
    join_chunks(t);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory while receiving the response"));
  }
  return std::move(t.response);
}

// Depends on the number alone, not on the reason the server sent. The views refer to string
// literals, so they stay valid for the whole run.
std::string_view standard_reason(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // A status outside the table, such as 299, gives an empty view.
    default:
      return "";
  }
}

}  // namespace orvel::updater::detail
