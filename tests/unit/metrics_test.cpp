// The StatsD client against UDP sinks on loopback: bucket names, line formats, batching
// into datagrams of whole lines, silent clients, and replacement of the process-wide client.
#include "statistics/metrics.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellux::statistics::metrics {
namespace {

// A UDP socket bound on 127.0.0.1. Receiving waits at most 5 s, so a missing datagram
// fails the test instead of hanging it.
class Sink {
  public:
    // Port 0 lets the kernel pick a free port, while a given port is how a test brings a server up
    // on a number it already knows. A failed bind does not stop construction; it only shows in
    // bound(), so tests that ask for a fixed port check that first.
    explicit Sink(uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // After getsockname the address holds the port really bound, in network byte order, so
        // port() is right for a requested port and for a kernel-chosen one alike.
        port_ = ntohs(a.sin_port);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // 4 MiB is asked for because the burst tests send hundreds of lines before they start
        // reading, and UDP drops what does not fit the receive queue.
        int rcvbuf = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    ~Sink() { ::close(fd_); }
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

    // The next datagram that is not one of the empty probes.
    std::optional<std::string> Next() {
        // No UDP payload over IPv4 reaches 65536 bytes, so recv cannot cut a datagram short and
        // hide a line that is too long.
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // A timeout arrives here as well, since SO_RCVTIMEO makes recv return -1. A
            // zero-length datagram gives 0 instead, matches neither test and starts a fresh wait.
            if (n < 0) return std::nullopt;
            if (n > 0) return std::string(buf, static_cast<size_t>(n));
        }
    }

    // Datagrams until they hold n lines in all.
    std::vector<std::string> Datagrams(size_t nLines) {
        std::vector<std::string> out;
        size_t lines = 0;
        // Stops early when Next() times out, so a lost line shows up as a short result in the
        // caller's comparison. The result can also hold more than nLines, because the last
        // datagram is taken whole.
        while (lines < nLines) {
            auto d = Next();
            if (!d) break;
            // Lines are separated by newlines with none at the end, so "a:1|c\nb:2|ms" has one
            // newline and counts as 2.
            lines += static_cast<size_t>(std::count(d->begin(), d->end(), '\n')) + 1;
            out.push_back(*d);
        }
        return out;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
};

// Flattens datagrams into lines in order of arrival. Each datagram yields at least one line, and a
// trailing newline would yield an extra empty one, so a badly ended datagram makes the comparisons
// fail.
std::vector<std::string> SplitLines(const std::vector<std::string>& datagrams) {
    std::vector<std::string> lines;
    for (const auto& d : datagrams) {
        size_t start = 0;
        for (;;) {
            size_t nl = d.find('\n', start);
            lines.push_back(d.substr(start, nl == std::string::npos ? nl : nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    return lines;
}

// A port on which nothing listens: bound once to learn a free number, then released.
uint16_t FreePort() {
    // The number is read before the destructor closes the socket, which frees the port for the
    // caller to bind again.
    Sink s;
    return s.port();
}

// Settings whose only used answer is the StatsD address.
class FakeConf : public config::UserConf {
  public:
    explicit FakeConf(std::string statsd) : statsd_(std::move(statsd)) {}
    void Delete(const std::string&) override {}
    Result<std::string> GetAPI(std::string_view) const override { return Fail("none"); }
    bool GetBool(std::string_view) const override { return false; }
    std::string GetEnv() const override { return ""; }
    int64_t GetInt(std::string_view) const override { return 0; }
    int32_t GetInt32(std::string_view) const override { return 0; }
    std::string GetStatsdURL() const override { return statsd_; }
    config::StrList GetStrArr(std::string_view) const override { return {}; }
    std::string GetString(std::string_view) const override { return ""; }
    uint32_t GetUint32(std::string_view) const override { return 0; }
    bool IsDebug() const override { return false; }
    Status Reload() override { return {}; }
    void Set(const std::string&, config::Dyn) override {}

  private:
    std::string statsd_;
};

// A dot inside a part becomes an underscore and a colon becomes a dash, so that only the dots
// between parts separate levels. An empty part keeps its place, which leaves two dots in a row.
TEST(Bucket, ReplacesSeparatorsInEachPart) {
    EXPECT_EQ(Bucket({"web", "vesk.pellux", "a.b:c"}), "web.vesk_pellux.a_b-c");
    EXPECT_EQ(Bucket({"web", "vesk.pellux", "a.b:c", "ping"}), "web.vesk_pellux.a_b-c.ping");
    EXPECT_EQ(Bucket({"web", "vesk.pellux", "orders", "error"}), "web.vesk_pellux.orders.error");
    EXPECT_EQ(Bucket({"web", "vesk.pellux", "", "ping"}), "web.vesk_pellux..ping");
    EXPECT_EQ(Bucket({"::", ".."}), "--.__");
    EXPECT_EQ(Bucket(std::vector<std::string>{"web", "vesk.pellux", "a.b:c"}),
              "web.vesk_pellux.a_b-c");
    EXPECT_EQ(Bucket(std::vector<std::string>{}), "");
}

// The calls before InitStatsd meet the state without a client only if no other test of this
// process has created one, so this test has to stay ahead of the others that do.
TEST(Metrics, NoClientAndEmptyAddressStaySilent) {
    // In a fresh process no client exists yet and the calls are no-ops.
    Timing("before.init", 5000000);
    Increment("before.init");
    Flush();
    InitStatsd(FakeConf(""));
    EXPECT_FALSE(IsLive());
    Timing("x", 1);
    InitStatsdAddr("no-port");
    EXPECT_FALSE(IsLive());
    InitStatsdAddr("127.0.0.1:");
    EXPECT_FALSE(IsLive());
}

// Durations go in as nanoseconds and come out as whole milliseconds, rounded down: 1999999 gives
// 1, 999999 gives 0 and 1234567890 gives 1234. Comparing the whole vector pins the order of the
// lines too.
TEST(Metrics, LinesAndMillisecondTruncation) {
    Sink sink;
    ASSERT_TRUE(sink.bound());
    InitStatsd(FakeConf(sink.addr()));
    ASSERT_TRUE(IsLive());
    std::string b = Bucket({"web", "vesk.pellux", "a.b:c"});
    Timing(b, 1999999);
    Timing(b, 999999);
    Timing(b, 0);
    Timing(b, 1234567890);
    Increment(Bucket({"web", "vesk.pellux", "a.b:c", "error"}));
    Flush();
    auto lines = SplitLines(sink.Datagrams(5));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "web.vesk_pellux.a_b-c:1|ms",
                         "web.vesk_pellux.a_b-c:0|ms",
                         "web.vesk_pellux.a_b-c:0|ms",
                         "web.vesk_pellux.a_b-c:1234|ms",
                         "web.vesk_pellux.a_b-c.error:1|c",
                     }));
}

TEST(Metrics, BufferedLinesLeaveWithoutAnExplicitFlush) {
    Sink sink;
    InitStatsdAddr(sink.addr());
    Timing("web.vesk_pellux.orders.ping", 0);
    // Only the background flusher can send this line.
    auto d = sink.Next();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, "web.vesk_pellux.orders.ping:0|ms");
}

// Sends 302 lines: 300 short ones, one of 2004 bytes and one after it. The short lines alone come
// to 9080 bytes without newlines, so they have to be spread over several datagrams without
// splitting a line.
TEST(Metrics, BurstSplitsIntoWholeLineDatagrams) {
    Sink sink;
    InitStatsdAddr(sink.addr());
    std::vector<std::string> want;
    for (int i = 0; i < 300; ++i) {
        std::string bucket = "web.vesk_pellux.burst" + std::to_string(i);
        Timing(bucket, int64_t{i} * 1000000);
        want.push_back(bucket + ":" + std::to_string(i) + "|ms");
    }
    // A line longer than a datagram travels alone.
    std::string longBucket(2000, 'x');
    Increment(longBucket);
    want.push_back(longBucket + ":1|c");
    Timing("after.long", 2000000);
    want.push_back("after.long:2|ms");
    Flush();

    auto datagrams = sink.Datagrams(want.size());
    EXPECT_EQ(SplitLines(datagrams), want);
    EXPECT_GT(datagrams.size(), 5u);
    bool sawLong = false;
    for (const auto& d : datagrams) {
        EXPECT_FALSE(d.empty());
        EXPECT_NE(d.back(), '\n');
        if (d.find(longBucket) != std::string::npos) {
            // Comparing the full datagram shows that neither the line before nor the one after was
            // joined to the oversized line. Only this one may exceed kMaxDatagram.
            EXPECT_EQ(d, longBucket + ":1|c");
            sawLong = true;
        } else {
            EXPECT_LE(d.size(), kMaxDatagram);
        }
    }
    EXPECT_TRUE(sawLong);
}

TEST(Metrics, RefusedPortAtCreationStaysSilentUntilRecreated) {
    uint16_t port = FreePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    InitStatsdAddr(addr);
    EXPECT_FALSE(IsLive());

    Sink sink(port);  // the server comes up after the client was created
    ASSERT_TRUE(sink.bound());
    Timing("while.silent", 1000000);
    Increment("while.silent");
    Flush();
    EXPECT_FALSE(IsLive());

    // A new client (the settings refresh makes one when the address text changes) works;
    // replacing the silent one sends nothing of what it was given.
    InitStatsdAddr(addr);
    ASSERT_TRUE(IsLive());
    Timing("after.recreate", 3000000);
    Flush();
    // Had the silent client kept its lines, "while.silent" would arrive ahead of this text or
    // within the same datagram, and the exact comparison would fail.
    auto d = sink.Next();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, "after.recreate:3|ms");
}

TEST(Metrics, ReplacedClientStillSendsItsBufferedLines) {
    Sink first, second;
    InitStatsdAddr(first.addr());
    Timing("to.first", 7000000);
    // No Flush comes before this replacement, and the one below runs when the second client is
    // already current, so "to.first" has to leave through the client being replaced.
    InitStatsdAddr(second.addr());
    Timing("to.second", 8000000);
    Flush();
    auto a = first.Next();
    auto b = second.Next();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a, "to.first:7|ms");
    EXPECT_EQ(*b, "to.second:8|ms");
}

TEST(Metrics, ConcurrentSendersAndReplacementLoseNoLine) {
    Sink sink;
    InitStatsdAddr(sink.addr());
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string b = "t" + std::to_string(t);
            for (int i = 0; i < kPerThread; ++i) Timing(b, int64_t{i} * 1000000);
        });
    }
    // Swaps the client while the senders may still be running. Every client points at the same
    // sink, so a line lost in a handover would leave the total below 4 * 500 = 2000.
    for (int r = 0; r < 5; ++r) InitStatsdAddr(sink.addr());
    for (auto& th : threads) th.join();
    Flush();
    auto lines = SplitLines(sink.Datagrams(kThreads * kPerThread));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    // Each sender's lines arrive whole; a sender's own order holds within one client.
    std::vector<int> counts(kThreads, 0);
    for (const auto& l : lines) {
        ASSERT_EQ(l[0], 't') << l;
        size_t colon = l.find(':');
        ASSERT_NE(colon, std::string::npos) << l;
        ASSERT_EQ(l.substr(l.size() - 3), "|ms") << l;
        // For "t2:17|ms" the colon is at index 2, so substr(1, 1) gives "2" and the line counts
        // for sender 2.
        counts[std::stoi(l.substr(1, colon - 1))]++;
    }
    for (int c : counts) EXPECT_EQ(c, kPerThread);
}

}  // namespace
}  // namespace pellux::statistics::metrics
