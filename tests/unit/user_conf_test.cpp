// Deployment settings: fetch and reload against an in-process HTTP server on loopback,
// error texts, API addresses, environment-dependent values, and the HTTP helper itself.
#include "config/user_conf.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "build_info.hpp"
#include "config/http.hpp"
#include "utils/logger.hpp"

using namespace pellux;
using namespace pellux::config;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 that answers every request with
// the raw response currently set, and records the last request.
class TinyHttp {
  public:
    // Leaving sin_port zero makes the kernel pick a free port, which getsockname then reads back.
    // The socket is already listening when the constructor returns, so a client may connect at
    // once even if the thread has not reached accept4 yet.
    TinyHttp() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        // In and out: getsockname reads the buffer size from here and writes the length of the
        // address back.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because run() uses fd_ as soon as the thread begins.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: shutdown makes the blocked accept4 fail so that run() returns, join waits
    // for that, and the descriptor is closed once no thread uses it. Closing first could leave the
    // thread in accept4 on a number the process has since reused.
    ~TinyHttp() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // A complete 200 response with the body.
    void SetBody(const std::string& body, int status = 200) {
        // Content-Length is computed from the body, so the answer is complete by construction;
        // tests that need a mismatch go through SetRaw. "Connection: close" matches run(), which
        // closes each connection after one answer.
        SetRaw("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    // Takes effect from the next request whose answer has not been picked yet; an answer already
    // being sent works on its own copy.
    void SetRaw(std::string raw) {
        std::lock_guard lk(mu_);
        raw_ = std::move(raw);
    }
    std::string LastRequestHead() {
        std::lock_guard lk(mu_);
        return head_;
    }
    std::string LastRequestBody() {
        std::lock_guard lk(mu_);
        return body_;
    }
    // Counts requests that were read, before their answer is sent; WaitAnswered follows the
    // separate count of finished answers.
    int Requests() const { return requests_.load(); }
    // Waits (30 s at most) until n requests have been answered as far as the client let
    // the answer go out; false when that did not happen in time.
    bool WaitAnswered(int n) {
        // The count runs from the construction of the server, not from this call, so a caller
        // passes a running total. An answer that finished before the call counts too, because the
        // predicate is tested before waiting.
        std::unique_lock lk(mu_);
        return answeredCv_.wait_for(lk, std::chrono::seconds(30), [&] { return answered_ >= n; });
    }
    // Bytes of the last answer the connection took before it closed or the answer ended.
    size_t LastAnswerSent() {
        std::lock_guard lk(mu_);
        return lastSent_;
    }

  private:
    // Runs on thread_ and serves connections strictly one after another, so a slow answer holds up
    // the next client. A failed accept4, which is what the destructor provokes, ends the loop.
    void run() {
        while (true) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            serve(c);
            ::close(c);
        }
    }
    // Reads one request, records it, picks the current answer and sends as much of it as the
    // client takes. The caller closes the connection.
    void serve(int c) {
        std::string in;
        char buf[4096];
        size_t headEnd = std::string::npos;
        // The head may arrive in several pieces, so the blank line is searched for in everything
        // received so far. Bytes after it already belong to the body.
        while (headEnd == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // A client that leaves before its head is complete is neither recorded nor counted as
            // a request or an answer.
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            headEnd = in.find("\r\n\r\n");
        }
        std::string head = in.substr(0, headEnd);
        size_t want = 0;
        // Header names are case-insensitive, so the length is looked up in a lowercase copy. The
        // head itself is stored as received, since tests compare its exact spelling.
        std::string lower = head;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto p = lower.find("content-length:"); p != std::string::npos) {
            // 15 is the length of "content-length:". strtoul skips the space after it and stops at
            // the carriage return, so "content-length: 7" gives 7. Without the header, want stays
            // 0 and no further body is read.
            want = std::strtoul(lower.c_str() + p + 15, nullptr, 10);
        }
        // Skips the four bytes of the blank line; what is left is the part of the body that
        // arrived together with the head.
        std::string body = in.substr(headEnd + 4);
        while (body.size() < want) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            body.append(buf, static_cast<size_t>(n));
        }
        std::string raw;
        {
            // Head, body and answer are handled under one lock, so they belong to the same moment.
            // Copying raw_ lets the sending below run without the lock, and a large answer does
            // not block the accessors or SetRaw.
            std::lock_guard lk(mu_);
            head_ = head;
            body_ = body;
            raw = raw_;
        }
        ++requests_;
        size_t off = 0;
        while (off < raw.size()) {
            // MSG_NOSIGNAL turns a write to a connection the client has closed into an error
            // return; otherwise SIGPIPE would end the whole test process. send may take a part of
            // the data, hence the offset and the loop.
            ssize_t n = ::send(c, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        {
            // Both values change under one lock, so a test woken by WaitAnswered reads the byte
            // count of an answer that has really ended.
            std::lock_guard lk(mu_);
            lastSent_ = off;
            ++answered_;
        }
        answeredCv_.notify_all();
    }

    // The listening socket; accepted connections live in run() alone.
    int fd_ = -1;
    // In host byte order, ready to be printed in base().
    uint16_t port_ = 0;
    std::thread thread_;
    // Guards raw_, head_, body_, answered_ and lastSent_, which the test thread and the server
    // thread share. requests_ is atomic and needs no lock.
    std::mutex mu_;
    std::string raw_;
    std::string head_, body_;
    std::atomic<int> requests_{0};
    std::condition_variable answeredCv_;
    int answered_ = 0;
    size_t lastSent_ = 0;
};

// A loopback port nobody listens on.
uint16_t closedPort() {
    // Binding to port 0 yields a number the kernel considers free. The socket is closed again
    // without ever listening, so a connection to that port is refused at once instead of running
    // into a timeout.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The two app ids differ in their letter, so an expected URL shows which one was used: the a's
// read the settings, the b's belong to the slow-query table. The members are filled by position,
// so their order in Deployment matters here.
Deployment testDeployment(const std::string& base) {
    return Deployment{base, "aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb", "stats.test"};
}

// A settings record with the two members every record needs, then `more` (JSON members
// without the braces).
std::string rec(const std::string& more = "") {
    return R"({"mongoAddr":"127.0.0.1:27017","reqLimit":100)" + (more.empty() ? "" : "," + more) +
           "}";
}

// Passing nullptr as the fetch makes the load go over real HTTP, so the request line the server
// saw can be checked along with the values.
TEST(UserConfHttp, LoadsTheRecordFromTheSettingsAddress) {
    TinyHttp srv;
    // reqLimit is written as a string on purpose: GetUint32 has to read "1000" as the number 1000.
    srv.SetBody(R"({"mongoAddr":"127.0.0.1:27017","reqLimit":"1000","slowMs":100,)"
                R"("env":"altb","tags":["a","b"],"nested":{"x":1}})");
    auto uc = NewUserConfWith("abc", true, testDeployment(srv.base()), nullptr);
    ASSERT_TRUE(uc) << uc.error().text;
    EXPECT_THAT(srv.LastRequestHead(),
                StartsWith("GET /v1/tables/pwds/abc?appId=aaaaaaaaaaaaaaaaaaaaaaaa HTTP/1.1\r\n"));
    // The first star unwraps the result, the second the shared pointer inside it. The ASSERT above
    // must come first, because dereferencing a failed result is undefined.
    auto& c = **uc;
    EXPECT_TRUE(c.IsDebug());
    EXPECT_EQ(c.GetString("mongoAddr"), "127.0.0.1:27017");
    EXPECT_EQ(c.GetUint32("reqLimit"), 1000u);
    EXPECT_EQ(c.GetInt("slowMs"), 100);
    EXPECT_EQ(c.GetEnv(), "altb");
    EXPECT_EQ(c.GetStrArr("tags"), (StrList{"a", "b"}));
    EXPECT_EQ(c.LogTableName(), "slow_log_altb");
}

// One object goes through a row of good and bad answers. Each failed reload is followed by a look
// at "a", which keeps the value 2 from the last good record.
TEST(UserConfHttp, ReloadReplacesWholeMapAndFailureKeepsIt) {
    TinyHttp srv;
    srv.SetBody(rec(R"("a":1,"b":"x","env":"prod")"));
    auto uc = NewUserConfWith("id1", false, testDeployment(srv.base()), nullptr);
    ASSERT_TRUE(uc) << uc.error().text;
    auto& c = **uc;

    srv.SetBody(rec(R"("a":2)"));
    ASSERT_TRUE(c.Reload());
    EXPECT_EQ(c.GetInt("a"), 2);
    // "b" was "x" in the first record and is absent from the second. An empty string here shows
    // that a reload replaces the map instead of merging into it.
    EXPECT_EQ(c.GetString("b"), "");
    // The slow-query table was settled at construction and stays.
    EXPECT_EQ(c.GetAPI("slow_log").value(),
              srv.base() + "/v1/tables/slow_log_prod?appId=bbbbbbbbbbbbbbbbbbbbbbbb");
    // The second record has no env, and the statsd address follows the current record, so it is
    // empty while the table above still carries the "prod" chosen at construction.
    EXPECT_EQ(c.GetStatsdURL(), "");

    // The transfer itself succeeds here; the body is not JSON, which is reported at site e4. The
    // rest of the message comes from the parser, so just the prefix is compared.
    srv.SetBody("<html>oops</html>");
    auto st = c.Reload();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text, StartsWith("config.(*userConf)init.e4: "));

    // An error status is a failed load even when its body is a JSON object.
    srv.SetBody(R"({"code":500,"msg":"internal error"})", 500);
    st = c.Reload();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text,
              "config.(*userConf)init.e5: settings service answered HTTP status 500");
    EXPECT_EQ(c.GetInt("a"), 2);
    EXPECT_EQ(c.GetInt("a"), 2);

    // Headers promise more body than arrives: a failure while reading the body.
    srv.SetRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"a\":");
    // The server sends 5 of the promised 100 bytes and closes. The headers did arrive, so this is
    // e3 and not the e2 of a service that cannot be reached.
    st = c.Reload();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text, StartsWith("config.(*userConf)init.e3: "));
    // Requires some reason after the prefix without fixing its wording.
    EXPECT_GT(st.error().text.size(), std::string("config.(*userConf)init.e3: ").size());
    EXPECT_EQ(c.GetInt("a"), 2);

    // {} and null are no settings records: the current settings stay.
    srv.SetBody("{}");
    ASSERT_FALSE(c.Reload());
    EXPECT_EQ(c.GetInt("a"), 2);
    srv.SetBody("null");
    ASSERT_FALSE(c.Reload());
    EXPECT_EQ(c.GetInt("a"), 2);

    // After several failures in a row a good record is accepted again, and "a" is gone because
    // this record lacks it.
    srv.SetBody(rec());
    ASSERT_TRUE(c.Reload());
    EXPECT_TRUE(c.GetString("a").empty());
    EXPECT_EQ(c.GetInt("a"), 0);
}

TEST(UserConfHttp, UnreachableServiceIsATransportFailure) {
    std::string base = "http://127.0.0.1:" + std::to_string(closedPort());
    auto uc = NewUserConfWith("abc", false, testDeployment(base), nullptr);
    ASSERT_FALSE(uc);
    // Errors nest from the outside in: the constructor's site, then the site in init. What follows
    // is libcurl's wording, so the test looks for "onnect", which fits both "Connect" and
    // "connect".
    const std::string prefix = "config.NewUserConf.e1: config.(*userConf)init.e2: ";
    EXPECT_THAT(uc.error().text, StartsWith(prefix));
    // libcurl's own message, then the URL asked and the variable that sets it.
    EXPECT_THAT(uc.error().text.substr(prefix.size()), HasSubstr("onnect"));
    EXPECT_THAT(uc.error().text,
                HasSubstr(" (GET " + base +
                          "/v1/tables/pwds/abc?appId=aaaaaaaaaaaaaaaaaaaaaaaa; the table "
                          "service's address is PELLUX_TABLE_URL)"));
}

TEST(UserConfHttp, UnresolvableServiceNamesTheVariableAndHidesCredentials) {
    // A 64-character label is refused by the resolver itself: nothing leaves the machine.
    const std::string host = std::string(64, 'a') + ".invalid";
    // DNS limits a label to 63 characters. The address carries a user and a password so that the
    // exact comparison below also proves that neither reaches the error text.
    auto uc = NewUserConfWith("abc", false,
                              testDeployment("https://ops:s3cr3tpw@" + host + ":8443"), nullptr);
    ASSERT_FALSE(uc);
    EXPECT_EQ(uc.error().text,
              "config.NewUserConf.e1: config.(*userConf)init.e2: Could not resolve host: " + host +
                  ": PELLUX_TABLE_URL names a host that does not resolve (GET https://" + host +
                  ":8443/v1/tables/pwds/abc?appId=aaaaaaaaaaaaaaaaaaaaaaaa)");
    EXPECT_EQ(uc.error().kind, ErrKind::Network);
}

// Exact results for each part of a URL: everything up to the last '@' of the credentials is
// dropped, query values other than appId's are replaced, and the fragment is removed. In "sig=x=y"
// the name ends at the first '=', so the whole "x=y" is hidden.
TEST(HttpRedactURL, ShowsNoCredentialsAndNoQueryValueButAppId) {
    struct Case {
        const char* url;
        const char* want;
    };
    // The harder cases: a query part without '=' is hidden whole, since it may itself be the
    // secret; the name appId is matched case-sensitively; spaces, control characters and bytes
    // beyond ASCII are percent-encoded, so a newline cannot split a log line. A URL without a
    // scheme and an empty one work too.
    const Case cases[] = {
        {"https://h/v1/tables/pwds/x?appId=5f1e", "https://h/v1/tables/pwds/x?appId=5f1e"},
        {"https://u:p@h:8443/a?appId=1", "https://h:8443/a?appId=1"},
        {"https://user@h/a", "https://h/a"},
        // A password with an unescaped '/', '?' or '@' is still taken out whole.
        {"https://u:p/w?x@h/a?appId=1", "https://h/a?appId=1"},
        {"https://u:p@w@h/a", "https://h/a"},
        {"https://h/a?token=abc&appId=7&sig=x=y",
         "https://h/a?token=REDACTED&appId=7&sig=REDACTED"},
        {"https://h/a?s3cr3t&appId=7", "https://h/a?REDACTED&appId=7"},
        {"https://h/a?appid=7&APPID=8", "https://h/a?appid=REDACTED&APPID=REDACTED"},
        {"https://h/a?appId=1#frag-s3cr3t", "https://h/a?appId=1"},
        {"https://h/a b\n\x01\xc3\xa4", "https://h/a%20b%0A%01%C3%A4"},
        {"h:80/x?k=v", "h:80/x?k=REDACTED"},
        {"https://h", "https://h"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(RedactURL(c.url), c.want);
    }
}

// A settings record holds passwords, and parsers like to quote the input they stumble over. The
// bodies here are broken or are JSON of the wrong kind, and the error text may not contain the
// marker password.
TEST(UserConfHttp, DecodeFailuresNeverQuoteTheRecord) {
    TinyHttp srv;
    struct Case {
        const char* body;
        const char* want;  // the whole error text, or empty to check the prefix only
    };
    const Case cases[] = {
        {R"({"user":"u","pwd":"s3cr3tpw)", ""},
        {R"({"pwd":s3cr3tpw})", ""},
        {R"([1,2])",
         "config.NewUserConf.e1: config.(*userConf)init.e4: json: cannot decode "
         "array into a map of settings"},
        {R"("s3cr3tpw")",
         "config.NewUserConf.e1: config.(*userConf)init.e4: json: cannot "
         "decode string into a map of settings"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        srv.SetBody(c.body);
        auto uc = NewUserConfWith("abc", false, testDeployment(srv.base()), nullptr);
        ASSERT_FALSE(uc);
        EXPECT_THAT(uc.error().text,
                    StartsWith("config.NewUserConf.e1: config.(*userConf)init.e4: "));
        EXPECT_THAT(uc.error().text, Not(HasSubstr("s3cr3tpw")));
        // Tests the first character: an empty want means the wording is the JSON parser's and is
        // not fixed here.
        if (*c.want) {
            EXPECT_EQ(uc.error().text, c.want);
        }
    }
}

TEST(UserConfFetch, InjectedFetchFailuresMapToTheirSites) {
    // Builds a fetch that fails in the given phase. inBody is captured by value because the
    // returned function outlives this call.
    auto fail = [](bool inBody) {
        return [inBody](const std::string&) -> std::expected<SettingsResponse, FetchFailure> {
            return std::unexpected(FetchFailure{inBody, Error{ErrKind::Network, "boom"}});
        };
    };
    // The injected fetch stands in for HTTP, so the host "t" is never contacted. A failure before
    // the body maps to e2, one inside the body to e3.
    auto transport = NewUserConfWith("x", false, testDeployment("https://t"), fail(false));
    ASSERT_FALSE(transport);
    EXPECT_EQ(transport.error().text, "config.NewUserConf.e1: config.(*userConf)init.e2: boom");
    // Wrapping the error in two more sites adds to its text but keeps its kind.
    EXPECT_EQ(transport.error().kind, ErrKind::Network);
    auto body = NewUserConfWith("x", false, testDeployment("https://t"), fail(true));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, "config.NewUserConf.e1: config.(*userConf)init.e3: boom");
}

// A fetch whose next answers the test sets: a response, or a transport failure when
// status is negative.
struct ScriptedFetch {
    // The defaults describe a successful load, so a test can build a configuration first and
    // change the answer afterwards.
    long status = 200;
    std::string body = rec();
    // Includes the load made at construction.
    int calls = 0;
    // The function captures this, so later changes to status and body show up in the next load.
    // The ScriptedFetch must therefore outlive each configuration that still reloads through it.
    SettingsFetch fn() {
        return [this](const std::string&) -> std::expected<SettingsResponse, FetchFailure> {
            ++calls;
            if (status < 0)
                return std::unexpected(FetchFailure{false, Error{ErrKind::Network, "refused"}});
            return SettingsResponse{status, body};
        };
    }
};

// Every case is tried twice, as a reload of a working configuration and as a first load, and both
// must judge the answer alike.
TEST(UserConfFetch, OnlyA2xxResponseBecomesTheSettings) {
    struct Case {
        long status;
        const char* body;
        const char* wantErr;  // empty: the load succeeds and "a" reads 2
    };
    // 200 and 299 are the edges of the accepted range, with 199 and 302 outside it. The 503 case
    // has a JSON object as its body, and is still refused for its status.
    const Case cases[] = {
        {200, R"({"mongoAddr":"h:1","reqLimit":0,"a":2})", ""},
        {201, R"({"mongoAddr":"h:1","reqLimit":0,"a":2})", ""},
        {299, R"({"mongoAddr":"h:1","reqLimit":0,"a":2})", ""},
        {500, R"({"code":500,"msg":"internal error"})",
         "config.(*userConf)init.e5: settings service answered HTTP status 500"},
        {503, R"({"a":2})", "config.(*userConf)init.e5: settings service answered HTTP status 503"},
        // 404, 401 and 403 are the operator's to fix: they name the id and the URL asked.
        {404, "null",
         "config.(*userConf)init.e5: settings service answered HTTP status 404: no settings "
         "record for deployment id \"abc\" (GET "
         "https://t/v1/tables/pwds/abc?appId=aaaaaaaaaaaaaaaaaaaaaaaa; -id names the record)"},
        {403, R"({"error":"forbidden"})",
         "config.(*userConf)init.e5: settings service answered HTTP status 403: the settings of "
         "deployment id \"abc\" are refused (GET "
         "https://t/v1/tables/pwds/abc?appId=aaaaaaaaaaaaaaaaaaaaaaaa; PELLUX_SETTINGS_APP_ID "
         "sets the appId they are read with)"},
        {401, "{}",
         "config.(*userConf)init.e5: settings service answered HTTP status 401: the settings of "
         "deployment id \"abc\" are refused (GET "
         "https://t/v1/tables/pwds/abc?appId=aaaaaaaaaaaaaaaaaaaaaaaa; PELLUX_SETTINGS_APP_ID "
         "sets the appId they are read with)"},
        {302, "{}", "config.(*userConf)init.e5: settings service answered HTTP status 302"},
        {199, "{}", "config.(*userConf)init.e5: settings service answered HTTP status 199"},
        {0, "{}", "config.(*userConf)init.e5: settings service answered HTTP status 0"},
        // the status is judged before the body: an error page that is not JSON says so
        {502, "<html>bad gateway</html>",
         "config.(*userConf)init.e5: settings service answered HTTP status 502"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        ScriptedFetch f;
        // Starting from a = 1 and reqLimit = 100 makes the outcomes distinct: a refused answer
        // leaves 1 and 100, an accepted one gives 2 and 0.
        f.body = rec(R"("a":1)");
        auto uc = NewUserConfWith("abc", false, testDeployment("https://t"), f.fn());
        ASSERT_TRUE(uc) << uc.error().text;
        f.status = c.status;
        f.body = c.body;
        auto st = (*uc)->Reload();
        if (*c.wantErr) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text, c.wantErr);
            // The current settings stay whole.
            EXPECT_EQ((*uc)->GetInt("a"), 1);
            EXPECT_EQ((*uc)->GetUint32("reqLimit"), 100u);
        } else {
            ASSERT_TRUE(st) << st.error().text;
            EXPECT_EQ((*uc)->GetInt("a"), 2);
            EXPECT_EQ((*uc)->GetUint32("reqLimit"), 0u);
        }
        // At start-up the same response is refused the same way.
        auto fresh = NewUserConfWith("abc", false, testDeployment("https://t"), f.fn());
        // Success is expected exactly when wantErr is empty, that is, when its first character is
        // the terminating zero.
        EXPECT_EQ(static_cast<bool>(fresh), !*c.wantErr);
        if (!fresh) {
            EXPECT_EQ(fresh.error().text, std::string("config.NewUserConf.e1: ") + c.wantErr);
        }
    }
}

// A service that stays down would otherwise add a line at each refresh. The test drives one
// configuration through two outages and compares the complete log.
TEST(UserConfFetch, ReloadLogsWhenFailuresBeginAndEndNotEveryTime) {
    // A writable array, because mkstemp replaces the X's in place.
    char path[] = "/tmp/pellux-reload-log-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    utils::InitLogger(path);

    ScriptedFetch f;
    auto uc = NewUserConfWith("abc", false, testDeployment("https://t"), f.fn());
    ASSERT_TRUE(uc);
    // One entry per refresh: the answer, and the log line it must produce (empty: none).
    struct Tick {
        long status;
        const char* wantLine;
    };
    // The state that matters is whether the previous load failed. The first outage lasts four
    // ticks with two different causes and logs once at its start and once at its end; the second
    // lasts one tick and does the same. That makes four lines in all.
    const Tick ticks[] = {
        {200, ""},
        {500,
         "config.(*userConf)Reload: settings reload failed, the current settings stay: "
         "config.(*userConf)init.e5: settings service answered HTTP status 500"},
        {500, ""},
        {-1, ""},  // another cause while still failing: no line either
        {500, ""},
        {200, "config.(*userConf)Reload: settings reload works again"},
        {200, ""},
        {-1,
         "config.(*userConf)Reload: settings reload failed, the current settings stay: "
         "config.(*userConf)init.e2: refused"},
        {200, "config.(*userConf)Reload: settings reload works again"},
    };
    std::vector<std::string> want;
    for (const auto& t : ticks) {
        f.status = t.status;
        (void)(*uc)->Reload();
        if (*t.wantLine) want.emplace_back(t.wantLine);
    }
    std::ifstream in(path);
    std::vector<std::string> got;
    // The first 20 characters of a line are its date and time. A shorter line would make substr
    // throw and so fail the test.
    for (std::string line; std::getline(in, line);) got.push_back(line.substr(20));  // no prefix
    ::unlink(path);
    // Comparing whole lists catches surplus lines as well as missing ones. It relies on the
    // messages being in the file by the time Reload returns.
    EXPECT_EQ(got, want);
    // One fetch at construction plus one for each of the nine ticks, so 10: a failed load is not
    // retried on its own.
    EXPECT_EQ(f.calls, 1 + static_cast<int>(std::size(ticks)));
}

// The shared logger pointed at a temporary file for one test.
class LogFile {
  public:
    // mkstemp writes the final name into path_, which the logger, Messages() and the destructor
    // then share. The descriptor is closed because the logger is given the path instead.
    LogFile() {
        int fd = ::mkstemp(path_);
        EXPECT_GE(fd, 0);
        ::close(fd);
        utils::InitLogger(path_);
    }
    // Removes the file name but does not redirect the shared logger.
    ~LogFile() { ::unlink(path_); }
    // The messages written so far, without their date and time.
    std::vector<std::string> Messages() const {
        // Opened anew at each call, so the result starts with the first line of the file.
        std::ifstream in(path_);
        std::vector<std::string> got;
        for (std::string line; std::getline(in, line);) got.push_back(line.substr(20));
        return got;
    }

  private:
    // mkstemp needs the six X's at the end of the string. The text takes 32 bytes with its
    // terminator, so it fits.
    char path_[40] = "/tmp/pellux-settings-log-XXXXXX";
};

// A 200 answer must carry a settings record: a JSON object with a non-empty string
// mongoAddr and a numeric reqLimit. Anything else is a failed load, at start-up and at a
// refresh alike, and the current settings stay.
TEST(UserConfRecord, A200AnswerThatIsNotASettingsRecordIsAFailedLoad) {
    const std::string notRecord = "config.(*userConf)init.e6: not a settings record: ";
    struct Case {
        std::string body;
        std::string wantErr;
    };
    // mongoAddr is checked before reqLimit, which is why {} reports mongoAddr although both are
    // missing. A string counts as a number only when all of it is one and it fits a double, so
    // "12abc" and "1e999" are refused. A null body fails earlier, at e4, because it gives no map
    // to check.
    const Case cases[] = {
        {"{}", notRecord + "mongoAddr is missing"},
        {"null", "config.(*userConf)init.e4: json: cannot decode null into a map of settings"},
        {R"({"error":"no such record","status":404})", notRecord + "mongoAddr is missing"},
        {R"({"mongoAddr":"h:1"})", notRecord + "reqLimit is missing"},
        {R"({"mongoAddr":"h:1","reqLimit":"ten"})", notRecord + "reqLimit is not a number"},
        {R"({"mongoAddr":"h:1","reqLimit":"12abc"})", notRecord + "reqLimit is not a number"},
        {R"({"mongoAddr":"h:1","reqLimit":"1e999"})", notRecord + "reqLimit is not a number"},
        {R"({"mongoAddr":"h:1","reqLimit":null})", notRecord + "reqLimit is not a number"},
        {R"({"mongoAddr":"h:1","reqLimit":true})", notRecord + "reqLimit is not a number"},
        {R"({"mongoAddr":"h:1","reqLimit":[100]})", notRecord + "reqLimit is not a number"},
        {R"({"mongoAddr":"h:1","reqLimit":{"n":100}})", notRecord + "reqLimit is not a number"},
        {R"({"mongoAddr":123,"reqLimit":100})", notRecord + "mongoAddr is not a string"},
        {R"({"mongoAddr":["h:1"],"reqLimit":100})", notRecord + "mongoAddr is not a string"},
        {R"({"mongoAddr":null,"reqLimit":100})", notRecord + "mongoAddr is not a string"},
        {R"({"mongoAddr":"","reqLimit":100})", notRecord + "mongoAddr is empty"},
        {R"({"reqLimit":100})", notRecord + "mongoAddr is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ScriptedFetch f;
        f.body = rec(R"("a":1)");
        auto uc = NewUserConfWith("abc", false, testDeployment("https://t"), f.fn());
        ASSERT_TRUE(uc) << uc.error().text;
        f.body = c.body;
        auto st = (*uc)->Reload();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, c.wantErr);
        EXPECT_EQ((*uc)->GetInt("a"), 1);
        EXPECT_EQ((*uc)->GetString("mongoAddr"), "127.0.0.1:27017");
        EXPECT_EQ((*uc)->GetUint32("reqLimit"), 100u);
        // Hot() offers the limit by another way than the getter, and it too must keep the old
        // value.
        EXPECT_EQ((*uc)->Hot().reqLimit, 100u);
        // At start-up it is a start-up failure.
        auto fresh = NewUserConfWith("abc", false, testDeployment("https://t"), f.fn());
        // There are no earlier settings to fall back on here, so the same answer that a running
        // configuration survives prevents it from being created.
        ASSERT_FALSE(fresh);
        EXPECT_EQ(fresh.error().text, "config.NewUserConf.e1: " + c.wantErr);
    }
}

// Any number the getters read is the operator's value, a limit of 0 or below included.
TEST(UserConfRecord, ANumericReqLimitIsTheOperatorsValue) {
    struct Case {
        const char* reqLimit;
        uint32_t want;
    };
    // Fractions are cut toward zero, so 0.9 gives 0 and 1000.9 gives 1000. Negative values wrap
    // modulo 2^32: -5 becomes 4294967296 - 5 = 4294967291. Strings follow the same rules, so "1e3"
    // is 1000.
    const Case cases[] = {
        {"0", 0u},         {"-5", 4294967291u},      {"0.9", 0u},
        {R"("0")", 0u},    {R"("1000")", 1000u},     {R"("1e3")", 1000u},
        {"1000.9", 1000u}, {R"("-1")", 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reqLimit);
        ScriptedFetch f;
        // Written out instead of using rec(), which would already put a reqLimit of 100 into the
        // record.
        f.body = std::string(R"({"mongoAddr":"h:1","reqLimit":)") + c.reqLimit + "}";
        auto uc = NewUserConfWith("abc", false, testDeployment("https://t"), f.fn());
        ASSERT_TRUE(uc) << uc.error().text;
        EXPECT_EQ((*uc)->GetUint32("reqLimit"), c.want);
        // Going through the default record in between means the final check cannot pass on a value
        // left from start-up. The changed mongoAddr confirms that the last record was really
        // taken.
        f.body = rec();
        ASSERT_TRUE((*uc)->Reload());
        f.body = std::string(R"({"mongoAddr":"h:2","reqLimit":)") + c.reqLimit + "}";
        ASSERT_TRUE((*uc)->Reload());
        EXPECT_EQ((*uc)->GetUint32("reqLimit"), c.want);
        EXPECT_EQ((*uc)->GetString("mongoAddr"), "h:2");
    }
}

// A 200 answer that is not a record is logged like any other failed load: once when
// loads begin to fail, once when they work again.
TEST(UserConfRecord, NotARecordIsLoggedLikeAFailedFetch) {
    // Created before the configuration, so the log covers its loads from the start. The successful
    // first load adds no line.
    LogFile log;
    ScriptedFetch f;
    auto uc = NewUserConfWith("abc", false, testDeployment("https://t"), f.fn());
    ASSERT_TRUE(uc);
    const std::string failed =
        "config.(*userConf)Reload: settings reload failed, the current settings stay: ";
    const std::string again = "config.(*userConf)Reload: settings reload works again";
    struct Tick {
        long status;
        std::string body;
        std::string wantLine;  // empty: no line
    };
    // The first outage mixes three kinds of failure, a bad record, undecodable JSON and an error
    // status, and still counts as one. The 500 tick carries a good record, which must not end the
    // outage.
    const Tick ticks[] = {
        {200, "{}",
         failed + "config.(*userConf)init.e6: not a settings record: mongoAddr is missing"},
        {200, "{}", ""},
        {200, "null", ""},
        {500, rec(), ""},
        {200, R"({"mongoAddr":123,"reqLimit":1})", ""},
        {200, rec(), again},
        {200, R"({"mongoAddr":"h:1"})",
         failed + "config.(*userConf)init.e6: not a settings record: reqLimit is missing"},
        {200, rec(), again},
    };
    std::vector<std::string> want;
    for (const auto& t : ticks) {
        f.status = t.status;
        f.body = t.body;
        (void)(*uc)->Reload();
        if (!t.wantLine.empty()) want.push_back(t.wantLine);
    }
    EXPECT_EQ(log.Messages(), want);
}

// clientMaxWireVersion above 25 (MongoDB 8.0's wire version) is read as absent, so that a
// handshake never advertises a version no server has.
TEST(UserConfRecord, ClientMaxWireVersionAboveTheNewestIsIgnored) {
    struct Case {
        const char* value;
        int64_t wantInt;
        const char* wantString;
    };
    // The comparison uses the whole-number part: 25.9 counts as 25 and is kept, while 26 and 26.5
    // are dropped and read like a missing member, 0 and "". "ten" is not a number, so the limit
    // does not apply and GetString still returns it. 1e30, far outside int64_t, is dropped as
    // well.
    const Case cases[] = {
        {"8", 8, "8"},   {"25", 25, "25"}, {R"("25")", 25, "25"},  {"25.9", 25, "25.9"},
        {"0", 0, "0"},   {"-3", -3, "-3"}, {"26", 0, ""},          {R"("99")", 0, ""},
        {"1e30", 0, ""}, {"26.5", 0, ""},  {R"("ten")", 0, "ten"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ScriptedFetch f;
        f.body = rec(std::string(R"("clientMaxWireVersion":)") + c.value);
        auto uc = NewUserConfWith("abc", false, testDeployment("https://t"), f.fn());
        ASSERT_TRUE(uc) << uc.error().text;
        EXPECT_EQ((*uc)->GetInt("clientMaxWireVersion"), c.wantInt);
        EXPECT_EQ((*uc)->GetString("clientMaxWireVersion"), c.wantString);
        // The same through a refresh.
        f.body = rec();
        // A record without the member clears the value from start-up, so the checks after the next
        // reload depend on that reload.
        ASSERT_TRUE((*uc)->Reload());
        f.body = rec(std::string(R"("clientMaxWireVersion":)") + c.value);
        ASSERT_TRUE((*uc)->Reload());
        EXPECT_EQ((*uc)->GetInt("clientMaxWireVersion"), c.wantInt);
        // The rest of the record is taken.
        EXPECT_EQ((*uc)->GetUint32("reqLimit"), 100u);
    }
}

TEST(UserConfRecord, IgnoredClientMaxWireVersionIsLoggedWhenItChanges) {
    LogFile log;
    ScriptedFetch f;
    // Builds the expected line. The value appears as a plain number, without quotes even if the
    // record wrote it as a string.
    auto ignored = [](const char* v) {
        return std::string("config.(*userConf)Reload: clientMaxWireVersion ") + v +
               " is above 25, the newest wire version, and is ignored";
    };
    // One entry per load: the value in the record (empty: none), the line it must log.
    struct Load {
        const char* value;
        std::string wantLine;
    };
    // A refused value is logged when it differs from the one refused by the load before. 30 is
    // therefore logged once, and its string form is the same value. The accepted 8 makes the
    // configuration forget 31, so 31 is logged a second time.
    const Load loads[] = {
        {"30", ""},  // start-up, before the log is open
        {"30", ignored("30")},
        {"30", ""},
        {R"("30")", ""},  // the same value written as a string
        {"31", ignored("31")},
        {"8", ""},
        {"31", ignored("31")},
        {"", ""},
        {"", ""},
        {"26.5", ignored("26.5")},
    };
    std::shared_ptr<userConf> uc;
    std::vector<std::string> want;
    for (const auto& l : loads) {
        f.body = *l.value ? rec(std::string(R"("clientMaxWireVersion":)") + l.value) : rec();
        // The first entry builds the configuration and the others reload it, because the memory of
        // the last refused value lives in that one object.
        if (!uc) {
            auto made = NewUserConfWith("abc", false, testDeployment("https://t"), f.fn());
            ASSERT_TRUE(made) << made.error().text;
            // The copy of the shared pointer keeps the configuration alive after made goes out of
            // scope.
            uc = *made;
        } else {
            ASSERT_TRUE(uc->Reload());
        }
        if (!l.wantLine.empty()) want.push_back(l.wantLine);
    }
    // A failed load in between changes nothing: the same value afterwards logs nothing.
    f.status = 500;
    (void)uc->Reload();
    f.status = 200;
    f.body = rec(R"("clientMaxWireVersion":26.5)");
    ASSERT_TRUE(uc->Reload());
    // The failed load and the recovery give their usual two lines, and no further line about 26.5
    // stands between or after them.
    want.push_back(
        "config.(*userConf)Reload: settings reload failed, the current settings "
        "stay: config.(*userConf)init.e5: settings service answered HTTP status 500");
    want.push_back("config.(*userConf)Reload: settings reload works again");
    EXPECT_EQ(log.Messages(), want);
}

// A settings record is a few hundred bytes: a body beyond 1 MiB is refused as it arrives,
// and the transfer ends there instead of receiving the rest.
TEST(UserConfHttp, OversizedBodyIsRefusedWhileReceiving) {
    // 60 MiB is far more than socket buffers are expected to hold, so a server that got rid of all
    // of it would mean that the client had kept reading.
    constexpr size_t kBig = 60u << 20;
    std::string pad(kBig, ' ');
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    struct Case {
        const char* name;
        std::string raw;
    };
    // With a Content-Length the size is known in advance; without one the end of the connection
    // marks the end of the body, and the limit can be noticed only by counting what arrives.
    const Case cases[] = {
        {"announced", head + "Content-Length: " + std::to_string(kBig) + "\r\n\r\n" + pad},
        {"close-delimited", head + "\r\n" + pad},
    };
    TinyHttp srv;
    // Running total for WaitAnswered. Each case makes two requests, so it reaches 4.
    int answered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv.SetRaw(c.raw);
        // Called directly first, because inBody is visible at this level; the second request below
        // shows the site and text it turns into.
        auto got = HttpSettingsFetch(srv.base() + "/v1/tables/pwds/abc");
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().inBody);
        EXPECT_EQ(got.error().err.text, "response body larger than 1048576 bytes");
        // The fetch can return while the server thread is still inside send. Reading
        // LastAnswerSent without this wait could give the number of an earlier answer.
        ASSERT_TRUE(srv.WaitAnswered(++answered));
        // The client stopped taking the body: what the server got out is the limit plus
        // what the two sockets' buffers held, far from the whole body.
        EXPECT_LT(srv.LastAnswerSent(), size_t{48} << 20);

        auto uc = NewUserConfWith("abc", false, testDeployment(srv.base()), nullptr);
        ASSERT_FALSE(uc);
        EXPECT_EQ(uc.error().text,
                  "config.NewUserConf.e1: config.(*userConf)init.e3: response body larger than "
                  "1048576 bytes");
        // Also keeps the count in step: otherwise the next case's first wait could be satisfied by
        // this answer.
        ASSERT_TRUE(srv.WaitAnswered(++answered));
    }
}

TEST(UserConfHttp, BodyUpToTheLimitLoads) {
    TinyHttp srv;
    // Exactly 1048576 bytes must load, and one byte more must be refused.
    for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
        SCOPED_TRACE(size);
        // Leaves the string open on purpose: the text ends in "pad":" and the closing brace, 54
        // bytes in all.
        std::string body = rec(R"("pad":")");
        // Puts the filler before the closing brace and leaves room for the quote added next. For
        // 1048576 bytes that is 1048576 - 54 - 1 = 1048521 x's, and 54 + 1048521 + 1 is the wanted
        // size again.
        body.insert(body.size() - 1, size - body.size() - 1, 'x');
        body.insert(body.size() - 1, "\"");
        ASSERT_EQ(body.size(), size);
        srv.SetBody(body);
        auto uc = NewUserConfWith("abc", false, testDeployment(srv.base()), nullptr);
        if (size == size_t{1} << 20) {
            ASSERT_TRUE(uc) << uc.error().text;
            // Subtracting the record with an empty pad leaves the filler alone, 1048576 - 55 =
            // 1048521, so the long value arrived uncut.
            EXPECT_EQ((*uc)->GetString("pad").size(), size - rec(R"("pad":"")").size());
        } else {
            ASSERT_FALSE(uc);
            EXPECT_EQ(uc.error().text,
                      "config.NewUserConf.e1: config.(*userConf)init.e3: response body larger "
                      "than 1048576 bytes");
        }
    }
}

TEST(UserConfAPI, Addresses) {
    struct Case {
        const char* env;
        const char* slowTable;
    };
    // Environment names are matched exactly: alta, altb and prod have a table of their own, while
    // others, such as Prod or production, share slow_log.
    const Case cases[] = {
        {"", "slow_log"},          {"alpha", "slow_log"},     {"alta", "slow_log_alta"},
        {"altb", "slow_log_altb"}, {"prod", "slow_log_prod"}, {"production", "slow_log"},
        {"Prod", "slow_log"},      {"dev", "slow_log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        // The empty case leaves the member out altogether, so it tests a record without env.
        std::string body = *c.env ? rec(std::string(R"("env":")") + c.env + "\"") : rec();
        auto uc = NewUserConfWith(
            "abc", false, testDeployment("https://tables.test"),
            [&](const std::string& url) -> std::expected<SettingsResponse, FetchFailure> {
                // Checked inside the fetch, so the address really requested is compared, and below
                // GetAPI("config") must return the same one.
                EXPECT_EQ(url,
                          "https://tables.test/v1/tables/pwds/abc?appId=aaaaaaaaaaaaaaaaaaaaaaaa");
                return SettingsResponse{200, body};
            });
        ASSERT_TRUE(uc);
        EXPECT_EQ((*uc)->GetAPI("config").value(),
                  "https://tables.test/v1/tables/pwds/abc?appId=aaaaaaaaaaaaaaaaaaaaaaaa");
        EXPECT_EQ((*uc)->GetAPI("slow_log").value(), std::string("https://tables.test/v1/tables/") +
                                                         c.slowTable +
                                                         "?appId=bbbbbbbbbbbbbbbbbbbbbbbb");
        // An unknown name is an error that quotes the name, not an empty address.
        auto bad = (*uc)->GetAPI("stats");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().text, "config.(*userConf)GetAPI.e1: not have api<stats>");
    }
}

TEST(UserConfAPI, StatsdAddressPerEnvironment) {
    struct Case {
        const char* members;  // beside mongoAddr and reqLimit
        const char* want;
    };
    // prod and production share the address without an environment part, although production has
    // no slow-query table of its own. A non-empty statsdUrl wins even for an unknown environment.
    // With neither a known environment nor a statsdUrl the address is empty.
    const Case cases[] = {
        {R"("env":"alpha")", "statsd.alpha.stats.test:8125"},
        {R"("env":"alta")", "statsd.alta.stats.test:8125"},
        {R"("env":"altb")", "statsd.altb.stats.test:8125"},
        {R"("env":"prod")", "statsd.stats.test:8125"},
        {R"("env":"production")", "statsd.stats.test:8125"},
        {R"("env":"Prod")", ""},
        {"", ""},
        {R"("env":"prod","statsdUrl":"10.0.0.1:9125")", "10.0.0.1:9125"},
        {R"("env":"Prod","statsdUrl":"s:1")", "s:1"},
        {R"("statsdUrl":"")", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        std::string body = rec(c.members);
        auto uc = NewUserConfWith(
            "abc", false, testDeployment("https://t"),
            [&](const std::string&) -> std::expected<SettingsResponse, FetchFailure> {
                return SettingsResponse{200, body};
            });
        ASSERT_TRUE(uc);
        EXPECT_EQ((*uc)->GetStatsdURL(), c.want);
    }
}

// The table name is fixed at construction, while the statsd address is derived from the current
// record. Moving from alpha to alta tells them apart, since alta would have given slow_log_alta.
TEST(UserConfAPI, EnvironmentChangeAfterStartMovesStatsdButNotTheTable) {
    std::string body = rec(R"("env":"alpha")");
    auto uc =
        NewUserConfWith("abc", false, testDeployment("https://t"),
                        [&](const std::string&) -> std::expected<SettingsResponse, FetchFailure> {
                            return SettingsResponse{200, body};
                        });
    ASSERT_TRUE(uc);
    // The fetch captured body by reference, so this assignment is what the next reload receives.
    body = rec(R"("env":"alta")");
    ASSERT_TRUE((*uc)->Reload());
    EXPECT_EQ((*uc)->GetStatsdURL(), "statsd.alta.stats.test:8125");
    EXPECT_EQ((*uc)->LogTableName(), "slow_log");
}

TEST(Deployment, EnvironmentOverridesDefaults) {
    const char* names[] = {"PELLUX_TABLE_URL", "PELLUX_SETTINGS_APP_ID", "PELLUX_SLOWLOG_APP_ID",
                           "PELLUX_STATSD_DOMAIN"};
    // Clears whatever the calling environment has set, so that the first FromEnv shows the
    // built-in defaults.
    for (auto n : names) ::unsetenv(n);
    auto d = Deployment::FromEnv();
    EXPECT_EQ(d.tableURL, build::kTableURL);
    EXPECT_EQ(d.settingsAppID, build::kSettingsAppID);
    EXPECT_EQ(d.slowlogAppID, build::kSlowlogAppID);
    EXPECT_EQ(d.statsdDomain, build::kStatsdDomain);
    ::setenv("PELLUX_TABLE_URL", "http://127.0.0.1:9/", 1);
    ::setenv("PELLUX_SETTINGS_APP_ID", "111111111111111111111111", 1);
    ::setenv("PELLUX_SLOWLOG_APP_ID", "", 1);
    ::setenv("PELLUX_STATSD_DOMAIN", "dom.test", 1);
    // The variables are read again at each call. The trailing slash of the table address is
    // removed, because the paths appended to it begin with one, and an empty variable counts as
    // unset.
    d = Deployment::FromEnv();
    EXPECT_EQ(d.tableURL, "http://127.0.0.1:9");
    EXPECT_EQ(d.settingsAppID, "111111111111111111111111");
    EXPECT_EQ(d.slowlogAppID, build::kSlowlogAppID);
    EXPECT_EQ(d.statsdDomain, "dom.test");
    // The environment belongs to the whole process, so leftovers would reach tests that run later.
    for (auto n : names) ::unsetenv(n);
}

// Numbers become double whether or not they have a fraction. A null stays in the map as an entry
// of its own kind, and lists and objects are held through shared pointers to const values.
TEST(DecodeSettings, KindsOfTheDecodedValues) {
    auto m = DecodeSettings(R"({"n":1000,"s":"1000","f":1.5,"b":true,"z":null,)"
                            R"("l":["a",3],"o":{"k":"v"}})");
    ASSERT_TRUE(m) << m.error().text;
    const auto& map = **m;
    EXPECT_TRUE(std::holds_alternative<double>(map.at("n").v));
    EXPECT_TRUE(std::holds_alternative<std::string>(map.at("s").v));
    EXPECT_TRUE(std::holds_alternative<double>(map.at("f").v));
    EXPECT_TRUE(std::holds_alternative<bool>(map.at("b").v));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(map.at("z").v));
    const auto& l = std::get<std::shared_ptr<const DynList>>(map.at("l").v);
    ASSERT_EQ(l->size(), 2u);
    EXPECT_TRUE(std::holds_alternative<double>((*l)[1].v));
    const auto& o = std::get<std::shared_ptr<const DynMap>>(map.at("o").v);
    EXPECT_EQ(std::get<std::string>(o->at("k").v), "v");

    // This way in does not demand mongoAddr and reqLimit. It still settles the slow-query table
    // from env, and gives a null pointer for JSON that is not an object.
    auto uc = UserConfFromJSON(R"({"n":1000,"s":"1000","env":"alta"})");
    ASSERT_NE(uc, nullptr);
    EXPECT_EQ(uc->GetInt("n"), uc->GetInt("s"));
    EXPECT_EQ(uc->LogTableName(), "slow_log_alta");
    EXPECT_EQ(UserConfFromJSON("[1]"), nullptr);

    // The text is well-formed JSON, so its nesting of 200 arrays is what gets it refused.
    std::string deep(200, '[');
    deep = "{\"d\":" + deep + std::string(200, ']') + "}";
    EXPECT_FALSE(DecodeSettings(deep));
}

TEST(HttpHelper, PostAndDownload) {
    TinyHttp srv;
    srv.SetBody("stored", 201);
    HttpInfo info;
    auto r = HttpPost(srv.base() + "/v1/tables/t?appId=x", R"({"k":1})", "application/json", 5, 10,
                      &info);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, "stored");
    EXPECT_EQ(info.status, 201);
    EXPECT_THAT(srv.LastRequestHead(), StartsWith("POST /v1/tables/t?appId=x HTTP/1.1\r\n"));
    EXPECT_THAT(srv.LastRequestHead(), HasSubstr("Content-Type: application/json\r\n"));
    EXPECT_EQ(srv.LastRequestBody(), R"({"k":1})");

    // Large enough to arrive in several pieces. The repeating alphabet makes a lost, doubled or
    // swapped piece visible, which a run of equal letters would hide.
    std::string payload(100000, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    // For the helper an HTTP error status is not a failure: the body is still delivered and the
    // status is left to the caller through info.
    srv.SetBody(payload, 404);
    char path[] = "/tmp/pellux-http-XXXXXX";
    int fd = ::mkstemp(path);
    // The file is unlinked right after this check; the open descriptor keeps it usable and its
    // space is freed on close, even if the process ends early.
    ASSERT_GE(fd, 0);
    ::unlink(path);
    auto st = HttpDownloadToFd(srv.base() + "/file", fd, 5, 10, &info);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(info.status, 404);
    // Ten bytes longer than the payload, so surplus data in the file would be read as well and
    // break the comparison.
    std::string got(payload.size() + 10, '\0');
    // Reads from offset 0 explicitly, because the download left the descriptor's own position
    // behind the data it wrote.
    ssize_t n = ::pread(fd, got.data(), got.size(), 0);
    ::close(fd);
    // A failed read becomes an empty string, which then fails the comparison.
    got.resize(n < 0 ? 0 : static_cast<size_t>(n));
    EXPECT_EQ(got, payload);

    // A descriptor that cannot be written ends the transfer with the write error.
    srv.SetBody(payload);
    st = HttpDownloadToFd(srv.base() + "/file", -1, 5, 10);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "write: Bad file descriptor");
}

TEST(HttpHelper, TotalTimeoutIsATimeout) {
    // Headers promise a body that never comes; the server thread holds the connection
    // open until the client gives up.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A separate server is needed because TinyHttp closes after its answer, and that would end the
    // transfer as a short body instead of letting the time run out.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Answers one connection with headers alone, then reads until the client hangs up. That
    // hang-up is what ends the thread, so it finishes once HttpGet has given up.
    std::thread t([fd] {
        int c = ::accept(fd, nullptr, nullptr);
        char buf[1024];
        const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, head, sizeof head - 1, MSG_NOSIGNAL);
        // Wait until the client closes.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
    });
    HttpInfo info;
    auto r = HttpGet("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", 1, 1, &info);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would terminate the process.
    t.join();
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrKind::Timeout);
    // Tells a service that began to answer and then stalled from one that sent nothing.
    EXPECT_TRUE(info.headersReceived);
}

}  // namespace
