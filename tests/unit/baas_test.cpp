// Slow-query records: the exact request body, delivery to a loopback HTTP server, the
// four failure lines, and the bounded poster that drops and counts what does not fit.
#include "statistics/baas.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/logger.hpp"

namespace pellux::statistics::baas {
namespace {

using namespace std::chrono_literals;

// A tiny HTTP/1.1 server on 127.0.0.1: one thread per connection, one request per
// connection. It records every request and answers it as its mode says.
class HttpServer {
  public:
    enum class Mode {
        Ok,        // 200 with a small body
        Error500,  // 500 with a small body
        Hold,      // answer 200 only after Release()
        Truncate,  // announce 100 body bytes, send 5, close
    };
    // head keeps the bytes as received, request line first, without the blank line that ends it.
    // body holds what follows that blank line.
    struct Request {
        std::string head;
        std::string body;
    };

    // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads the
    // choice back for url(). listen runs before the acceptor thread starts, so a client can
    // connect as soon as the constructor returns.
    explicit HttpServer(Mode mode) : mode_(mode) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 64);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // The order matters. Release() frees requests parked in Hold mode, and stopping_ is set before
    // the shutdown so that the failing accept ends the loop. Joining the acceptor means active_
    // can no longer grow. The last wait is needed because the connection threads are detached and
    // use this object's members until they count themselves out.
    ~HttpServer() {
        Release();
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return active_ == 0; });
    }

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/v1/tables/slow_log?appId=6a2f";
    }

    // released_ stays set, so a Hold server answers later requests at once.
    void Release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }

    // Waits (at most 10 s, as a guard against a hang) until n requests are held.
    bool WaitHeld(int n) {
        // Call this before Release(): held_ falls again as the freed requests go on, so a later
        // call could wait in vain.
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 10s, [&] { return held_ >= n; });
    }

    std::vector<Request> Requests() {
        // The copy is made under the lock because connection threads may still be appending to
        // requests_.
        std::lock_guard lk(mu_);
        return requests_;
    }
    int MaxHeld() {
        std::lock_guard lk(mu_);
        return maxHeld_;
    }

  private:
    void acceptLoop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept ends the loop only during destruction; otherwise the loop tries
            // again.
            if (c < 0) {
                if (stopping_) return;
                continue;
            }
            {
                // The connection is counted here and not in its own thread. Otherwise the
                // destructor could see zero while an accepted connection's thread had yet to
                // start.
                std::lock_guard lk(mu_);
                ++active_;
            }
            std::thread([this, c] {
                serve(c);
                ::close(c);
                // The notification is sent with mu_ held. The destructor may finish once it sees
                // zero, and the lock keeps it from destroying cv_ while notify_all is still
                // running.
                std::lock_guard lk(mu_);
                --active_;
                cv_.notify_all();
            }).detach();
        }
    }

    // send may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
    // connection closed by the client into an error return; without it SIGPIPE would end the whole
    // test program.
    static void sendAll(int c, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    void serve(int c) {
        std::string data;
        char buf[8192];
        size_t headEnd;
        // TCP keeps no message boundaries: the head may arrive in pieces, and the last piece may
        // already hold some of the body. A connection that closes before the blank line is not
        // recorded.
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<size_t>(n));
        }
        Request req;
        req.head = data.substr(0, headEnd);
        // Header names are case-insensitive, so the search runs on a lower-case copy while
        // req.head keeps the client's own spelling for the tests to check.
        std::string lower = req.head;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t contentLength = 0;
        // 15 is the length of "content-length:", and strtoul skips the space after it. Without
        // this header the length stays 0 and no further body is read.
        if (size_t p = lower.find("content-length:"); p != std::string::npos)
            contentLength = std::strtoul(lower.c_str() + p + 15, nullptr, 10);
        // A client that sends this header may hold its body back until the interim reply arrives,
        // so the reply has to go out before the body is read.
        if (lower.find("expect: 100-continue") != std::string::npos)
            sendAll(c, "HTTP/1.1 100 Continue\r\n\r\n");
        // The 4 skips the blank line's "\r\n\r\n". Body bytes that came with the head are kept,
        // and the loop below reads only the rest.
        req.body = data.substr(headEnd + 4);
        while (req.body.size() < contentLength) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.body.append(buf, static_cast<size_t>(n));
        }
        {
            // The request is stored before any answer goes out. A client that has its answer can
            // therefore rely on Requests() listing the request.
            std::unique_lock lk(mu_);
            requests_.push_back(req);
            if (mode_ == Mode::Hold) {
                ++held_;
                // The highest number of requests held at one moment, which shows how many posts
                // the client really had open together.
                maxHeld_ = std::max(maxHeld_, held_);
                cv_.notify_all();
                // The wait gives up mu_, so other requests can be recorded and held in the
                // meantime.
                cv_.wait(lk, [this] { return released_; });
                --held_;
            }
        }
        // The answer is sent after the lock is released, so a slow client does not stop the other
        // connections.
        switch (mode_) {
            case Mode::Ok:
            case Mode::Hold:
                sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                break;
            case Mode::Error500:
                sendAll(c,
                        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n"
                        "Connection: close\r\n\r\nfail");
                break;
            // The client gets a good status and then loses the connection after 5 of the 100
            // announced bytes, so the failure comes while it reads the body.
            case Mode::Truncate:
                sendAll(c,
                        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort");
                break;
        }
    }

    Mode mode_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // Atomic because the acceptor reads it without taking mu_.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    // Guards requests_, released_, held_, maxHeld_ and active_. One condition variable serves
    // three waits: for release, for enough held requests, and for the last connection to end.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
    bool released_ = false;
    int held_ = 0;
    int maxHeld_ = 0;
    int active_ = 0;
};

// Settings whose only used answer is the slow-query URL (or its absence).
class FakeConf : public config::UserConf {
  public:
    explicit FakeConf(std::string slowLogURL) : url_(std::move(slowLogURL)) {}
    void Delete(const std::string&) override {}
    Result<std::string> GetAPI(std::string_view name) const override {
        // An empty URL stands for a missing setting. The error text matters, since FailureLines
        // expects it inside the logged line.
        if (name != "slow_log" || url_.empty())
            return Fail("config.(*userConf)GetAPI.e1: not have api<" + std::string(name) + ">");
        return url_;
    }
    bool GetBool(std::string_view) const override { return false; }
    std::string GetEnv() const override { return ""; }
    int64_t GetInt(std::string_view) const override { return 0; }
    int32_t GetInt32(std::string_view) const override { return 0; }
    std::string GetStatsdURL() const override { return ""; }
    config::StrList GetStrArr(std::string_view) const override { return {}; }
    std::string GetString(std::string_view) const override { return ""; }
    uint32_t GetUint32(std::string_view) const override { return 0; }
    bool IsDebug() const override { return false; }
    Status Reload() override { return {}; }
    void Set(const std::string&, config::Dyn) override {}

  private:
    std::string url_;
};

// Settings whose slow-query records go to a file (and never to a URL).
class FileConf : public FakeConf {
  public:
    // The empty URL makes GetAPI fail, so a Save that asked for it despite the file name would
    // leave an error line in the log.
    explicit FileConf(std::string path) : FakeConf(""), path_(std::move(path)) {}
    std::string SlowLogFile() const override { return path_; }

  private:
    std::string path_;
};

// A missing file reads as an empty string, the same as an empty file.
std::string readAll(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The process log goes to one temporary file; each test reads what was added after its
// start.
class LogCapture {
  public:
    LogCapture() {
        // The logger is set up once per process, by the first LogCapture, and later ones share the
        // file. The process id keeps test programs running side by side apart.
        static const std::string path = [] {
            std::string p =
                ::testing::TempDir() + "baas_test_" + std::to_string(::getpid()) + ".log";
            utils::InitLogger(p);
            return p;
        }();
        // The file goes when the test program ends.
        [[maybe_unused]] static const bool removed = [] {
            // The handler is registered after path was built. Exit work runs in reverse order, so
            // path still exists when the handler uses it.
            std::atexit([] { ::unlink(path.c_str()); });
            return true;
        }();
        path_ = path;
        // Remembers the log's size now, so Added() can skip the lines of earlier tests. This holds
        // as long as the log only grows.
        start_ = read().size();
    }
    std::string Added() const { return read().substr(start_); }

  private:
    std::string read() const {
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::string path_;
    size_t start_ = 0;
};

// The payload is itself JSON and holds quotes, backslashes, the characters < > & and a closing
// newline, so encoding it as a string exercises the escapes.
SlowLog Sample() {
    return SlowLog{"Pellux 2.1.1 (amd64-linux)",
                   "5f1e0c3b9a7d2e4f6a8b0c1d",
                   "orders",
                   "host-1",
                   1532,
                   "{\"body\":[[{\"Name\":\"q\",\"Value\":\"a\\\\b<c>&\"}]],\"header\":{}}\n"};
}

TEST(SlowLog, BodyShapeAndEscaping) {
    EXPECT_EQ(
        EncodeBody(Sample()),
        "{\"body\":{\"pelluxVer\":\"Pellux 2.1.1 (amd64-linux)\","
        "\"appId\":\"5f1e0c3b9a7d2e4f6a8b0c1d\",\"appName\":\"orders\","
        "\"hostname\":\"host-1\",\"queryTime\":1532,\"reqPayload\":"
        "\"{\\\"body\\\":[[{\\\"Name\\\":\\\"q\\\",\\\"Value\\\":\\\"a\\\\\\\\b\\u003cc\\u003e"
        "\\u0026\\\"}]],\\\"header\\\":{}}\\n\"}}");
    // Empty fields are still written, not left out, and a negative time goes through unchanged.
    SlowLog empty;
    empty.QueryTime = -3;
    EXPECT_EQ(EncodeBody(empty),
              "{\"body\":{\"pelluxVer\":\"\",\"appId\":\"\",\"appName\":\"\",\"hostname\":\"\","
              "\"queryTime\":-3,\"reqPayload\":\"\"}}");
}

TEST(SlowLog, SavePostsTheBodyAndLogsNothing) {
    LogCapture log;
    HttpServer server(HttpServer::Mode::Ok);
    Save(Sample(), std::make_shared<FakeConf>(server.url()));
    // Delivery goes on after Save returns, so the test has to wait for the shared poster before it
    // looks at the server or the log.
    DefaultPoster().WaitIdle();
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The request line must carry the URL's query string as well as its path.
    EXPECT_EQ(reqs[0].head.substr(0, reqs[0].head.find("\r\n")),
              "POST /v1/tables/slow_log?appId=6a2f HTTP/1.1");
    EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/json"), std::string::npos)
        << reqs[0].head;
    EXPECT_EQ(reqs[0].body, EncodeBody(Sample()));
    EXPECT_EQ(log.Added(), "");
}

TEST(SlowLog, ErrorStatusIsNotLogged) {
    LogCapture log;
    HttpServer server(HttpServer::Mode::Error500);
    Save(Sample(), std::make_shared<FakeConf>(server.url()));
    DefaultPoster().WaitIdle();
    // The request did arrive. A 500 answer that is read in full counts as delivered, so it leaves
    // no line.
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(log.Added(), "");
}

TEST(SlowLog, FailureLines) {
    struct Case {
        const char* name;
        std::function<std::string()> url;  // empty: GetAPI fails
        std::string linePrefix;
    };
    HttpServer truncating(HttpServer::Mode::Truncate);
    int closedPort;
    {
        HttpServer gone(HttpServer::Mode::Ok);
        closedPort = std::stoi(gone.url().substr(17, 5));
    }
    const std::vector<Case> cases = {
        {"no URL", [] { return std::string(); },
         "request.(*SlowLog)Save.e2: config.(*userConf)GetAPI.e1: not have api<slow_log>"},
        {"refused", [&] { return "http://127.0.0.1:" + std::to_string(closedPort) + "/x"; },
         "request.(*SlowLog)Save.e3: "},
        {"bad scheme", [] { return std::string("gopher://127.0.0.1/x"); },
         "request.(*SlowLog)Save.e3: "},
        {"body cut short", [&] { return truncating.url(); }, "request.(*SlowLog)Save.e4: "},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that each sees only its own line.
        LogCapture log;
        Save(Sample(), std::make_shared<FakeConf>(c.url()));
        DefaultPoster().WaitIdle();
        std::string added = log.Added();
        // One line: the date and time, then the text.
        std::regex line("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ([^\n]*)\n$");
        // regex_match must cover the whole added text, so a second line or a missing one fails the
        // case. Group 1 is the text after the date and time.
        std::smatch m;
        ASSERT_TRUE(std::regex_match(added, m, line)) << c.name << ": " << added;
        std::string text = m[1];
        EXPECT_EQ(text.substr(0, c.linePrefix.size()), c.linePrefix) << c.name << ": " << text;
        // The e3 and e4 prefixes have the same length, so this checks that some reason follows the
        // prefix.
        EXPECT_GT(text.size(), std::string("request.(*SlowLog)Save.e3: ").size()) << c.name;
    }
    LogCapture log;
    // There is no WaitIdle here: the line must already be in the log when Save returns.
    Save(Sample(), nullptr);  // no settings at all: logged, not fatal
    EXPECT_NE(log.Added().find("request.(*SlowLog)Save.e2: "), std::string::npos);
}

TEST(SlowLog, PosterBoundsInFlightAndQueueAndCountsDrops) {
    LogCapture log;
    HttpServer server(HttpServer::Mode::Hold);
    // At most 2 posts in flight and 3 queued. The server holds its answers, so no place comes free
    // during the loop: of 8 posts the first 5 are taken and the last 3 refused.
    Poster poster(Poster::Limits{2, 3, 5000, 20000});
    std::vector<bool> accepted;
    for (int i = 0; i < 8; ++i)
        accepted.push_back(poster.Post(server.url(), "{\"n\":" + std::to_string(i) + "}"));
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, true, false, false, false}));
    EXPECT_EQ(poster.Dropped(), 3u);
    // Both places in flight must be seen in use before the release, or MaxHeld() below could come
    // out lower than 2.
    ASSERT_TRUE(server.WaitHeld(2));
    server.Release();
    poster.WaitIdle();

    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 5u);
    std::vector<std::string> bodies;
    for (const auto& r : reqs) bodies.push_back(r.body);
    // Two posts travel at the same time, so their order of arrival is not fixed.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"{\"n\":0}", "{\"n\":1}", "{\"n\":2}", "{\"n\":3}",
                                                "{\"n\":4}"}));
    // All five were delivered, yet no more than two were open at once.
    EXPECT_EQ(server.MaxHeld(), 2);

    // After the backlog drained there is room again.
    EXPECT_TRUE(poster.Post(server.url(), "{\"n\":9}"));
    poster.WaitIdle();
    // The server was released earlier, so the sixth request is answered without waiting.
    EXPECT_EQ(server.Requests().size(), 6u);
    EXPECT_EQ(poster.Dropped(), 3u);

    // The three drops may be reported together or over several lines, so any count from 1 to 3 is
    // accepted and the line is searched for within the log.
    std::regex dropLine(
        "request\\.\\(\\*SlowLog\\)Save: dropped [123] slow-query records \\(queue full\\)\n");
    EXPECT_TRUE(std::regex_search(log.Added(), dropLine)) << log.Added();
}

TEST(SlowLog, PosterBoundsTheBytesItHolds) {
    LogCapture log;
    HttpServer server(HttpServer::Mode::Hold);
    const std::string body(1000, 'b');
    // A post is charged for its URL as well as its body. With a five-digit port the URL has 52
    // bytes, so each post costs 1052 and the bound is 5260: five posts fill it exactly and a sixth
    // would need 6312.
    const size_t each = server.url().size() + body.size();
    Poster poster(Poster::Limits{1, 1000, 5000, 20000, 5 * each});
    std::vector<bool> accepted;
    for (int i = 0; i < 8; ++i) accepted.push_back(poster.Post(server.url(), body));
    // The count bounds would take all eight; the bytes take five.
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, true, false, false, false}));
    EXPECT_EQ(poster.Dropped(), 3u);
    // The total covers the post in flight as well as the four in the queue.
    EXPECT_EQ(poster.HeldBytes(), 5 * each);
    // A record larger than the whole bound never fits.
    EXPECT_FALSE(poster.Post(server.url(), std::string(6 * each, 'x')));
    EXPECT_EQ(poster.Dropped(), 4u);

    ASSERT_TRUE(server.WaitHeld(1));
    server.Release();
    poster.WaitIdle();
    // Only the accepted posts arrive; a refused one is not kept for later.
    EXPECT_EQ(server.Requests().size(), 5u);
    EXPECT_EQ(poster.HeldBytes(), 0u);
    // Delivered posts gave their bytes back.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(poster.Post(server.url(), body)) << i;
    poster.WaitIdle();
    // Five more posts fit only because the first five returned their bytes, which makes ten
    // requests in all.
    EXPECT_EQ(server.Requests().size(), 10u);
    EXPECT_EQ(poster.Dropped(), 4u);
}

TEST(SlowLog, CutPayloadBetweenCharactersWithAMarker) {
    std::string euros;
    // Each euro sign takes three bytes in UTF-8, so the string has 120 bytes.
    for (int i = 0; i < 40; ++i) euros += "\xe2\x82\xac";
    struct Case {
        std::string payload;
        size_t max;
        std::string want;
    };
    // At 65 bytes the marker takes 28, and 36 + 28 fills the 64. At 100 bytes 35 are kept and the
    // total is 63, which fits a marker given room for three digits, as many as 100 has. For the
    // euros 35 falls back to 33, eleven whole characters, leaving 87 bytes out.
    const std::vector<Case> cases = {
        {"short", 64, "short"},
        {std::string(64, 'a'), 64, std::string(64, 'a')},
        {std::string(65, 'a'), 64, std::string(36, 'a') + "...[cut: 29 bytes not shown]"},
        {std::string(100, 'a'), 64, std::string(35, 'a') + "...[cut: 65 bytes not shown]"},
        // 35 bytes would end inside the twelfth euro sign
        {euros, 64, euros.substr(0, 33) + "...[cut: 87 bytes not shown]"},
        {std::string(100, 'a'), 10, std::string(35, 'a') + "...[cut: 65 bytes not shown]"},
    };
    for (const auto& c : cases) {
        std::string got = CutPayload(c.payload, c.max);
        EXPECT_EQ(got, c.want) << c.payload.size() << " " << c.max;
        // A limit under 64 acts as 64, as the case with 10 shows.
        EXPECT_LE(got.size(), std::max<size_t>(c.max, 64));
    }
    std::string mb(1 << 20, 'x');
    std::string got = CutPayload(mb);
    EXPECT_LE(got.size(), kMaxReqPayload);
    // The marker for a 1 MiB payload needs at most 33 bytes: 26 of fixed text and up to 7 digits.
    // A slack of 40 is therefore enough, and a result much shorter would mean that too much was
    // cut.
    EXPECT_GT(got.size(), kMaxReqPayload - 40);
    // The payload is all x, so the marker's position equals the number of bytes kept. That number
    // and the one in the marker must add up to the full size.
    size_t kept = got.find("...[cut: ");
    ASSERT_NE(kept, std::string::npos);
    EXPECT_EQ(got.substr(kept),
              "...[cut: " + std::to_string(mb.size() - kept) + " bytes not shown]");
}

// A line of the slow-query file is the record the table service gets inside "body".
TEST(SlowLog, LineIsTheRecordOfTheBody) {
    SlowLog empty;
    empty.QueryTime = 7;
    for (const SlowLog& rec : {Sample(), empty}) {
        std::string body = EncodeBody(rec);
        std::string line = EncodeLine(rec);
        ASSERT_EQ(line.back(), '\n');
        // Sample's payload ends in a newline. It has to be written in escaped form, or the record
        // would spread over two lines of the file.
        EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the payload
        EXPECT_EQ("{\"body\":" + line.substr(0, line.size() - 1) + "}", body);
        EXPECT_EQ(EncodeRecord(rec) + "\n", line);
    }
    EXPECT_EQ(EncodeLine(empty),
              "{\"pelluxVer\":\"\",\"appId\":\"\",\"appName\":\"\",\"hostname\":\"\","
              "\"queryTime\":7,\"reqPayload\":\"\"}\n");
}

TEST(SlowLog, SaveAppendsLinesToTheFileTheSettingsName) {
    LogCapture log;
    const std::string path =
        ::testing::TempDir() + "baas_slow_" + std::to_string(::getpid()) + ".jsonl";
    {
        // The file starts with a line of its own, which shows that Save appends and does not
        // truncate.
        std::ofstream old(path);
        old << "an old line\n";
    }
    auto conf = std::make_shared<FileConf>(path);
    SlowLog second = Sample();
    second.QueryTime = 2;
    second.ReqPayload = std::string(1 << 20, 'y');  // cut as for the table service
    Save(Sample(), conf);
    Save(second, conf);
    DefaultPoster().WaitIdle();
    // The same cut is applied here to build the expected line. The comparison also fixes the
    // order: records stand in the file in the order they were saved.
    second.ReqPayload = CutPayload(second.ReqPayload);
    EXPECT_EQ(readAll(path), "an old line\n" + EncodeLine(Sample()) + EncodeLine(second));
    EXPECT_EQ(log.Added(), "");
    ::unlink(path.c_str());
}

// A file that cannot be written loses its lines with one line when that starts and one
// when it can be written again; clients never hear of it.
TEST(SlowLog, AnUnwritableFileIsLoggedOnceAndItsRecoveryOnce) {
    LogCapture log;
    // The directory is not created yet, so opening the file fails for the first three records.
    const std::string dir = ::testing::TempDir() + "baas_slowdir_" + std::to_string(::getpid());
    const std::string path = dir + "/slow.jsonl";
    auto conf = std::make_shared<FileConf>(path);
    for (int i = 0; i < 3; ++i) {
        Save(Sample(), conf);
        // Waiting after each Save settles one failed write before the next begins, so the single
        // line in the log stands for three separate failures.
        DefaultPoster().WaitIdle();
    }
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    Save(Sample(), conf);
    Save(Sample(), conf);
    DefaultPoster().WaitIdle();
    // Only the two later records are in the file: the three that failed are lost, not written
    // afterwards.
    EXPECT_EQ(readAll(path), EncodeLine(Sample()) + EncodeLine(Sample()));
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());

    std::vector<std::string> lines;
    std::istringstream in(log.Added());
    // 20 is the length of the date, the time and the two spaces, as in "2000/01/02 03:04:05 ".
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(20));
    // The first failure is logged at once and the others only counted. The count of 3 in the
    // second line includes that first record.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "request.(*SlowLog)Save.e5: slow-query file " + utils::Quote(path) +
                             ": No such file or directory; records are dropped until it can be "
                             "written",
                         "request.(*SlowLog)Save: slow-query file " + utils::Quote(path) +
                             " written again, 3 records were dropped"}));
}

// Lines count against the poster's bounds as posts do, and give their bytes back once
// written.
TEST(SlowLog, FileLinesShareThePostersBounds) {
    LogCapture log;
    const std::string path =
        ::testing::TempDir() + "baas_bounds_" + std::to_string(::getpid()) + ".jsonl";
    const std::string line(100, 'l');
    // A line is charged for its path too, as a post is for its URL.
    const size_t each = path.size() + line.size();
    Poster poster(Poster::Limits{1, 1000, 5000, 20000, 2 * each});
    // The text alone would fill the bound exactly; with the path added it goes over and is refused
    // at once.
    EXPECT_FALSE(poster.Append(path, std::string(2 * each, 'x')));
    EXPECT_EQ(poster.Dropped(), 1u);
    // Ten lines cost five times the bound in total, so they are all accepted only if each gives
    // its bytes back by the time WaitIdle returns.
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(poster.Append(path, line)) << i;
        poster.WaitIdle();
    }
    EXPECT_EQ(poster.HeldBytes(), 0u);
    EXPECT_EQ(poster.Dropped(), 1u);
    std::string want;
    // Append writes the text as given and adds no newline, so the lines run together. The refused
    // text of x must not appear.
    for (int i = 0; i < 10; ++i) want += line;
    EXPECT_EQ(readAll(path), want);
    ::unlink(path.c_str());
}

TEST(SlowLog, SaveCutsALongPayload) {
    LogCapture log;
    HttpServer server(HttpServer::Mode::Ok);
    SlowLog rec = Sample();
    rec.ReqPayload = std::string(1 << 20, 'x');
    Save(rec, std::make_shared<FakeConf>(server.url()));
    DefaultPoster().WaitIdle();
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Cutting the local record the same way gives the body that Save should have sent.
    rec.ReqPayload = CutPayload(rec.ReqPayload);
    EXPECT_EQ(reqs[0].body, EncodeBody(rec));
    // The x characters need no escaping, so the body is the cut payload plus the other fields and
    // the JSON around them, for which 300 bytes are ample.
    EXPECT_LT(reqs[0].body.size(), kMaxReqPayload + 300);
    EXPECT_EQ(log.Added(), "");
}

}  // namespace
}  // namespace pellux::statistics::baas
