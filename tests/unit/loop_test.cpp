// The per-thread event loop: a framed echo session over socket pairs and loopback TCP with
// tiny socket buffers (partial reads and writes on both ends, messages in 1-byte pieces,
// pipelined messages), closes inside a batch, deadline lists, posts from other threads, the
// buffers' free list and the socket helpers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "loop/event_loop.hpp"
#include "loop/iobuf.hpp"
#include "loop/socket_io.hpp"

using namespace pellux::loop;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------
// Sockets

enum class Transport { Unix, Tcp };

std::string Name(Transport t) {
    return t == Transport::Unix ? "Unix" : "Tcp";
}

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void ShrinkBuffers(int fd, int bytes) {
    if (bytes <= 0) return;
    Check(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0, "SO_SNDBUF");
    Check(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0, "SO_RCVBUF");
}

// Two connected non-blocking stream sockets; bufBytes > 0 shrinks the buffers of both.
struct Pair {
    int client = -1;
    int server = -1;
};

Pair Connected(Transport t, int bufBytes) {
    if (t == Transport::Unix) {
        int sv[2];
        Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0,
              "socketpair");
        ShrinkBuffers(sv[0], bufBytes);
        ShrinkBuffers(sv[1], bufBytes);
        return {sv[0], sv[1]};
    }
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(l >= 0, "socket");
    // Set before the handshake, so the window is agreed small from the start.
    ShrinkBuffers(l, bufBytes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    Check(listen(l, 1) == 0, "listen");
    socklen_t len = sizeof addr;
    Check(getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(c >= 0, "socket");
    ShrinkBuffers(c, bufBytes);
    Check(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
    const int s = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    Check(s >= 0, "accept4");
    close(l);
    Check(fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK) == 0, "O_NONBLOCK");
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {c, s};
}

bool FdOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Reads n bytes from a non-blocking socket (fewer if it ends or stays silent for long).
Bytes RecvExactly(int fd, size_t n) {
    Bytes got;
    while (got.size() < n) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1) break;
        uint8_t chunk[4096];
        const ssize_t r = recv(fd, chunk, std::min(sizeof chunk, n - got.size()), 0);
        if (r <= 0) break;
        got.insert(got.end(), chunk, chunk + r);
    }
    return got;
}

// Runs batches until done() holds. Gives up after many consecutive batches in which nothing
// happened (a lost edge would otherwise hang the test): a guard, not a measurement.
template <class Done>
bool RunUntil(EventLoop& loop, Done done) {
    int idle = 0;
    while (!done()) {
        if (loop.RunOnce(100)) {
            idle = 0;
        } else if (++idle == 100) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Messages: a 4-byte little-endian length that counts itself, then the body.

constexpr size_t kHeader = 4;
constexpr size_t kMaxMessage = 16 << 20;

Bytes Message(uint32_t total, uint8_t seed) {
    Bytes m(total);
    for (size_t i = 0; i < 4; ++i) m[i] = static_cast<uint8_t>(total >> (8 * i));
    for (size_t i = kHeader; i < total; ++i) m[i] = static_cast<uint8_t>(seed + i * 131);
    return m;
}

size_t LengthOf(const uint8_t* p) {
    return size_t{p[0]} | size_t{p[1]} << 8 | size_t{p[2]} << 16 | size_t{p[3]} << 24;
}

// ---------------------------------------------------------------------------------------
// The session under test, in the shape the proxy's sessions take: read one whole message,
// write it back, then the next; no reading while a reply is pending; no buffer while idle;
// a read deadline per message; bookkeeping deferred to the end of the batch.

constexpr auto kReadTimeout = 30s;

class EchoSession final : public Handler {
  public:
    EchoSession(EventLoop& loop, int fd) : loop_(loop), fd_(fd) { deadline_.s = this; }

    void OnEvents(uint32_t ev) override {
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
        if (ev & EPOLLRDHUP) peerDone_ = true;
        if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
        drive();
    }
    // The test owns the session.
    void Release() override { released = true; }

    size_t bytesRead = 0;
    size_t replies = 0;
    size_t bookkept = 0;
    size_t writeBlocks = 0;  // writes that found the socket buffer full
    size_t emptyReads = 0;   // reads that found nothing (EAGAIN)
    size_t timeouts = 0;
    bool failed = false;
    bool released = false;
    size_t maxCapacity = 0;

  private:
    struct ReadDeadline final : Deadline {
        EchoSession* s = nullptr;
        void OnDeadline() override {
            ++s->timeouts;
            s->close();
        }
    };

    void close() {
        deadline_.Disarm();
        loop_.Close(*this, fd_);
    }
    void fail() {
        failed = true;
        close();
    }

    void drive() {
        for (;;) {
            if (msgLen_ > 0) {
                if (!writable_) return;
                auto w = WriteFrom(fd_, in_.Bytes().subspan(written_, msgLen_ - written_));
                written_ += w.bytes;
                if (w.err) return fail();
                if (w.wouldBlock) {
                    ++writeBlocks;
                    writable_ = false;
                    return;
                }
                in_.Consume(msgLen_);
                msgLen_ = written_ = 0;
                ++replies;
                loop_.Defer([this] { ++bookkept; });
                continue;
            }
            size_t want = kHeader;
            if (in_.Size() >= kHeader) {
                want = LengthOf(in_.Data());
                if (want < kHeader || want > kMaxMessage) return fail();
                if (in_.Size() >= want) {
                    msgLen_ = want;
                    deadline_.Disarm();
                    continue;
                }
            }
            if (in_.Empty()) in_.Release();
            if (!readable_) return;
            auto r = ReadInto(fd_, in_, want);
            bytesRead += r.bytes;
            if (in_.Capacity() > maxCapacity) maxCapacity = in_.Capacity();
            if (r.err) return fail();
            if (r.bytes > 0 && !deadline_.Armed())
                loop_.Deadlines(kReadTimeout).Arm(deadline_, loop_.Now());
            if (r.wouldBlock) ++emptyReads;
            // After the peer's FIN the socket stays readable (the next read finds the end),
            // and no further edge would say so.
            if (r.wouldBlock || (r.drained && !peerDone_)) readable_ = false;
            if (r.peerClosed) return close();
        }
    }

    EventLoop& loop_;
    int fd_;
    IoBuf in_;
    size_t msgLen_ = 0;
    size_t written_ = 0;
    bool readable_ = false;
    bool writable_ = false;
    bool peerDone_ = false;
    ReadDeadline deadline_;
};

// The far end: sends its queued bytes as fast as the socket takes them, collects what comes
// back.
class Peer final : public Handler {
  public:
    Peer(int fd, size_t capacity) : fd_(fd) {
        out_.reserve(capacity);
        received.reserve(capacity);
    }
    void Send(const Bytes& b) {
        out_.insert(out_.end(), b.begin(), b.end());
        drive();
    }
    void OnEvents(uint32_t ev) override {
        if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) writable_ = true;
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) readable_ = true;
        drive();
    }
    void Release() override {}

    Bytes received;
    size_t writeBlocks = 0;
    int err = 0;

  private:
    void drive() {
        for (bool progress = true; progress && err == 0;) {
            progress = false;
            if (writable_ && sent_ < out_.size()) {
                auto w = WriteFrom(fd_, std::span(out_).subspan(sent_));
                sent_ += w.bytes;
                err = w.err;
                if (w.wouldBlock) {
                    writable_ = false;
                    ++writeBlocks;
                }
                progress |= w.bytes > 0;
            }
            if (readable_) {
                auto r = ReadInto(fd_, in_, IoBuf::kInitialSize);
                received.insert(received.end(), in_.Data(), in_.Data() + in_.Size());
                in_.Consume(in_.Size());
                if (r.drained) readable_ = false;
                if (r.err) err = r.err;
                progress |= r.bytes > 0;
            }
        }
        in_.Release();
    }

    int fd_;
    Bytes out_;
    size_t sent_ = 0;
    IoBuf in_;
    bool readable_ = false;
    bool writable_ = false;
};

// A poller that reports how many events each wait delivered (to see what shared a batch)
// and how many waits have begun (to see that the loop sleeps).
class CountingPoller final : public Poller {
  public:
    pellux::Status Add(int fd, void* tag, uint32_t events) override {
        return inner_.Add(fd, tag, events);
    }
    pellux::Status Remove(int fd) override { return inner_.Remove(fd); }
    pellux::Result<size_t> Wait(std::span<PollEvent> out, int timeoutMs) override {
        waitsBegun.fetch_add(1);
        auto n = inner_.Wait(out, timeoutMs);
        if (n) batches.push_back(*n);
        return n;
    }
    std::vector<size_t> batches;  // loop thread only
    std::atomic<int> waitsBegun{0};

  private:
    EpollPoller inner_;
};

// ---------------------------------------------------------------------------------------
// Echo transfers

constexpr int kTinyBuffer = 4096;

struct TransferCase {
    const char* name;
    std::vector<uint32_t> sizes;  // the messages, all sent in one go
    bool serverMustBlock;         // a reply larger than the socket buffers
};

std::vector<uint32_t> Repeat(size_t n, uint32_t size) {
    return std::vector<uint32_t>(n, size);
}
std::vector<uint32_t> Mixed(size_t n) {
    std::vector<uint32_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint32_t>(kHeader + (i * 37) % 300));
    return v;
}

const TransferCase kTransfers[] = {
    {"OneMiBMessage", {1u << 20}, true},
    {"PipelinedFourKiBMessages", Repeat(256, 4096), false},
    {"PipelinedSmallMessagesOfMixedSizes", Mixed(1000), false},
};

class EchoTransfer : public ::testing::TestWithParam<std::tuple<Transport, TransferCase>> {};

TEST_P(EchoTransfer, EveryMessageComesBackIntactAndInOrder) {
    const auto [transport, c] = GetParam();
    EventLoop loop;
    const Pair p = Connected(transport, kTinyBuffer);
    Bytes all;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        Bytes m = Message(c.sizes[i], static_cast<uint8_t>(i));
        all.insert(all.end(), m.begin(), m.end());
    }
    EchoSession session(loop, p.server);
    Peer peer(p.client, all.size());
    ASSERT_TRUE(loop.Add(p.server, session));
    ASSERT_TRUE(loop.Add(p.client, peer));
    peer.Send(all);

    ASSERT_TRUE(RunUntil(
        loop, [&] { return peer.received.size() >= all.size() || peer.err || session.failed; }))
        << "stalled at " << peer.received.size() << " of " << all.size() << " bytes";
    EXPECT_EQ(peer.err, 0);
    EXPECT_FALSE(session.failed);
    EXPECT_EQ(peer.received.size(), all.size());
    EXPECT_TRUE(peer.received == all) << "echoed bytes differ";
    EXPECT_EQ(session.replies, c.sizes.size());
    EXPECT_EQ(session.bookkept, session.replies);
    // The edge-triggered paths were taken: the peer's write of everything at once filled
    // the buffers, and so did a reply larger than them.
    EXPECT_GT(peer.writeBlocks, 0u);
    if (c.serverMustBlock) {
        EXPECT_GT(session.writeBlocks, 0u);
    }

    loop.Close(session, p.server);
    loop.Close(peer, p.client);
    loop.RunOnce(0);
    EXPECT_TRUE(session.released);
}

INSTANTIATE_TEST_SUITE_P(Loop, EchoTransfer,
                         ::testing::Combine(::testing::Values(Transport::Unix, Transport::Tcp),
                                            ::testing::ValuesIn(kTransfers)),
                         [](const auto& info) {
                             return Name(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

class EchoPieces : public ::testing::TestWithParam<Transport> {};

// A request trickling in one byte at a time, its length field split too: no reply until the
// last byte, then exactly one, and no read that finds nothing.
TEST_P(EchoPieces, RequestInOneBytePieces) {
    EventLoop loop;
    const Pair p = Connected(GetParam(), 0);
    EchoSession session(loop, p.server);
    ASSERT_TRUE(loop.Add(p.server, session));
    const Bytes m = Message(300, 9);
    for (size_t i = 0; i < m.size(); ++i) {
        ASSERT_EQ(send(p.client, &m[i], 1, MSG_NOSIGNAL), 1);
        ASSERT_TRUE(RunUntil(loop, [&] { return session.bytesRead == i + 1 || session.failed; }))
            << "byte " << i << " never read";
        ASSERT_EQ(session.replies, i + 1 == m.size() ? 1u : 0u) << "after byte " << i;
    }
    EXPECT_EQ(session.emptyReads, 0u);
    EXPECT_EQ(RecvExactly(p.client, m.size()), m);
    loop.Close(session, p.server);
    loop.RunOnce(0);
    close(p.client);
}

// The peer closes after its request: the reply still goes out, then the session ends.
TEST_P(EchoPieces, PeerClosingAfterItsRequestStillGetsTheReplyThenTheSessionEnds) {
    EventLoop loop;
    const Pair p = Connected(GetParam(), 0);
    EchoSession session(loop, p.server);
    ASSERT_TRUE(loop.Add(p.server, session));
    const Bytes m = Message(100, 3);
    ASSERT_EQ(send(p.client, m.data(), m.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m.size()));
    ASSERT_EQ(shutdown(p.client, SHUT_WR), 0);
    ASSERT_TRUE(RunUntil(loop, [&] { return session.released; }));
    EXPECT_EQ(session.replies, 1u);
    EXPECT_FALSE(FdOpen(p.server));
    EXPECT_EQ(RecvExactly(p.client, m.size()), m);
    close(p.client);
}

INSTANTIATE_TEST_SUITE_P(Loop, EchoPieces, ::testing::Values(Transport::Unix, Transport::Tcp),
                         [](const auto& info) { return Name(info.param); });

// Once warm, a request and its reply cost no allocation: buffers come from the free list,
// deadlines and closes are intrusive, deferred work fits std::function's own storage.
TEST(EventLoop, RoundTripAllocatesNothingOnceWarm) {
    EventLoop loop;
    const Pair p = Connected(Transport::Unix, 0);
    EchoSession session(loop, p.server);
    constexpr size_t kRounds = 200;
    const Bytes m = Message(200, 1);
    Peer peer(p.client, m.size() * (kRounds + 4));
    ASSERT_TRUE(loop.Add(p.server, session));
    ASSERT_TRUE(loop.Add(p.client, peer));
    auto roundTrip = [&] {
        const size_t want = peer.received.size() + m.size();
        peer.Send(m);
        return RunUntil(loop, [&] { return peer.received.size() >= want; });
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(roundTrip());
    bool ok = true;
    const size_t bytes = pellux::test::AllocatedBy([&] {
        for (size_t i = 0; i < kRounds && ok; ++i) ok = roundTrip();
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(session.replies, kRounds + 3);
    EXPECT_EQ(bytes, 0u);
    loop.Close(session, p.server);
    loop.Close(peer, p.client);
    loop.RunOnce(0);
}

// ---------------------------------------------------------------------------------------
// Closes inside a batch

// Writes what happens to it into a trace that outlives it; deletes itself on Release.
class Traced final : public Handler {
  public:
    Traced(std::vector<std::string>& trace, std::string name, int fd)
        : trace(trace), name(std::move(name)), fd(fd) {}
    void OnEvents(uint32_t) override {
        trace.push_back("events " + name);
        if (onEvents) onEvents();
    }
    void Release() override {
        trace.push_back("release " + name + (FdOpen(fd) ? " open" : " closed"));
        if (onRelease) onRelease();
        delete this;
    }
    std::vector<std::string>& trace;
    const std::string name;
    const int fd;
    std::function<void()> onEvents;
    std::function<void()> onRelease;
};

// Readiness for input only: a writable socket would report an EPOLLOUT edge at once.
constexpr uint32_t kInputOnly = EPOLLIN | EPOLLRDHUP | EPOLLET;

// Two readable sockets in one batch: whichever handler runs first closes the other, whose
// event is then not delivered. With an immediate close the second event would reach a
// deleted handler (AddressSanitizer: heap-use-after-free).
TEST(EventLoopClose, HandlerClosedByAnotherInTheSameBatchGetsNoMoreEvents) {
    auto counting = std::make_unique<CountingPoller>();
    auto* poller = counting.get();
    // Outlives the loop, whose destructor would release what is still closing.
    std::vector<std::string> trace;
    EventLoop loop(std::move(counting));
    const Pair one = Connected(Transport::Unix, 0);
    const Pair two = Connected(Transport::Unix, 0);
    auto* a = new Traced(trace, "a", one.server);
    auto* b = new Traced(trace, "b", two.server);
    a->onEvents = [&, a, b] {
        loop.Close(*b, b->fd);
        loop.Close(*a, a->fd);
    };
    b->onEvents = [&, a, b] {
        loop.Close(*a, a->fd);
        loop.Close(*b, b->fd);
    };
    ASSERT_TRUE(loop.Add(one.server, *a, kInputOnly));
    ASSERT_TRUE(loop.Add(two.server, *b, kInputOnly));
    ASSERT_EQ(write(one.client, "x", 1), 1);
    ASSERT_EQ(write(two.client, "y", 1), 1);

    ASSERT_TRUE(loop.RunOnce(1000));
    ASSERT_EQ(poller->batches.size(), 1u);
    ASSERT_EQ(poller->batches[0], 2u) << "both sockets must be ready in the same batch";
    ASSERT_EQ(trace.size(), 3u) << ::testing::PrintToString(trace);
    const std::string first = trace[0] == "events a" ? "a" : "b";
    const std::string second = first == "a" ? "b" : "a";
    EXPECT_EQ(trace[0], "events " + first);
    EXPECT_EQ(trace[1], "release " + second + " closed");
    EXPECT_EQ(trace[2], "release " + first + " closed");
    EXPECT_FALSE(loop.RunOnce(0));
    EXPECT_EQ(trace.size(), 3u);
    close(one.client);
    close(two.client);
}

TEST(EventLoopClose, ClosesAreDeferredToTheEndOfTheBatchAndCarriedOutOnce) {
    struct Case {
        const char* name;
        // Sets up handlers a and b (both with a byte to read unless said otherwise).
        std::function<void(EventLoop&, Traced&, Traced&)> arrange;
        bool bReadable;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"a handler closing itself twice is released once",
         [](EventLoop& loop, Traced& a, Traced& b) {
             a.onEvents = [&loop, &a] {
                 loop.Close(a, a.fd);
                 loop.Close(a, a.fd);
             };
             loop.Close(b, b.fd);
         },
         false,
         {"events a", "release b closed", "release a closed"}},
        {"closed before the batch: its waiting event is dropped",
         [](EventLoop& loop, Traced& a, Traced& b) {
             loop.Close(a, a.fd);
             loop.Close(b, b.fd);
         },
         true,
         {"release a closed", "release b closed"}},
        {"a release that closes another is carried out in the same batch",
         [](EventLoop& loop, Traced& a, Traced& b) {
             a.onEvents = [&loop, &a] { loop.Close(a, a.fd); };
             a.onRelease = [&loop, &b] { loop.Close(b, b.fd); };
         },
         false,
         {"events a", "release a closed", "release b closed"}},
        {"work deferred by a release runs in the same batch",
         [](EventLoop& loop, Traced& a, Traced& b) {
             a.onEvents = [&loop, &a] { loop.Close(a, a.fd); };
             a.onRelease = [&loop, &b] { loop.Defer([&loop, &b] { loop.Close(b, b.fd); }); };
         },
         false,
         {"events a", "release a closed", "release b closed"}},
        {"deferred work runs before the closes and may close",
         [](EventLoop& loop, Traced& a, Traced& b) {
             a.onEvents = [&loop, &a, &b] {
                 loop.Close(a, a.fd);
                 loop.Defer([&loop, &b] { loop.Close(b, b.fd); });
             };
         },
         false,
         {"events a", "release a closed", "release b closed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> trace;
        EventLoop loop;
        const Pair one = Connected(Transport::Unix, 0);
        const Pair two = Connected(Transport::Unix, 0);
        auto* a = new Traced(trace, "a", one.server);
        auto* b = new Traced(trace, "b", two.server);
        ASSERT_TRUE(loop.Add(one.server, *a, kInputOnly));
        ASSERT_TRUE(loop.Add(two.server, *b, kInputOnly));
        ASSERT_EQ(write(one.client, "x", 1), 1);
        if (c.bReadable) {
            ASSERT_EQ(write(two.client, "y", 1), 1);
        }
        c.arrange(loop, *a, *b);
        loop.RunOnce(1000);
        EXPECT_EQ(trace, c.want);
        close(one.client);
        close(two.client);
    }
}

// ---------------------------------------------------------------------------------------
// Deadlines

// Appends its name to a shared record when it fires.
struct Named final : Deadline {
    Named(std::string* record, char name) : record(record), name(name) {}
    void OnDeadline() override {
        *record += name;
        if (onFire) onFire();
    }
    std::string* record;
    char name;
    std::function<void()> onFire;
};

struct ListOp {
    enum Kind { Arm, Disarm, Expire } kind;
    char name;  // a, b or c; unused by Expire
    int ms;     // the time of Arm or Expire, from the start
};

struct ListCase {
    const char* name;
    std::vector<ListOp> ops;
    const char* fired;  // names in firing order, "|" after each Expire
};

class DeadlineListOrder : public ::testing::TestWithParam<ListCase> {};

TEST_P(DeadlineListOrder, FiresInExpiryOrder) {
    const auto& c = GetParam();
    const Clock::time_point t0{};
    DeadlineList list(10ms);
    std::string fired;
    Named a(&fired, 'a'), b(&fired, 'b'), d(&fired, 'c');
    auto node = [&](char n) -> Named& { return n == 'a' ? a : n == 'b' ? b : d; };
    for (const auto& op : c.ops) {
        const auto at = t0 + std::chrono::milliseconds(op.ms);
        switch (op.kind) {
            case ListOp::Arm:
                list.Arm(node(op.name), at);
                break;
            case ListOp::Disarm:
                list.Disarm(node(op.name));
                break;
            case ListOp::Expire:
                list.Expire(at);
                fired += '|';
                break;
        }
    }
    EXPECT_EQ(fired, c.fired);
    EXPECT_EQ(list.Empty(), !a.Armed() && !b.Armed() && !d.Armed());
}

using Op = ListOp;
INSTANTIATE_TEST_SUITE_P(
    Loop, DeadlineListOrder,
    ::testing::Values(
        ListCase{"InArmingOrder",
                 {{Op::Arm, 'a', 0},
                  {Op::Arm, 'b', 1},
                  {Op::Arm, 'c', 2},
                  {Op::Expire, 0, 11},
                  {Op::Expire, 0, 12}},
                 "ab|c|"},
        ListCase{"NotBeforeItsTime",
                 {{Op::Arm, 'a', 0}, {Op::Expire, 0, 9}, {Op::Expire, 0, 10}},
                 "|a|"},
        ListCase{"DisarmedBeforeExpiry",
                 {{Op::Arm, 'a', 0}, {Op::Arm, 'b', 0}, {Op::Disarm, 'a', 0}, {Op::Expire, 0, 100}},
                 "b|"},
        ListCase{"DisarmTwiceAndDisarmUnarmed",
                 {{Op::Arm, 'a', 0},
                  {Op::Disarm, 'a', 1},
                  {Op::Disarm, 'a', 2},
                  {Op::Disarm, 'b', 3},
                  {Op::Arm, 'c', 4},
                  {Op::Expire, 0, 100}},
                 "c|"},
        ListCase{"RearmMovesToTheTail",
                 {{Op::Arm, 'a', 0},
                  {Op::Arm, 'b', 1},
                  {Op::Arm, 'a', 2},
                  {Op::Expire, 0, 11},
                  {Op::Expire, 0, 12}},
                 "b|a|"},
        ListCase{"RearmMovesExpiryLater",
                 {{Op::Arm, 'a', 0}, {Op::Arm, 'a', 5}, {Op::Expire, 0, 10}, {Op::Expire, 0, 15}},
                 "|a|"},
        ListCase{"AnOlderNowDoesNotJumpTheQueue",
                 {{Op::Arm, 'a', 5}, {Op::Arm, 'b', 0}, {Op::Expire, 0, 14}, {Op::Expire, 0, 15}},
                 "|ab|"},
        ListCase{"ArmedAfterASweepWithAnOlderNow",
                 {{Op::Expire, 0, 50}, {Op::Arm, 'a', 0}, {Op::Expire, 0, 59}, {Op::Expire, 0, 60}},
                 "||a|"}),
    [](const auto& info) { return std::string(info.param.name); });

// A deadline that arms itself again when it fires waits for the next sweep, even in a list
// of no duration (which counts as the shortest there is).
TEST(DeadlineList, ReArmingFromItsCallbackDoesNotFireAgainInTheSameSweep) {
    DeadlineList list(Clock::duration::zero());
    std::string fired;
    Named a(&fired, 'a');
    int rearms = 0;
    a.onFire = [&] {
        if (++rearms < 100) list.Arm(a, Clock::time_point{} + 5ms);
    };
    list.Arm(a, Clock::time_point{});
    EXPECT_EQ(list.Expire(Clock::time_point{} + 5ms), 1u);
    EXPECT_EQ(fired, "a");
    EXPECT_TRUE(a.Armed());
    EXPECT_GT(a.At(), Clock::time_point{} + 5ms);
}

TEST(DeadlineList, DestroyingAnArmedDeadlineTakesItOut) {
    std::string fired;
    DeadlineList list(10ms);
    Named a(&fired, 'a');
    {
        Named gone(&fired, 'x');
        list.Arm(a, Clock::time_point{});
        list.Arm(gone, Clock::time_point{});
    }
    EXPECT_FALSE(list.Empty());
    EXPECT_EQ(list.Expire(Clock::time_point{} + 1h), 1u);
    EXPECT_EQ(fired, "a");
    EXPECT_TRUE(list.Empty());
    {
        Named alone(&fired, 'y');
        list.Arm(alone, Clock::time_point{} + 2h);
    }
    EXPECT_TRUE(list.Empty());
}

// All due in one sweep (armed long ago): the loop fires them across its lists in expiry
// order, not list after list.
TEST(EventLoopDeadlines, OneSweepFiresAcrossListsInExpiryOrder) {
    EventLoop loop;
    std::string fired;
    bool early = false;
    auto& ten = loop.Deadlines(10ms);
    auto& thirty = loop.Deadlines(30ms);
    Named a(&fired, 'a'), b(&fired, 'b'), c(&fired, 'c'), d(&fired, 'd');
    for (Named* n : {&a, &b, &c, &d}) n->onFire = [&, n] { early |= loop.Now() < n->At(); };
    const auto past = loop.Now() - 1h;
    thirty.Arm(a, past);         // past + 30ms
    ten.Arm(b, past + 25ms);     // past + 35ms
    ten.Arm(c, past + 30ms);     // past + 40ms
    thirty.Arm(d, past + 15ms);  // past + 45ms
    EXPECT_TRUE(loop.RunOnce(0));
    EXPECT_EQ(fired, "abcd");
    EXPECT_FALSE(early);
}

// Deadlines on the real clock: two lists, the shorter one armed later still fires first,
// nothing fires before its time, and every wake-up fires something (no wait that ends
// before the next deadline only to wait again).
TEST(EventLoopDeadlines, LoopWakesForEachDeadlineInOrder) {
    EventLoop loop;
    std::string fired;
    bool early = false;
    Named slow(&fired, 's'), fast(&fired, 'f'), dropped(&fired, 'x');
    for (Named* n : {&slow, &fast, &dropped}) n->onFire = [&, n] { early |= loop.Now() < n->At(); };
    loop.Deadlines(30ms).Arm(slow, loop.Now());
    loop.Deadlines(3500us).Arm(dropped, loop.Now());
    loop.Deadlines(5ms).Arm(fast, loop.Now());
    dropped.Disarm();
    int wakeups = 0, idle = 0;
    while (fired.size() < 2 && wakeups < 100) {
        ++wakeups;
        if (!loop.RunOnce(-1)) ++idle;
    }
    EXPECT_EQ(fired, "fs");
    EXPECT_FALSE(early);
    EXPECT_EQ(idle, 0);
}

struct TimeoutCase {
    const char* name;
    Clock::duration d;          // zero: no deadline armed
    Clock::duration armedFrom;  // offset of the `now` it was armed with, from Now()
    int maxWaitMs;
    int want;
};

class WaitTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(WaitTimeout, EarliestDeadlineRoundedUpToWholeMilliseconds) {
    const auto& c = GetParam();
    EventLoop loop;
    std::string fired;
    Named n(&fired, 'n');
    Named later(&fired, 'l');
    if (c.d != Clock::duration::zero()) {
        // The later list first: the earliest head counts, wherever its list stands.
        loop.Deadlines(c.d + 1h).Arm(later, loop.Now());
        loop.Deadlines(c.d).Arm(n, loop.Now() + c.armedFrom);
    }
    EXPECT_EQ(loop.WaitTimeoutMs(c.maxWaitMs), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Loop, WaitTimeout,
    ::testing::Values(TimeoutCase{"NoDeadlineWaitsForEver", {}, {}, -1, -1},
                      TimeoutCase{"NoDeadlineKeepsTheCallersLimit", {}, {}, 7, 7},
                      TimeoutCase{"OneNanosecondWaitsOneMillisecond", 1ns, {}, -1, 1},
                      TimeoutCase{"UnderAMillisecondWaitsOne", 999us, {}, -1, 1},
                      TimeoutCase{"OneMillisecond", 1ms, {}, -1, 1},
                      TimeoutCase{"JustOverAMillisecondWaitsTwo", 1ms + 1ns, {}, -1, 2},
                      TimeoutCase{"SecondsAsMilliseconds", 1500ms, {}, -1, 1500},
                      TimeoutCase{"CallersShorterLimit", 1500ms, {}, 20, 20},
                      TimeoutCase{"CallersZeroLimit", 1ms, {}, 0, 0},
                      TimeoutCase{"AlreadyDueDoesNotWait", 10ms, -1h, -1, 0},
                      TimeoutCase{"ArmedWithALaterNow", 10ms, 5ms, -1, 15}),
    [](const auto& info) { return std::string(info.param.name); });

// A time-out changed at run time gets a list of its own; empty lists beyond the few most
// recently looked up go, lists holding deadlines stay.
TEST(EventLoopDeadlines, IdleListsAreDroppedBusyOnesKept) {
    EventLoop loop;
    std::string fired;
    Named a(&fired, 'a'), b(&fired, 'b');
    EXPECT_EQ(&loop.Deadlines(10ms), &loop.Deadlines(10ms));
    EXPECT_NE(&loop.Deadlines(10ms), &loop.Deadlines(20ms));
    loop.Deadlines(1h).Arm(a, loop.Now());
    loop.Deadlines(2h).Arm(b, loop.Now());
    for (int s = 1; s <= 10; ++s) loop.Deadlines(std::chrono::seconds(s));
    // 10ms, 20ms, 1h, 2h and ten more.
    EXPECT_EQ(loop.DeadlineListCount(), 14u);
    loop.RunOnce(0);
    EXPECT_EQ(loop.DeadlineListCount(), 2 + EventLoop::kIdleListsKept);
    EXPECT_TRUE(a.Armed());
    EXPECT_TRUE(b.Armed());
    EXPECT_EQ(&loop.Deadlines(1h), &loop.Deadlines(1h));
    EXPECT_FALSE(loop.Deadlines(1h).Empty());
    EXPECT_FALSE(loop.Deadlines(2h).Empty());
}

TEST(EventLoopDeadlines, DestroyingTheLoopDisarms) {
    std::string fired;
    Named a(&fired, 'a');
    {
        EventLoop loop;
        loop.Deadlines(1h).Arm(a, loop.Now());
        EXPECT_TRUE(a.Armed());
    }
    EXPECT_FALSE(a.Armed());
}

// ---------------------------------------------------------------------------------------
// Posting from other threads

TEST(EventLoopPost, WorkPostedFromOtherThreadsRunsOnTheLoopThreadEveryItemOnce) {
    EventLoop loop;
    constexpr int kThreads = 2;
    constexpr int kEach = 5000;
    int ran = 0;  // touched by the loop thread only
    int elsewhere = 0;
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                loop.Post([&] {
                    ++ran;
                    if (std::this_thread::get_id() != loopThread) ++elsewhere;
                });
            }
        });
    }
    const bool done = RunUntil(loop, [&] { return ran == kThreads * kEach; });
    for (auto& t : posters) t.join();
    EXPECT_TRUE(done) << ran << " of " << kThreads * kEach << " ran";
    EXPECT_EQ(elsewhere, 0);
    loop.RunOnce(0);
    EXPECT_EQ(ran, kThreads * kEach);
}

// Run asleep in its wait with nothing else to wake it: Stop from another thread ends it.
TEST(EventLoopPost, StopFromAnotherThreadWakesASleepingRun) {
    auto counting = std::make_unique<CountingPoller>();
    auto* poller = counting.get();
    EventLoop loop(std::move(counting));
    for (int round = 0; round < 3; ++round) {
        std::promise<int> ran;
        auto waitsThen = ran.get_future();
        auto runner = std::async(std::launch::async, [&] { loop.Run(); });
        loop.Post([&] { ran.set_value(poller->waitsBegun.load()); });
        if (waitsThen.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "posted work never ran in round " << round;
            std::abort();
        }
        const int during = waitsThen.get();
        // Past the batch that ran the post once the next wait has begun; the post's wake-up
        // is used up, so only Stop can end that wait.
        while (poller->waitsBegun.load() <= during) std::this_thread::yield();
        loop.Stop();
        if (runner.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "Run did not return after Stop in round " << round;
            std::abort();
        }
    }
}

TEST(EventLoopPost, StopBeforeRunMakesItReturnAtOnceOnlyOnce) {
    auto counting = std::make_unique<CountingPoller>();
    auto* poller = counting.get();
    EventLoop loop(std::move(counting));
    loop.Stop();
    auto first = std::async(std::launch::async, [&] { loop.Run(); });
    if (first.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "Run did not return after an earlier Stop";
        std::abort();
    }
    EXPECT_EQ(poller->waitsBegun.load(), 0);
    // The request was used up: the next Run waits until told.
    std::atomic<bool> ran{false};
    auto second = std::async(std::launch::async, [&] { loop.Run(); });
    loop.Post([&] { ran = true; });
    while (!ran.load() && second.wait_for(0s) != std::future_status::ready)
        std::this_thread::yield();
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "Run returned unasked";
    loop.Stop();
    if (second.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "Run did not return after Stop";
        std::abort();
    }
}

// ---------------------------------------------------------------------------------------
// Buffers

TEST(IoBuf, ReleasedStorageIsReusedAsIsAndAnIdleBufferHoldsNone) {
    IoBuf a;
    const std::string text = "reused, not cleared";
    a.Append({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    const uint8_t* storage = a.Data();
    a.Release();
    EXPECT_FALSE(a.HasStorage());
    EXPECT_EQ(a.Capacity(), 0u);
    EXPECT_TRUE(a.Empty());

    IoBuf b;
    auto room = b.PrepareRead(1);
    EXPECT_EQ(room.data(), storage);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(room.data()), text.size()), text);
}

TEST(IoBuf, FreeListKeepsAtMostItsBoundAndNoLargeStorage) {
    {
        std::vector<IoBuf> many(IoBuf::kFreeListMax + 3);
        for (auto& b : many) b.Reserve(1);
    }
    EXPECT_EQ(IoBuf::FreeListSize(), IoBuf::kFreeListMax);

    struct Case {
        size_t capacity;
        bool kept;
    };
    for (const Case c : {Case{IoBuf::kInitialSize, true}, Case{IoBuf::kKeepMax, true},
                         Case{IoBuf::kKeepMax + 1, false}, Case{1 << 20, false}}) {
        SCOPED_TRACE(c.capacity);
        // Take every kept block out, so the one under test is the only one that can return.
        std::vector<IoBuf> drain(IoBuf::FreeListSize());
        for (auto& b : drain) b.Reserve(1);
        ASSERT_EQ(IoBuf::FreeListSize(), 0u);
        IoBuf sized;
        sized.Reserve(c.capacity);
        EXPECT_GE(sized.Capacity(), c.capacity);
        EXPECT_LE(sized.Capacity(), std::max(c.capacity, IoBuf::kInitialSize));
        sized.Release();
        EXPECT_EQ(IoBuf::FreeListSize(), c.kept ? 1u : 0u);
    }
}

TEST(IoBuf, ConsumeRewindsAndReserveMovesContentToTheFront) {
    IoBuf b;
    const Bytes m = Message(1000, 2);
    b.Append(m);
    b.Consume(600);
    EXPECT_EQ(b.Size(), 400u);
    const size_t cap = b.Capacity();
    b.Reserve(cap);  // fits once the consumed front is reused
    EXPECT_EQ(b.Capacity(), cap);
    EXPECT_TRUE(std::equal(b.Data(), b.Data() + b.Size(), m.begin() + 600));
    EXPECT_EQ(b.TailRoom().size(), cap - 400);
    b.Consume(400);
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.TailRoom().size(), cap);
}

// The start of the next message left at the very end of the storage: it moves to the front
// and the read gets room for the rest, instead of a few bytes' read first.
TEST(IoBuf, PrepareReadMovesAPartialMessageToTheFront) {
    IoBuf b;
    b.Reserve(1);
    const size_t cap = b.Capacity();
    const Bytes m = Message(static_cast<uint32_t>(cap - 3), 4);
    b.Append(m);
    b.Consume(cap - 13);  // 10 bytes of the next message remain, 3 bytes of room after them
    auto room = b.PrepareRead(110);
    EXPECT_EQ(b.Capacity(), cap);
    EXPECT_GE(room.size(), 100u);
    EXPECT_EQ(b.Size(), 10u);
    EXPECT_TRUE(std::equal(b.Data(), b.Data() + 10, m.end() - 10));
    // Room enough already: nothing moves.
    const uint8_t* at = b.Data();
    b.PrepareRead(20);
    EXPECT_EQ(b.Data(), at);
}

// ---------------------------------------------------------------------------------------
// Socket helpers

struct ReadCase {
    const char* name;
    size_t sent;  // bytes waiting in the socket
    size_t held;  // bytes already in the buffer
    size_t want;
    bool peerShut;  // the peer has closed its side
    ReadResult expect;
};

class ReadIntoCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadIntoCases, ReportsWhatTheSocketGave) {
    const auto& c = GetParam();
    const Pair p = Connected(Transport::Unix, 0);
    const Bytes data = Message(static_cast<uint32_t>(c.sent + c.held + 4), 5);
    if (c.sent > 0) {
        ASSERT_EQ(send(p.client, data.data() + c.held, c.sent, 0), static_cast<ssize_t>(c.sent));
    }
    if (c.peerShut) {
        ASSERT_EQ(shutdown(p.client, SHUT_WR), 0);
    }
    IoBuf buf;
    buf.Append({data.data(), c.held});
    const ReadResult r = ReadInto(p.server, buf, c.want);
    EXPECT_EQ(r.bytes, c.expect.bytes);
    EXPECT_EQ(r.drained, c.expect.drained);
    EXPECT_EQ(r.peerClosed, c.expect.peerClosed);
    EXPECT_EQ(r.wouldBlock, c.expect.wouldBlock);
    EXPECT_EQ(r.err, 0);
    ASSERT_EQ(buf.Size(), c.held + r.bytes);
    EXPECT_TRUE(std::equal(buf.Data(), buf.Data() + buf.Size(), data.begin()));
    close(p.client);
    close(p.server);
}

INSTANTIATE_TEST_SUITE_P(
    Loop, ReadIntoCases,
    ::testing::Values(
        // bytes, drained, peerClosed, wouldBlock
        ReadCase{"NothingThere", 0, 0, 16, false, {0, true, false, true, 0}},
        ReadCase{"ShortReadIsDrainedWithoutAnotherRead",
                 100,
                 0,
                 16,
                 false,
                 {100, true, false, false, 0}},
        ReadCase{"AlreadyHeldReadsNothing", 100, 20, 16, false, {0, false, false, false, 0}},
        ReadCase{"PeerClosed", 0, 0, 16, true, {0, true, true, false, 0}},
        ReadCase{"DataBeforeTheCloseComesFirst", 100, 0, 16, true, {100, true, false, false, 0}},
        // Larger than any kept storage, so the buffer grows to exactly the message and the
        // last read fills it: not known to be drained.
        ReadCase{"GrowsToTheMessageItIsToldOf",
                 100000,
                 0,
                 100000,
                 false,
                 {100000, false, false, false, 0}},
        ReadCase{"CompletesAMessageAlreadyBegun",
                 99984,
                 16,
                 100000,
                 false,
                 {99984, false, false, false, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadInto, StorageGrowsByWhatArrivesNotByWhatIsAnnounced) {
    const Pair p = Connected(Transport::Unix, 0);
    IoBuf buf;
    const Bytes start = Message(100, 1);
    ASSERT_EQ(send(p.client, start.data(), start.size(), 0), 100);
    auto r = ReadInto(p.server, buf, kMaxMessage);
    EXPECT_EQ(r.bytes, 100u);
    EXPECT_LE(buf.Capacity(), IoBuf::kKeepMax);

    const Bytes more = Message(40000, 2);
    ASSERT_EQ(send(p.client, more.data(), more.size(), 0), 40000);
    r = ReadInto(p.server, buf, kMaxMessage);
    EXPECT_EQ(r.bytes, 40000u);
    EXPECT_TRUE(r.drained);
    EXPECT_LE(buf.Capacity(), 2 * buf.Size());

    // Told the size, it grows to exactly that and no further.
    IoBuf exact;
    const Bytes whole = Message(100000, 3);
    ASSERT_EQ(send(p.client, whole.data(), whole.size(), 0), 100000);
    r = ReadInto(p.server, exact, whole.size());
    EXPECT_EQ(r.bytes, whole.size());
    EXPECT_EQ(exact.Capacity(), whole.size());
    EXPECT_TRUE(std::equal(exact.Data(), exact.Data() + exact.Size(), whole.begin()));
    close(p.client);
    close(p.server);
}

TEST(ReadInto, TheEndAfterDataIsSeenByTheNextCallAndFailuresCarryErrno) {
    const Pair p = Connected(Transport::Unix, 0);
    ASSERT_EQ(send(p.client, "abc", 3, 0), 3);
    ASSERT_EQ(shutdown(p.client, SHUT_WR), 0);
    IoBuf buf;
    auto r = ReadInto(p.server, buf, 16);
    EXPECT_EQ(r.bytes, 3u);
    EXPECT_FALSE(r.peerClosed);
    r = ReadInto(p.server, buf, 16);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_TRUE(r.peerClosed);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    r = ReadInto(pipeFds[0], buf, 16);
    EXPECT_EQ(r.err, ENOTSOCK);
    EXPECT_EQ(r.bytes, 0u);
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(p.client);
    close(p.server);
}

TEST(WriteFrom, WritesWhatFitsAndReportsAFullBufferOrAClosedPeer) {
    const Pair p = Connected(Transport::Unix, kTinyBuffer);
    const Bytes small = Message(1000, 1);
    auto w = WriteFrom(p.client, small);
    EXPECT_EQ(w.bytes, small.size());
    EXPECT_FALSE(w.wouldBlock);
    EXPECT_EQ(w.err, 0);

    const Bytes large = Message(1 << 20, 2);
    w = WriteFrom(p.client, large);
    EXPECT_GT(w.bytes, 0u);
    EXPECT_LT(w.bytes, large.size());
    EXPECT_TRUE(w.wouldBlock);
    EXPECT_EQ(w.err, 0);

    // No SIGPIPE (the test process would end here), an EPIPE instead.
    close(p.server);
    w = WriteFrom(p.client, small);
    EXPECT_EQ(w.bytes, 0u);
    EXPECT_FALSE(w.wouldBlock);
    EXPECT_EQ(w.err, EPIPE);
    close(p.client);
}

}  // namespace
