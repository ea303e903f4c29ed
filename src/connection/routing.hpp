// Routing decisions as plain functions of the request and what the proxy knows: which
// pool serves a request and which member it prefers, which member holds a cursor, which
// requests get no reply or name cursors to kill, and what a failed request write means
// for the request. No I/O and no Asio here; the proxy acts on the answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/protocol.hpp"
#include "internal/response.hpp"
#include "utils/error.hpp"

namespace pellux::connection {

// Which member holds an open cursor. Entries unused for kCursorIdle are dropped, so a
// long-running process does not keep abandoned cursors for ever.
class CursorMap {
  public:
    static constexpr std::chrono::minutes kCursorIdle{10};
    using Clock = std::chrono::steady_clock;

    void Put(int64_t id, std::string addr, Clock::time_point now = Clock::now());
    std::optional<std::string> Get(int64_t id, Clock::time_point now = Clock::now());
    void Erase(int64_t id);
    size_t Size() const;
    // Drops entries unused since before now - kCursorIdle.
    void Sweep(Clock::time_point now = Clock::now());

  private:
    static constexpr size_t kShards = 16;
    struct Entry {
        std::string addr;
        Clock::time_point used;
    };
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<int64_t, Entry> m;
        Clock::time_point nextSweep{};
    };
    Shard& shard(int64_t id) { return shards_[static_cast<uint64_t>(id) % kShards]; }
    Shard shards_[kShards];
};

enum class PoolKind { Read, Write };

struct Route {
    PoolKind pool = PoolKind::Write;
    // The member that must serve the request (the one holding its cursor), if any.
    std::optional<std::string> preferred;
    // When the chosen pool cannot provide a connection, the other one may serve instead.
    bool otherPoolMayServe = false;

    static Route To(PoolKind p, std::optional<std::string> member = std::nullopt,
                    bool other = false) {
        Route r;
        r.pool = p;
        r.preferred = std::move(member);
        r.otherPoolMayServe = other;
        return r;
    }
    bool operator==(const Route&) const = default;
};

// Where request goes: legacy writes and other commands to the write pool; find, findOne,
// count and getMore (an OP_MSG's by its command name, unless it belongs to a transaction
// or asks for the primary) to the read pool, a getMore preferring the member that holds
// its cursor; an OP_MSG without a reply to the write pool. cursorMember answers the member recorded
// for a cursor id; primary is the current primary's address; coin is a fair random draw that splits
// handshakes between the pools.
Route Decide(const internal::Message& request,
             const std::function<std::optional<std::string>(int64_t)>& cursorMember,
             const std::string& primary, bool coin);

// Records what a reply tells of cursors: the member that opened one (any reply carrying a
// cursor id, so a getMore of an aggregate or listIndexes finds it too), a getMore that
// exhausted one, ids a kill request named.
void updateCursor(CursorMap& cursors, const std::string& member, const internal::Message& request,
                  const internal::Message& reply);
// The cursor ids of an OP_KILL_CURSORS body or of a killCursors command.
std::vector<int64_t> KilledCursors(const internal::Message& request);
// The name of the command a request carries: an OP_MSG body's first key (OP_MSG has no
// wrapper: a body led by $query names no command a server knows); an OP_QUERY on
// "<db>.$cmd" its document's first key, or that of the document inside $query or query,
// which members unwrap; empty for anything else.
std::string CommandName(const internal::Message& request);
// Commands that would change the identity of a shared member connection.
enum class SessionCommand { None, Logout, Authenticate };
SessionCommand sessionCommand(const internal::Message& request);
// A client's handshake: an OP_QUERY with an isMaster key in any letter case, or whose
// command (unwrapped) is isMaster or hello; an OP_MSG whose command is isMaster (any case)
// or hello.
bool IsHandshake(const internal::Message& request);
// Opcodes that members never answer.
bool NoReplyOp(int32_t op);
// Requests that members never answer: those opcodes, and an OP_MSG with moreToCome.
bool NoReply(const internal::Message& request);
// An OP_MSG sent with moreToCome: its client reads no reply to it, whoever answers.
bool MoreToCome(const internal::Message& request);
// An OP_MSG that the read pool serves: find, count or getMore expecting a reply, not part
// of a transaction and not asking for the primary.
bool ReadsFromSecondaries(const internal::Message& request);

// What a failure to get a member connection tells the client: the member refused the
// proxy's login (an error of kind Auth), or no member could be reached.
internal::Unavailable UnavailableReason(const Error& e);

// What to do after writing a request to a member connection failed.
enum class WriteFailure {
    NotNetwork,    // the message could not be encoded: the request fails (e4)
    Network,       // reset, refused, ...: the request fails (e6)
    FreshTimeout,  // a new connection timed out: another one would not help (e5)
    Retry,         // a stale idle connection: drop it and route again
};
WriteFailure ClassifyWriteFailure(const Error& e, bool freshConnection);

}  // namespace pellux::connection
