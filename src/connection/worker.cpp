// Workers, client sessions and member connections: the request path on the event loops.
#include "connection/worker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "connection/pool.hpp"
#include "connection/proxy.hpp"
#include "connection/session_job.hpp"
#include "connection/tls.hpp"
#include "internal/bridge.hpp"
#include "internal/classify.hpp"
#include "internal/request.hpp"
#include "internal/wire_io.hpp"
#include "statistics/metrics.hpp"
#include "utils/logger.hpp"
#include "utils/saturate.hpp"
#include "utils/tools.hpp"

namespace pellux::connection {

using internal::Message;

namespace {

// Messages up to this size are read into one buffer at once; larger ones grow with the
// bytes that arrive, so an announced length never buys memory by itself.
constexpr size_t kReadChunk = 64 * 1024;

// How many bytes to have buffered after the next read of a message of len bytes when have
// are there: a chunk more, or twice what arrived once that is more, so that a large
// message is copied a bounded number of times while it grows (linearly in its size), and
// what is reserved never exceeds twice what was received.
size_t readTarget(size_t len, size_t have) {
    return std::min(len, std::max(have + kReadChunk, 2 * have));
}
// The first read of a request or reply asks for this much.
constexpr size_t kFirstRead = 4096;
// The most connections one wake-up of a listening socket accepts.
constexpr int kAcceptBatch = 64;

Error errnoError(int e) {
    if (e == ETIMEDOUT) return Error{ErrKind::Timeout, "i/o timeout"};
    return Error{ErrKind::Network, std::strerror(e)};
}

Error eofError() {
    return Error{ErrKind::Eof, std::string(kEofText)};
}

}  // namespace

std::string peerText(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    char host[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
        return std::string(host) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

namespace {

// Reads into buf until want bytes are buffered or the socket has no more for now. A short
// read marks the socket drained unless the peer has closed its side, which the next read
// then reports.
ReadOutcome readInto(int fd, loop::IoBuf& buf, size_t want, bool& readable, bool peerClosed,
                     int& err) {
    while (buf.Size() < want) {
        auto tail = buf.PrepareRead(want);
        const size_t room = tail.size();
        ssize_t n = ::recv(fd, tail.data(), room, 0);
        if (n > 0) {
            buf.Commit(static_cast<size_t>(n));
            if (static_cast<size_t>(n) < room && !peerClosed) {
                readable = false;
                return ReadOutcome::Drained;
            }
            continue;
        }
        if (n == 0) return ReadOutcome::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            readable = false;
            return ReadOutcome::Drained;
        }
        err = errno;
        return ReadOutcome::Failed;
    }
    return ReadOutcome::Data;
}

// readInto's counterpart through a TLS session: until want bytes are buffered or the session
// has nothing more for now, which marks the socket drained (a write the session needs
// comes with the next readiness edge, which reads again).
ReadOutcome tlsReadInto(SSL* ssl, loop::IoBuf& buf, size_t want, bool& readable,
                        const bool& shortRead, bool peerClosed, std::string& why) {
    const size_t before = buf.Size();
    switch (TlsReadInto(ssl, buf, want, why, &shortRead, peerClosed)) {
        case TlsStep::Done:
            return ReadOutcome::Data;
        case TlsStep::WantRead:
        case TlsStep::WantWrite:
            readable = false;
            return buf.Size() > before ? ReadOutcome::Data : ReadOutcome::Drained;
        case TlsStep::Closed:
            return ReadOutcome::Closed;
        case TlsStep::Failed:
            return ReadOutcome::Failed;
    }
    return ReadOutcome::Failed;
}

// Reads and drops what the client sent after its last request. Closing a socket with
// unread input sends a reset, which may discard the last reply while it is still on its
// way; without unread input the close follows the reply in order.
void dropUnreadInput(int fd) {
    uint8_t scratch[4096];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0) break;
    }
}

// Whether a member streams more replies after this one to an exhaust query.
bool streamGoesOn(const Message& reply) {
    auto* r = std::get_if<internal::Reply>(&reply.Op);
    return r != nullptr && r->CursorID != 0 &&
           (r->ResponseFlags & (internal::kReplyCursorNotFound | internal::kReplyQueryFailure)) ==
               0;
}

// What a reply read from its bytes tells of cursors, as updateCursor reads a decoded one.
void updateCursorFast(CursorMap& cursors, const std::string& member, const CursorUpdate& request,
                      const internal::ReplyInfo& reply) {
    if (request.getMore) {
        if (request.hasCursorID && request.cursorID > 0 && reply.hasCursorID && reply.cursorID == 0)
            cursors.Erase(request.cursorID);
        return;
    }
    if (reply.hasCursorID && reply.cursorID > 0) cursors.Put(reply.cursorID, member);
}

}  // namespace

// ---------------------------------------------------------------- member connection

MemberConn::MemberConn(Worker& w, Params p) : w_(w), p_(std::move(p)) {
    if (p_.ssl != nullptr) internal::TlsWatchSocketReads(p_.ssl, &tlsShortRead_);
}

MemberConn::~MemberConn() {
    if (p_.ssl != nullptr) SSL_free(p_.ssl);
}

bool MemberConn::hasUnaskedBytes() const {
    if (p_.ssl != nullptr && SSL_has_pending(p_.ssl) == 1) return true;
    uint8_t b;
    return ::recv(p_.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool MemberConn::StillUsable() const {
    if (p_.ssl != nullptr && SSL_has_pending(p_.ssl) == 1) return false;
    uint8_t b;
    ssize_t n = ::recv(p_.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void MemberConn::OnEvents(uint32_t events) {
    if (state == State::Closed) return;
    const bool in = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (state == State::Idle) {
        // An idle connection has nothing to say: the member closed it, or it sent bytes no
        // request asked for and is out of step. Either way it goes before anyone uses it.
        if (in) {
            if (hasUnaskedBytes())
                utils::Log("proxy.(*Proxy)pool: idle connection to " + p_.peer +
                           " received bytes no request asked for; connection closed");
            Close();
        }
        return;
    }
    if (in) readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerClosed_ = true;
    // A TLS write may wait for the member's records as well as for room.
    const uint32_t resumesWrite =
        EPOLLOUT | EPOLLHUP | EPOLLERR | (p_.ssl != nullptr ? uint32_t{EPOLLIN} : uint32_t{0});
    if (state == State::Writing && (events & resumesWrite)) {
        writeMore();
        return;
    }
    if (state == State::Awaiting && readable_) readMore();
}

bool MemberConn::writeTls() {
    size_t n = 0;
    std::string why;
    const auto step = TlsWrite(p_.ssl, out_.data() + written_, out_.size() - written_, n, why);
    written_ += n;
    switch (step) {
        case TlsStep::Done:
            return true;
        case TlsStep::WantRead:
        case TlsStep::WantWrite:
            if (!Armed()) w_.Loop().Deadlines(p_.idleTimeout).Arm(*this, w_.Loop().Now());
            return false;
        case TlsStep::Closed:
            fail(errnoError(EPIPE));
            return false;
        case TlsStep::Failed:
            fail(Error{ErrKind::Network, "write tcp " + p_.peer + ": tls: " + why});
            return false;
    }
    return false;
}

void MemberConn::OnDeadline() {
    if (state == State::Writing) {
        fail(Error{ErrKind::Timeout, "write tcp " + p_.peer + ": i/o timeout"});
    } else if (state == State::Awaiting) {
        fail(Wrap("proxy.(*Proxy)clientToServer.e4: ",
                  Error{ErrKind::Timeout, "read tcp " + p_.peer + ": i/o timeout"})
                 .error());
    }
}

void MemberConn::Send(Session* s, std::span<const uint8_t> bytes, int32_t requestID, After after,
                      int64_t maxReply, bool wantMessage) {
    session_ = s;
    wantMessage_ = wantMessage;
    out_ = bytes;
    written_ = 0;
    after_ = after;
    answers_ = requestID;
    maxReply_ = maxReply;
    // A connection kept by its session for another request (an exhaust stream fed from
    // here) still holds the reply just relayed.
    in_.Consume(replyLen_);
    replyLen_ = 0;
    state = State::Writing;
    writeMore();
}

void MemberConn::writeMore() {
    if (p_.ssl != nullptr && !writeTls()) return;
    while (written_ < out_.size()) {
        ssize_t n = ::send(p_.fd, out_.data() + written_, out_.size() - written_, MSG_NOSIGNAL);
        if (n > 0) {
            written_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The rest goes when there is room (EPOLLOUT), within the member time-out.
            if (!Armed()) w_.Loop().Deadlines(p_.idleTimeout).Arm(*this, w_.Loop().Now());
            return;
        }
        fail(errnoError(n < 0 ? errno : EPIPE));
        return;
    }
    // Written: the reply is due within the member time-out from now.
    p_.deadline = utils::SatAddTime(w_.Loop().Now(), p_.idleTimeout);
    w_.Loop().Deadlines(p_.idleTimeout).Arm(*this, w_.Loop().Now());
    Session* s = session_;
    switch (after_) {
        case After::Reply:
            state = State::Awaiting;
            s->OnMemberWritten(this);
            if (state == State::Awaiting) readMore();
            return;
        case After::Drain:
            // The answer is nobody's: read off the client's path, then back to the pool.
            state = State::Awaiting;
            session_ = nullptr;
            s->OnMemberWritten(this);
            if (state == State::Awaiting) readMore();
            return;
        case After::Nothing:
            // The member may drop the connection because of what it was sent: it is looked
            // at before its next use.
            lastNoReply = true;
            session_ = nullptr;
            Finish(true);
            s->OnMemberWritten(nullptr);
            return;
    }
}

void MemberConn::ReadNext(Session* s, int32_t answers) {
    session_ = s;
    wantMessage_ = true;
    answers_ = answers;
    in_.Consume(replyLen_);
    replyLen_ = 0;
    state = State::Awaiting;
    p_.deadline = utils::SatAddTime(w_.Loop().Now(), p_.idleTimeout);
    w_.Loop().Deadlines(p_.idleTimeout).Arm(*this, w_.Loop().Now());
    readMore();
}

ReadOutcome MemberConn::readTls(size_t want, std::string& why) {
    return tlsReadInto(p_.ssl, in_, want, readable_, tlsShortRead_, peerClosed_, why);
}

void MemberConn::readMore() {
    // Records the session read ahead of the last reply hold bytes no readiness edge will
    // announce again.
    if (p_.ssl != nullptr && SSL_has_pending(p_.ssl) == 1) readable_ = true;
    for (;;) {
        if (replyLen_ == 0 && in_.Size() >= 16) {
            const uint8_t* h = in_.Data();
            int32_t len = internal::ReadLE32(h);
            int32_t responseTo = internal::ReadLE32(h + 8);
            // Refused at its header when longer than the member accepts messages to be, or
            // when it does not answer the message just written: relaying it would hand
            // this client another request's answer.
            if (len < 0 || len > maxReply_) {
                fail(Error{ErrKind::Other, "proxy.(*Proxy)clientToServer.e6: reply of " +
                                               std::to_string(len) + " bytes from " + p_.peer +
                                               " exceeds the member's maxMessageSizeBytes (" +
                                               std::to_string(maxReply_) + ")"});
                return;
            }
            if (responseTo != answers_) {
                fail(Error{ErrKind::Other, "proxy.(*Proxy)clientToServer.e7: reply from " +
                                               p_.peer + " answers request " +
                                               std::to_string(responseTo) + ", not request " +
                                               std::to_string(answers_) + "; connection closed"});
                return;
            }
            replyLen_ = static_cast<size_t>(len);
            // A length below the header's own is refused by the decoder.
            if (replyLen_ < 16) replyLen_ = 16;
        }
        if (replyLen_ != 0 && in_.Size() >= replyLen_) {
            done();
            return;
        }
        if (!readable_) return;
        size_t want =
            replyLen_ == 0 ? std::max<size_t>(16, kFirstRead) : readTarget(replyLen_, in_.Size());
        int err = 0;
        std::string tlsWhy;
        const ReadOutcome got = p_.ssl != nullptr
                                    ? readTls(want, tlsWhy)
                                    : readInto(p_.fd, in_, want, readable_, peerClosed_, err);
        switch (got) {
            case ReadOutcome::Data:
            case ReadOutcome::Drained:
                break;
            case ReadOutcome::Closed:
                fail(Wrap("proxy.(*Proxy)clientToServer.e4: ", eofError()).error());
                return;
            case ReadOutcome::Failed:
                fail(Wrap("proxy.(*Proxy)clientToServer.e4: ",
                          p_.ssl != nullptr
                              ? Error{ErrKind::Network, "read tcp " + p_.peer + ": tls: " + tlsWhy}
                              : errnoError(err))
                         .error());
                return;
        }
        if (!readable_ && (replyLen_ == 0 ? in_.Size() < 16 : in_.Size() < replyLen_)) return;
    }
}

void MemberConn::done() {
    Disarm();
    // The reply is checked whole, in one pass over its bytes, before anything acts on it.
    const std::span<const uint8_t> bytes(in_.Data(), replyLen_);
    auto info = internal::ClassifyReply(bytes);
    auto decode = [&] {
        auto raw = internal::MessageBuffer(replyLen_);
        std::memcpy(raw->data(), in_.Data(), replyLen_);
        return internal::ParseMessage(std::move(raw), internal::OpMsg::Accept);
    };
    if (!info) {
        // In the decoder's words, which name what is wrong more closely.
        auto parsed = decode();
        fail(Wrap("proxy.(*Proxy)clientToServer.e4: ", parsed ? info.error() : parsed.error())
                 .error());
        return;
    }
    // Requests go out without exhaustAllowed, so one reply answers each; a member that
    // announces more is out of step with what was asked.
    if (info->opCode == internal::OpCode::Msg && (info->msgFlags & internal::kMsgMoreToCome)) {
        fail(Error{ErrKind::Other, "proxy.(*Proxy)clientToServer.e8: reply from " + p_.peer +
                                       " announces more replies (moreToCome) that were not "
                                       "asked for; connection closed"});
        return;
    }
    info_ = *info;
    if (session_ == nullptr) {
        Finish(InStep());
        return;
    }
    if (wantMessage_) {
        auto parsed = decode();
        if (!parsed) {
            fail(Wrap("proxy.(*Proxy)clientToServer.e4: ", parsed.error()).error());
            return;
        }
        reply_ = std::move(*parsed);
    }
    session_->OnMemberReply(this);
}

void MemberConn::fail(Error e) {
    Session* s = session_;
    const bool writing = state == State::Writing;
    const bool wasFresh = fresh;
    session_ = nullptr;
    Close();
    if (s != nullptr) {
        s->OnMemberFailed(std::move(e), wasFresh, writing, p_.peer);
    } else {
        utils::Log("proxy.(*Proxy)drainAnswer.e1: " + e.text);
    }
}

void MemberConn::Finish(bool keep) {
    if (state == State::Closed) return;
    Disarm();
    session_ = nullptr;
    if (!keep || !InStep()) {
        Close();
        return;
    }
    in_.Consume(in_.Size());
    in_.Release();
    replyLen_ = 0;
    state = State::Idle;
    w_.GiveBack(this);
}

void MemberConn::Close() {
    if (state == State::Closed) return;
    const bool wasIdle = state == State::Idle;
    state = State::Closed;
    Disarm();
    session_ = nullptr;
    in_.Release();
    if (p_.counted && p_.owner != nullptr) {
        p_.owner->connTotal.fetch_sub(1, std::memory_order_relaxed);
        p_.counted = false;
    }
    if (wasIdle) w_.Forget(this);
    w_.Loop().Close(*this, p_.fd);
}

// ---------------------------------------------------------------- session

Session::Session(Worker& w, int fd, int64_t id, const std::string* bucket)
    : w_(w), fd_(fd), id_(id), bucket_(bucket) {}

Session::~Session() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

void Session::StartTls(SSL* ssl) {
    ssl_ = ssl;
    tlsHandshake_ = true;
    internal::TlsWatchSocketReads(ssl_, &tlsShortRead_);
    // A client that never finishes its handshake cannot hold the connection for ever.
    w_.Loop().Deadlines(w_.writeTimeout()).Arm(*this, w_.Loop().Now());
}

bool Session::tlsHandshakeStep() {
    std::string why;
    switch (TlsHandshake(ssl_, why)) {
        case TlsStep::Done:
            tlsHandshake_ = false;
            Disarm();
            // Records that came with the last handshake message may hold a request.
            readable_ = true;
            return true;
        case TlsStep::WantRead:
        case TlsStep::WantWrite:
            return false;
        case TlsStep::Closed:
            end(Error{ErrKind::Eof,
                      "tls handshake with " + peerText(fd_) + ": closed by the client"});
            return false;
        case TlsStep::Failed:
            end(Error{ErrKind::Other, "tls handshake with " + peerText(fd_) + " failed: " + why});
            return false;
    }
    return false;
}

void Session::OnEvents(uint32_t events) {
    if (state_ == State::Done) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerClosed_ = true;
    if (tlsHandshake_ && !tlsHandshakeStep()) return;
    // A TLS write may wait for the peer's records as well as for room.
    if (state_ == State::Writing &&
        (events &
         (EPOLLOUT | EPOLLHUP | EPOLLERR | (ssl_ != nullptr ? uint32_t{EPOLLIN} : uint32_t{0})))) {
        writeMore();
        return;
    }
    if (state_ == State::Idle) process();
}

void Session::OnDeadline() {
    if (tlsHandshake_) {
        end(Error{ErrKind::Timeout, "tls handshake with " + peerText(fd_) + ": i/o timeout"});
        return;
    }
    if (state_ == State::Delayed) {
        state_ = State::Member;
        return answer(std::move(delayed_));
    }
    if (state_ != State::Writing) return;
    end(Error{ErrKind::Timeout, "write tcp " + peerText(fd_) + ": i/o timeout"});
}

void Session::process() {
    Proxy& p = w_.proxy();
    while (state_ == State::Idle) {
        const size_t have = in_.Size();
        // After a hand-over no new request is begun; one whose first bytes have arrived is
        // read whole and answered.
        if (have == 0 && p.handedOver_.load(std::memory_order_acquire)) {
            end(std::nullopt);
            return;
        }
        int64_t maxSize = p.replsetConf ? p.replsetConf->Hot().maxMessageSizeBytes : 0;
        if (maxSize <= 0 || maxSize > INT32_MAX) maxSize = kDefaultMaxMessageSize;
        size_t want = kFirstRead;
        if (have >= 4) {
            if (!internal::CheckMsgLen(std::span<const uint8_t, 4>(in_.Data(), 4),
                                       static_cast<int32_t>(maxSize))) {
                end(Error{ErrKind::Other,
                          "proxy.(*Proxy)messageHandler.e1: request message "
                          "is invalid"});
                return;
            }
            const auto len = static_cast<size_t>(internal::ReadLE32(in_.Data()));
            if (have >= len) {
                serve(len);
                continue;
            }
            want = readTarget(len, have);
        }
        if (!readable_) {
            // Waiting for the client: an idle session holds no buffer.
            if (have == 0) in_.Release();
            return;
        }
        int err = 0;
        std::string tlsWhy;
        auto outcome = ssl_ != nullptr ? readTls(std::max(want, have + 1), tlsWhy)
                                       : readInto(fd_, in_, std::max(want, have + 1), readable_,
                                                  peerClosed_, err);
        if (outcome == ReadOutcome::Closed || outcome == ReadOutcome::Failed) {
            Error e = outcome == ReadOutcome::Closed ? eofError()
                      : ssl_ != nullptr              ? Error{ErrKind::Network, "tls: " + tlsWhy}
                                                     : errnoError(err);
            if (in_.Size() < 4) {
                // Nothing framed yet: the framing check reports it.
                utils::Log("protocol.IsValidMsg.e1: " + e.text);
                end(Error{ErrKind::Other,
                          "proxy.(*Proxy)messageHandler.e1: request message "
                          "is invalid"});
            } else {
                end(Wrap("proxy.(*Proxy)messageHandler.e2: ", std::move(e)).error());
            }
            return;
        }
    }
}

void Session::serve(size_t len) {
    Proxy& p = w_.proxy();
    if (job_) {
        *job_ = Job{};
    } else {
        job_ = std::make_unique<Job>();
    }
    Job& j = *job_;
    // A request's time runs from its first byte, not from when the client went idle.
    j.start = std::chrono::steady_clock::now();
    j.wallStart = ::time(nullptr);
    j.reqLen = len;
    state_ = State::Member;
    // One pass over the bytes checks the request and reads what routing needs; the
    // request stays where it was read until it is done.
    auto info = internal::ClassifyRequest(std::span<const uint8_t>(in_.Data(), len));
    if (info) {
        j.info = *info;
        j.fast = true;
    } else {
        // Refused: in the decoder's words, which name what is wrong more closely.
        j.fast = true;
        if (!decodeFast()) return;
        // The decoder took what the classifier refused: it is the reference.
        j.info = Describe(j.c().req);
    }
    // Read once per request. A gate that answers may serve the next requests before it
    // returns (and the thread's settings may be made anew meanwhile): it gets a copy of the
    // list, and hot is not used after it answered.
    const config::HotSettings& hot = p.userConf->Hot();
    if (hot.clientUsers) {
        const auto users = hot.clientUsers;
        if (gateRequest(*users)) return;
    }
    const config::HotView& view = p.replsetConf->Hot();
    PlanInputs in;
    in.inFlight = p.reqCount.load(std::memory_order_relaxed);
    in.reqLimit = hot.reqLimit;
    in.primary = view.primary;
    in.cursorMember = CursorLookup::In(p.cursors);
    // The coin splits handshakes between the pools; nothing else needs a draw.
    in.coin = j.info.handshake && utils::RandInt(0, 2) == 1;
    j.plan = PlanRequest(j.info, in);
    const Plan& plan = j.plan;
    j.noReply = !plan.clientReadsReply;
    j.exhaust = plan.exhaustMayFollow;
    j.handshake = plan.handshakeReply;
    j.route = plan.route;
    // The outcome of a legacy client's last write lasts until its next request but for
    // getLastError and its kin, which are answered from it.
    if (lastWrite_ && !legacyLocalRequest()) lastWrite_.reset();

    switch (plan.action) {
        case Plan::Action::AnswerLocally: {
            // A client that sent the request with moreToCome reads no reply: one would be
            // taken for the answer to its next request.
            if (plan.answer == Plan::Answer::Nothing) return answerNothing();
            if (!decodeFast()) return;
            const Message& request = j.c().req;
            switch (plan.answer) {
                case Plan::Answer::Reject:
                    return answer(internal::BuildRejectResponse(request));
                case Plan::Answer::Logout:
                    // Member connections are shared and logged in by the proxy: a client
                    // never changes who they are logged in as.
                    return answer(internal::BuildCommandReply(request, internal::LogoutReplyDoc()));
                case Plan::Answer::AuthRefused:
                    return answer(
                        internal::BuildCommandReply(request, internal::ClientAuthRefusedDoc()));
                case Plan::Answer::Nothing:
                    break;
            }
            return answerNothing();
        }
        case Plan::Action::FanOutKill: {
            if (!decodeFast()) return;
            // Each cursor lives on one member; ids the map does not know go to the primary.
            // A member that takes only OP_MSG kills cursors by collection: the groups are
            // by member and by the namespace recorded for the cursor.
            for (int64_t id : KilledCursors(j.c().req)) {
                auto found = p.cursors.Find(id);
                std::string addr = found ? found->addr : std::string();
                std::string ns = found ? found->ns : std::string();
                auto& groups = j.c().groups;
                auto& groupNs = j.c().groupNs;
                size_t g = 0;
                while (g < groups.size() && !(groups[g].first == addr && groupNs[g] == ns)) ++g;
                if (g == groups.size()) {
                    groups.emplace_back(std::move(addr), std::vector<int64_t>{id});
                    groupNs.push_back(std::move(ns));
                } else {
                    groups[g].second.push_back(id);
                }
            }
            j.kill = true;
            j.killCommand = j.info.opCode != internal::OpCode::KillCursors;
            j.answered = plan.clientReadsReply;
            return killNext();
        }
        case Plan::Action::Forward:
            break;
    }
    if (lastWrite_ && !j.noReply) {
        // The write it asks about went translated (or nowhere): no member knows of it.
        if (!decodeFast()) return;
        if (auto what = internal::LegacyLocalCommand(j.c().req);
            what != internal::LegacyLocal::None)
            return answerLegacyLocal(what);
    }
    // The usual request goes as it came, and its reply back as it came.
    if (plan.rewrite == 0 && !j.noReply && !j.exhaust && !j.handshake) return acquire();
    if (!decodeFast()) return;
    const Message& request = j.c().req;
    Message& rewritten = j.c().rewritten;
    if (plan.rewrite & Plan::kHandshakeAsQuery) {
        // Members of every version answer an OP_QUERY isMaster; the reply is rewritten
        // into the form of the client's request.
        internal::Doc isMaster;
        isMaster.Append("isMaster", int32_t{1});
        auto r = request.Header.OpCode.v == internal::OpCode::Msg
                     ? internal::BuildIsMasterReq(request.Header.RequestID, std::move(isMaster))
                     : internal::RewriteIsMasterReq(request);
        if (!r) return failRequest(Wrap("proxy.(*Proxy)clientToServer.e2: ", r.error()).error());
        rewritten = std::move(*r);
        j.toSend = &rewritten;
    }
    if (plan.rewrite & Plan::kSecondaryOk) {
        // A read the secondaries may serve says so, as the SlaveOk flag does for a query.
        auto r = internal::WithSecondaryOk(request);
        if (!r) return failRequest(Wrap("proxy.(*Proxy)clientToServer.e2: ", r.error()).error());
        rewritten = std::move(*r);
        j.toSend = &rewritten;
    }
    if (plan.rewrite & Plan::kClearExhaust) {
        // Without exhaustAllowed the member answers once, and no stream needs relaying.
        if (j.toSend != &rewritten) rewritten = request;
        if (auto st = rewritten.ClearExhaustAllowed(); !st)
            return failRequest(Wrap("proxy.(*Proxy)clientToServer.e2: ", st.error()).error());
        j.toSend = &rewritten;
    }
    acquire();
}

bool Session::decodeFast() {
    Job& j = *job_;
    if (!j.fast) return true;
    auto raw = internal::MessageBuffer(j.reqLen);
    std::memcpy(raw->data(), in_.Data(), j.reqLen);
    auto parsed = internal::ParseMessage(std::move(raw), internal::OpMsg::Accept);
    if (!parsed) {
        end(Wrap("proxy.(*Proxy)messageHandler.e2: ", parsed.error()).error());
        return false;
    }
    j.c().req = std::move(*parsed);
    if (j.toSend == nullptr) j.toSend = &j.c().req;
    j.fast = false;
    return true;
}

void Session::acquire() {
    Proxy& p = w_.proxy();
    Job& j = *job_;
    state_ = State::Member;
    if (j.route.pool == PoolKind::Read && !j.route.preferred) {
        // A read any secondary may serve goes to them in turn, whichever of them this loop
        // happens to hold idle connections to, so that the reads spread over the members;
        // at the pool's limit, an idle connection to another one serves rather than a new
        // connection that would be closed when given back.
        const auto& secondaries = p.replsetConf->Hot().secondaries;
        if (secondaries && !secondaries->empty()) {
            const std::string& next = (*secondaries)[w_.NextSecondary() % secondaries->size()];
            if (MemberConn* c = w_.TakeIdle(PoolKind::Read, next)) return send(c);
            if (p.readPool->connTotal.load(std::memory_order_relaxed) < p.readPool->Capacity())
                j.route.preferred = next;
        }
    }
    if (MemberConn* c = w_.TakeIdle(j.route.pool, j.route.preferred)) return send(c);
    // Without a primary in the view no write can be served until a refresh finds one:
    // the client is told so at once, as a member that is not primary would.
    j.toPrimary = j.route.pool == PoolKind::Write && !j.route.otherPoolMayServe;
    if (j.toPrimary && p.replsetConf->Hot().primary.empty()) {
        if (!decodeFast()) return;
        auto sent = p.unavailable(j.c().req, std::nullopt, j.retry, j.toPrimary);
        if (!sent)
            return failRequest(Wrap("proxy.(*Proxy)clientToServer.e3: ", sent.error()).error());
        if (j.noReply) {
            keepUnsentWrite(j.info.opCode, *sent->answer, lastWrite_);
            return answerNothing();
        }
        return answer(std::move(*sent->answer));
    }
    w_.Dial(id_, j.route);
}

void Session::OnMemberReady(MemberConn* c) {
    if (state_ != State::Member || !job_ || job_->conn != nullptr) {
        w_.GiveBack(c);
        return;
    }
    send(c);
}

void Session::OnDialFailed(Error e) {
    if (state_ != State::Member || !job_) return;
    Proxy& p = w_.proxy();
    Job& j = *job_;
    if (j.kill) {
        return killPartDone(
            std::nullopt,
            Wrap("proxy.(*Proxy)clientToServer.e3: proxy.(*Proxy)writeMsg.e1: ", std::move(e))
                .error());
    }
    if (!decodeFast()) return;
    auto sent = p.unavailable(j.c().req, std::move(e), j.retry, j.toPrimary);
    if (!sent) return failRequest(Wrap("proxy.(*Proxy)clientToServer.e3: ", sent.error()).error());
    if (j.noReply) {
        keepUnsentWrite(j.info.opCode, *sent->answer, lastWrite_);
        return answerNothing();
    }
    answer(std::move(*sent->answer));
}

int64_t Session::maxReply() const {
    int64_t maxReply = w_.p_.replsetConf->Hot().maxMessageSizeBytes;
    return maxReply > 0 ? maxReply : kDefaultMaxMessageSize;
}

void Session::send(MemberConn* c) {
    Proxy& p = w_.proxy();
    Job& j = *job_;
    const int64_t maxReply = this->maxReply();
    j.legacyTranslated = false;
    if (j.fast) {
        // A member that predates OP_MSG takes it as a legacy command, one that takes only
        // OP_MSG a legacy request as an OP_MSG: the decoded path.
        if (j.info.opCode == internal::OpCode::Msg
                ? c->MaxWireVersion() >= internal::kFirstMsgWireVersion
                : c->MaxWireVersion() < internal::kFirstOpMsgOnlyWireVersion) {
            // A query goes with SlaveOk, whichever member serves it, as a decoded one is
            // encoded: the flag in the first byte of the flags after the header.
            if (j.info.opCode == internal::OpCode::Query)
                in_.Data()[16] |= static_cast<uint8_t>(internal::kQuerySlaveOk);
            j.conn = c;
            state_ = State::Member;
            return c->Send(this, std::span<const uint8_t>(in_.Data(), j.reqLen), j.info.requestID,
                           MemberConn::After::Reply, maxReply, false);
        }
        if (!decodeFast()) {
            c->Finish(true);
            return;
        }
    }
    const Message& msg = j.kill ? (j.c().groups.size() > 1 ? j.c().partMsg : j.c().req) : *j.toSend;
    // The handshake goes as an OP_QUERY isMaster, which every member answers.
    if (msg.Header.OpCode.v != internal::OpCode::Msg && !j.handshake &&
        c->MaxWireVersion() >= internal::kFirstOpMsgOnlyWireVersion)
        return sendLegacy(c, msg);
    j.c().out = internal::MessageBuffer(0);
    j.c().out->clear();
    j.translated = false;
    std::span<const uint8_t> bytes;
    if (msg.Header.OpCode.v == internal::OpCode::Msg &&
        c->MaxWireVersion() < internal::kFirstMsgWireVersion) {
        auto q = internal::TranslateRequest(
            msg, internal::MaxLegacyCommandSize(p.replsetConf->Hot().maxBsonObjectSize));
        if (!q) {
            // No legacy command carries the request: Pellux answers it itself.
            c->Finish(true);
            if (j.kill) {
                if (!j.answered) return killPartDone(std::nullopt, std::nullopt);
                return answer(internal::BuildCommandReply(j.c().req, q.error().ToDoc()));
            }
            if (j.noReply) return answerNothing();
            return answer(internal::BuildCommandReply(j.c().req, q.error().ToDoc()));
        }
        j.translated = true;
        if (auto st = q->AppendTo(*j.c().out); !st) {
            c->Close();
            return failRequest(
                Wrap("proxy.(*Proxy)clientToServer.e3: proxy.(*Proxy)writeMsg.e4: ", st.error())
                    .error());
        }
        bytes = *j.c().out;
    } else if (auto raw = msg.UnchangedRaw(); !raw.empty()) {
        bytes = raw;
    } else {
        if (auto st = msg.AppendTo(*j.c().out); !st) {
            c->Close();
            return failRequest(
                Wrap("proxy.(*Proxy)clientToServer.e3: proxy.(*Proxy)writeMsg.e4: ", st.error())
                    .error());
        }
        bytes = *j.c().out;
    }
    const bool noReply = j.kill ? !j.answered : j.noReply;
    // The client reads no reply. What goes to the member may still be answered (a
    // handshake goes as an OP_QUERY isMaster, a translated request as a legacy command):
    // that answer is read and dropped off this client's path.
    MemberConn::After after = MemberConn::After::Reply;
    if (noReply)
        after = (j.kill ? (j.translated || !NoReply(msg)) : MemberAnswers(j.plan, j.translated))
                    ? MemberConn::After::Drain
                    : MemberConn::After::Nothing;
    j.conn = c;
    state_ = State::Member;
    c->Send(this, bytes, msg.Header.RequestID, after, maxReply, true);
}

void Session::OnMemberWritten(MemberConn* c) {
    Proxy& p = w_.proxy();
    Job& j = *job_;
    const std::string peer = c != nullptr ? c->Peer() : std::string();
    if (c != nullptr && p.userConf->IsDebug())
        utils::Log(internal::OpCode{j.info.opCode}.String() + " --> " + c->Peer());
    if (j.kill) {
        for (int64_t id : j.c().groups[j.part].second) p.cursors.Erase(id);
        if (!j.answered) {
            j.conn = nullptr;
            return killPartDone(std::nullopt, std::nullopt);
        }
        return;
    }
    // A translated legacy write waits for its answer, which getLastError reports.
    if (j.noReply && !j.legacyTranslated) {
        j.conn = nullptr;
        answerNothing();
    }
}

void Session::OnMemberFailed(Error e, bool fresh, bool writing, const std::string& peer) {
    if (!job_) return;
    Job& j = *job_;
    j.conn = nullptr;
    if (j.kill) {
        if (writing)
            return killPartDone(
                std::nullopt,
                Wrap("proxy.(*Proxy)clientToServer.e3: proxy.(*Proxy)writeMsg.e6: ", std::move(e))
                    .error());
        return killPartDone(std::nullopt, std::move(e));
    }
    if (j.legacyTranslated && j.noReply && j.c().legacy &&
        (!writing || ClassifyWriteFailure(e, fresh) != WriteFailure::Retry))
        return legacyWriteFailed(j.c().legacy->kind, e);
    if (!writing) return failRequest(std::move(e));
    switch (ClassifyWriteFailure(e, fresh)) {
        case WriteFailure::NotNetwork:
            return failRequest(
                Wrap("proxy.(*Proxy)clientToServer.e3: proxy.(*Proxy)writeMsg.e4: ", std::move(e))
                    .error());
        case WriteFailure::Network:
            return failRequest(
                Wrap("proxy.(*Proxy)clientToServer.e3: proxy.(*Proxy)writeMsg.e6: ", std::move(e))
                    .error());
        case WriteFailure::FreshTimeout:
            return failRequest(Error{ErrKind::Timeout,
                                     "proxy.(*Proxy)clientToServer.e3: proxy.(*Proxy)writeMsg.e5: "
                                     "write to new connection " +
                                         peer + " timed out: " + e.text});
        case WriteFailure::Retry:
            j.retry = true;
            return acquire();
    }
}

void Session::OnMemberReply(MemberConn* c) {
    Proxy& p = w_.proxy();
    Job& j = *job_;
    if (j.fast) return relayFast(c);
    Message reply = std::move(c->reply_);
    c->reply_ = Message{};
    if (j.legacyTranslated) return legacyReply(c, std::move(reply));
    if (j.kill) {
        const bool inStep = c->InStep();
        if (j.translated) {
            auto r = internal::TranslateReply(reply, j.c().req.Header.RequestID);
            if (!r) {
                c->Close();
                j.conn = nullptr;
                return killPartDone(std::nullopt,
                                    Wrap("proxy.(*Proxy)clientToServer.e4: ", r.error()).error());
            }
            reply = std::move(*r);
        }
        c->Finish(inStep);
        j.conn = nullptr;
        return killPartDone(std::move(reply), std::nullopt);
    }
    // An exhaust query: the member streams one reply after another, each answering the one
    // before, until the cursor is used up. The connection stays with this client meanwhile.
    if (j.exhaust && streamGoesOn(reply)) {
        j.streaming = true;
        j.lastReplyID = reply.Header.RequestID;
        auto wire = internal::ToWire(reply);
        if (!wire) {
            c->Close();
            j.conn = nullptr;
            return end(wire.error());
        }
        outHeld_ = wire->held ? wire->held : reply.rawBuf;
        return writeReply(wire->bytes);
    }
    j.streaming = false;
    const bool inStep = c->InStep();
    if (j.translated) {
        auto r = internal::TranslateReply(reply, j.c().req.Header.RequestID);
        if (!r) {
            c->Close();
            j.conn = nullptr;
            return failRequest(Wrap("proxy.(*Proxy)clientToServer.e4: ", r.error()).error());
        }
        reply = std::move(*r);
    }
    // Only the answer to an isMaster request is the handshake; a user's document that
    // happens to carry an isMaster field is relayed as it is.
    if (j.handshake) {
        const Message& request = j.c().req;
        internal::HandshakeExtras extras;
        extras.hello = j.plan.hello;
        extras.helloOk = j.plan.helloOk;
        extras.connectionId = id_;
        extras.clientMaxWireVersion = p.userConf->GetInt("clientMaxWireVersion");
        if (const auto users = p.userConf->Hot().clientUsers)
            authHandshake(*users, request, extras);
        auto r = internal::RewriteHandshakeRes(request, reply, extras);
        if (!r) {
            c->Close();
            j.conn = nullptr;
            return failRequest(Wrap("proxy.(*Proxy)clientToServer.e5: ", r.error()).error());
        }
        c->Finish(inStep);
        j.conn = nullptr;
        return answer(std::move(*r));
    }
    if (j.plan.updatesCursors) updateCursor(p.cursors, c->Peer(), j.plan.cursor, reply);
    c->Finish(inStep);
    j.conn = nullptr;
    answer(std::move(reply));
}

void Session::relayFast(MemberConn* c) {
    Proxy& p = w_.proxy();
    Job& j = *job_;
    if (j.plan.updatesCursors) updateCursorFast(p.cursors, c->Peer(), j.plan.cursor, c->Info());
    const auto len = static_cast<size_t>(c->Info().length);
    // The reply goes to the client from the buffer it was read into.
    if (c->InStep()) {
        outBuf_ = c->TakeBuffer();
        c->Finish(true);
    } else {
        outBuf_.Append(c->Reply());
        c->Finish(false);
    }
    j.conn = nullptr;
    writeReply(std::span<const uint8_t>(outBuf_.Data(), len));
}

void Session::killNext() {
    Proxy& p = w_.proxy();
    Job& j = *job_;
    if (j.part == j.c().groups.size()) {
        if (!j.answered || !j.killCommand) return answerNothing();
        return answer(internal::MergeKillCursorsReplies(j.c().req, j.c().parts));
    }
    const auto& [addr, ids] = j.c().groups[j.part];
    // One member: the request as the client sent it; several: each its own ids.
    if (j.c().groups.size() > 1) {
        auto built = j.killCommand ? internal::KillCursorsCommand(j.c().req, ids)
                                   : internal::KillCursorsOp(j.c().req, ids);
        if (!built)
            return killPartDone(std::nullopt,
                                Wrap("proxy.(*Proxy)clientToServer.e2: ", built.error()).error());
        j.c().partMsg = std::move(*built);
    }
    state_ = State::Member;
    const bool primary = addr.empty() || addr == p.replsetConf->Hot().primary;
    std::optional<std::string> preferred;
    if (!primary) preferred = addr;
    if (MemberConn* c = w_.TakeIdle(primary ? PoolKind::Write : PoolKind::Read, preferred))
        return send(c);
    w_.DialMember(id_, addr);
}

void Session::killPartDone(std::optional<Message> reply, std::optional<Error> e) {
    Job& j = *job_;
    if (e) utils::Log("proxy.(*Proxy)killCursors.e1: " + e->text);
    j.c().parts.push_back({j.c().groups[j.part].second, std::move(reply)});
    ++j.part;
    killNext();
}

void Session::answer(Message m) {
    Job& j = *job_;
    j.conn = nullptr;
    auto wire = internal::ToWire(m);
    if (!wire) return end(wire.error());
    outHeld_ = wire->held ? wire->held : m.rawBuf;
    writeReply(wire->bytes);
}

void Session::answerNothing() {
    requestDone();
}

void Session::writeReply(std::span<const uint8_t> bytes) {
    state_ = State::Writing;
    out_ = bytes;
    written_ = 0;
    writeMore();
}

ReadOutcome Session::readTls(size_t want, std::string& why) {
    return tlsReadInto(ssl_, in_, want, readable_, tlsShortRead_, peerClosed_, why);
}

void Session::writeMore() {
    if (ssl_ != nullptr) return writeMoreTls();
    bool progressed = false;
    while (written_ < out_.size()) {
        ssize_t n = ::send(fd_, out_.data() + written_, out_.size() - written_, MSG_NOSIGNAL);
        if (n > 0) {
            written_ += static_cast<size_t>(n);
            progressed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A client that stops reading cannot hold its reply for ever: each wait for room
            // is bounded by the write time-out.
            if (progressed || !Armed())
                w_.Loop().Deadlines(w_.writeTimeout()).Arm(*this, w_.Loop().Now());
            return;
        }
        return end(errnoError(n < 0 ? errno : EPIPE));
    }
    Disarm();
    replyWritten();
}

void Session::writeMoreTls() {
    size_t n = 0;
    std::string why;
    const auto step = TlsWrite(ssl_, out_.data() + written_, out_.size() - written_, n, why);
    written_ += n;
    switch (step) {
        case TlsStep::Done:
            Disarm();
            return replyWritten();
        case TlsStep::WantRead:
        case TlsStep::WantWrite:
            if (n > 0 || !Armed())
                w_.Loop().Deadlines(w_.writeTimeout()).Arm(*this, w_.Loop().Now());
            return;
        case TlsStep::Closed:
            return end(eofError());
        case TlsStep::Failed:
            return end(Error{ErrKind::Network, "tls: " + why});
    }
}

void Session::replyWritten() {
    outHeld_.reset();
    outBuf_.Release();
    out_ = {};
    Job& j = *job_;
    if (j.legacyStream) return legacyStreamNext();
    if (j.streaming) {
        state_ = State::Member;
        MemberConn* c = j.conn;
        return c->ReadNext(this, j.lastReplyID);
    }
    requestDone();
}

void Session::requestDone() {
    Proxy& p = w_.proxy();
    Job& j = *job_;
    const auto start = j.start;
    const time_t wallStart = j.wallStart;
    // The only session left: at night, a staged release takes over.
    if (p.reqCount.load(std::memory_order_relaxed) == 1) p.nightSwitch(wallStart);
    if (j.reqLen != 0) {
        const std::span<const uint8_t> raw(in_.Data(), j.reqLen);
        if (j.fast) {
            p.afterRequestRaw(raw, start, *bucket_);
        } else {
            p.afterRequest(std::move(j.c().req), start, *bucket_);
        }
        in_.Consume(j.reqLen);
    } else {
        p.afterRequest(std::move(j.c().req), start, *bucket_);
    }
    // The job stays for the next request; what only the decoded path needed goes.
    j.cold.reset();
    j.conn = nullptr;
    state_ = State::Idle;
    // After a hand-over no new request is read, also none already buffered.
    if (p.handedOver_.load(std::memory_order_acquire)) return end(std::nullopt);
    if (state_ == State::Idle) process();
}

void Session::failRequest(Error e) {
    end(Wrap("proxy.(*Proxy)messageHandler.e3: ", std::move(e)).error());
}

void Session::HandOver() {
    if (WaitingForRequest()) end(std::nullopt);
}

void Session::end(std::optional<Error> e) {
    if (state_ == State::Done) return;
    state_ = State::Done;
    Disarm();
    if (e) {
        // Logged before the socket closes, so whoever sees the close finds the reason logged.
        statistics::metrics::Increment(w_.ErrorBucket());
        utils::Log("proxy.(*Proxy)LoopAccept.e3: " + e->text);
    } else if (ssl_ != nullptr) {
        // Not a failure of this session: the process goes away, with a close notify.
        (void)SSL_shutdown(ssl_);
    } else {
        // Not a failure of this session: the process goes away.
        dropUnreadInput(fd_);
    }
    if (job_ && job_->conn != nullptr) job_->conn->Close();
    job_.reset();
    in_.Release();
    w_.SessionEnded(this);
    w_.Loop().Close(*this, fd_);
}

// ---------------------------------------------------------------- worker

struct Worker::Listener final : loop::Handler, loop::Deadline {
    Worker& w;
    int fd;
    std::string text;
    bool watched = false;
    bool paused = false;

    Listener(Worker& worker, int f, std::string t) : w(worker), fd(f), text(std::move(t)) {}
    void Release() override {}

    void OnEvents(uint32_t) override {
        if (!watched) return;
        for (int i = 0; i < kAcceptBatch; ++i) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c >= 0) {
                w.Adopt(c);
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // Out of descriptors or memory: said once, and tried again in a second.
            utils::Log("accept tcp " + text + ": " + std::strerror(errno));
            unwatch();
            paused = true;
            w.Loop().Deadlines(std::chrono::seconds(1)).Arm(*this, w.Loop().Now());
            return;
        }
    }
    void OnDeadline() override {
        paused = false;
        if (w.listening_) watch();
    }
    void watch() {
        if (watched || paused) return;
        // Every worker watches the socket; one of them is woken per connection.
        if (w.Loop().Add(fd, *this, EPOLLIN | EPOLLEXCLUSIVE)) watched = true;
    }
    void unwatch() {
        if (!watched) return;
        (void)w.Loop().Remove(fd);
        watched = false;
    }
};

Worker::Worker(Proxy& p, unsigned) : p_(p) {
    const std::string appName = p.userConf ? p.userConf->GetString("appName") : std::string();
    bucket_ = statistics::metrics::Bucket({"web", "vesk.pellux", appName});
    errorBucket_ = statistics::metrics::Bucket({"web", "vesk.pellux", appName, "error"});
    for (auto& l : p.listeners) {
        const int fd = l.acceptor.native_handle();
        // Every loop accepts until the socket has nothing more: it must never block.
        if (int fl = ::fcntl(fd, F_GETFL); fl >= 0 && !(fl & O_NONBLOCK))
            ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
        listeners_.push_back(std::make_unique<Listener>(*this, fd, l.text));
    }
}

Worker::~Worker() = default;

void Worker::Start() {
    thread_ = std::thread([this] { loop_.Run(); });
    thread_.detach();
}

void Worker::Listen(bool on) {
    listening_ = on;
    for (auto& l : listeners_) {
        if (on)
            l->watch();
        else
            l->unwatch();
    }
}

void Worker::Adopt(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (p_.userConf && p_.userConf->IsDebug()) utils::Log("client conn:" + peerText(fd) + "\n");
    const int64_t id = p_.nextConnectionID_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto* s = new Session(*this, fd, id, &bucket_);
    if (SSL_CTX* tls = ClientTls()) {
        SSL* ssl = SSL_new(tls);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
            utils::Log("proxy.(*Proxy)LoopAccept.e3: tls: no session for " + peerText(fd));
            if (ssl != nullptr) SSL_free(ssl);
            ::close(fd);
            delete s;
            return;
        }
        SSL_set_accept_state(ssl);
        s->StartTls(ssl);
    }
    // The session counts itself from its start to its end, idle or not.
    p_.reqCount.fetch_add(1, std::memory_order_relaxed);
    sessions.emplace(id, s);
    if (auto st = loop_.Add(fd, *s); !st) {
        utils::Log("proxy.(*Proxy)LoopAccept.e3: " + st.error().text);
        sessions.erase(id);
        p_.reqCount.fetch_sub(1, std::memory_order_relaxed);
        ::close(fd);
        delete s;
    }
}

void Worker::SessionEnded(Session* s) {
    sessions.erase(s->ID());
    p_.reqCount.fetch_sub(1, std::memory_order_relaxed);
}

void Worker::HandOver() {
    Listen(false);
    std::vector<Session*> all;
    all.reserve(sessions.size());
    for (auto& [id, s] : sessions) all.push_back(s);
    for (Session* s : all) s->HandOver();
}

std::chrono::nanoseconds Worker::writeTimeout() const {
    return IdleTimeoutFromSetting(p_.userConf ? p_.userConf->Hot().connTimeout : 0);
}

MemberConn* Worker::TakeIdle(PoolKind kind, const std::optional<std::string>& preferred) {
    auto& q = idle_[kind == PoolKind::Read ? 0 : 1];
    const bool any = !preferred || preferred->empty();
    const auto now = loop_.Now();
    // At most as many looks as there were idle connections: one to another member goes
    // to the back.
    for (size_t looks = q.size(); looks > 0 && !q.empty(); --looks) {
        MemberConn* c = q.front();
        q.pop_front();
        c->state = MemberConn::State::Awaiting;  // off the idle list
        // Past its deadline a connection is stale: its next operation would time out.
        if (c->Stale(now) || (c->lastNoReply && !c->StillUsable())) {
            c->Close();
            continue;
        }
        if (any || c->Peer() == *preferred) {
            c->state = MemberConn::State::Writing;
            return c;
        }
        c->state = MemberConn::State::Idle;
        q.push_back(c);
    }
    return nullptr;
}

void Worker::GiveBack(MemberConn* c) {
    const config::HotView& view = p_.replsetConf->Hot();
    bool fits;
    pool* owner = c->Owner();
    if (c->Kind() == PoolKind::Read) {
        fits = view.secondaries && utils::IncludeItem(*view.secondaries, c->Peer());
    } else {
        fits = c->Peer() == view.primary;
    }
    if (!fits || owner == nullptr ||
        owner->connTotal.load(std::memory_order_relaxed) > owner->Capacity()) {
        c->Close();
        return;
    }
    c->fresh = false;
    c->state = MemberConn::State::Idle;
    idle_[c->Kind() == PoolKind::Read ? 0 : 1].push_back(c);
}

void Worker::DropIdle(PoolKind kind) {
    auto& q = idle_[kind == PoolKind::Read ? 0 : 1];
    while (!q.empty()) {
        MemberConn* c = q.front();
        q.pop_front();
        c->state = MemberConn::State::Awaiting;
        c->Close();
    }
}

void Worker::Forget(MemberConn* c) {
    auto& q = idle_[c->Kind() == PoolKind::Read ? 0 : 1];
    if (auto it = std::find(q.begin(), q.end(), c); it != q.end()) q.erase(it);
}

Result<MemberConn::Params> Worker::Adoptable(ConnPtr c, Proxy& p) {
    MemberConn::Params out;
    std::error_code ec;
    out.fd = c->Socket().release(ec);
    if (ec) return Fail(ec.message(), ErrKind::Network);
    out.ssl = c->ReleaseTls();
    out.peer = c->RemoteAddr();
    out.maxWireVersion = c->maxWireVersion;
    out.owner = c->Pool();
    out.kind = c->Pool() == p.readPool.get() ? PoolKind::Read : PoolKind::Write;
    out.idleTimeout = c->IdleTimeout();
    out.deadline = c->Deadline();
    out.counted = c->counted;
    // The count goes with the descriptor.
    c->counted = false;
    return out;
}

namespace {

Result<MemberConn::Params> adoptable(Result<ConnPtr> got, Proxy& p) {
    if (!got) return std::unexpected(got.error());
    return Worker::Adoptable(std::move(*got), p);
}

}  // namespace

void Worker::dialWith(int64_t sid, std::function<asio::awaitable<Result<ConnPtr>>()> open) {
    asio::co_spawn(
        p_.ioc,
        [this, sid, open = std::move(open)]() -> asio::awaitable<void> {
            auto got = adoptable(co_await open(), p_);
            loop_.Post(
                [this, sid, got = std::move(got)]() mutable { deliver(sid, std::move(got)); });
        },
        asio::detached);
}

void Worker::Dial(int64_t sid, const Route& r) {
    dialWith(sid, [this, r] { return p_.getServer(r); });
}

void Worker::DialMember(int64_t sid, const std::string& addr) {
    dialWith(sid, [this, addr] { return p_.acquireMember(addr); });
}

void Worker::AdoptIdle(MemberConn::Params params) {
    deliver(0, std::move(params));
}

void Worker::deliver(int64_t sid, Result<MemberConn::Params> got) {
    auto it = sid != 0 ? sessions.find(sid) : sessions.end();
    Session* s = it == sessions.end() ? nullptr : it->second;
    if (!got) {
        if (s != nullptr) s->OnDialFailed(std::move(got.error()));
        return;
    }
    auto* c = new MemberConn(*this, std::move(*got));
    c->state = MemberConn::State::Writing;  // not idle until given back
    if (auto st = loop_.Add(c->fd(), *c); !st) {
        c->Close();
        if (s != nullptr) s->OnDialFailed(st.error());
        return;
    }
    if (s != nullptr) {
        s->OnMemberReady(c);
        return;
    }
    GiveBack(c);
}

}  // namespace pellux::connection
