// Routing decisions, the cursor map and the write-failure classification.
#include "connection/routing.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pellux::connection {

using internal::Message;

void CursorMap::Put(int64_t id, std::string addr, Clock::time_point now) {
    Shard& s = shard(id);
    std::lock_guard l(s.mu);
    s.m[id] = Entry{std::move(addr), now};
    if (now >= s.nextSweep) {
        // Sweeping a shard at most once a minute keeps insertion O(1) on average.
        std::erase_if(s.m, [&](const auto& kv) { return kv.second.used + kCursorIdle < now; });
        s.nextSweep = now + std::chrono::minutes(1);
    }
}

std::optional<std::string> CursorMap::Get(int64_t id, Clock::time_point now) {
    Shard& s = shard(id);
    std::lock_guard l(s.mu);
    auto it = s.m.find(id);
    if (it == s.m.end()) return std::nullopt;
    if (it->second.used + kCursorIdle < now) {
        s.m.erase(it);
        return std::nullopt;
    }
    it->second.used = now;
    return it->second.addr;
}

void CursorMap::Erase(int64_t id) {
    Shard& s = shard(id);
    std::lock_guard l(s.mu);
    s.m.erase(id);
}

size_t CursorMap::Size() const {
    size_t n = 0;
    for (const auto& s : shards_) {
        std::lock_guard l(s.mu);
        n += s.m.size();
    }
    return n;
}

void CursorMap::Sweep(Clock::time_point now) {
    for (auto& s : shards_) {
        std::lock_guard l(s.mu);
        std::erase_if(s.m, [&](const auto& kv) { return kv.second.used + kCursorIdle < now; });
    }
}

bool NoReplyOp(int32_t op) {
    return op == internal::OpCode::Update || op == internal::OpCode::Insert ||
           op == internal::OpCode::Delete || op == internal::OpCode::KillCursors;
}

std::vector<int64_t> KilledCursors(const Message& request) {
    std::vector<int64_t> ids;
    if (request.Header.OpCode.v == internal::OpCode::KillCursors) {
        // Body: int32 zero, int32 count, then count int64 ids.
        if (!request.rawBuf || request.rawBuf->size() < 24) return ids;
        const uint8_t* p = request.rawBuf->data() + 16;
        size_t avail = (request.rawBuf->size() - 24) / 8;
        int32_t n = internal::ReadLE32(p + 4);
        size_t count = n < 0 ? 0 : std::min(static_cast<size_t>(n), avail);
        for (size_t i = 0; i < count; ++i) {
            uint64_t v = 0;
            std::memcpy(&v, p + 8 + 8 * i, 8);
            ids.push_back(static_cast<int64_t>(v));
        }
        return ids;
    }
    if (!request.Has(Message::Key::KillCursors)) return ids;
    auto cursors = request.Docs[0].GetValue("cursors");
    if (!cursors || !cursors->Is<internal::Array>()) return ids;
    for (const auto& v : cursors->As<internal::Array>().Items())
        if (v.Is<int64_t>()) ids.push_back(v.As<int64_t>());
    return ids;
}

void updateCursor(CursorMap& cursors, const std::string& member, const Message& request,
                  const Message& reply) {
    using Key = Message::Key;
    if (request.Has(Key::GetMore)) {
        auto [id1, ok1] = request.Docs[0].GetCursorID();
        if (reply.Docs.empty()) return;
        auto [id2, ok2] = reply.Docs[0].GetCursorID();
        if (ok1 && id1 > 0 && ok2 && id2 == 0) cursors.Erase(id1);
        return;
    }
    if (request.Has(Key::KillCursors) || request.Header.OpCode.v == internal::OpCode::KillCursors) {
        if (auto killed = KilledCursors(request); !killed.empty()) {
            for (int64_t id : killed) cursors.Erase(id);
            return;
        }
    }
    // Every reply that opens a cursor records its member, not only a find's: the getMore
    // of an aggregate, listCollections or listIndexes must reach the member that holds
    // the cursor too.
    if (reply.Docs.empty()) return;
    auto [id, ok] = reply.Docs[0].GetCursorID();
    if (ok && id > 0) cursors.Put(id, member);
}

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::string CommandName(const Message& request) {
    if (request.Docs.empty()) return {};
    const internal::Doc& d = request.Docs.front();
    if (request.Header.OpCode.v == internal::OpCode::Msg) return std::string(d.FirstKey());
    auto* q = std::get_if<internal::Query>(&request.Op);
    if (q == nullptr || !q->FullCollectionName.ends_with(".$cmd")) return {};
    // A command is named by the first key of its document, inside a $query or query
    // wrapper when there is one: members run what either wrapper holds.
    std::string_view name = d.FirstKey();
    if (name != "$query" && name != "query") return std::string(name);
    auto inner = d.GetValue(name);
    if (!inner || !inner->Is<internal::Doc>()) return {};
    return std::string(inner->As<internal::Doc>().FirstKey());
}

SessionCommand sessionCommand(const Message& request) {
    std::string name = CommandName(request);
    if (name.empty()) return SessionCommand::None;
    if (equalFold(name, "logout")) return SessionCommand::Logout;
    if (equalFold(name, "authenticate") || equalFold(name, "saslStart") ||
        equalFold(name, "saslContinue"))
        return SessionCommand::Authenticate;
    return SessionCommand::None;
}

bool IsHandshake(const Message& request) {
    if (request.Header.OpCode.v == internal::OpCode::Msg) {
        std::string name = CommandName(request);
        return equalFold(name, "ismaster") || name == "hello";
    }
    // Any isMaster key, in any letter case, makes an OP_QUERY the handshake, as it always
    // has; hello only as the command's name, and isMaster too when a wrapper holds it.
    if (request.Has(Message::Key::IsMaster)) return true;
    std::string name = CommandName(request);
    return name == "hello" || equalFold(name, "ismaster");
}

bool NoReply(const Message& request) {
    if (auto* m = std::get_if<internal::Msg>(&request.Op))
        return (m->Flags & internal::kMsgMoreToCome) != 0;
    return NoReplyOp(request.Header.OpCode.v);
}

internal::Unavailable UnavailableReason(const Error& e) {
    // A network failure during the login is no refusal: only the login's own verdict
    // carries this kind.
    if (e.kind == ErrKind::Auth) return internal::Unavailable::LoginRefused;
    return internal::Unavailable::HostUnreachable;
}

bool MoreToCome(const Message& request) {
    auto* m = std::get_if<internal::Msg>(&request.Op);
    return m != nullptr && (m->Flags & internal::kMsgMoreToCome) != 0;
}

namespace {

// An OP_MSG command that must run on the primary whatever its name: a part of a
// transaction, or one whose read preference says so.
bool pinnedToPrimary(const internal::Doc& body) {
    if (body.GetValue("autocommit") || body.GetValue("startTransaction")) return true;
    auto pref = body.GetValue("$readPreference");
    if (!pref || !pref->Is<internal::Doc>()) return false;
    auto mode = pref->As<internal::Doc>().GetValue("mode");
    return mode && mode->Is<std::string>() && mode->As<std::string>() == "primary";
}

}  // namespace

bool ReadsFromSecondaries(const Message& request) {
    if (request.Header.OpCode.v != internal::OpCode::Msg || request.Docs.empty() ||
        NoReply(request))
        return false;
    const internal::Doc& body = request.Docs.front();
    std::string_view name = body.FirstKey();
    return (name == "find" || name == "count" || name == "getMore") && !pinnedToPrimary(body);
}

namespace {

Route decideMsg(const Message& request,
                const std::function<std::optional<std::string>(int64_t)>& cursorMember,
                const std::string& primary, bool coin) {
    // A request without a reply (moreToCome) is a write the client does not wait for.
    if (request.Docs.empty() || NoReply(request)) return {};
    const internal::Doc& body = request.Docs.front();
    std::string_view name = body.FirstKey();
    if (equalFold(name, "ismaster") || name == "hello")
        return Route::To(coin ? PoolKind::Read : PoolKind::Write, std::nullopt, true);
    if (!ReadsFromSecondaries(request)) return {};
    Route r = Route::To(PoolKind::Read);
    if (name == "getMore") {
        auto [id, ok] = body.GetCursorID();
        if (ok) r.preferred = cursorMember(id);
        if (r.preferred && *r.preferred == primary) return {};
    }
    return r;
}

}  // namespace

Route Decide(const internal::Message& request,
             const std::function<std::optional<std::string>(int64_t)>& cursorMember,
             const std::string& primary, bool coin) {
    using internal::OpCode;
    if (request.Header.OpCode.v == OpCode::Msg)
        return decideMsg(request, cursorMember, primary, coin);
    switch (request.Header.OpCode.v) {
        case OpCode::Update:
        case OpCode::Insert:
        case OpCode::Reserved:
        case OpCode::GetMore:
        case OpCode::Delete:
        case OpCode::KillCursors:
        case OpCode::Command:
            return {};
        default:
            break;
    }
    if (request.Docs.empty()) return {};
    const internal::Doc& d = request.Docs.front();
    using Key = Message::Key;
    if (request.Has(Key::IsMaster))
        return Route::To(coin ? PoolKind::Read : PoolKind::Write, std::nullopt, true);
    const bool getMore = request.Has(Key::GetMore);
    if (getMore || request.Has(Key::Find) || request.Has(Key::FindOne) || request.Has(Key::Count)) {
        Route r = Route::To(PoolKind::Read);
        if (getMore) {
            auto [id, ok] = d.GetCursorID();
            if (ok) r.preferred = cursorMember(id);
            // A cursor opened on the primary (an aggregate, say) is continued there.
            if (r.preferred && *r.preferred == primary) return {};
        }
        return r;
    }
    return {};
}

WriteFailure ClassifyWriteFailure(const Error& e, bool freshConnection) {
    if (e.kind == ErrKind::Other || e.kind == ErrKind::Auth) return WriteFailure::NotNetwork;
    if (e.kind != ErrKind::Timeout) return WriteFailure::Network;
    // Each retry removes one stale idle connection, so retrying ends; a timeout on a new
    // connection is not cured by opening another.
    return freshConnection ? WriteFailure::FreshTimeout : WriteFailure::Retry;
}

}  // namespace pellux::connection
