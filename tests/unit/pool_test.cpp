// Backend pools against the replica-set simulator: limits, the idle invariant, preferred
// members, deadlines, ReOpen and the return policy after a primary change.
#include "connection/pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "config/replset_conf.hpp"
#include "config/user_conf.hpp"
#include "run_awaitable.hpp"

using namespace pellux;
using namespace pellux::connection;

namespace {

// One simulator process for the whole file.
struct Sim {
    // Stays -1 until start() forks. stop() signals only a positive pid, because kill(-1, ...)
    // would reach every process the user may signal.
    pid_t pid = -1;
    // Set only when the simulator's first line names a primary and exactly three members. A failed
    // ASSERT in start() merely returns from start(), so SetUp() needs this flag to learn of it.
    bool started = false;
    std::string primary;
    std::vector<std::string> members;

    void start() {
        // The pipe carries the child's standard output back: fds[0] is the read end, fds[1] the
        // write end.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid = ::fork();
        // The child puts the pipe in place of its stdout and then becomes the Python process.
        // execl returns only on failure, and _exit then ends the child at once, so it can't carry
        // on as a second copy of the test program.
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            std::string script = std::string(PELLUX_SOURCE_DIR) + "/tests/fixtures/replset_sim.py";
            ::execl("/usr/bin/python3", "python3", script.c_str(), "--members", "3",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // With the parent's write end closed above, a child that dies before printing gives end of
        // file here, so fgets returns null instead of blocking forever.
        FILE* f = ::fdopen(fds[0], "r");
        char line[8192];
        ASSERT_NE(std::fgets(line, sizeof line, f), nullptr) << "simulator did not start";
        // The first line is a JSON object with the string "primary" and the array "members".
        // Reading it also makes the parent wait until the simulator has reported its addresses.
        auto j = nlohmann::json::parse(line);
        primary = j["primary"].get<std::string>();
        for (auto& m : j["members"]) members.push_back(m.get<std::string>());
        started = !primary.empty() && members.size() == 3;
    }
    // waitpid blocks until the child has exited and reaps it, so no zombie is left behind.
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

Sim gSim;

class PoolTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { gSim.start(); }
    static void TearDownTestSuite() { gSim.stop(); }
    // A simulator that did not start fails every test rather than skipping it.
    void SetUp() override {
        ASSERT_TRUE(gSim.started) << "the replica-set simulator did not start";
    }

    // Call this first in a test: pools, userConf and view are empty before it. rLimit goes to the
    // read settings and wLimit to the write settings, so build(10, 2) gives
    // {"rConnLimit":10,"wConnLimit":2,"connTimeout":30}.
    void build(int rLimit, int wLimit) {
        std::string json = "{\"rConnLimit\":" + std::to_string(rLimit) +
                           ",\"wConnLimit\":" + std::to_string(wLimit) + ",\"connTimeout\":30}";
        userConf = config::UserConfFromJSON(json);
        ASSERT_TRUE(userConf);
        auto m = std::make_shared<config::DynMap>();
        (*m)["primary"] = config::Dyn{gSim.primary};
        // The host list holds all three members, the primary included, so the secondaries are the
        // hosts that differ from "primary".
        auto hosts = std::make_shared<config::DynList>();
        for (auto& h : gSim.members) hosts->push_back(config::Dyn{h});
        (*m)["hosts"] = config::Dyn{std::shared_ptr<const config::DynList>(hosts)};
        view = config::ReplsetConfFromMap(m);
        // The pools get the same userConf and view objects that the fixture keeps, which is how a
        // test can change a limit or the primary after the pools are built.
        auto p = newPool(ioc, userConf, view);
        ASSERT_TRUE(p);
        pools = std::move(*p);
    }

    // Turns a coroutine into a plain call by running it on ioc, the context the pools were built
    // with.
    template <class T>
    T run(asio::awaitable<T> aw) {
        return test::RunAwaitable(ioc, std::move(aw));
    }

    // Without a preferred address the pool picks the member. A failure is recorded but doesn't
    // stop the test, and the caller gets null, so callers assert on the result before using it.
    ConnPtr acquire(pool& p, std::optional<std::string> preferred = {}) {
        auto r = run(p.Acquire(std::move(preferred)));
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? std::move(*r) : nullptr;
    }

    // Compares with the primary reported at start, in member order. A later view->Set("primary",
    // ...) doesn't change the result.
    std::vector<std::string> secondaries() const {
        std::vector<std::string> out;
        for (auto& m : gSim.members)
            if (m != gSim.primary) out.push_back(m);
        return out;
    }

    // Serves as a connection's identity: open sockets from one local address to the same member
    // have different local ports, so an equal port means that the same socket was handed out
    // again.
    static uint16_t localPort(wrapConn& c) { return c.Socket().local_endpoint().port(); }

    // Declared first and so destroyed last: the pools and their sockets go before the io_context
    // they run on.
    asio::io_context ioc;
    std::shared_ptr<config::userConf> userConf;
    std::shared_ptr<config::replsetConf> view;
    Pools pools;
};

// The limit governs what is kept on return, not what may be opened: with limit 0 Acquire still
// dials, and the one live connection, not being below 0, is closed when given back.
TEST_F(PoolTest, LimitZeroKeepsNothing) {
    build(0, 0);
    auto c = acquire(*pools.write);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->RemoteAddr(), gSim.primary);
    EXPECT_EQ(pools.write->ConnTotal(), 1u);
    ASSERT_TRUE(wrapConn::Close(std::move(c), false));
    EXPECT_EQ(pools.write->ConnTotal(), 0u);
    EXPECT_EQ(pools.write->IdleCount(), 0u);
}

// A returned connection is kept only if the live count, itself included, is below the limit. That
// leaves at most limit - 1 idle.
TEST_F(PoolTest, LimitTwoKeepsAtMostOneIdle) {
    build(2, 2);
    auto a = acquire(*pools.write);
    auto b = acquire(*pools.write);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pools.write->ConnTotal(), 2u);
    ASSERT_TRUE(wrapConn::Close(std::move(a), false));  // 2 live, not below 2: closed
    EXPECT_EQ(pools.write->ConnTotal(), 1u);
    EXPECT_EQ(pools.write->IdleCount(), 0u);
    ASSERT_TRUE(wrapConn::Close(std::move(b), false));  // 1 live, below 2: kept
    EXPECT_EQ(pools.write->ConnTotal(), 1u);
    EXPECT_EQ(pools.write->IdleCount(), 1u);
}

TEST_F(PoolTest, MoreRequestsThanLimitAllGetConnections) {
    build(3, 3);
    std::vector<ConnPtr> held;
    for (int i = 0; i < 6; ++i) held.push_back(acquire(*pools.write));
    for (auto& c : held) ASSERT_TRUE(c);
    EXPECT_EQ(pools.write->ConnTotal(), 6u);
    // Returned one by one, the connections see 6, 5, 4 and 3 live, none below 3, so four are
    // closed. The last two see 2 live and are kept.
    for (auto& c : held) ASSERT_TRUE(wrapConn::Close(std::move(c), false));
    EXPECT_EQ(pools.write->IdleCount(), 2u);  // limit - 1
    EXPECT_EQ(pools.write->ConnTotal(), 2u);
}

TEST_F(PoolTest, PreferredAddressFoundThirdOfFive) {
    build(10, 10);
    auto sec = secondaries();
    ASSERT_EQ(sec.size(), 2u);
    const std::string s1 = sec[0], s2 = sec[1];
    std::vector<ConnPtr> conns;
    // Nothing is idle while the loop runs, so each request opens a new connection, and conns[i]
    // belongs to the i-th address.
    for (auto& addr : {s1, s1, s2, s1, s1}) {
        conns.push_back(acquire(*pools.read, addr));
        ASSERT_TRUE(conns.back());
        EXPECT_EQ(conns.back()->RemoteAddr(), addr);
    }
    // The ports must be read before the connections are moved into Close, which leaves conns with
    // empty pointers.
    std::vector<uint16_t> ports;
    for (auto& c : conns) ports.push_back(localPort(*c));
    for (auto& c : conns) ASSERT_TRUE(wrapConn::Close(std::move(c), false));
    ASSERT_EQ(pools.read->IdleCount(), 5u);

    // The search starts at the front of the idle queue 0, 1, 2, 3, 4, passes over 0 and 1, which
    // go to s1, and takes 2. The queue is then 3, 4, 0, 1.
    auto got = acquire(*pools.read, s2);
    ASSERT_TRUE(got);
    EXPECT_EQ(localPort(*got), ports[2]);
    // The two skipped went to the tail; the last two stayed in front.
    std::vector<uint16_t> order;
    // Each c is dropped at the end of its pass, which closes it rather than returning it, so the
    // queue only shrinks and its order can be read off from the front.
    for (int i = 0; i < 4; ++i) {
        auto c = acquire(*pools.read);
        ASSERT_TRUE(c);
        order.push_back(localPort(*c));
    }
    EXPECT_EQ(order, (std::vector<uint16_t>{ports[3], ports[4], ports[0], ports[1]}));
}

TEST_F(PoolTest, PreferredAddressNobodyHasOpensOneAndReturnClosesIt) {
    build(10, 10);
    auto c = acquire(*pools.read, gSim.primary);  // the primary is not a secondary
    ASSERT_TRUE(c);
    EXPECT_EQ(c->RemoteAddr(), gSim.primary);
    EXPECT_EQ(pools.read->ConnTotal(), 1u);
    // One live connection is well below the limit of 10, so it is the address, not the limit, that
    // gets it closed.
    ASSERT_TRUE(wrapConn::Close(std::move(c), false));
    EXPECT_EQ(pools.read->ConnTotal(), 0u);
    EXPECT_EQ(pools.read->IdleCount(), 0u);
}

// Covers the destructor path: both connections would have been kept by Close(..., false), yet
// dropping them leaves nothing idle and lowers the count.
TEST_F(PoolTest, DroppingAConnectionClosesItAndTakesItOutOfTheCount) {
    build(10, 10);
    auto a = acquire(*pools.write);
    auto b = acquire(*pools.read);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pools.write->ConnTotal(), 1u);
    EXPECT_EQ(pools.read->ConnTotal(), 1u);
    a.reset();  // a way out that neither gives back nor closes explicitly
    { ConnPtr gone = std::move(b); }
    EXPECT_EQ(pools.write->ConnTotal(), 0u);
    EXPECT_EQ(pools.read->ConnTotal(), 0u);
    EXPECT_EQ(pools.write->IdleCount() + pools.read->IdleCount(), 0u);
}

TEST_F(PoolTest, StaleConnectionFailsItsNextWriteAtOnceWithTimeout) {
    build(10, 10);
    auto c = acquire(*pools.write);
    ASSERT_TRUE(c);
    // The deadline is already a second past, so the write has to report Timeout without waiting
    // for the socket.
    c->SetDeadline(wrapConn::Clock::now() - std::chrono::seconds(1));
    const uint8_t byte = 0;
    auto st = run(c->WriteAll(std::span<const uint8_t>(&byte, 1)));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrKind::Timeout);
    // With true the connection is closed even though the limit has room for it; with false it
    // would have been a candidate for keeping.
    ASSERT_TRUE(wrapConn::Close(std::move(c), true));
    EXPECT_EQ(pools.write->ConnTotal(), 0u);
}

TEST_F(PoolTest, ReOpenClosesIdleAndKeepsBusyOnReturn) {
    build(10, 10);
    std::vector<ConnPtr> all;
    for (int i = 0; i < 5; ++i) all.push_back(acquire(*pools.write));
    // Three go back and all[3] and all[4] stay held, so the total of 5 is 3 idle plus 2 busy.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wrapConn::Close(std::move(all[i]), false));
    EXPECT_EQ(pools.write->IdleCount(), 3u);
    EXPECT_EQ(pools.write->ConnTotal(), 5u);
    pools.write->ReOpen();
    EXPECT_EQ(pools.write->IdleCount(), 0u);
    EXPECT_EQ(pools.write->ConnTotal(), 2u);
    // The connections held across ReOpen are still accepted afterwards: with 2 live and a limit of
    // 10 both become idle.
    for (int i = 3; i < 5; ++i) ASSERT_TRUE(wrapConn::Close(std::move(all[i]), false));
    EXPECT_EQ(pools.write->IdleCount(), 2u);
    EXPECT_EQ(pools.write->ConnTotal(), 2u);
}

TEST_F(PoolTest, ReOpenTakesUpChangedLimit) {
    build(10, 2);
    auto a = acquire(*pools.write);
    auto b = acquire(*pools.write);
    auto c = acquire(*pools.write);
    userConf->Set("wConnLimit", config::Dyn{4.0});
    pools.write->ReOpen();
    // Pointers are listed because a braced list copies its elements, while each ConnPtr has to be
    // moved from.
    for (auto* p : {&a, &b, &c}) ASSERT_TRUE(wrapConn::Close(std::move(*p), false));
    // Under the new limit all three are kept (3 live < 4); under the old one only one.
    EXPECT_EQ(pools.write->IdleCount(), 3u);
}

TEST_F(PoolTest, PrimaryChangeClosesReturnedWriteConnections) {
    build(10, 10);
    auto c = acquire(*pools.write);
    ASSERT_TRUE(c);
    // Only the view changes; the simulator keeps its primary and c stays connected to it. On
    // return its address no longer matches the view's primary, so it is closed although the limit
    // of 10 would keep it.
    view->Set("primary", config::Dyn{secondaries()[0]});
    ASSERT_TRUE(wrapConn::Close(std::move(c), false));
    EXPECT_EQ(pools.write->IdleCount(), 0u);
    EXPECT_EQ(pools.write->ConnTotal(), 0u);
}

// Negative limits become 0. Zero and negative timeouts fall back to a default, 30 s for idling and
// 10 s for dialling.
TEST(PoolSettings, LimitsAndTimeouts) {
    EXPECT_EQ(LimitFromSetting(-3), 0u);
    EXPECT_EQ(LimitFromSetting(7), 7u);
    EXPECT_EQ(IdleTimeoutFromSetting(0), std::chrono::seconds(30));
    EXPECT_EQ(IdleTimeoutFromSetting(-1), std::chrono::seconds(30));
    EXPECT_EQ(IdleTimeoutFromSetting(5), std::chrono::seconds(5));
    EXPECT_EQ(DialTimeoutFromSetting(0), std::chrono::seconds(10));
    EXPECT_EQ(DialTimeoutFromSetting(3), std::chrono::seconds(3));
    // Huge settings saturate instead of wrapping into negative durations.
    const int64_t huge[] = {INT64_MAX, INT64_MAX / 1000, 9223372037};
    // 9223372037 is the first whole second that overflows: a 64-bit nanosecond count ends at about
    // 9223372036.85 s.
    for (int64_t s : huge) {
        EXPECT_EQ(IdleTimeoutFromSetting(s), std::chrono::nanoseconds::max()) << s;
        EXPECT_EQ(DialTimeoutFromSetting(s), std::chrono::nanoseconds::max()) << s;
    }
}

// Each step: a failure of a member this many seconds after the start, and whether it
// gets a log line.
TEST(LoginLogLimiter, OneLinePerMemberAndMinute) {
    struct Step {
        const char* member;
        int atSeconds;
        bool logged;
    };
    // The order matters, since each expectation rests on the steps before it. A refused call
    // doesn't extend the minute: a:1 is refused at 59 and still allowed at 60.
    const Step steps[] = {
        {"a:1", 0, true},    // the first failure of a member
        {"a:1", 0, false},   // the same moment, another request
        {"b:2", 1, true},    // another member has its own minute
        {"a:1", 59, false},  // still inside a's minute
        {"b:2", 60, false},  // inside b's, which began at 1
        {"a:1", 60, true},   // a minute after a's last line
        {"a:1", 61, false},  // a's minute begins again at 60
        {"b:2", 61, true},  {"a:1", 120, true},
    };
    LoginLogLimiter limiter;
    // Times are passed in as offsets from one starting point, so the test covers two minutes
    // without sleeping.
    const auto start = LoginLogLimiter::Clock::now();
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.member) + " at " + std::to_string(s.atSeconds));
        EXPECT_EQ(limiter.Allow(s.member, start + std::chrono::seconds(s.atSeconds)), s.logged);
    }
    // The size counts members, not calls or lines: nine steps, two members.
    EXPECT_EQ(limiter.Size(), 2u);
}

TEST(LoginLogLimiter, RemembersABoundedNumberOfMembers) {
    LoginLogLimiter limiter;
    const auto start = LoginLogLimiter::Clock::now();
    const size_t cap = LoginLogLimiter::kMaxMembers;
    // Many members failing within the same minute: the memory stays at the cap, the
    // oldest make room, and those still remembered keep their minute.
    for (size_t i = 0; i < 3 * cap; ++i) {
        // One millisecond apart, so the members have distinct ages and it is certain which is
        // oldest.
        auto at = start + std::chrono::milliseconds(i);
        // A new member is allowed even when the memory is full: an old entry gives way, not the
        // log line.
        EXPECT_TRUE(limiter.Allow("m" + std::to_string(i), at)) << i;
        EXPECT_LE(limiter.Size(), cap);
    }
    EXPECT_EQ(limiter.Size(), cap);
    const auto later = start + std::chrono::seconds(1);
    // The survivors are the last cap names, from 2 * cap to 3 * cap - 1. The newest and the oldest
    // of them are both still refused.
    EXPECT_FALSE(limiter.Allow("m" + std::to_string(3 * cap - 1), later));
    EXPECT_FALSE(limiter.Allow("m" + std::to_string(2 * cap), later));
    EXPECT_TRUE(limiter.Allow("m0", later));  // forgotten to make room
    // A minute on, every old entry goes at once to make room for a new member.
    EXPECT_TRUE(limiter.Allow("new", start + std::chrono::seconds(62)));
    // The latest stamp left by the calls at one second was m0's, 61 seconds before this call, so
    // that entry had expired too.
    EXPECT_EQ(limiter.Size(), 1u);
}

}  // namespace
