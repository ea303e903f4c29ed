// Blocking HTTP(S) requests over libcurl for the background tasks: the settings fetch, the
// slow-query post and the release download. Every request is bounded by a connect time-out
// and a total time-out, verifies TLS certificates and host names, follows at most five
// redirects over http/https only, and never raises signals. Callers run these on their own
// threads, never on the I/O threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace pellux::config {

// What a request got as far as, filled also when it fails.
struct HttpInfo {
    long status = 0;               // HTTP status of the last response, 0 if none arrived
    bool headersReceived = false;  // a response began: a failure then happened in its body
    bool unresolved = false;       // the host name (or the HTTP proxy's) did not resolve
};

// The URL as an error text or a log line may show it: without a #fragment, without
// everything between the scheme and the last '@' (user:password@, even when the password
// holds an unescaped '/' or '?'), and with the value of every query parameter other than
// appId replaced by "REDACTED" (a parameter without "=" is replaced whole). Bytes outside
// printable ASCII and blanks are percent-encoded, so the text stays on one line.
// "https://u:p@h/v1/x?appId=5f&token=t" -> "https://h/v1/x?appId=5f&token=REDACTED".
std::string RedactURL(std::string_view url);

// The largest response body HttpGet and HttpPost keep in memory unless told otherwise.
inline constexpr size_t kHttpMaxBody = 64u << 20;

// GET url; returns the response body whatever the HTTP status (see info->status).
// A failure's text is libcurl's message; its kind is Timeout when a time-out struck and
// Network otherwise. Time-outs are in seconds and must be positive. A body longer than
// maxBody, announced or received, ends the transfer there (nothing more is read) with the
// text "response body larger than <maxBody> bytes".
[[nodiscard]] Result<std::string> HttpGet(const std::string& url, long connectTimeoutSec,
                                          long totalTimeoutSec, HttpInfo* info = nullptr,
                                          size_t maxBody = kHttpMaxBody);

// POST body with the given Content-Type; returns the response body like HttpGet.
[[nodiscard]] Result<std::string> HttpPost(const std::string& url, std::string_view body,
                                           const std::string& contentType, long connectTimeoutSec,
                                           long totalTimeoutSec, HttpInfo* info = nullptr);

// The largest body HttpDownloadToFd writes unless told otherwise.
inline constexpr int64_t kHttpMaxDownload = int64_t{256} << 20;

// GET url and write the response body to fd (from its current offset; fd stays open).
// A write failure ends the transfer with the text "write: " + strerror. A body longer
// than maxBytes, announced or received, ends it with the text "download <url>: larger
// than <maxBytes> bytes"; what was written by then stays in fd. The body is written
// whatever the HTTP status; check info->status before trusting the file.
[[nodiscard]] Status HttpDownloadToFd(const std::string& url, int fd, long connectTimeoutSec,
                                      long totalTimeoutSec, HttpInfo* info = nullptr,
                                      int64_t maxBytes = kHttpMaxDownload);

}  // namespace pellux::config
