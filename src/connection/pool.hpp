// Pools of backend connections: the write pool leads to the primary, the read pool to
// the reachable secondaries. A pool hands out an idle connection or opens a new one at
// once; a connection given back is kept only while it still leads to a member of the
// right kind and the pool is below its limit.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/configer.hpp"
#include "config/member_tls.hpp"
#include "connection/conn.hpp"
#include "internal/auth.hpp"
#include "utils/error.hpp"

namespace pellux::connection {

// Bounded FIFO of idle connections: take without waiting, append, close, drain.
class ConnQueue {
  public:
    explicit ConnQueue(size_t capacity) : cap_(capacity) {}
    size_t Capacity() const { return cap_; }
    size_t Len() const;
    // The oldest idle connection, or null; *left (when given) is how many stay idle.
    ConnPtr TryTake(size_t* left = nullptr);
    // Fails (returns the connection) when closed or full.
    ConnPtr Append(ConnPtr c);
    void Close();
    bool Closed() const {
        std::lock_guard l(mu_);
        return closed_;
    }
    std::vector<ConnPtr> Drain();

  private:
    mutable std::mutex mu_;
    std::deque<ConnPtr> q_;
    size_t cap_;
    bool closed_ = false;
};

// Which failed member logins get a log line: one per member and minute, however many
// requests fail meanwhile. Remembers at most kMaxMembers members (a set has a few; a
// cursor's member, named by replies, could add others): when full, the entries older than
// a minute go, else the oldest.
class LoginLogLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{60};
    static constexpr size_t kMaxMembers = 64;

    // True for the first failure of member, and for the first one kInterval or more after
    // the last that was allowed; an allowed failure is remembered.
    bool Allow(const std::string& member, Clock::time_point now);
    size_t Size() const;

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, Clock::time_point> last_;
};

// The process's limiter for the member login lines of newConn.
LoginLogLimiter& LoginFailureLog();

// What the pools read from the settings and the view, captured once when they are built.
struct PoolEnv {
    std::shared_ptr<config::UserConf> userConf;
    std::shared_ptr<config::ReplsetConf> replsetConf;
    std::string user, pwd, dbName;
    // The mechanism the connection string asks for; none: SCRAM-SHA-256 where the member
    // offers it, else SCRAM-SHA-1.
    std::optional<internal::Mechanism> mechanism;
    // TLS toward the members, as the connection string asks; null: plaintext.
    std::shared_ptr<const config::MemberTls> tls;
};

class pool {
  public:
    enum class Kind { Read, Write };
    pool(asio::io_context& ioc, Kind kind, std::shared_ptr<const PoolEnv> env, size_t capacity);
    // Closes the idle connections: threads may still hold the (then empty) queue.
    ~pool();
    pool(const pool&) = delete;
    pool& operator=(const pool&) = delete;

    // An idle connection (to `preferred` when given), or a new one.
    [[nodiscard]] asio::awaitable<Result<ConnPtr>> Acquire(
        std::optional<std::string> preferred = {});
    // An idle connection (to `preferred` when given and not empty) without waiting, or
    // null; idle connections to other members stay idle.
    [[nodiscard]] ConnPtr TakeIdle(const std::optional<std::string>& preferred = {});
    // Replaces the idle queue by an empty one (with the current limit setting) and closes
    // the idle connections.
    void ReOpen();

    // The return policy: keeps the connection when its member still fits, else closes it.
    [[nodiscard]] Status GiveBack(ConnPtr c);
    // Keeps the connection in the queue while below capacity, else closes it.
    [[nodiscard]] Status freeConn(ConnPtr c);
    // Opens, handshakes, logs in and counts one connection to addr. Errors:
    // "pool.newConn.e1: " (resolve, connect), "e2" (handshake), "e3" (handshake refused),
    // "e5" (handshake reply without a document), "e4: " + auth.Login's error (the login;
    // its kind is ErrKind::Auth when the member refused it or the credentials cannot be
    // used, the network's kind when the connection failed during it). A failed login is
    // also logged, when LoginFailureLog allows it:
    //   pool.newConn: login to member 127.0.0.1:27017 failed (SCRAM-SHA-1 as user "u" on
    //   "admin"): "auth.Login.e4: Authentication failed."; further failures of this
    //   member within a minute are not logged
    [[nodiscard]] asio::awaitable<Result<ConnPtr>> newConn(std::string addr);
    // Opens one connection of this pool (meant for the write pool, once the view is built)
    // and gives it back, so that a login the member refuses is logged at start-up rather
    // than at the first client's request. Does nothing without credentials. A refused
    // login is logged by newConn; any other failure as
    // "pool.(*pool)FirstLogin: first member connection failed: " + Acquire's error.
    // keep, when given, takes the connection instead of the pool's queue.
    asio::awaitable<void> FirstLogin(std::function<void(ConnPtr)> keep = {});
    // The most connections the pool keeps (its limit setting when last opened).
    size_t Capacity() const;

    uint32_t ConnTotal() const { return connTotal.load(std::memory_order_relaxed); }
    size_t IdleCount() const;
    Kind kind() const { return kind_; }

    std::atomic<uint32_t> connTotal{0};

  private:
    [[nodiscard]] asio::awaitable<Result<ConnPtr>> factory(std::string addr);
    size_t limitSetting() const;
    static uint64_t nextPoolID();
    // The current idle queue as this thread last took it: one load of the generation word
    // per use, which only ReOpen writes, instead of a shared lock and a reference count.
    ConnQueue& queue() const;
    // GiveBack and freeConn into a queue the caller holds.
    [[nodiscard]] Status giveBackTo(ConnQueue& q, ConnPtr c);
    [[nodiscard]] Status freeConnTo(ConnQueue& q, ConnPtr c);

    asio::io_context& ioc_;
    Kind kind_;
    std::shared_ptr<const PoolEnv> env_;
    const uint64_t id_;
    mutable std::shared_mutex mu_;  // guards which queue connCh_ is
    std::shared_ptr<ConnQueue> connCh_;
    std::atomic<uint64_t> generation_{1};  // moves on when connCh_ is replaced
};

// Closes the queue and closes for good every connection left in it.
void free(std::shared_ptr<ConnQueue> q);

// Builds the read pool, then the write pool, reading the credentials once.
struct Pools {
    std::unique_ptr<pool> read, write;
};
[[nodiscard]] Result<Pools> newPool(asio::io_context& ioc,
                                    std::shared_ptr<config::UserConf> userConf,
                                    std::shared_ptr<config::ReplsetConf> replsetConf);

// A limit setting as a queue capacity: negative counts as 0.
size_t LimitFromSetting(int64_t v);
// The member time-out: "connTimeout" seconds, 30 s when not positive.
std::chrono::nanoseconds IdleTimeoutFromSetting(int64_t seconds);
// The bound on connecting, handshake and login: "connTimeout", 10 s when not positive.
std::chrono::nanoseconds DialTimeoutFromSetting(int64_t seconds);

}  // namespace pellux::connection
