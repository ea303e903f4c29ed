// Routing decisions, the cursor map and the write-failure classification.
#include "connection/routing.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "utils/tools.hpp"

namespace pellux::connection {

using internal::Message;

namespace {

constexpr uint32_t keyBit(Message::Key k) {
    return uint32_t{1} << static_cast<uint32_t>(k);
}

}  // namespace

void CursorMap::Put(int64_t id, std::string addr, Clock::time_point now) {
    put(id, std::move(addr), nullptr, now);
}

void CursorMap::Put(int64_t id, std::string addr, std::string ns, Clock::time_point now) {
    put(id, std::move(addr), &ns, now);
}

void CursorMap::put(int64_t id, std::string addr, std::string* ns, Clock::time_point now) {
    Shard& s = shard(id);
    std::lock_guard l(s.mu);
    Entry& e = s.m[id];
    // A reply that says nothing of the namespace keeps the one recorded for the cursor.
    if (ns != nullptr) {
        e.ns = std::move(*ns);
    } else if (e.addr != addr) {
        e.ns.clear();
    }
    e.addr = std::move(addr);
    e.used = now;
    if (now >= s.nextSweep) {
        // Sweeping a shard at most once a minute keeps insertion O(1) on average.
        std::erase_if(s.m, [&](const auto& kv) { return kv.second.used + kCursorIdle < now; });
        s.nextSweep = now + std::chrono::minutes(1);
    }
}

CursorMap::Entry* CursorMap::live(Shard& s, int64_t id, Clock::time_point now) {
    auto it = s.m.find(id);
    if (it == s.m.end()) return nullptr;
    if (it->second.used + kCursorIdle < now) {
        s.m.erase(it);
        return nullptr;
    }
    it->second.used = now;
    return &it->second;
}

std::optional<std::string> CursorMap::Get(int64_t id, Clock::time_point now) {
    Shard& s = shard(id);
    std::lock_guard l(s.mu);
    if (Entry* e = live(s, id, now)) return e->addr;
    return std::nullopt;
}

std::optional<CursorMap::Found> CursorMap::Find(int64_t id, Clock::time_point now) {
    Shard& s = shard(id);
    std::lock_guard l(s.mu);
    if (Entry* e = live(s, id, now)) return Found{e->addr, e->ns};
    return std::nullopt;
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

void updateCursor(CursorMap& cursors, const std::string& member, const CursorUpdate& request,
                  const Message& reply) {
    if (request.getMore) {
        if (reply.Docs.empty()) return;
        auto [id2, ok2] = reply.Docs[0].GetCursorID();
        if (request.hasCursorID && request.cursorID > 0 && ok2 && id2 == 0)
            cursors.Erase(request.cursorID);
        return;
    }
    // Every reply that opens a cursor records its member, not only a find's: the getMore
    // of an aggregate, listCollections or listIndexes must reach the member that holds
    // the cursor too.
    if (reply.Docs.empty()) return;
    auto [id, ok] = reply.Docs[0].GetCursorID();
    if (ok && id > 0) cursors.Put(id, member);
}

namespace {

using utils::EqualFold;

}  // namespace

namespace {

// CommandName as a view into the request.
std::string_view commandView(const Message& request) {
    if (request.Docs.empty()) return {};
    const internal::Doc& d = request.Docs.front();
    if (request.Header.OpCode.v == internal::OpCode::Msg) return d.FirstKey();
    auto* q = std::get_if<internal::Query>(&request.Op);
    if (q == nullptr || !q->FullCollectionName.ends_with(".$cmd")) return {};
    // A command is named by the first key of its document, inside a $query or query
    // wrapper when there is one: members run what either wrapper holds. The wrapped
    // document's key lies in the request's own storage, so the view outlives the value.
    std::string_view name = d.FirstKey();
    if (name != "$query" && name != "query") return name;
    auto inner = d.GetValue(name);
    if (!inner || !inner->Is<internal::Doc>()) return {};
    return inner->As<internal::Doc>().FirstKey();
}

SessionCommand sessionNamed(std::string_view name) {
    if (name.empty()) return SessionCommand::None;
    if (EqualFold(name, "logout")) return SessionCommand::Logout;
    if (EqualFold(name, "authenticate") || EqualFold(name, "saslStart") ||
        EqualFold(name, "saslContinue"))
        return SessionCommand::Authenticate;
    return SessionCommand::None;
}

bool handshakeNamed(const Message& request, std::string_view name) {
    if (request.Header.OpCode.v == internal::OpCode::Msg)
        return EqualFold(name, "ismaster") || name == "hello";
    // Any isMaster key, in any letter case, makes an OP_QUERY the handshake, as it always
    // has; hello only as the command's name, and isMaster too when a wrapper holds it.
    if (request.Has(Message::Key::IsMaster)) return true;
    return name == "hello" || EqualFold(name, "ismaster");
}

// Whether the handshake asks for hello in the reply: helloOk: true in the command, read
// through a $query wrapper (GetValue's answers: the first element of each name).
bool helloOkOf(const Message& request) {
    if (request.Docs.empty()) return false;
    const internal::Doc& d = request.Docs.front();
    // One pass over the keys, with one captured pointer so that the callback is stored
    // without an allocation.
    struct Seen {
        bool query = false, wrapped = false, helloOk = false, value = false;
    } seen;
    d.ForEachRaw([s = &seen](std::string_view k, internal::BsonType t, std::span<const uint8_t> v) {
        if (!s->query && k == "$query") {
            s->query = true;
            s->wrapped = t == internal::BsonType::Document;
        } else if (!s->helloOk && k == "helloOk") {
            s->helloOk = true;
            s->value = t == internal::BsonType::Bool && !v.empty() && v[0] != 0;
        }
        return !(s->query && s->helloOk);
    });
    if (!seen.wrapped) return seen.value;
    auto inner = d.GetValue("$query");
    auto ok = inner->As<internal::Doc>().GetValue("helloOk");
    return ok && ok->Is<bool>() && ok->As<bool>();
}

}  // namespace

std::string CommandName(const Message& request) {
    return std::string(commandView(request));
}

SessionCommand sessionCommand(const Message& request) {
    return sessionNamed(commandView(request));
}

bool IsHandshake(const Message& request) {
    return handshakeNamed(request, commandView(request));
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

internal::RequestInfo Describe(const Message& request) {
    internal::RequestInfo info;
    info.length = request.Header.MessageLength;
    info.requestID = request.Header.RequestID;
    info.responseTo = request.Header.ResponseTo;
    info.opCode = request.Header.OpCode.v;
    if (auto* m = std::get_if<internal::Msg>(&request.Op)) {
        info.msgFlags = m->Flags;
        info.exhaustAllowed = (m->Flags & internal::kMsgExhaustAllowed) != 0;
    } else if (auto* q = std::get_if<internal::Query>(&request.Op)) {
        // The decoder marks every query secondaryOk; the flags as the client sent them are
        // in the message's own bytes.
        info.queryFlags = q->Flags;
        if (request.rawBuf && request.rawBuf->size() >= 20)
            info.queryFlags = internal::ReadLE32(request.rawBuf->data() + 16);
        info.onCommandCollection = q->FullCollectionName.ends_with(".$cmd");
        info.exhaustQuery = (q->Flags & internal::kQueryExhaust) != 0;
    }
    info.command = commandView(request);
    using Key = Message::Key;
    for (Key k :
         {Key::IsMaster, Key::Find, Key::FindOne, Key::Count, Key::GetMore, Key::KillCursors})
        if (request.Has(k)) info.keys |= keyBit(k);
    info.handshake = handshakeNamed(request, info.command);
    info.hello = info.command == "hello";
    // Only a handshake's reply says whether hello is understood: other requests are spared
    // the look.
    info.helloOk = info.handshake && helloOkOf(request);
    switch (sessionNamed(info.command)) {
        case SessionCommand::Logout:
            info.session = internal::SessionCmd::Logout;
            break;
        case SessionCommand::Authenticate:
            info.session = internal::SessionCmd::Authenticate;
            break;
        case SessionCommand::None:
            break;
    }
    info.noReply = NoReply(request);
    info.moreToCome = MoreToCome(request);
    info.readsFromSecondaries = ReadsFromSecondaries(request);
    info.kill =
        (info.opCode == internal::OpCode::KillCursors || (info.keys & keyBit(Key::KillCursors))) &&
        !KilledCursors(request).empty();
    if ((info.keys & keyBit(Key::GetMore)) && !request.Docs.empty()) {
        auto [id, ok] = request.Docs.front().GetCursorID();
        info.hasCursorID = ok;
        info.cursorID = ok ? id : 0;
    }
    return info;
}

Route Decide(const internal::RequestInfo& info, const CursorLookup& cursorMember,
             std::string_view primary, bool coin) {
    using internal::OpCode;
    using Key = Message::Key;
    // A getMore continues on the member holding its cursor; a cursor opened on the primary
    // (an aggregate, say) is continued there.
    auto read = [&](bool getMore) {
        Route r = Route::To(PoolKind::Read);
        if (getMore && info.hasCursorID) {
            r.preferred = cursorMember(info.cursorID);
            if (r.preferred && *r.preferred == primary) return Route{};
        }
        return r;
    };
    if (info.opCode == OpCode::Msg) {
        // A request without a reply (moreToCome) is a write the client does not wait for.
        if (info.noReply) return {};
        if (EqualFold(info.command, "ismaster") || info.command == "hello")
            return Route::To(coin ? PoolKind::Read : PoolKind::Write, std::nullopt, true);
        if (!info.readsFromSecondaries) return {};
        return read(info.command == "getMore");
    }
    switch (info.opCode) {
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
    // Keys are those of the first document: none without one.
    if (info.keys & keyBit(Key::IsMaster))
        return Route::To(coin ? PoolKind::Read : PoolKind::Write, std::nullopt, true);
    const bool getMore = (info.keys & keyBit(Key::GetMore)) != 0;
    if (getMore || (info.keys & (keyBit(Key::Find) | keyBit(Key::FindOne) | keyBit(Key::Count))))
        return read(getMore);
    return {};
}

Route Decide(const internal::Message& request,
             const std::function<std::optional<std::string>(int64_t)>& cursorMember,
             const std::string& primary, bool coin) {
    using MemberFn = std::function<std::optional<std::string>(int64_t)>;
    CursorLookup lookup{
        [](void* ctx, int64_t id) { return (*static_cast<const MemberFn*>(ctx))(id); },
        const_cast<MemberFn*>(&cursorMember)};
    return Decide(Describe(request), lookup, primary, coin);
}

Plan PlanRequest(const internal::RequestInfo& info, const PlanInputs& in) {
    Plan p;
    // A client that sent its request with moreToCome reads no answer: one would be taken
    // for the reply to its next request.
    auto local = [&](Plan::Answer a) {
        p.action = Plan::Action::AnswerLocally;
        p.answer = info.moreToCome ? Plan::Answer::Nothing : a;
        p.clientReadsReply = p.answer != Plan::Answer::Nothing;
        p.memberAnswers = false;
        return p;
    };
    if (in.inFlight > in.reqLimit) return local(Plan::Answer::Reject);
    // Member connections are shared and logged in by the proxy: a client must never change
    // who they are logged in as.
    switch (info.session) {
        case internal::SessionCmd::Logout:
            return local(Plan::Answer::Logout);
        case internal::SessionCmd::Authenticate:
            return local(Plan::Answer::AuthRefused);
        case internal::SessionCmd::None:
            break;
    }
    p.clientReadsReply = !info.noReply;
    if (info.kill) {
        p.action = Plan::Action::FanOutKill;
        p.memberAnswers = !info.noReply;
        return p;
    }
    p.action = Plan::Action::Forward;
    p.route = Decide(info, in.cursorMember, in.primary, in.coin);
    if (info.handshake) {
        // Members of every version answer an OP_QUERY isMaster; the reply is rewritten
        // into the form of the client's request.
        p.rewrite = Plan::kHandshakeAsQuery;
    } else if (info.opCode == internal::OpCode::Msg) {
        // A read the secondaries may serve says so, as the SlaveOk flag does for a query,
        // also when its cursor lives on the primary.
        if (info.readsFromSecondaries) p.rewrite |= Plan::kSecondaryOk;
        // Without exhaustAllowed the member answers once, and no stream needs relaying.
        if (info.exhaustAllowed) p.rewrite |= Plan::kClearExhaust;
    }
    // The handshake goes as an OP_QUERY, which is always answered.
    p.memberAnswers = info.handshake || !info.noReply;
    p.exhaustMayFollow = info.exhaustQuery && !info.noReply;
    p.handshakeReply = info.handshake && !info.noReply;
    if (p.handshakeReply) {
        p.hello = info.hello;
        p.helloOk = info.helloOk;
    }
    p.updatesCursors = !info.handshake && !info.noReply;
    if (p.updatesCursors) {
        p.cursor.getMore = (info.keys & keyBit(Message::Key::GetMore)) != 0;
        p.cursor.hasCursorID = info.hasCursorID;
        p.cursor.cursorID = info.cursorID;
    }
    return p;
}

WriteFailure ClassifyWriteFailure(const Error& e, bool freshConnection) {
    if (e.kind == ErrKind::Other || e.kind == ErrKind::Auth) return WriteFailure::NotNetwork;
    if (e.kind != ErrKind::Timeout) return WriteFailure::Network;
    // Each retry removes one stale idle connection, so retrying ends; a timeout on a new
    // connection is not cured by opening another.
    return freshConnection ? WriteFailure::FreshTimeout : WriteFailure::Retry;
}

}  // namespace pellux::connection
