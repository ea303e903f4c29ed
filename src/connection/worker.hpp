// The request path: one event loop per I/O thread (a Worker), with client sessions and
// member connections as small state machines on it. A client connection and the member
// connections it uses live on one worker for their whole life; nothing on the request
// path crosses threads. Opening a member connection (dial, handshake, login) runs on the
// control thread's Asio context, which hands the ready socket to the worker.
//
//   client session:    idle (no buffer) -> reading a request -> waiting for the member
//                      -> writing the reply -> idle
//   member connection: idle in its worker's pool -> writing -> awaiting the reply -> idle
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "connection/conn.hpp"
#include "connection/routing.hpp"
#include "internal/classify.hpp"
#include "internal/legacy.hpp"
#include "internal/protocol.hpp"
#include "internal/response.hpp"
#include "internal/scram_server.hpp"
#include "loop/event_loop.hpp"
#include "loop/iobuf.hpp"
#include "utils/error.hpp"

namespace pellux::connection {

class Proxy;
class pool;

// What a read of a socket found.
enum class ReadOutcome { Data, Drained, Closed, Failed };
class Worker;
class Session;

// One member connection of a worker.
class MemberConn final : public loop::Handler, public loop::Deadline {
  public:
    using Clock = std::chrono::steady_clock;
    enum class State { Idle, Writing, Awaiting, Closed };
    // What follows a request's write: the reply goes to the session; the answer nobody
    // waits for is read and dropped; nothing is answered at all.
    enum class After { Reply, Drain, Nothing };

    struct Params {
        int fd = -1;
        std::string peer;
        int64_t maxWireVersion = 0;
        pool* owner = nullptr;
        PoolKind kind = PoolKind::Write;
        std::chrono::nanoseconds idleTimeout{};
        Clock::time_point deadline{};
        bool counted = false;
        // The TLS session the connection speaks through (owned); null: plaintext.
        SSL* ssl = nullptr;
    };
    MemberConn(Worker& w, Params p);
    ~MemberConn() override;
    MemberConn(const MemberConn&) = delete;
    MemberConn& operator=(const MemberConn&) = delete;

    void OnEvents(uint32_t events) override;
    void OnDeadline() override;

    // Writes bytes (the caller keeps them alive until it is told of the outcome) and then
    // does what `after` says. The session hears OnMemberWritten once the write is done
    // for After::Drain and After::Nothing (the connection then goes its own way), and
    // OnMemberReply for After::Reply; OnMemberFailed on failure (the connection is closed
    // by then). maxReply bounds the reply's length.
    // wantMessage: the session needs the reply decoded (reply_), not only checked.
    void Send(Session* s, std::span<const uint8_t> bytes, int32_t requestID, After after,
              int64_t maxReply, bool wantMessage);
    // Reads the next reply of an exhaust stream, answering `answers`.
    void ReadNext(Session* s, int32_t answers);
    // Back to its worker's pool (which may still close it), or closed for good.
    void Finish(bool keep);
    // Closes for good and uncounts.
    void Close();

    const std::string& Peer() const { return p_.peer; }
    int64_t MaxWireVersion() const { return p_.maxWireVersion; }
    PoolKind Kind() const { return p_.kind; }
    pool* Owner() const { return p_.owner; }
    bool Stale(Clock::time_point now) const { return now >= p_.deadline; }
    // A look at an idle connection: false when the member closed it, it failed, or bytes
    // nobody asked for wait on it.
    bool StillUsable() const;
    // The reply just read: one whole message, valid until the next operation.
    std::span<const uint8_t> Reply() const { return {in_.Data(), replyLen_}; }
    // Whether bytes beyond the reply were read: the connection is then out of step.
    bool InStep() const { return in_.Size() == replyLen_; }
    // Hands the buffer holding the reply (at its front) to the caller.
    loop::IoBuf TakeBuffer() {
        replyLen_ = 0;
        return std::move(in_);
    }
    // What the checked reply says.
    const internal::ReplyInfo& Info() const { return info_; }
    int fd() const { return p_.fd; }

    bool fresh = true;
    bool lastNoReply = false;
    State state = State::Idle;

  private:
    bool hasUnaskedBytes() const;
    void writeMore();
    // One try at writing the rest through TLS: true when it is all written, false when the
    // write waits for the socket or failed (the connection is closed then).
    bool writeTls();
    ReadOutcome readTls(size_t want, std::string& why);
    void readMore();
    void fail(Error e);
    void done();

    Worker& w_;
    Params p_;
    Session* session_ = nullptr;
    After after_ = After::Nothing;
    std::span<const uint8_t> out_;
    size_t written_ = 0;
    int32_t answers_ = 0;
    int64_t maxReply_ = 0;
    bool readable_ = false;
    bool peerClosed_ = false;
    bool wantMessage_ = true;
    // The TLS session's last read of the socket came back short (the socket was drained).
    bool tlsShortRead_ = false;
    loop::IoBuf in_;
    size_t replyLen_ = 0;
    internal::ReplyInfo info_;

  public:
    // The reply just read, decoded: the session takes it.
    internal::Message reply_;
};

// One client connection.
class Session final : public loop::Handler, public loop::Deadline {
  public:
    Session(Worker& w, int fd, int64_t id, const std::string* bucket);
    ~Session() override;
    // The connection speaks TLS through ssl (the session owns it): the handshake first.
    void StartTls(SSL* ssl);

    void OnEvents(uint32_t events) override;
    void OnDeadline() override;

    // From the member side.
    void OnMemberReady(MemberConn* c);
    void OnDialFailed(Error e);
    void OnMemberWritten(MemberConn* c);
    void OnMemberReply(MemberConn* c);
    void OnMemberFailed(Error e, bool fresh, bool writing, const std::string& peer);

    // Waiting for the next request with nothing buffered.
    bool WaitingForRequest() const { return state_ == State::Idle && in_.Size() == 0; }
    // The hand-over: ends now when waiting for a request, else after the current one.
    void HandOver();
    int64_t ID() const { return id_; }

  private:
    // Delayed: an answer held back (a failed login) until its deadline.
    enum class State { Idle, Member, Writing, Delayed, Done };
    struct Job;

    void readClient();
    void process();
    void serve(size_t len);
    void acquire();
    void send(MemberConn* c);
    void answer(internal::Message m);
    void answerNothing();
    void writeReply(std::span<const uint8_t> bytes);
    // The usual reply, relayed from the bytes it was read into.
    void relayFast(MemberConn* c);
    // Turns a request served from its bytes into a decoded one (for a path that needs the
    // message); false when the session ended because it cannot be decoded.
    bool decodeFast();
    void writeMore();
    void writeMoreTls();
    // One step of the TLS handshake; true when it is done and the session may go on.
    bool tlsHandshakeStep();
    ReadOutcome readTls(size_t want, std::string& why);
    void replyWritten();
    void requestDone();
    void killNext();
    void killPartDone(std::optional<internal::Message> reply, std::optional<Error> e);
    void failRequest(Error e);
    void end(std::optional<Error> e);
    int64_t maxReply() const;

    // Legacy requests served by members that take only OP_MSG (worker_legacy.cpp): sent
    // translated, or answered here; the answer translated back into the legacy form.
    void sendLegacy(MemberConn* c, const internal::Message& msg);
    void legacyReply(MemberConn* c, internal::Message reply);
    void legacyStreamNext();
    // A translated write that failed: its error is kept for getLastError, and the
    // session goes on (the client reads no reply to a write).
    void legacyWriteFailed(internal::LegacyKind kind, const Error& e);
    // getLastError and its kin, answered from lastWrite_ (the request decoded).
    void answerLegacyLocal(internal::LegacyLocal what);
    // Forgets the last write's outcome when a request other than getLastError and its
    // kin begins, as a legacy server does; true when the request is one of them.
    bool legacyLocalRequest() const;

    // Client authentication (client_auth.cpp), when the settings list client users.
    // gateRequest: true when the request was dealt with here (a login, or refused before
    // authentication).
    bool gateRequest(const std::vector<internal::ClientUser>& users);
    void saslCommand(const std::vector<internal::ClientUser>& users);
    void authFailed(const internal::Message& req, bool noReply);
    // What the handshake reply tells of logins: saslSupportedMechs, and the first step of
    // a speculative login.
    void authHandshake(const std::vector<internal::ClientUser>& users,
                       const internal::Message& request, internal::HandshakeExtras& x);

    Worker& w_;
    int fd_;
    int64_t id_;
    const std::string* bucket_;
    State state_ = State::Idle;
    loop::IoBuf in_;
    bool readable_ = false;
    bool peerClosed_ = false;
    std::unique_ptr<Job> job_;
    // The reply being written and what keeps its bytes alive.
    std::span<const uint8_t> out_;
    size_t written_ = 0;
    std::shared_ptr<const internal::Bytes> outHeld_;
    loop::IoBuf outBuf_;
    // The outcome of the last write translated for a member that takes only OP_MSG, or
    // of one that could not be sent: what the client's getLastError is answered from.
    std::optional<internal::WriteOutcome> lastWrite_;
    // The login: whom this connection is logged in as (checked against the list it was
    // checked against last), the conversation under way, an answer held back.
    SSL* ssl_ = nullptr;
    bool tlsHandshake_ = false;
    // The session's last read of the socket came back short (the socket was drained).
    bool tlsShortRead_ = false;
    bool authed_ = false;
    const void* authedList_ = nullptr;
    std::string authUser_;
    std::string authDb_;
    std::unique_ptr<internal::ScramServer> sasl_;
    std::string saslDb_;
    bool saslSkipEmpty_ = false;
    bool saslAwaitingEmpty_ = false;
    internal::Message delayed_;
};

class Worker {
    friend class MemberConn;
    friend class Session;

  public:
    Worker(Proxy& p, unsigned index);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread running the loop.
    void Start();
    loop::EventLoop& Loop() { return loop_; }
    Proxy& proxy() { return p_; }

    // Watches the listening sockets or stops watching them (on the loop thread).
    void Listen(bool on);
    // Adopts an accepted client socket.
    void Adopt(int fd);
    // Adopts a ready member connection as idle.
    void AdoptIdle(MemberConn::Params p);
    // A connection the control thread opened, as a worker takes it over (its descriptor
    // and its place in the pool's count).
    static Result<MemberConn::Params> Adoptable(ConnPtr c, Proxy& p);

    // An idle connection of the pool kind (to `preferred` when given), or null. Stale
    // connections (past their deadline) and ones the member closed are closed on the way.
    MemberConn* TakeIdle(PoolKind kind, const std::optional<std::string>& preferred);
    // The pool's return policy: kept while the member still fits the kind and the pool is
    // below its limit, else closed.
    void GiveBack(MemberConn* c);
    // Closes the idle connections of kind (after a view or limit change).
    void DropIdle(PoolKind kind);
    // A connection that closed leaves the idle list.
    void Forget(MemberConn* c);

    // Opens a member connection for session sid on the control thread: the route's pool
    // (to its preferred member), the other pool when the route allows; with addr, one to
    // that member (the write pool's for the primary or an empty address).
    void Dial(int64_t sid, const Route& r);
    void DialMember(int64_t sid, const std::string& addr);

    std::unordered_map<int64_t, Session*> sessions;
    void SessionEnded(Session* s);
    // Closes the sessions that wait for a request; the others end once served.
    void HandOver();

    std::chrono::nanoseconds writeTimeout() const;
    // A counter for taking the secondaries in turn.
    size_t NextSecondary() { return nextSecondary_++; }
    // A request id for a message this worker builds (a reply of a translated exhaust
    // stream, the getMores that feed it): positive, unique among the recent ones.
    // A failed client login from host: how long its answer waits (growing with the misses
    // of the last ten minutes); a login that succeeds forgets them.
    std::chrono::milliseconds NoteAuthFailure(const std::string& host);
    void ForgetAuthFailures(const std::string& host);
    int32_t NextMessageID() {
        if (++messageIDs_ <= 0) messageIDs_ = 1;
        return messageIDs_;
    }

  private:
    struct Listener;
    // Opens a connection with open on the control thread and hands it to session sid.
    void dialWith(int64_t sid, std::function<asio::awaitable<Result<ConnPtr>>()> open);
    void deliver(int64_t sid, Result<MemberConn::Params> got);

    Proxy& p_;
    loop::EventLoop loop_;
    std::deque<MemberConn*> idle_[2];
    std::vector<std::unique_ptr<Listener>> listeners_;
    bool listening_ = false;
    size_t nextSecondary_ = 0;
    int32_t messageIDs_ = 0;
    struct AuthFailures {
        int count = 0;
        loop::Clock::time_point last{};
    };
    static constexpr size_t kAuthFailuresKept = 10000;
    static constexpr std::chrono::minutes kAuthFailureMemory{10};
    std::unordered_map<std::string, AuthFailures> authFailures_;
    std::string bucket_;
    std::string errorBucket_;
    std::thread thread_;

  public:
    const std::string& ErrorBucket() const { return errorBucket_; }
};

}  // namespace pellux::connection
