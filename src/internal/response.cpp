// The reduced isMaster reply and the reject reply.
#include "internal/response.hpp"

#include <climits>
#include <cmath>
#include <string>

#include "internal/bridge.hpp"

namespace pellux::internal {

namespace {

int64_t toInt(const std::optional<Value>& v) {
    if (!v) return 0;
    if (v->Is<int32_t>()) return v->As<int32_t>();
    if (v->Is<int64_t>()) return v->As<int64_t>();
    if (v->Is<bool>()) return v->As<bool>() ? 1 : 0;
    if (v->Is<double>()) {
        double d = std::trunc(v->As<double>());
        // A value no int64 can hold stays at zero rather than overflowing.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
        return static_cast<int64_t>(d);
    }
    return 0;
}

bool toBool(const std::optional<Value>& v) {
    auto n = NumberOf(v);
    return n && *n != 0;
}

}  // namespace

ProxyIsMasterRes ProxyIsMasterRes::FromDoc(const Doc& d) {
    ProxyIsMasterRes r;
    r.Ismaster = toBool(d.GetValue("ismaster"));
    r.MaxBsonObjectSize = toInt(d.GetValue("maxBsonObjectSize"));
    r.MaxMessageSizeBytes = toInt(d.GetValue("maxMessageSizeBytes"));
    r.MaxWriteBatchSize = toInt(d.GetValue("maxWriteBatchSize"));
    if (auto t = d.GetValue("localTime"); t && t->Is<DateTime>())
        r.LocalTime = t->As<DateTime>().ms;
    r.MaxWireVersion = toInt(d.GetValue("maxWireVersion"));
    r.MinWireVersion = toInt(d.GetValue("minWireVersion"));
    r.ReadOnly = toBool(d.GetValue("readOnly"));
    r.Ok = OkOf(d).value_or(0);
    return r;
}

Doc ProxyIsMasterRes::ToDoc() const {
    Doc d;
    d.Append("ismaster", Ismaster);
    d.Append("maxBsonObjectSize", Value::Int(MaxBsonObjectSize));
    d.Append("maxMessageSizeBytes", Value::Int(MaxMessageSizeBytes));
    d.Append("maxWriteBatchSize", Value::Int(MaxWriteBatchSize));
    d.Append("localTime", DateTime{LocalTime});
    d.Append("maxWireVersion", Value::Int(MaxWireVersion));
    d.Append("minWireVersion", Value::Int(MinWireVersion));
    d.Append("readOnly", ReadOnly);
    d.Append("ok", Ok);
    return d;
}

Result<Message> RewriteProxyIsMasterRes(const Message& reply) {
    if (reply.Docs.empty())
        return Fail("response.RewriteProxyIsMasterRes.e1: reply carries no document");
    // Read from the decoded reply and written once, when the message is encoded.
    auto res = ProxyIsMasterRes::FromDoc(reply.Docs.front());
    res.Ismaster = true;
    Message m;
    m.Header = reply.Header;
    m.Op = reply.Op;
    m.Docs.push_back(res.ToDoc());
    if (auto st = m.resetHeadLen(); !st)
        return Wrap("response.RewriteProxyIsMasterRes.e5: ", st.error());
    return m;
}

namespace {
// A reply of the proxy's own to request carrying d, in the request's form: an OP_MSG
// (flagBits 0) for an OP_MSG, an OP_REPLY with responseFlags otherwise; requestID 1.
Message ownReply(const Message& request, Doc d, int32_t responseFlags) {
    if (request.Header.OpCode.v == OpCode::Msg) {
        // A fixed small body always encodes.
        auto m = BuildMsg(1, request.Header.RequestID, 0, std::move(d));
        if (m) return std::move(*m);
    }
    Message m;
    m.Header.RequestID = 1;
    m.Header.ResponseTo = request.Header.RequestID;
    m.Header.OpCode = OpCode{OpCode::Reply};
    m.Op = Reply{
        .ResponseFlags = responseFlags, .CursorID = 0, .StartingFrom = 0, .NumberReturned = 1};
    m.Docs.push_back(std::move(d));
    // Documents built here from fixed keys always encode.
    (void)m.resetHeadLen();
    return m;
}
}  // namespace

Message BuildRejectResponse(const Message& request) {
    Doc d;
    d.Append("ok", false);
    d.Append("errmsg", std::string("req count max"));
    // A QueryFailure reply carries its message as $err; drivers read it from there.
    d.Append("$err", std::string("req count max"));
    return ownReply(request, std::move(d), kReplyQueryFailure);
}

Message BuildCommandReply(const Message& request, Doc d) {
    return ownReply(request, std::move(d), 0);
}

Message BuildUnavailableReply(const Message& request, Unavailable why) {
    int32_t code = 6;
    std::string codeName = "HostUnreachable";
    std::string text = "no replica-set member could be reached";
    switch (why) {
        case Unavailable::NoPrimary:
            code = 10107;
            codeName = "NotWritablePrimary";
            text = "no primary available for writes";
            break;
        case Unavailable::LoginRefused:
            code = 18;
            codeName = "AuthenticationFailed";
            text =
                "the replica-set member refused Pellux's login; check the settings' user, "
                "pwd and dbName";
            break;
        case Unavailable::HostUnreachable:
            break;
    }
    return BuildErrorReply(request, std::move(text), code, std::move(codeName));
}

Message BuildErrorReply(const Message& request, std::string text, int32_t code,
                        std::string codeName) {
    const auto* q = std::get_if<Query>(&request.Op);
    const bool command = request.Header.OpCode.v == OpCode::Msg ||
                         (q != nullptr && q->FullCollectionName.ends_with(".$cmd"));
    Doc d;
    if (!command) {
        // Legacy queries and getMores report failures as QueryFailure with $err.
        d.Append("$err", std::move(text));
        d.Append("code", code);
        d.Append("ok", 0.0);
        return ownReply(request, std::move(d), kReplyQueryFailure);
    }
    d.Append("ok", 0.0);
    d.Append("errmsg", std::move(text));
    d.Append("code", code);
    d.Append("codeName", std::move(codeName));
    return ownReply(request, std::move(d), 0);
}

Result<Message> RewriteHandshakeRes(const Message& request, const Message& reply,
                                    const HandshakeExtras& x) {
    const bool msg = request.Header.OpCode.v == OpCode::Msg;
    if (reply.Docs.empty())
        return Fail("response.RewriteProxyIsMasterRes.e1: reply carries no document");
    const Doc& member = reply.Docs.front();
    auto res = ProxyIsMasterRes::FromDoc(member);
    // Members of 3.4 and before (wire 5 and below) asked by a legacy isMaster: the reply
    // of old, byte for byte.
    const int64_t memberWire = res.MaxWireVersion;
    const bool bridging = x.clientMaxWireVersion > memberWire;
    // Below the members' version the setting holds drivers to an older protocol (at 5 and
    // below, the legacy one, which the proxy translates for members that refuse it).
    const bool lowering = x.clientMaxWireVersion > 0 && x.clientMaxWireVersion < memberWire;
    if (!msg && !x.hello && !x.helloOk && !bridging && !lowering &&
        memberWire < kFirstMsgWireVersion)
        return RewriteProxyIsMasterRes(reply);
    res.Ismaster = true;
    if (lowering) {
        res.MaxWireVersion = x.clientMaxWireVersion;
        res.MinWireVersion = std::min(res.MinWireVersion, x.clientMaxWireVersion);
    }
    if (bridging) {
        res.MaxWireVersion = x.clientMaxWireVersion;
        res.MinWireVersion = 0;
        // A legacy member takes a command of one document plus 16 KiB; an OP_MSG batch
        // folded into one command grows by a few bytes per document, so batches are held
        // to half that margin.
        if (memberWire < kFirstMsgWireVersion && res.MaxBsonObjectSize > 0)
            res.MaxMessageSizeBytes =
                std::min(res.MaxMessageSizeBytes, res.MaxBsonObjectSize + int64_t{8 * 1024});
    }
    Doc d;
    for (auto& e : res.ToDoc().Elements()) {
        // hello names the primary flag isWritablePrimary.
        if (x.hello && e.Name == "ismaster") e.Name = "isWritablePrimary";
        d.Append(std::move(e.Name), std::move(e.Val));
    }
    if (x.helloOk) d.Append("helloOk", true);
    if (x.connectionId >= INT32_MIN && x.connectionId <= INT32_MAX)
        d.Append("connectionId", static_cast<int32_t>(x.connectionId));
    else
        d.Append("connectionId", x.connectionId);
    // Sessions only when the members have them: a driver starts none otherwise.
    const bool sessions = !bridging && res.MaxWireVersion >= kFirstMsgWireVersion;
    if (auto ls = member.GetValue("logicalSessionTimeoutMinutes");
        sessions && ls && (ls->Is<int32_t>() || ls->Is<int64_t>() || ls->Is<double>()))
        d.Append("logicalSessionTimeoutMinutes", *ls);
    if (x.saslSupportedMechs)
        d.Append("saslSupportedMechs", Value::MakeArray({std::string("SCRAM-SHA-256")}));
    if (!x.speculativeAuthenticate.Empty())
        d.Append("speculativeAuthenticate", x.speculativeAuthenticate);
    if (msg) {
        auto m = BuildMsg(1, request.Header.RequestID, 0, std::move(d));
        if (!m) return Wrap("response.RewriteProxyIsMasterRes.e3: ", m.error());
        return m;
    }
    Message m;
    m.Header = reply.Header;
    m.Op = reply.Op;
    m.Docs.push_back(std::move(d));
    if (auto st = m.resetHeadLen(); !st)
        return Wrap("response.RewriteProxyIsMasterRes.e5: ", st.error());
    return m;
}

namespace {

constexpr const char* kKillLists[] = {"cursorsKilled", "cursorsNotFound", "cursorsAlive",
                                      "cursorsUnknown"};

enum class KillAnswer { Unusable, Failed, Succeeded };

// What a member's answer to (a part of) request says, judged by its form alone.
KillAnswer judgeKillAnswer(const Message& request, const Message& reply) {
    const bool msg = request.Header.OpCode.v == OpCode::Msg;
    if (msg) {
        if (!std::holds_alternative<Msg>(reply.Op) || reply.Docs.size() != 1)
            return KillAnswer::Unusable;
    } else {
        auto* r = std::get_if<Reply>(&reply.Op);
        if (r == nullptr || reply.Docs.size() != 1 || (r->ResponseFlags & kReplyQueryFailure))
            return KillAnswer::Unusable;
    }
    const Doc& d = reply.Docs.front();
    if (OkOf(d) != 1.0) return KillAnswer::Failed;
    for (const char* list : kKillLists) {
        auto v = d.GetValue(list);
        if (v && !v->Is<Array>()) return KillAnswer::Unusable;
    }
    return KillAnswer::Succeeded;
}

}  // namespace

Message MergeKillCursorsReplies(const Message& request, const std::vector<KillCursorsPart>& parts) {
    std::vector<KillAnswer> kinds;
    kinds.reserve(parts.size());
    for (const auto& p : parts)
        kinds.push_back(p.reply ? judgeKillAnswer(request, *p.reply) : KillAnswer::Unusable);
    if (parts.size() == 1 && kinds.front() != KillAnswer::Unusable) return *parts.front().reply;
    // A member's refusal is the answer as it stands, as when one member held every cursor.
    for (size_t p = 0; p < parts.size(); ++p)
        if (kinds[p] == KillAnswer::Failed) return *parts[p].reply;
    std::vector<Value> merged[4];
    for (size_t p = 0; p < parts.size(); ++p) {
        if (kinds[p] != KillAnswer::Succeeded) {
            for (int64_t id : parts[p].ids) merged[3].push_back(Value(int64_t{id}));
            continue;
        }
        const Doc& d = parts[p].reply->Docs.front();
        for (size_t i = 0; i < 4; ++i) {
            auto v = d.GetValue(kKillLists[i]);
            if (!v) continue;
            for (auto& item : v->As<Array>().Items()) merged[i].push_back(std::move(item));
        }
    }
    Doc d;
    for (size_t i = 0; i < 4; ++i) d.Append(kKillLists[i], Value::MakeArray(std::move(merged[i])));
    d.Append("ok", 1.0);
    return BuildCommandReply(request, std::move(d));
}

Doc LogoutReplyDoc() {
    Doc d;
    d.Append("ok", 1.0);
    return d;
}

Doc ClientAuthRefusedDoc() {
    Doc d;
    d.Append("ok", 0.0);
    d.Append("errmsg", std::string(kClientAuthRefusedText));
    d.Append("code", int32_t{18});
    d.Append("codeName", std::string("AuthenticationFailed"));
    return d;
}

}  // namespace pellux::internal
