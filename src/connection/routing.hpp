// Routing decisions as plain functions of the request and what the proxy knows: the plan
// for a request (answer it here, fan out a kill, or forward it: which pool and member,
// which rewrite, what comes back), which member holds a cursor, and what a failed request
// write means for the request. No I/O and no Asio here; the proxy acts on the answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/classify.hpp"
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
    // With the cursor's namespace ("<db>.<collection>"), which a killCursors command
    // needs; a Put without one keeps what was recorded for the same member.
    void Put(int64_t id, std::string addr, std::string ns, Clock::time_point now = Clock::now());
    std::optional<std::string> Get(int64_t id, Clock::time_point now = Clock::now());
    struct Found {
        std::string addr;
        std::string ns;  // empty when no reply told it
    };
    std::optional<Found> Find(int64_t id, Clock::time_point now = Clock::now());
    void Erase(int64_t id);
    size_t Size() const;
    // Drops entries unused since before now - kCursorIdle.
    void Sweep(Clock::time_point now = Clock::now());

  private:
    static constexpr size_t kShards = 16;
    struct Entry {
        std::string addr;
        std::string ns;
        Clock::time_point used;
    };
    void put(int64_t id, std::string addr, std::string* ns, Clock::time_point now);
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<int64_t, Entry> m;
        Clock::time_point nextSweep{};
    };
    Shard& shard(int64_t id) { return shards_[static_cast<uint64_t>(id) % kShards]; }
    // The entry of id in s (whose lock the caller holds), touched; null when there is none
    // or it went idle too long, which drops it.
    static Entry* live(Shard& s, int64_t id, Clock::time_point now);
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

// The member recorded for a cursor id, asked through a plain function and its context so
// that passing it costs nothing: fn(ctx, id). An empty lookup knows no cursor.
struct CursorLookup {
    std::optional<std::string> (*fn)(void* ctx, int64_t id) = nullptr;
    void* ctx = nullptr;

    std::optional<std::string> operator()(int64_t id) const {
        if (fn == nullptr) return std::nullopt;
        return fn(ctx, id);
    }
    // A lookup in cursors (which must outlive it).
    static CursorLookup In(CursorMap& cursors) {
        return {[](void* c, int64_t id) { return static_cast<CursorMap*>(c)->Get(id); }, &cursors};
    }
};

// Where a request goes: legacy writes and other commands to the write pool; find, findOne,
// count and getMore (an OP_MSG's by its command name, unless it belongs to a transaction
// or asks for the primary) to the read pool, a getMore preferring the member that holds
// its cursor (and the write pool when that is the primary); an OP_MSG without a reply to
// the write pool; a handshake to either pool by the coin, the other one allowed to serve.
// cursorMember answers the member recorded for a cursor id (asked only for a getMore with
// a cursor id); primary is the current primary's address; coin is a fair random draw.
Route Decide(const internal::RequestInfo& info, const CursorLookup& cursorMember,
             std::string_view primary, bool coin);
// The same for a decoded request (Describe, then the above).
Route Decide(const internal::Message& request,
             const std::function<std::optional<std::string>(int64_t)>& cursorMember,
             const std::string& primary, bool coin);

// Everything routing reads of a request, filled from a decoded message by the predicates
// below: the reference that a classifier reading the bytes must agree with. Views in the
// result point into request, which must outlive it. `kill` is set only when the request
// names at least one cursor (KilledCursors is not empty); the cursor id is that of
// Doc::GetCursorID on the first document of a request with a getMore key; helloOk is read
// for a handshake only (false otherwise), from the first document or the document its
// $query holds.
internal::RequestInfo Describe(const internal::Message& request);

// What the request path needs besides the request itself, each read once per request.
struct PlanInputs {
    uint32_t inFlight = 0;       // sessions inside the message handler, this one included
    uint32_t reqLimit = 0;       // beyond this many the request is refused
    std::string_view primary{};  // the primary's address (a cursor there is continued there)
    CursorLookup cursorMember;
    bool coin = false;  // a fair draw; only a handshake's route reads it
};

// What a forwarded request's reply may change in the cursor map besides recording a cursor
// it opens: a getMore's cursor is dropped once the reply says it is exhausted.
struct CursorUpdate {
    bool getMore = false;      // the request has a getMore key (any letter case)
    bool hasCursorID = false;  // and names this cursor
    int64_t cursorID = 0;

    bool operator==(const CursorUpdate&) const = default;
};

// What to do with one request, decided once from its RequestInfo.
struct Plan {
    enum class Action : uint8_t {
        Forward,        // to a member, along route, with the rewrites below
        AnswerLocally,  // answered here (answer), no member involved
        FanOutKill,     // the cursors it names are killed on the members holding them
    };
    enum class Answer : uint8_t {
        Nothing,      // the client reads no reply (it sent the request with moreToCome)
        Reject,       // the request limit: "req count max"
        Logout,       // a client's logout, answered ok without touching shared connections
        AuthRefused,  // a client's login, refused (member connections are the proxy's)
    };
    // Rewrites of the request before it goes, as bits.
    static constexpr uint8_t kHandshakeAsQuery = 1;  // sent as a bare OP_QUERY {isMaster: 1}
    static constexpr uint8_t kSecondaryOk = 2;       // an OP_MSG read marked for secondaries
    static constexpr uint8_t kClearExhaust = 4;      // exhaustAllowed cleared: one reply comes

    Action action = Action::Forward;
    Answer answer = Answer::Nothing;
    Route route;          // Forward only
    uint8_t rewrite = 0;  // Forward only
    // The client reads a reply: a member's, or one the proxy builds when none can be had.
    bool clientReadsReply = true;
    // The member answers what is sent as planned (a legacy command translated from an
    // OP_MSG is answered whatever this says, see MemberAnswers).
    bool memberAnswers = true;
    bool exhaustMayFollow = false;  // an exhaust query: more replies may follow the first
    // The reply is rewritten as the proxy's handshake, answering hello (isWritablePrimary)
    // and helloOk as the client asked.
    bool handshakeReply = false;
    bool hello = false;
    bool helloOk = false;
    // The reply is looked at for the cursor map, with what the request said of cursors.
    bool updatesCursors = false;
    CursorUpdate cursor;

    bool operator==(const Plan&) const = default;
};

// The plan, in the order of these checks: the request limit (inFlight > reqLimit), then
// the client's logout or login commands, then a kill that names cursors, then forwarding.
// A request the client sent with moreToCome gets Answer::Nothing where it would be answered here.
Plan PlanRequest(const internal::RequestInfo& info, const PlanInputs& in);

// Whether the member's answer arrives on the connection once the request went out
// (translated: as a legacy command, which members always answer). A client that reads no
// reply leaves that answer to be read and dropped off its path.
inline bool MemberAnswers(const Plan& plan, bool translated) {
    return translated || plan.memberAnswers;
}

// Records what a reply tells of cursors for a forwarded request: the member that opened
// one (any reply carrying a cursor id, so a getMore of an aggregate or listIndexes finds it
// too), a getMore that exhausted one. Kill requests are not forwarded this way: their ids
// are dropped where they are sent.
void updateCursor(CursorMap& cursors, const std::string& member, const CursorUpdate& request,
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
