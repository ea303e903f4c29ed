// Replica-set view: seed-address parsing, reply decoding, the secondary lists, and load,
// refresh and failure texts against fake members answering isMaster on loopback.
#include "config/replset_conf.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/protocol.hpp"
#include "utils/logger.hpp"

using namespace pellux;
using namespace pellux::config;
using namespace std::chrono_literals;
using internal::Doc;
using internal::Value;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// ---- seed addresses ----

TEST(SeedAddress, ParsesListsAndConnectionStrings) {
    struct Case {
        const char* in;
        std::vector<HostPort> want;
    };
    const Case cases[] = {
        {"db1", {{"db1", 27017}}},
        {"db1:27018", {{"db1", 27018}}},
        {"10.0.0.1:1,10.0.0.2:2, db3 ", {{"10.0.0.1", 1}, {"10.0.0.2", 2}, {"db3", 27017}}},
        {"[::1]:27019,[fe80::1]", {{"::1", 27019}, {"fe80::1", 27017}}},
        {"mongodb://h1:1,h2", {{"h1", 1}, {"h2", 27017}}},
        {"mongodb://user:pa%40ss@h1:1,h2:2/admin?replicaSet=rs&w=1", {{"h1", 1}, {"h2", 2}}},
        {"mongodb://user@[::1]:3/", {{"::1", 3}}},
        {"mongodb://h1?connectTimeoutMS=100", {{"h1", 27017}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = ParseSeedAddress(c.in);
        // ASSERT leaves the whole test at the first row that fails to parse, because the next line
        // dereferences the result.
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(*r, c.want);
    }
}

TEST(SeedAddress, RejectsBadAddressesWithoutQuotingCredentials) {
    // Ports must lie in 1 to 65535, and one empty item spoils the whole list. An IPv6 host needs
    // its brackets, since the colons of a bare "::1" cannot be told from a port separator.
    const char* bad[] = {
        "",
        "h:0",
        "h:65536",
        "h:x",
        "h1,,h2",
        "::1",
        "[::1",
        "[]:1",
        "[::1]x",
        "mongodb://",
        "mongodb://u:s3cr3tpw@",
        "mongodb://u:s3cr3tpw@h:bad/db",
        "mongodb+srv://u:s3cr3tpw@h",
        "u:s3cr3tpw@h:1",
        "mongodb://u:s3/cr3tpw@h",  // unescaped '/' in the password
    };
    // The password split by '/' never contains "s3cr3tpw" as one piece, so the first check cannot
    // notice it. The second looks for the part after the slash, which a parser could take for a
    // path and quote in its message.
    for (const char* in : bad) {
        SCOPED_TRACE(in);
        auto r = ParseSeedAddress(in);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().text, Not(HasSubstr("s3cr3tpw")));
        EXPECT_THAT(r.error().text, Not(HasSubstr("cr3tpw")));
    }
}

TEST(SeedAddress, HostPortText) {
    // An IPv6 host gets its brackets back, which keeps the text parseable: "[::1]:2" has one colon
    // outside the brackets, the one before the port.
    EXPECT_EQ((HostPort{"a", 1}).String(), "a:1");
    EXPECT_EQ((HostPort{"::1", 2}).String(), "[::1]:2");
}

// ---- reply decoding ----

TEST(ReplyDecoding, KindsOfTheDecodedValues) {
    // The document goes through bytes and back before it is decoded, so the kinds checked below
    // are those read from the wire form and not those of the values appended here.
    Doc sub;
    sub.Append("k", Value(std::string("v")));
    Doc d;
    d.Append("i32", Value(int32_t{7}))
        .Append("i64", Value(int64_t{7}))
        .Append("dbl", Value(2.5))
        .Append("str", Value(std::string("s")))
        .Append("b", Value(true))
        .Append("nul", Value(internal::Null{}))
        .Append("arr", Value::MakeArray({Value(std::string("a")), Value(int32_t{1})}))
        .Append("doc", Value(sub))
        .Append("date", Value(internal::DateTime{1}))
        .Append("dup", Value(int32_t{1}))
        .Append("dup", Value(int32_t{2}));
    auto bytes = d.toBytes();
    ASSERT_TRUE(bytes);
    auto parsed = Doc::FromBytes(*bytes);
    ASSERT_TRUE(parsed);
    auto m = DocToDynMap(*parsed);
    // The two integer widths decode differently: an int32 7 becomes an int64_t, while an int64 7
    // is kept as Other, as the date is, and has no number to read.
    EXPECT_EQ(std::get<int64_t>(m->at("i32").v), 7);
    EXPECT_TRUE(std::holds_alternative<Other>(m->at("i64").v));
    EXPECT_EQ(std::get<double>(m->at("dbl").v), 2.5);
    EXPECT_EQ(std::get<std::string>(m->at("str").v), "s");
    EXPECT_TRUE(std::get<bool>(m->at("b").v));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(m->at("nul").v));
    // Arrays and subdocuments are held through shared pointers to const, hence the extra
    // dereference; their elements follow the same rules as top-level values.
    const auto& arr = *std::get<std::shared_ptr<const DynList>>(m->at("arr").v);
    ASSERT_EQ(arr.size(), 2u);
    EXPECT_EQ(std::get<int64_t>(arr[1].v), 1);
    const auto& doc = *std::get<std::shared_ptr<const DynMap>>(m->at("doc").v);
    EXPECT_EQ(std::get<std::string>(doc.at("k").v), "v");
    EXPECT_TRUE(std::holds_alternative<Other>(m->at("date").v));
    // With a repeated key the last value wins: 1 is appended first, then 2, and 2 is read back.
    EXPECT_EQ(std::get<int64_t>(m->at("dup").v), 2);

    // The getters turn a value of another kind into an empty result instead of failing: the Other
    // under "i64" reads as 0 and as "". GetStrArr leaves out elements that are not strings, so
    // {"a", 1} becomes {"a"}.
    Config cfg;
    cfg.Publish(m);
    EXPECT_EQ(cfg.GetInt32("i32"), 7);
    EXPECT_EQ(cfg.GetInt("i64"), 0);
    EXPECT_EQ(cfg.GetString("i64"), "");
    EXPECT_EQ(cfg.GetStrArr("arr"), StrList{"a"});
}

// ---- secondary lists ----

TEST(SecondaryLists, GetSecondaryAndUpdateRealSecondary) {
    // The field secondaries is the list derived from the hosts alone; real is what is left of it
    // once the unreachable hosts are taken out.
    struct Case {
        const char* name;
        std::string primary;
        StrList hosts;
        StrList unreachable;
        StrList secondaries;
        StrList real;
    };
    // Secondaries are the hosts without the primary, in host order and with repeats kept. Whenever
    // a list would end up empty, the primary stands in: in b_c_down {B, C} minus {B, C} leaves
    // nothing, so the result is {A}. For a standalone server the primary is "", which gives {""}
    // and not an empty list.
    const Case cases[] = {
        {"all_up", "A", {"A", "B", "C"}, {}, {"B", "C"}, {"B", "C"}},
        {"b_down", "A", {"A", "B", "C"}, {"B"}, {"B", "C"}, {"C"}},
        {"b_c_down", "A", {"A", "B", "C"}, {"B", "C"}, {"B", "C"}, {"A"}},
        {"all_down", "A", {"A", "B", "C"}, {"A", "B", "C"}, {"B", "C"}, {"A"}},
        {"primary_only", "A", {"A"}, {}, {"A"}, {"A"}},
        {"standalone", "", {}, {}, {""}, {""}},
        {"duplicate_host", "A", {"A", "B", "B"}, {}, {"B", "B"}, {"B", "B"}},
        {"unreachable_not_a_member", "A", {"A", "B"}, {"X"}, {"B"}, {"B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rc = ReplsetConfFor(c.primary, c.hosts);
        EXPECT_EQ(rc->getSecondary(), c.secondaries);
        // Before any refresh every secondary counts as reachable.
        EXPECT_EQ(*rc->GetRealSecondary(), c.secondaries);
        // A reader may still hold the earlier list while a refresh publishes a new one, so this
        // pointer is kept across the update and its contents are compared afterwards.
        auto before = rc->GetRealSecondary();
        rc->updateRealSecondary(c.unreachable);
        EXPECT_EQ(*rc->GetRealSecondary(), c.real);
        EXPECT_EQ(*before, c.secondaries);  // the old list is replaced, not changed
    }
    // The optional third argument appears in the view as maxBsonObjectSize.
    auto rc = ReplsetConfFor("A", {"A"}, 48000000);
    EXPECT_EQ(rc->GetInt32("maxBsonObjectSize"), 48000000);
    EXPECT_EQ(rc->GetString("primary"), "A");
}

// ---- fake members ----

// A loopback port nobody listens on.
uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero from the value initialisation, so bind lets the kernel pick a free one.
    // The socket is closed without ever listening, and a connect to that port is then refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads the length as the size of the buffer and overwrites it with the size of
    // the address, so it has to be set before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string closedAddr() {
    return "127.0.0.1:" + std::to_string(closedPort());
}

// Reads exactly n bytes, looping because recv may hand over fewer than asked. A closed connection
// (0) and an error (-1) both give false, even when part of the data has already arrived.
bool readFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One member: listens on 127.0.0.1, answers each isMaster query with the document its
// reply function builds, and counts the queries. Down() closes the listener, so later
// connects are refused.
class FakeMember {
  public:
    // The socket listens before the address is known to callers, so a connect right after
    // construction waits in the backlog even if the thread has not reached accept yet. The thread
    // is started in the body and not in the initialiser list, because run uses the mutex and other
    // members declared after thread_.
    FakeMember() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        thread_ = std::thread([this] { run(); });
    }
    ~FakeMember() { Down(); }
    const std::string& Addr() const { return addr_; }
    // May be called while the member is serving: a query already past the lock finishes with the
    // old function, later ones get the new one. The function runs on the member's thread, so
    // whatever it captures by reference must stay alive until the member is down.
    void SetReply(std::function<Doc()> f) {
        std::lock_guard lk(mu_);
        reply_ = std::move(f);
    }
    // While held, the member reads each query and counts it pending, but answers it only
    // after Release (into a connection that may be gone by then).
    void Hold() {
        std::lock_guard lk(mu_);
        hold_ = true;
    }
    void Release() {
        {
            std::lock_guard lk(mu_);
            hold_ = false;
        }
        // Notifying after the lock is released lets the woken thread take the mutex at once.
        holdCv_.notify_all();
    }
    // Non-zero only while a query is held. Without a hold, serveOne raises and lowers the count
    // under one lock, so no caller can see it in between.
    int Pending() {
        std::lock_guard lk(mu_);
        return pending_;
    }
    // The order matters. Setting down_ frees a held query, shutdown makes the blocked accept fail
    // so that run returns, and the descriptor is closed only after the join, so its number cannot
    // be reused while the thread still accepts on it. The join also waits for a connection being
    // served, which ends when the client closes it or a read or send fails.
    void Down() {
        // A second call, such as the destructor's after an explicit Down, finds -1 and does
        // nothing.
        if (fd_ < 0) return;
        {
            std::lock_guard lk(mu_);
            down_ = true;
        }
        holdCv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        fd_ = -1;
    }
    int Queries() const { return queries_.load(); }
    std::string LastQuery() {
        std::lock_guard lk(mu_);
        return lastQuery_;
    }

  private:
    // Connections are served one after another on this single thread. A further client waits in
    // the backlog until the current one closes, so a held query also keeps later connections from
    // being read.
    void run() {
        while (true) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            while (serveOne(c)) {
            }
            ::close(c);
        }
    }
    // Handles one request and returns true if the connection can carry another. A closed peer, a
    // bad length, a parse failure or a short send returns false, and run then closes the
    // connection.
    bool serveOne(int c) {
        uint8_t len[4];
        if (!readFull(c, len, 4)) return false;
        int32_t n = internal::ReadLE32(len);
        // The length counts the whole message including its own four bytes, so less than the
        // 16-byte header cannot be valid. The upper limit of 1 << 24 bytes, 16 MiB, keeps a
        // garbled length from causing a huge allocation.
        if (n < 16 || n > (1 << 24)) return false;
        auto buf = std::make_shared<internal::Bytes>(static_cast<size_t>(n));
        // The parser gets the complete message, so the length already taken from the socket is put
        // back in front and only n - 4 bytes are read after it.
        std::memcpy(buf->data(), len, 4);
        if (!readFull(c, buf->data() + 4, static_cast<size_t>(n) - 4)) return false;
        auto req = internal::ParseMessage(buf);
        if (!req) return false;
        std::function<Doc()> f;
        {
            std::unique_lock lk(mu_);
            ++pending_;
            // down_ ends the wait as well as Release does; otherwise Down would join a thread that
            // nobody wakes.
            holdCv_.wait(lk, [&] { return !hold_ || down_; });
            --pending_;
            // std::get throws if the operation is of another kind, so clients of this member may
            // send only Query messages.
            const auto& q = std::get<internal::Query>(req->Op);
            lastQuery_ =
                q.FullCollectionName + " flags=" + std::to_string(q.Flags) +
                " n=" + std::to_string(q.ToReturn) +
                (req->Docs.size() == 1 && req->Docs[0].HasKey("isMaster") ? " isMaster" : " other");
            // The function is copied under the lock and called after it is released, so building a
            // reply does not block SetReply, Hold or Pending.
            f = reply_;
        }
        // Counted before the reply is sent, so a caller that has received the answer already finds
        // it in Queries().
        ++queries_;
        internal::Message rep;
        rep.Header.RequestID = 99;
        // Echoing the request's ID ties the reply to its query.
        rep.Header.ResponseTo = req->Header.RequestID;
        rep.Header.OpCode.v = internal::OpCode::Reply;
        rep.Op = internal::Reply{0, 0, 0, 1};
        // A member without a reply function answers with an empty document.
        rep.Docs.push_back(f ? f() : Doc());
        // The header length is computed from the finished message, so this has to come after the
        // document is added and before the bytes are made.
        if (!rep.resetHeadLen()) return false;
        auto bytes = rep.toBytes();
        if (!bytes) return false;
        // After a hold the client may have given up and closed its end. MSG_NOSIGNAL turns that
        // into a failed send; without it SIGPIPE could end the test process.
        return ::send(c, bytes->data(), bytes->size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes->size());
    }

    // Written by the constructor before the thread starts and by Down after the join, so the
    // thread can read it without the lock.
    int fd_ = -1;
    std::string addr_;
    std::thread thread_;
    // Guards hold_, down_, pending_, reply_ and lastQuery_. addr_ needs no lock, as it is set
    // before the thread starts and not changed later; queries_ is atomic.
    std::mutex mu_;
    std::condition_variable holdCv_;
    bool hold_ = false;
    bool down_ = false;
    int pending_ = 0;
    std::function<Doc()> reply_;
    std::string lastQuery_;
    std::atomic<int> queries_{0};
};

Value strArray(const StrList& l) {
    std::vector<Value> items;
    for (const auto& s : l) items.emplace_back(s);
    return Value::MakeArray(std::move(items));
}

// The isMaster reply of a replica-set member.
Doc memberReply(const std::string& me, bool master, const std::string& primary,
                const StrList& hosts, const StrList& arbiters = {}, bool arbiter = false) {
    // Optional fields are left out and not sent empty: no "arbiters" without arbiters, and no
    // "primary" when the member knows none.
    Doc d;
    d.Append("hosts", strArray(hosts));
    if (!arbiters.empty()) d.Append("arbiters", strArray(arbiters));
    d.Append("setName", Value(std::string("rs0")));
    d.Append("ismaster", Value(master));
    // An arbiter reports false for both ismaster and secondary, which sets it apart from a
    // data-bearing member that is not primary.
    d.Append("secondary", Value(!master && !arbiter));
    if (arbiter) d.Append("arbiterOnly", Value(true));
    if (!primary.empty()) d.Append("primary", Value(primary));
    d.Append("me", Value(me));
    d.Append("maxBsonObjectSize", Value(int32_t{16777216}));
    d.Append("localTime", Value(internal::DateTime{1700000000000}));
    d.Append("ok", Value(1.0));
    return d;
}

// A three-member set A (primary), B, C plus an arbiter D, all on loopback.
struct FakeSet {
    // The reply functions capture this and build their documents when a query comes in, so the set
    // must stay where it was constructed. D is named under arbiters but is not in hosts().
    FakeMember a, b, c, d;
    StrList hosts() const { return {a.Addr(), b.Addr(), c.Addr()}; }
    FakeSet() {
        for (FakeMember* m : {&a, &b, &c}) {
            m->SetReply([this, m] {
                return memberReply(m->Addr(), m == &a, a.Addr(), hosts(), {d.Addr()});
            });
        }
        d.SetReply(
            [this] { return memberReply(d.Addr(), false, a.Addr(), hosts(), {d.Addr()}, true); });
    }
};

// A load in which servers answer but none is primary runs until the selection limit, so 400 ms
// keeps those tests short. The other limits are wide enough for loopback, and tests that need a
// particular bound change the returned copy.
ReplsetTimeouts fastTimeouts() {
    ReplsetTimeouts t;
    t.connect = 2s;
    t.selection = 400ms;
    t.socket = 2s;
    t.retryPause = 50ms;
    t.probe = 2s;
    return t;
}

// The log lines written while fn runs.
std::vector<std::string> logLinesDuring(const std::function<void()>& fn) {
    // Initialised once per process: the first call creates the file and points the logger at it,
    // and later calls append to the same file. That is why each call reads only from the size
    // measured before fn ran.
    static const std::string path = [] {
        // mkstemp replaces the six X characters in place, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/pellux-replset-log-XXXXXX";
        int fd = ::mkstemp(tmpl);
        ::close(fd);
        utils::InitLogger(tmpl);
        return std::string(tmpl);
    }();
    auto size = [&] {
        std::ifstream f(path, std::ios::binary | std::ios::ate);
        return static_cast<std::streamoff>(f.tellg());
    };
    auto start = size();
    fn();
    std::ifstream f(path, std::ios::binary);
    f.seekg(start);
    std::vector<std::string> lines;
    std::string line;
    // The prefix is 10 characters of date, a space, 8 of time and a space, 20 in all. A shorter
    // line is kept whole, as substr(20) would throw on it.
    while (std::getline(f, line)) {
        // Drop the "YYYY/MM/DD HH:MM:SS " prefix.
        lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return lines;
}

// Expected once for each host whose probe fails during a refresh.
const std::string kE1 = "config.(*replsetConf)Reload.e1: load failed";
// Expected once for each arbiter that fails, after the probes of the hosts have failed too.
const std::string kE2 = "config.(*replsetConf)Reload.e2: load failed";

TEST(ReplsetLoad, SeedThroughASecondaryReachesThePrimary) {
    FakeSet set;
    auto rc = NewReplsetConfWith(set.b.Addr(), fastTimeouts());
    ASSERT_TRUE(rc) << rc.error().text;
    // B was asked first, but the view is built from the reply of the primary that B names, so "me"
    // holds A's address.
    EXPECT_EQ((*rc)->GetString("me"), set.a.Addr());
    EXPECT_EQ((*rc)->GetString("primary"), set.a.Addr());
    EXPECT_EQ((*rc)->GetInt32("maxBsonObjectSize"), 16777216);
    EXPECT_EQ((*rc)->GetStrArr("hosts"), set.hosts());
    EXPECT_EQ(*(*rc)->GetRealSecondary(), (StrList{set.b.Addr(), set.c.Addr()}));
    // The recorded text shows the whole request: one isMaster document to admin.$cmd with flags 4
    // and a return count of -1.
    EXPECT_EQ(set.a.LastQuery(), "admin.$cmd flags=4 n=-1 isMaster");
}

TEST(ReplsetLoad, ConnectionStringSeedAndInitRightAfterShowsEverySecondary) {
    FakeSet set;
    set.c.Down();
    // The first two seeds refuse the connection, so the search has to go on to B, which names A.
    // User, password, path and options must not get in its way.
    std::string uri = "mongodb://app:s3cr3tpw@" + closedAddr() + "," + set.c.Addr() + "," +
                      set.b.Addr() + "/admin?replicaSet=rs0";
    auto rc = NewReplsetConfWith(uri, fastTimeouts());
    ASSERT_TRUE(rc) << rc.error().text;
    EXPECT_EQ((*rc)->GetString("me"), set.a.Addr());
    // C is down, but no member is probed by InitReplset.
    EXPECT_EQ(*(*rc)->GetRealSecondary(), (StrList{set.b.Addr(), set.c.Addr()}));
}

TEST(ReplsetLoad, FailureTexts) {
    FakeMember noPrimary, failing, standalone;
    noPrimary.SetReply(
        [&] { return memberReply(noPrimary.Addr(), false, "", {noPrimary.Addr()}); });
    failing.SetReply([] {
        Doc d;
        d.Append("ok", Value(0.0))
            .Append("errmsg", Value(std::string("not authorized")))
            .Append("code", Value(int32_t{13}));
        return d;
    });
    standalone.SetReply([] {
        Doc d;
        d.Append("ismaster", Value(true)).Append("ok", Value(1.0));
        return d;
    });
    // Each layer puts its own tag in front of the cause. Below this prefix, init.e1 stands for a
    // seed that cannot be parsed or servers that do not answer, and init.e2 for servers that
    // answer without leading to a primary.
    const std::string outer = "config.NewReplsetConf.e1: config.InitReplset.e1: ";
    struct Case {
        std::string seed;
        std::string prefix;
        std::string contains;
    };
    // Taken once and shared by two rows, because the expected text contains the address itself.
    std::string refused = closedAddr();
    const Case cases[] = {
        {refused, outer + "config.(*replsetConf)init.e1: ", refused + " refused the connection"},
        {"mongodb://app:s3cr3tpw@" + refused + "/db",
         outer + "config.(*replsetConf)init.e1: ", refused + " refused the connection"},
        {"bad:port", outer + "config.(*replsetConf)init.e1: ", "invalid port"},
        {noPrimary.Addr(), outer + "config.(*replsetConf)init.e2: ", "no primary"},
        {failing.Addr(), outer + "config.(*replsetConf)init.e2: ", "not authorized (code 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        auto rc = NewReplsetConfWith(c.seed, fastTimeouts());
        ASSERT_FALSE(rc);
        EXPECT_THAT(rc.error().text, StartsWith(c.prefix));
        EXPECT_THAT(rc.error().text, HasSubstr(c.contains));
        EXPECT_THAT(rc.error().text, Not(HasSubstr("s3cr3tpw")));
        EXPECT_THAT(rc.error().text, Not(HasSubstr("app:")));
    }

    // A server outside any replica set: no primary named, the list is the empty address.
    auto rc = NewReplsetConfWith(standalone.Addr(), fastTimeouts());
    ASSERT_TRUE(rc) << rc.error().text;
    EXPECT_EQ((*rc)->GetString("primary"), "");
    EXPECT_EQ(*(*rc)->GetRealSecondary(), StrList{""});
}

// A listener that never accepts: connections complete in its backlog, requests go
// unanswered.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string addr;
    SilentListener() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Clients connect without any accept call, because the kernel completes the handshake for
        // connections in the backlog. Their requests then sit unread.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0)
            ADD_FAILURE() << "listen: " << std::strerror(errno);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    }
    ~SilentListener() { ::close(fd); }
};

TEST(ReplsetLoad, FailureListsEveryServerTriedAndWhy) {
    FakeMember secondary, arbiter, garbled;
    secondary.SetReply(
        [&] { return memberReply(secondary.Addr(), false, "", {secondary.Addr()}); });
    // The address this arbiter names contains a line break, which the expected text shows as the
    // two characters \n, so the message stays on one line.
    arbiter.SetReply([&] {
        return memberReply(arbiter.Addr(), false, "db\n:99999", {}, {arbiter.Addr()}, true);
    });
    SilentListener silent;
    const std::string refused = closedAddr();
    // A DNS label may have at most 63 characters and .invalid is reserved, so a name with 64
    // cannot resolve.
    const std::string unresolvable = std::string(64, 'a') + ".invalid";
    ReplsetTimeouts t = fastTimeouts();
    // The two limits differ on purpose of the check: the message must report 300 ms, not 5 s, as
    // the time a connected but silent server was given.
    t.connect = 300ms;  // also the bound on an answer
    t.socket = 5s;
    struct Case {
        std::string seeds;
        // The search's limit: when no server answers, the search ends after one round
        // whatever the limit, which is then generous so that a slow name lookup (under a
        // sanitizer) cannot use it up before the silent server is asked.
        std::chrono::milliseconds selection;
        std::string
            want;  // the whole text after "config.NewReplsetConf.e1: config.InitReplset.e1: "
    };
    const Case cases[] = {
        // None answers: listed in the order asked, credentials of the seed nowhere.
        {"mongodb://app:s3cr3tpw@" + refused + "," + unresolvable + "," + silent.addr +
             "/admin?replicaSet=rs0",
         30s,
         "config.(*replsetConf)init.e1: no reachable server: " + refused +
             " refused the connection; " + unresolvable +
             ":27017 is not resolvable (Name or service not known); " + silent.addr +
             " did not answer isMaster within 300 ms"},
        // Some answer, none is primary: the search ends at its limit. The arbiter names a
        // primary no parser takes, quoted as it came.
        {refused + "," + secondary.Addr() + "," + arbiter.Addr(), 2s,
         "config.(*replsetConf)init.e2: no primary found within 2000 ms: " + refused +
             " refused the connection; " + secondary.Addr() +
             " answered as a secondary and names no primary; " + arbiter.Addr() +
             " answered as an arbiter and names primary \"db\\n:99999\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seeds);
        // The selection limit also shows up in the text: 2 s in the second row becomes "within
        // 2000 ms".
        t.selection = c.selection;
        auto rc = NewReplsetConfWith(c.seeds, t);
        ASSERT_FALSE(rc);
        EXPECT_EQ(rc.error().text, "config.NewReplsetConf.e1: config.InitReplset.e1: " + c.want);
    }
}

TEST(ReplsetLoad, SilentSeedDoesNotHideTheOthers) {
    // The seed asked first takes the connection and never answers; the primary behind it
    // is still found within the search's limit.
    FakeSet set;
    SilentListener silent;
    ReplsetTimeouts t = fastTimeouts();
    t.connect = 300ms;
    t.socket = 5s;
    t.selection = 2s;
    // The silent seed may use up 300 ms of the 2 s search. If the wait for its answer were bound
    // by the 5 s socket limit instead, the search would be over before B is asked.
    auto rc = NewReplsetConfWith(silent.addr + "," + set.b.Addr(), t);
    ASSERT_TRUE(rc) << rc.error().text;
    EXPECT_EQ((*rc)->GetString("primary"), set.a.Addr());
}

TEST(ReplsetLoad, FailedInitKeepsTheView) {
    FakeSet set;
    auto rc = NewReplsetConfWith(set.a.Addr(), fastTimeouts());
    ASSERT_TRUE(rc) << rc.error().text;
    // InitReplset is called directly here, so the error lacks the NewReplsetConf prefix seen in
    // the load tests.
    auto st = (*rc)->InitReplset(closedAddr());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text,
                StartsWith("config.InitReplset.e1: config.(*replsetConf)init.e1: "));
    EXPECT_EQ((*rc)->GetString("primary"), set.a.Addr());
    EXPECT_EQ(*(*rc)->GetRealSecondary(), (StrList{set.b.Addr(), set.c.Addr()}));
}

TEST(ReplsetReload, ReachableListFollowsTheMembers) {
    FakeSet set;
    auto rc = NewReplsetConfWith(set.a.Addr(), fastTimeouts());
    ASSERT_TRUE(rc) << rc.error().text;
    auto& view = **rc;

    // Loading has already sent queries, so the probes of the refresh are counted as a difference.
    int before = set.b.Queries() + set.c.Queries();
    // The ASSERT sits in a lambda, so a failure leaves only the lambda and the checks after it
    // still run.
    auto lines = logLinesDuring([&] { ASSERT_TRUE(view.Reload()); });
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_EQ(*view.GetRealSecondary(), (StrList{set.b.Addr(), set.c.Addr()}));
    EXPECT_EQ(set.b.Queries() + set.c.Queries(), before + 2);  // every host is probed

    set.b.Down();
    lines = logLinesDuring([&] { ASSERT_TRUE(view.Reload()); });
    EXPECT_EQ(lines, std::vector<std::string>{kE1});
    EXPECT_EQ(*view.GetRealSecondary(), StrList{set.c.Addr()});

    // B and C now both fail, which gives two log lines, and the empty list falls back to the
    // primary A.
    set.c.Down();
    lines = logLinesDuring([&] { ASSERT_TRUE(view.Reload()); });
    EXPECT_EQ(lines, (std::vector<std::string>{kE1, kE1}));
    EXPECT_EQ(*view.GetRealSecondary(), StrList{set.a.Addr()});
    EXPECT_EQ(view.GetString("primary"), set.a.Addr());
}

TEST(ReplsetReload, ArbiterFallbackAndTotalFailure) {
    FakeMember primary, arbiter;
    std::string x = closedAddr(), y = closedAddr();
    primary.SetReply([&] {
        return memberReply(primary.Addr(), true, primary.Addr(), {primary.Addr(), x, y},
                           {arbiter.Addr()});
    });
    arbiter.SetReply([&] {
        return memberReply(arbiter.Addr(), false, primary.Addr(), {primary.Addr(), x, y},
                           {arbiter.Addr()}, true);
    });
    // A view whose hosts all fail their probes, with one arbiter that still answers.
    auto m = std::make_shared<DynMap>();
    // Built by hand in the shape the decoder produces, with lists behind shared pointers to const.
    // The view takes x for the primary, so only the arbiter can lead the refresh to the real one.
    m->emplace("primary", Dyn{x});
    m->emplace("hosts", Dyn{std::make_shared<const DynList>(DynList{Dyn{x}, Dyn{y}})});
    m->emplace("arbiters", Dyn{std::make_shared<const DynList>(DynList{Dyn{arbiter.Addr()}})});
    auto view = std::make_shared<replsetConf>(fastTimeouts());
    view->publishView(m);

    auto lines = logLinesDuring([&] { ASSERT_TRUE(view->Reload()); });
    // One line each for x and y. The arbiter's answer then names the primary, whose own reply
    // becomes the new view.
    EXPECT_EQ(lines, (std::vector<std::string>{kE1, kE1}));
    EXPECT_EQ(view->GetString("me"), primary.Addr());
    // Every secondary of the new reply was unreachable: reads go to the primary.
    EXPECT_EQ(*view->GetRealSecondary(), StrList{primary.Addr()});

    // Now the hosts of the view (primary, x, y) and the arbiter all fail.
    primary.Down();
    arbiter.Down();
    // The comparison at the end is between pointers, so a failed refresh must leave the very same
    // list in place, not publish an equal copy.
    auto listBefore = view->GetRealSecondary();
    Status st;
    lines = logLinesDuring([&] { st = view->Reload(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "config.(*replsetConf)Reload.e3: all load failed");
    // The primary, x and y give three host lines, then the arbiter gives its own; only after that
    // does the refresh return the e3 error.
    EXPECT_EQ(lines, (std::vector<std::string>{kE1, kE1, kE1, kE2}));
    EXPECT_EQ(view->GetString("me"), primary.Addr());
    EXPECT_EQ(view->GetRealSecondary(), listBefore);
}

TEST(ReplsetReload, DuplicateHostIsProbedTwiceAndListedTwice) {
    FakeMember p, s;
    StrList hosts;
    p.SetReply([&] { return memberReply(p.Addr(), true, p.Addr(), hosts); });
    s.SetReply([&] { return memberReply(s.Addr(), false, p.Addr(), hosts); });
    // Filled in after the reply functions are set, which works because they capture the list by
    // reference and no query arrives before the load below.
    hosts = {p.Addr(), s.Addr(), s.Addr()};
    auto rc = NewReplsetConfWith(p.Addr(), fastTimeouts());
    ASSERT_TRUE(rc) << rc.error().text;
    int before = s.Queries();
    ASSERT_TRUE((*rc)->Reload());
    EXPECT_EQ(s.Queries(), before + 2);
    EXPECT_EQ(*(*rc)->GetRealSecondary(), (StrList{s.Addr(), s.Addr()}));
}

TEST(ReplsetReload, ProbeDeadlineFromConnTimeout) {
    // The setting counts seconds: zero and negative values mean 5 s, and larger ones are cut to 5
    // s. INT64_MAX would overflow if it were turned into milliseconds before the cap is applied.
    const std::pair<int64_t, std::chrono::milliseconds> cases[] = {
        {-1, 5s}, {0, 5s}, {1, 1s}, {4, 4s}, {5, 5s}, {60, 5s}, {INT64_MAX, 5s},
    };
    for (const auto& [connTimeout, want] : cases) {
        SCOPED_TRACE(connTimeout);
        EXPECT_EQ(ProbeTimeoutFromSetting(connTimeout), want);
    }
}

TEST(ReplsetReload, SecondariesLeadToThePrimaryTheyName) {
    FakeSet set;
    // The view knows only B and C, and takes B for the primary.
    auto view = ReplsetConfFor(set.b.Addr(), {set.b.Addr(), set.c.Addr()});
    std::vector<std::string> lines = logLinesDuring([&] { ASSERT_TRUE(view->Reload()); });
    // B and C answer their probes, so nothing is logged although neither is primary. A is reached
    // only because they name it.
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_EQ(view->GetString("me"), set.a.Addr());
    EXPECT_EQ(*view->GetRealSecondary(), (StrList{set.b.Addr(), set.c.Addr()}));
}

// What a refresh's published hook saw each time it was called.
struct Seen {
    std::string primary;
    StrList secondaries;
    // Lets whole vectors of snapshots be compared in one expectation.
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{primary " << s.primary << ", secondaries";
    for (const auto& h : s.secondaries) *os << " " << h;
    *os << "}";
}

TEST(ReplsetReload, PublishesAsSoonAsThePrimaryAnswers) {
    FakeMember a, b, c;
    // C, which is listed first, accepts connections and reads queries but answers none.
    const StrList hosts = {c.Addr(), a.Addr(), b.Addr()};
    // The address is captured by value because the parameter may refer to a temporary that is gone
    // when the reply is built; the member itself is captured by reference and outlives the calls.
    auto replyAs = [&](FakeMember& m, const std::string& primary) {
        m.SetReply([&m, primary, hosts] {
            return memberReply(m.Addr(), m.Addr() == primary, primary, hosts);
        });
    };
    for (FakeMember* m : {&a, &b, &c}) replyAs(*m, a.Addr());
    auto rc = NewReplsetConfWith(a.Addr(), fastTimeouts());
    ASSERT_TRUE(rc) << rc.error().text;
    auto& view = **rc;
    ASSERT_EQ(*view.GetRealSecondary(), (StrList{c.Addr(), b.Addr()}));

    // B is elected.
    for (FakeMember* m : {&a, &b, &c}) replyAs(*m, b.Addr());
    c.Hold();
    std::vector<Seen> seen;
    bool releaseInHook = true;
    RefreshOptions opts;
    // The hook reads the view back through its getters, so the new state has to be visible, and
    // the getters usable, by the time it is called.
    opts.published = [&] {
        seen.push_back({view.GetString("primary"), *view.GetRealSecondary()});
        // C can answer only after the first publication. If the refresh waited for C before
        // publishing, the probe would run into its deadline and a kE1 line would appear.
        if (releaseInHook) c.Release();
    };

    // The new primary is published while C's probe is still waiting; C still counts as
    // reachable, as it did after the last refresh. C answers once it is released.
    auto lines = logLinesDuring([&] { ASSERT_TRUE(view.Reload(opts)); });
    // The hook runs twice: once when the primary has answered and again when the probes are
    // finished. Both lists keep the host order C, A, B without the new primary B.
    EXPECT_EQ(seen, (std::vector<Seen>{{b.Addr(), {c.Addr(), a.Addr()}},
                                       {b.Addr(), {c.Addr(), a.Addr()}}}));
    EXPECT_EQ(lines, std::vector<std::string>{});

    // C stays silent: the refresh publishes at once, then without C at the probe deadline.
    c.Hold();
    releaseInHook = false;
    seen.clear();
    lines = logLinesDuring([&] { ASSERT_TRUE(view.Reload(opts)); });
    EXPECT_EQ(seen, (std::vector<Seen>{{b.Addr(), {c.Addr(), a.Addr()}}, {b.Addr(), {a.Addr()}}}));
    EXPECT_EQ(lines, std::vector<std::string>{kE1});

    // While its probe runs, a host keeps the standing the last refresh gave it.
    seen.clear();
    lines = logLinesDuring([&] { ASSERT_TRUE(view.Reload(opts)); });
    // C failed in the previous refresh, so it is missing already from the first of the two
    // publications.
    EXPECT_EQ(seen, (std::vector<Seen>{{b.Addr(), {a.Addr()}}, {b.Addr(), {a.Addr()}}}));
    EXPECT_EQ(lines, std::vector<std::string>{kE1});
    c.Release();
}

TEST(ReplsetReload, RefreshBegunBeforeANewSeedAddressDropsItsResult) {
    FakeMember old, fresh;
    old.SetReply([&] { return memberReply(old.Addr(), true, old.Addr(), {old.Addr()}); });
    fresh.SetReply([&] { return memberReply(fresh.Addr(), true, fresh.Addr(), {fresh.Addr()}); });
    auto rc = NewReplsetConfWith(old.Addr(), fastTimeouts());
    ASSERT_TRUE(rc) << rc.error().text;
    auto& view = **rc;
    EXPECT_EQ(view.SeedAddress(), old.Addr());

    old.Hold();
    std::atomic<bool> reloaded{false};
    Status st;
    std::thread refresh([&] {
        st = view.Reload();
        reloaded = true;
    });
    // Waits, for about 10 s at most, until the old member has read the probe. Only then is the
    // refresh known to have begun before the seed address changes.
    for (int i = 0; i < 10000 && old.Pending() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(old.Pending(), 1);
    // Building the view from the new address does not wait for the refresh's probes.
    ASSERT_TRUE(view.InitReplset(fresh.Addr()));
    // The probe is still held, so a finished refresh here would mean that InitReplset had waited
    // for it.
    EXPECT_FALSE(reloaded.load());
    EXPECT_EQ(view.SeedAddress(), fresh.Addr());
    old.Release();
    // st is written by the refresh thread, so it may be read only after this join.
    refresh.join();
    // A refresh whose result is dropped still counts as successful.
    EXPECT_TRUE(st);
    // The old member answered as primary, but its view is older than the new seed's.
    EXPECT_EQ(view.GetString("primary"), fresh.Addr());
    EXPECT_EQ(*view.GetRealSecondary(), StrList{fresh.Addr()});
}

// Linux lists one directory per live thread of the process under /proc/self/task.
size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST(ReplsetReload, ProbeThreadsAreBoundedAndEnd) {
    // A listener that never accepts: connections complete and queries go unanswered.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(silent, 1024), 0);
    socklen_t len = sizeof sa;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string silentAddr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

    FakeMember p;
    StrList hosts{p.Addr()};
    // 36 more silent hosts than the thread limit, so the limit is really reached and some probes
    // have to wait for a free thread.
    constexpr int kSilentHosts = kMaxProbeThreads + 36;
    for (int i = 0; i < kSilentHosts; ++i) hosts.push_back(silentAddr);
    // The list is copied into the function here, so it must already be complete.
    p.SetReply([&p, hosts] { return memberReply(p.Addr(), true, p.Addr(), hosts); });
    ReplsetTimeouts t = fastTimeouts();
    t.probe = 1s;
    auto rc = NewReplsetConfWith(p.Addr(), t);
    ASSERT_TRUE(rc) << rc.error().text;

    // Taken before the sampler starts, so it covers the main thread and the fake member's thread
    // but not the sampler.
    const size_t before = threadCount();
    std::atomic<bool> stop{false};
    std::atomic<size_t> peak{0};
    std::thread sampler([&] {
        while (!stop) {
            peak = std::max(peak.load(), threadCount());
            std::this_thread::sleep_for(1ms);
        }
    });
    auto lines = logLinesDuring([&] { ASSERT_TRUE((*rc)->Reload()); });
    stop = true;
    sampler.join();
    // Hosts that had to wait for a thread are reported like the others: one line for each silent
    // entry, although they share one address.
    EXPECT_EQ(lines, std::vector<std::string>(kSilentHosts, kE1));
    EXPECT_EQ(*(*rc)->GetRealSecondary(), StrList{p.Addr()});
    // The sampler itself is one more thread.
    EXPECT_LE(peak.load(), before + 1 + kMaxProbeThreads);
    // Guards against a bound that holds trivially: at least one probe thread must have been seen
    // beside the sampler.
    EXPECT_GT(peak.load(), before + 1);
    // Probe threads may end a little after Reload returns, so the count gets up to about 10 s to
    // fall back to its starting value.
    for (int i = 0; i < 10000 && threadCount() > before; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_LE(threadCount(), before);
    ::close(silent);
}

}  // namespace
