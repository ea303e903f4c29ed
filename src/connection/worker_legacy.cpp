// The session's part for clients that speak the legacy protocol when the member serving
// a request takes only OP_MSG: the request goes translated, its answer comes back in the
// legacy form, an exhaust query is fed by getMores sent from here, and the outcome of a
// write (which the client reads no reply to) is kept for the getLastError that follows.
#include <cstring>

#include "connection/proxy.hpp"
#include "connection/session_job.hpp"
#include "connection/worker.hpp"
#include "internal/legacy.hpp"
#include "internal/wire_io.hpp"
#include "utils/logger.hpp"
#include "utils/tools.hpp"

namespace pellux::connection {

using internal::LegacyKind;
using internal::LegacyLocal;
using internal::Message;

namespace {

bool isWrite(LegacyKind k) {
    return k == LegacyKind::Insert || k == LegacyKind::Update || k == LegacyKind::Delete ||
           k == LegacyKind::CreateIndexes;
}

// The cursor id an OP_GET_MORE continues: its last eight bytes (the message was checked
// whole by its translation).
int64_t getMoreCursor(const Message& m) {
    int64_t id = 0;
    if (m.rawBuf && m.rawBuf->size() >= 8)
        std::memcpy(&id, m.rawBuf->data() + m.rawBuf->size() - 8, 8);
    return id;
}

// The namespace an OP_MSG command answer names for its cursor ({cursor: {id, ns}}).
std::string cursorNamespace(const Message& answer) {
    if (answer.Docs.empty()) return {};
    auto cursor = answer.Docs[0].GetValue("cursor");
    if (!cursor || !cursor->Is<internal::Doc>()) return {};
    auto ns = cursor->As<internal::Doc>().GetValue("ns");
    if (!ns || !ns->Is<std::string>()) return {};
    return ns->As<std::string>();
}

}  // namespace

void keepUnsentWrite(int32_t opCode, const Message& answer,
                     std::optional<internal::WriteOutcome>& last) {
    auto kind = internal::LegacyWriteKind(opCode);
    if (!kind) return;
    std::string errmsg = "no member could take the write";
    int32_t code = 6;  // HostUnreachable
    if (!answer.Docs.empty()) {
        const internal::Doc& d = answer.Docs[0];
        for (const char* key : {"errmsg", "$err"}) {
            if (auto v = d.GetValue(key); v && v->Is<std::string>()) {
                errmsg = v->As<std::string>();
                break;
            }
        }
        if (auto c = internal::NumberOf(d.GetValue("code"))) code = static_cast<int32_t>(*c);
    }
    last = internal::OutcomeOfFailure(*kind, std::move(errmsg), code);
}

bool Session::legacyLocalRequest() const {
    const Job& j = *job_;
    if (j.info.opCode != internal::OpCode::Query || !j.info.onCommandCollection) return false;
    for (std::string_view name : {"getLastError", "getPrevError", "resetError"})
        if (utils::EqualFold(j.info.command, name)) return true;
    return false;
}

void Session::answerLegacyLocal(LegacyLocal what) {
    Job& j = *job_;
    internal::Doc d;
    switch (what) {
        case LegacyLocal::GetLastError:
            d = internal::LastErrorDoc(lastWrite_);
            break;
        case LegacyLocal::GetPrevError:
            d = internal::LastErrorDoc(lastWrite_, true);
            break;
        case LegacyLocal::ResetError:
            lastWrite_.reset();
            d.Append("ok", 1.0);
            break;
        case LegacyLocal::GetNonce:
            d = internal::NonceDoc();
            break;
        case LegacyLocal::None:
            return failRequest(Error{ErrKind::Other, "proxy.(*Proxy)legacy.e1: no local answer"});
    }
    answer(internal::BuildCommandReply(j.c().req, std::move(d)));
}

void Session::legacyWriteFailed(LegacyKind kind, const Error& e) {
    Job& j = *job_;
    j.conn = nullptr;
    lastWrite_ = internal::OutcomeOfFailure(
        kind, "the write's outcome is unknown: " + e.text,
        e.kind == ErrKind::Timeout ? 89 /* NetworkTimeout */ : 6 /* HostUnreachable */);
    answerNothing();
}

void Session::sendLegacy(MemberConn* c, const Message& msg) {
    Job& j = *job_;
    auto& cold = j.c();
    const int32_t op = msg.Header.OpCode.v;
    const auto write = [&](const Message& m, MemberConn::After after) {
        cold.out = internal::MessageBuffer(0);
        cold.out->clear();
        if (auto st = m.AppendTo(*cold.out); !st) {
            c->Close();
            return failRequest(
                Wrap("proxy.(*Proxy)clientToServer.e3: proxy.(*Proxy)writeMsg.e4: ", st.error())
                    .error());
        }
        j.conn = c;
        j.legacyTranslated = true;
        c->Send(this, *cold.out, m.Header.RequestID, after, maxReply(), true);
    };

    if (op == internal::OpCode::KillCursors) {
        // No reply either way. Without the namespace the member cannot be asked: the
        // cursors are left to its idle time-out.
        const std::string ns = j.kill ? cold.groupNs[j.part] : std::string();
        auto ids = KilledCursors(msg);
        if (ns.empty() || ids.empty()) {
            if (!ids.empty())
                utils::Log("proxy.(*Proxy)killCursors.e2: " + std::to_string(ids.size()) +
                           " cursor(s) of unknown namespace on " + c->Peer() +
                           " not killed; left to the member's cursor time-out");
            c->Finish(true);
            if (j.kill) return killPartDone(std::nullopt, std::nullopt);
            return answerNothing();
        }
        auto kill = internal::KillCursorsMsg(msg.Header.RequestID, ns, ids);
        if (!kill) {
            c->Finish(true);
            utils::Log("proxy.(*Proxy)killCursors.e3: " + kill.error().text);
            if (j.kill) return killPartDone(std::nullopt, std::nullopt);
            return answerNothing();
        }
        cold.legacy.reset();
        // The answer is nobody's: read off the client's path.
        return write(*kill, MemberConn::After::Drain);
    }

    if (auto local = internal::LegacyLocalCommand(msg); local != LegacyLocal::None) {
        c->Finish(true);
        return answerLegacyLocal(local);
    }

    internal::LegacyOptions opt;
    opt.secondaryOk = c->Kind() == PoolKind::Read;
    auto t = internal::TranslateLegacyRequest(msg, opt);
    if (t && isWrite(t->kind)) {
        // A getLastError already waiting behind the write says which write concern the
        // write is to be acknowledged with.
        const size_t at = j.reqLen;
        if (at != 0 && in_.Size() >= at + 4) {
            const auto next = static_cast<size_t>(internal::ReadLE32(in_.Data() + at));
            if (next >= 16 && in_.Size() - at >= next) {
                if (auto wc = internal::LastErrorWriteConcern(
                        std::span<const uint8_t>(in_.Data() + at, next), t->db)) {
                    opt.writeConcern = std::move(wc);
                    t = internal::TranslateLegacyRequest(msg, opt);
                }
            }
        }
    }
    if (!t) {
        c->Finish(true);
        if (j.kill) {
            utils::Log("proxy.(*Proxy)killCursors.e1: " + t.error().errmsg);
            return killPartDone(std::nullopt, std::nullopt);
        }
        if (auto kind = internal::LegacyWriteKind(op)) {
            lastWrite_ = internal::OutcomeOfFailure(*kind, t.error().errmsg, t.error().code);
            return answerNothing();
        }
        if (j.noReply) return answerNothing();
        return answer(internal::LegacyErrorReply(msg, t.error(), w_.NextMessageID()));
    }
    cold.legacy = std::move(*t);
    write(cold.legacy->msg,
          j.kill && !j.answered ? MemberConn::After::Drain : MemberConn::After::Reply);
}

void Session::legacyReply(MemberConn* c, Message reply) {
    Proxy& p = w_.proxy();
    Job& j = *job_;
    internal::LegacyRequest& L = *j.c().legacy;
    const bool inStep = c->InStep();
    if (isWrite(L.kind)) {
        lastWrite_ = internal::OutcomeOfWrite(L, reply);
        c->Finish(inStep);
        j.conn = nullptr;
        return answerNothing();
    }
    const int32_t responseTo = j.legacyStream ? j.lastReplyID : L.requestID;
    const int32_t replyID = w_.NextMessageID();
    auto r = internal::TranslateLegacyReply(reply, L, replyID, responseTo);
    if (!r) {
        c->Close();
        j.conn = nullptr;
        j.legacyStream = false;
        if (j.kill)
            return killPartDone(std::nullopt,
                                Wrap("proxy.(*Proxy)clientToServer.e4: ", r.error()).error());
        return failRequest(Wrap("proxy.(*Proxy)clientToServer.e4: ", r.error()).error());
    }
    if (j.kill) {
        c->Finish(inStep);
        j.conn = nullptr;
        return killPartDone(std::move(r->reply), std::nullopt);
    }
    const std::string ns = L.db + "." + L.collection;
    switch (L.kind) {
        case LegacyKind::Query:
            if (r->cursorID != 0) p.cursors.Put(r->cursorID, c->Peer(), ns);
            break;
        case LegacyKind::GetMore: {
            const int64_t asked = j.legacyStream ? j.streamCursor : getMoreCursor(j.c().req);
            if (r->cursorID == 0) {
                p.cursors.Erase(asked);
            } else {
                p.cursors.Put(r->cursorID, c->Peer(), ns);
            }
            break;
        }
        case LegacyKind::Command:
            if (j.plan.updatesCursors) updateCursor(p.cursors, c->Peer(), j.plan.cursor, r->reply);
            if (auto [id, ok] = r->reply.Docs.empty() ? std::pair<int64_t, bool>{0, false}
                                                      : r->reply.Docs[0].GetCursorID();
                ok && id != 0) {
                if (std::string cns = cursorNamespace(reply); !cns.empty())
                    p.cursors.Put(id, c->Peer(), std::move(cns));
            }
            break;
        default:
            break;
    }
    // An exhaust query: each further batch is asked for here and streamed to the client,
    // each reply answering the one before, as a legacy server streams them.
    if (L.exhaust && r->cursorID != 0) {
        j.legacyStream = true;
        j.streamCursor = r->cursorID;
        j.lastReplyID = replyID;
        auto wire = internal::ToWire(r->reply);
        if (!wire) {
            c->Close();
            j.conn = nullptr;
            return end(wire.error());
        }
        outHeld_ = wire->held ? wire->held : r->reply.rawBuf;
        return writeReply(wire->bytes);
    }
    j.legacyStream = false;
    c->Finish(inStep);
    j.conn = nullptr;
    answer(std::move(r->reply));
}

void Session::legacyStreamNext() {
    Job& j = *job_;
    internal::LegacyRequest& L = *j.c().legacy;
    MemberConn* c = j.conn;
    state_ = State::Member;
    L.kind = LegacyKind::GetMore;
    auto m = internal::LegacyGetMore(w_.NextMessageID(), L, j.streamCursor);
    if (!m) {
        c->Close();
        j.conn = nullptr;
        return failRequest(Wrap("proxy.(*Proxy)clientToServer.e2: ", m.error()).error());
    }
    auto& cold = j.c();
    cold.out = internal::MessageBuffer(0);
    cold.out->clear();
    if (auto st = m->AppendTo(*cold.out); !st) {
        c->Close();
        j.conn = nullptr;
        return failRequest(
            Wrap("proxy.(*Proxy)clientToServer.e3: proxy.(*Proxy)writeMsg.e4: ", st.error())
                .error());
    }
    c->Send(this, *cold.out, m->Header.RequestID, MemberConn::After::Reply, maxReply(), true);
}

}  // namespace pellux::connection
