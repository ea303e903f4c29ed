// Client authentication: when the settings list client users, a client connection may run
// only the handshake, its login (SCRAM-SHA-256, checked here against that list), logout,
// ping and buildInfo until it has logged in. Logins never reach the members, which Pellux
// logs in to with its own credentials.
#include <algorithm>
#include <chrono>

#include "connection/proxy.hpp"
#include "connection/session_job.hpp"
#include "connection/worker.hpp"
#include "internal/response.hpp"
#include "internal/scram_server.hpp"
#include "utils/logger.hpp"
#include "utils/tools.hpp"

namespace pellux::connection {

using internal::ClientUser;
using internal::Doc;
using internal::Message;

namespace {

constexpr std::string_view kMechanism = "SCRAM-SHA-256";

// The command document of a request: an OP_MSG's body, an OP_QUERY's document or the
// one its $query (or a leading query) wrapper holds.
std::optional<Doc> commandDoc(const Message& m) {
    if (m.Docs.empty()) return std::nullopt;
    const Doc& d = m.Docs[0];
    if (m.Header.OpCode.v == internal::OpCode::Query) {
        for (std::string_view key : {"$query", "query"}) {
            if (key == "query" && d.FirstKey() != "query") continue;
            if (auto v = d.GetValue(key); v && v->Is<Doc>()) return v->As<Doc>();
        }
    }
    return d;
}

// The database a command runs against: an OP_MSG's $db, the namespace of an OP_QUERY.
std::string commandDb(const Message& m, const Doc& cmd) {
    if (m.Header.OpCode.v == internal::OpCode::Msg) {
        auto db = cmd.GetValue("$db");
        return db && db->Is<std::string>() ? db->As<std::string>() : std::string();
    }
    if (const auto* q = std::get_if<internal::Query>(&m.Op)) {
        const auto dot = q->FullCollectionName.find('.');
        return q->FullCollectionName.substr(0, dot);
    }
    return {};
}

// A SASL payload as drivers send it: binary data, or (older shells) a string.
std::optional<std::string> payloadOf(const Doc& cmd) {
    auto v = cmd.GetValue("payload");
    if (!v) return std::nullopt;
    if (v->Is<internal::Binary>()) return v->As<internal::Binary>().data;
    if (v->Is<std::string>()) return v->As<std::string>();
    return std::nullopt;
}

bool skipEmptyExchange(const Doc& cmd) {
    auto o = cmd.GetValue("options");
    if (!o || !o->Is<Doc>()) return false;
    auto v = o->As<Doc>().GetValue("skipEmptyExchange");
    return v && v->Is<bool>() && v->As<bool>();
}

internal::ScramServer::Find finderIn(const std::vector<ClientUser>& users) {
    return [&users](std::string_view user, std::string_view db) -> const ClientUser* {
        for (const auto& u : users)
            if (u.user == user && u.db == db) return &u;
        return nullptr;
    };
}

Doc saslReply(bool done, std::string payload) {
    Doc d;
    d.Append("conversationId", int32_t{1});
    d.Append("done", done);
    d.Append("payload", internal::Binary{0, std::move(payload)});
    d.Append("ok", 1.0);
    return d;
}

// "1.2.3.4" of "1.2.3.4:5678", "[::1]" of "[::1]:5678".
std::string hostOf(const std::string& peer) {
    const auto colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

}  // namespace

bool Session::gateRequest(const std::vector<ClientUser>& users) {
    Job& j = *job_;
    const internal::RequestInfo& info = j.info;
    // The list changed since the login: a user no longer in it is logged out.
    if (authed_ && authedList_ != &users) {
        const bool still = std::any_of(users.begin(), users.end(), [&](const ClientUser& u) {
            return u.user == authUser_ && u.db == authDb_;
        });
        if (still) {
            authedList_ = &users;
        } else {
            authed_ = false;
        }
    }
    if (info.session == internal::SessionCmd::Authenticate) {
        saslCommand(users);
        return true;
    }
    if (info.session == internal::SessionCmd::Logout) {
        authed_ = false;
        sasl_.reset();
        return false;
    }
    if (authed_ || info.handshake) return false;
    const bool command = info.opCode == internal::OpCode::Msg ||
                         (info.opCode == internal::OpCode::Query && info.onCommandCollection);
    if (command &&
        (utils::EqualFold(info.command, "ping") || utils::EqualFold(info.command, "buildInfo")))
        return false;
    if (!decodeFast()) return true;
    std::string name(info.command);
    switch (info.opCode) {
        case internal::OpCode::Query:
            if (!info.onCommandCollection) name = "find";
            break;
        case internal::OpCode::GetMore:
            name = "getMore";
            break;
        case internal::OpCode::Insert:
            name = "insert";
            break;
        case internal::OpCode::Update:
            name = "update";
            break;
        case internal::OpCode::Delete:
            name = "delete";
            break;
        case internal::OpCode::KillCursors:
            name = "killCursors";
            break;
        default:
            break;
    }
    const std::string text = "command " + name + " requires authentication";
    if (j.noReply || info.noReply) {
        // Nothing to answer: a legacy write's getLastError tells the refusal.
        if (auto kind = internal::LegacyWriteKind(info.opCode))
            lastWrite_ = internal::OutcomeOfFailure(*kind, text, 13);
        answerNothing();
        return true;
    }
    answer(internal::BuildErrorReply(j.c().req, text, 13, "Unauthorized"));
    return true;
}

void Session::saslCommand(const std::vector<ClientUser>& users) {
    Job& j = *job_;
    if (!decodeFast()) return;
    const Message& req = j.c().req;
    const bool noReply = j.info.noReply;
    auto reply = [&](Message m) {
        if (noReply) return answerNothing();
        answer(std::move(m));
    };
    auto cmd = commandDoc(req);
    if (!cmd) return reply(internal::BuildErrorReply(req, "no command", 9, "FailedToParse"));
    const std::string_view name = cmd->FirstKey();
    const std::string db = commandDb(req, *cmd);
    if (utils::EqualFold(name, "saslStart")) {
        auto mech = cmd->GetValue("mechanism");
        if (!mech || !mech->Is<std::string>() || mech->As<std::string>() != kMechanism)
            return reply(internal::BuildErrorReply(
                req,
                "mechanism " +
                    (mech && mech->Is<std::string>() ? utils::Quote(mech->As<std::string>())
                                                     : std::string("(none)")) +
                    " is not available: clients log in to Pellux with SCRAM-SHA-256",
                334, "MechanismUnavailable"));
        auto payload = payloadOf(*cmd);
        sasl_ = std::make_unique<internal::ScramServer>(db, finderIn(users));
        saslDb_ = db;
        saslSkipEmpty_ = skipEmptyExchange(*cmd);
        saslAwaitingEmpty_ = false;
        auto first =
            payload ? sasl_->Start(*payload)
                    : Result<std::string>(std::unexpected(Error{ErrKind::Other, "no payload"}));
        if (!first) return authFailed(req, noReply);
        return reply(internal::BuildCommandReply(req, saslReply(false, std::move(*first))));
    }
    if (utils::EqualFold(name, "saslContinue")) {
        auto id = internal::NumberOf(cmd->GetValue("conversationId"));
        if (!sasl_ || !id || *id != 1)
            return reply(internal::BuildErrorReply(req, "no SASL conversation is under way", 17,
                                                   "ProtocolError"));
        if (saslAwaitingEmpty_) {
            // The client has checked the server's signature; the conversation ends.
            saslAwaitingEmpty_ = false;
            sasl_.reset();
            return reply(internal::BuildCommandReply(req, saslReply(true, {})));
        }
        auto payload = payloadOf(*cmd);
        auto final =
            payload ? sasl_->Finish(*payload)
                    : Result<std::string>(std::unexpected(Error{ErrKind::Other, "no payload"}));
        if (!final) return authFailed(req, noReply);
        authed_ = true;
        authUser_ = sasl_->User();
        authDb_ = saslDb_;
        authedList_ = &users;
        w_.ForgetAuthFailures(hostOf(peerText(fd_)));
        if (saslSkipEmpty_) {
            sasl_.reset();
        } else {
            saslAwaitingEmpty_ = true;
        }
        return reply(
            internal::BuildCommandReply(req, saslReply(saslSkipEmpty_, std::move(*final))));
    }
    // authenticate: MONGODB-X509 and MONGODB-CR, which Pellux does not take.
    reply(internal::BuildErrorReply(
        req,
        "the authenticate command is not available: clients log in to Pellux with SCRAM-SHA-256",
        334, "MechanismUnavailable"));
}

void Session::authFailed(const Message& req, bool noReply) {
    const std::string host = hostOf(peerText(fd_));
    const std::string user = sasl_ ? sasl_->User() : std::string();
    // The names are the client's: a line holds at most a bounded piece of each.
    constexpr size_t kLogged = 128;
    utils::Log("proxy.(*Proxy)clientAuth.e1: authentication failed for user " +
               utils::Quote(std::string_view(user).substr(0, kLogged)) + " on " +
               utils::Quote(std::string_view(saslDb_).substr(0, kLogged)) + " from " + host);
    sasl_.reset();
    saslAwaitingEmpty_ = false;
    const auto delay = w_.NoteAuthFailure(host);
    if (noReply) return answerNothing();
    Message m =
        internal::BuildErrorReply(req, "Authentication failed.", 18, "AuthenticationFailed");
    if (delay.count() == 0) return answer(std::move(m));
    // The answer waits: guessing passwords from one address gets slower with each miss.
    delayed_ = std::move(m);
    state_ = State::Delayed;
    w_.Loop().Deadlines(delay).Arm(*this, w_.Loop().Now());
}

void Session::authHandshake(const std::vector<ClientUser>& users, const Message& request,
                            internal::HandshakeExtras& x) {
    auto cmd = commandDoc(request);
    if (!cmd) return;
    x.saslSupportedMechs = cmd->GetValue("saslSupportedMechs").has_value();
    auto spec = cmd->GetValue("speculativeAuthenticate");
    if (!spec || !spec->Is<Doc>()) return;
    const Doc& s = spec->As<Doc>();
    auto mech = s.GetValue("mechanism");
    auto db = s.GetValue("db");
    auto payload = payloadOf(s);
    // Anything but a SCRAM-SHA-256 start is left unanswered: the driver then logs in the
    // usual way and hears why it cannot.
    if (!mech || !mech->Is<std::string>() || mech->As<std::string>() != kMechanism || !db ||
        !db->Is<std::string>() || !payload)
        return;
    sasl_ = std::make_unique<internal::ScramServer>(db->As<std::string>(), finderIn(users));
    saslDb_ = db->As<std::string>();
    // Drivers that speak speculatively skip the empty exchange whatever they say.
    saslSkipEmpty_ = true;
    saslAwaitingEmpty_ = false;
    auto first = sasl_->Start(*payload);
    if (!first) {
        sasl_.reset();
        return;
    }
    Doc d;
    d.Append("conversationId", int32_t{1});
    d.Append("done", false);
    d.Append("payload", internal::Binary{0, std::move(*first)});
    x.speculativeAuthenticate = std::move(d);
}

std::chrono::milliseconds Worker::NoteAuthFailure(const std::string& host) {
    const auto now = loop_.Now();
    // Old entries go first; a flood of addresses cannot grow the table without bound.
    if (authFailures_.size() >= kAuthFailuresKept) {
        std::erase_if(authFailures_,
                      [&](const auto& kv) { return now - kv.second.last > kAuthFailureMemory; });
        if (authFailures_.size() >= kAuthFailuresKept) authFailures_.clear();
    }
    auto& f = authFailures_[host];
    if (now - f.last > kAuthFailureMemory) f.count = 0;
    f.last = now;
    f.count = std::min(f.count + 1, 6);
    // 100 ms after the first miss, doubling up to 3.2 s.
    return std::chrono::milliseconds(100 << (f.count - 1));
}

void Worker::ForgetAuthFailures(const std::string& host) {
    authFailures_.erase(host);
}

}  // namespace pellux::connection
