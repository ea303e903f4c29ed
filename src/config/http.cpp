// libcurl-backed blocking HTTP requests with bounded time and verified TLS.
#include "config/http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "config/curl_setup.hpp"

namespace pellux::config {

namespace {

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Where the body goes: a string with a size cap, or a file descriptor.
struct Sink {
    std::string* body = nullptr;
    size_t bodyLimit = kHttpMaxBody;  // bytes the string may receive
    int fd = -1;
    int64_t fdLimit = 0;  // bytes the descriptor may receive
    int64_t fdWritten = 0;
    bool overLimit = false;
    std::string failure;  // set when the sink itself stopped the transfer
};

size_t writeBody(char* data, size_t size, size_t nmemb, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * nmemb;
    if (sink->body) {
        // Returning less than n makes libcurl end the transfer: the rest is never read.
        if (n > sink->bodyLimit - sink->body->size()) {
            sink->overLimit = true;
            return 0;
        }
        sink->body->append(data, n);
        return n;
    }
    if (static_cast<int64_t>(n) > sink->fdLimit - sink->fdWritten) {
        sink->overLimit = true;
        return 0;
    }
    sink->fdWritten += static_cast<int64_t>(n);
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(sink->fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            sink->failure = std::string("write: ") + std::strerror(errno);
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    return n;
}

struct Request {
    const std::string* url = nullptr;
    const std::string_view* postBody = nullptr;  // null for GET
    const std::string* contentType = nullptr;
    long connectTimeoutSec = 0;
    long totalTimeoutSec = 0;
    int64_t maxFileSize = 0;  // refuse a larger announced body; 0: no such check
};

Status perform(const Request& req, Sink& sink, HttpInfo* info) {
    CurlGlobalInit();
    if (info) *info = HttpInfo{};
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Fail("curl_easy_init failed", ErrKind::Other);
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    std::unique_ptr<curl_slist, SlistDeleter> headers;

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, req.url->c_str());
    SetTransferBounds(c, req.connectTimeoutSec * 1000, req.totalTimeoutSec * 1000);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (req.maxFileSize > 0)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxFileSize));
    if (req.postBody) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // A null pointer would make libcurl read the body from stdin.
        const char* data = req.postBody->data() ? req.postBody->data() : "";
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.postBody->size()));
        std::string ct = "Content-Type: " + *req.contentType;
        headers.reset(curl_slist_append(nullptr, ct.c_str()));
        // A small body does not deserve the extra round trip of "Expect: 100-continue".
        headers.reset(curl_slist_append(headers.release(), "Expect:"));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }

    CURLcode rc = curl_easy_perform(c);

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (info) {
        info->status = status;
        info->headersReceived = status >= 200;
        info->unresolved = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
    }
    if (rc == CURLE_OK) return {};
    if (rc == CURLE_FILESIZE_EXCEEDED) sink.overLimit = true;
    if (sink.overLimit && sink.body)
        return Fail("response body larger than " + std::to_string(sink.bodyLimit) + " bytes",
                    ErrKind::Other);
    if (sink.overLimit)
        return Fail(
            "download " + *req.url + ": larger than " + std::to_string(sink.fdLimit) + " bytes",
            ErrKind::Other);
    if (!sink.failure.empty()) return Fail(sink.failure, ErrKind::Other);
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return Fail(std::move(text),
                rc == CURLE_OPERATION_TIMEDOUT ? ErrKind::Timeout : ErrKind::Network);
}

// Appends the bytes of s, percent-encoding those that could break or disguise a line.
void appendPrintable(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7F) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
}

}  // namespace

std::string RedactURL(std::string_view url) {
    std::string out;
    url = url.substr(0, url.find('#'));
    size_t authority = 0;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        authority = scheme + 3;
        appendPrintable(out, url.substr(0, authority));
    }
    std::string_view rest = url.substr(authority);
    // The credentials end at the last '@' of the URL: a password with an unescaped '/' or
    // '?' would otherwise pass for a path or a query. An '@' further on costs the text
    // before it, which is better than a password in the log.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    size_t q = rest.find('?');
    appendPrintable(out, rest.substr(0, q));
    if (q == std::string_view::npos) return out;
    out.push_back('?');
    std::string_view query = rest.substr(q + 1);
    bool first = true;
    while (true) {
        size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        if (!first) out.push_back('&');
        first = false;
        size_t eq = param.find('=');
        if (eq == std::string_view::npos) {
            if (!param.empty()) out += "REDACTED";
        } else if (param.substr(0, eq) == "appId") {
            appendPrintable(out, param);
        } else {
            appendPrintable(out, param.substr(0, eq));
            out += "=REDACTED";
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

void CurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetTransferBounds(CURL* c, long connectTimeoutMs, long totalTimeoutMs) {
    // Background threads must not get SIGALRM from name resolution time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, totalTimeoutMs);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
}

Result<std::string> HttpGet(const std::string& url, long connectTimeoutSec, long totalTimeoutSec,
                            HttpInfo* info, size_t maxBody) {
    std::string body;
    Sink sink;
    sink.body = &body;
    sink.bodyLimit = maxBody;
    // An announced length beyond the cap is refused before the first byte of the body.
    Request req{&url,
                nullptr,
                nullptr,
                connectTimeoutSec,
                totalTimeoutSec,
                static_cast<int64_t>(std::min<size_t>(maxBody, INT64_MAX))};
    if (auto st = perform(req, sink, info); !st) return std::unexpected(std::move(st.error()));
    return body;
}

Result<std::string> HttpPost(const std::string& url, std::string_view body,
                             const std::string& contentType, long connectTimeoutSec,
                             long totalTimeoutSec, HttpInfo* info) {
    std::string out;
    Sink sink;
    sink.body = &out;
    Request req{&url, &body, &contentType, connectTimeoutSec, totalTimeoutSec};
    if (auto st = perform(req, sink, info); !st) return std::unexpected(std::move(st.error()));
    return out;
}

Status HttpDownloadToFd(const std::string& url, int fd, long connectTimeoutSec,
                        long totalTimeoutSec, HttpInfo* info, int64_t maxBytes) {
    Sink sink;
    sink.fd = fd;
    sink.fdLimit = maxBytes;
    // libcurl refuses an announced length beyond the cap before the first byte; a body
    // sent without one is counted as it arrives.
    Request req{&url, nullptr, nullptr, connectTimeoutSec, totalTimeoutSec, maxBytes};
    return perform(req, sink, info);
}

}  // namespace pellux::config
