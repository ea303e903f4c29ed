// The proxy: its listening socket, the two backend pools, the count of sessions in the
// message handler, the settings and the replica-set view; the accept loop, the client
// sessions, request routing, signals and hand-over, and the background tasks.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/configer.hpp"
#include "connection/pool.hpp"
#include "connection/routing.hpp"
#include "internal/bridge.hpp"
#include "internal/protocol.hpp"
#include "utils/error.hpp"

namespace pellux::internal {
class TcpStream;
template <class Source>
class BufReader;
}  // namespace pellux::internal

namespace pellux::connection {

class Proxy {
  public:
    // A listening socket and how log lines name it.
    struct Listener {
        asio::ip::tcp::acceptor acceptor;
        std::string text;
    };
    // The most listening sockets one process holds (and a hand-over passes on).
    static constexpr int kMaxListeners = 64;
    // The addresses of -bind: comma-separated IPv4 or IPv6 literals (an IPv6 one may be
    // in brackets; names are not resolved), each at most once. Empty text: none, which
    // means every local address.
    [[nodiscard]] static Result<std::vector<asio::ip::address>> ParseBind(const std::string& text);
    // new(port): one socket on every local address of the port (IPv4 and IPv6), or with
    // addresses, one socket on each of them, all on the same port (with port 0, the one
    // the system chose for the first).
    [[nodiscard]] static Result<std::vector<Listener>> newProxyListener(
        asio::io_context& ioc, int64_t port, const std::vector<asio::ip::address>& addresses = {});
    // newFromFd(fd): takes over an inherited listening socket.
    [[nodiscard]] static Result<Listener> newFromFd(asio::io_context& ioc, int fd);
    // How many listening sockets a hand-over passed, from PELLUX_LISTEN_FDS (1 when unset
    // or empty): an error unless it is a count from 1 to kMaxListeners.
    [[nodiscard]] static Result<int> InheritedCount();
    // The count inherited sockets, descriptors 3 onwards, taken over in that order. With
    // more than one, an error names the socket that failed.
    [[nodiscard]] static Result<std::vector<Listener>> newFromFds(asio::io_context& ioc, int count);
    // The start-up line for sockets that accept beyond loopback (a wildcard address, or
    // any address other than a loopback one); empty when every socket is on loopback.
    static std::string ExposureLine(const std::vector<Listener>& listeners);

    // The whole proxy from its parts: the listening sockets, the settings, the replica-set
    // view, the two pools, the program's arguments (first one included) and the working
    // directory at start, where a process started by a hand-over runs.
    Proxy(asio::io_context& ioc, std::vector<Listener> listen,
          std::shared_ptr<config::UserConf> userConf,
          std::shared_ptr<config::ReplsetConf> replsetConf, Pools pools,
          std::vector<std::string> args, std::string workDir);

    // Starts the accept loop of every listening socket, each as a task of its own.
    void StartAccept();
    // Ends the accept loops: no client is accepted after this.
    void SetAcceptDeadlineNow();
    // Starts new accept loops after SetAcceptDeadlineNow (a failed hand-over).
    void ClearAcceptDeadline();

    // Serves one request: the reply, or none for opcodes members never answer. With a
    // client stream, the replies of an exhaust query before the last one are written to
    // it as they come; the last one is returned.
    [[nodiscard]] asio::awaitable<Result<std::optional<internal::Message>>> clientToServer(
        const internal::Message& request, internal::TcpStream* client = nullptr);

    // Signals, shutdown and hand-over. SubscribeSignals makes SIGTERM, SIGINT and SIGHUP
    // wait for HandleSignals instead of taking their default effect; HandleSignals
    // subscribes itself when that has not been done.
    static void SubscribeSignals();
    [[noreturn]] void HandleSignals();
    void Shutdown(std::chrono::nanoseconds grace);
    // Hands the listening socket to a new process running cmd. On success this process
    // reads no new request: sessions waiting for one are closed at once, every request
    // already under way is served to its end and its reply written, and the process then
    // ends with status 0 (at the latest after kHandOverGrace) on a thread of its own.
    // Returns at once, also on success; later calls fail.
    [[nodiscard]] Status Fork(const std::string& cmd);
    static constexpr std::chrono::seconds kHandOverGrace{5};

    // Background maintenance (replica-set refresh, settings refresh, heartbeat, debug
    // report, self-update), each on a thread of its own.
    void StartBackground();

    std::string NewVer() const;
    void SetNewVer(std::string v);

    asio::io_context& ioc;
    // Set once by the constructor, never resized.
    std::vector<Listener> listeners;
    std::unique_ptr<pool> readPool;
    std::unique_ptr<pool> writePool;
    std::atomic<uint32_t> reqCount{0};
    std::shared_ptr<config::UserConf> userConf;
    std::shared_ptr<config::ReplsetConf> replsetConf;
    // The program's arguments, first one included, for a hand-over.
    const std::vector<std::string> args;
    const std::string originalWD;
    // Which member holds each open cursor.
    CursorMap cursors;
    // Set before accepting when one thread runs the I/O context: sessions then go without
    // a strand.
    bool oneThread = false;
    // Set before StartBackground: false keeps the hourly self-update check from running.
    bool selfUpdate = true;

  private:
    // A client session as a hand-over sees it. Fields other than `exec` are touched only
    // on the session's executor, so a handler posted there reads them in step with it.
    struct SessionSlot {
        asio::any_io_executor exec;
        asio::ip::tcp::socket* sock = nullptr;  // null once the session has ended
        bool waiting = false;                   // waiting for a request's first bytes
    };
    // Registers a session (by its connection id) for the hand-over drain, and removes it;
    // the drain ends the process once none is left.
    std::shared_ptr<SessionSlot> enterSession(int64_t id, asio::ip::tcp::socket& sock);
    void leaveSession(int64_t id, SessionSlot& slot);
    // Once handedOver_ is set: closes the sessions that wait for a request and ends the
    // process once every session has ended, or when the grace period runs out.
    void drainHandedOver();

    // Accepts on one socket until the accept deadline, or until ClearAcceptDeadline starts
    // the loops of a later epoch.
    asio::awaitable<void> LoopAccept(Listener& l, uint64_t epoch);
    // One client: reads requests until a failure ends the session.
    asio::awaitable<void> session(asio::ip::tcp::socket sock, std::string appName);
    // One request: framing check, decode, forward, reply. Returns the request served.
    [[nodiscard]] asio::awaitable<Result<internal::Message>> messageHandler(
        internal::BufReader<internal::TcpStream>& reader, internal::TcpStream& stream);
    // With a staged release and no session in the handler, hands over at night (0-6 h
    // local time of the request).
    void nightSwitch(time_t requestTime);
    // The plan for a request (its RequestInfo read from the decoded message): the count of sessions
    // in the handler, the request limit and the primary read once, the cursor map asked at most
    // once, and for a handshake one draw of the coin that splits handshakes between the pools.
    Plan planFor(const internal::Message& request);
    pool& poolFor(const Route& r);
    // A connection for the route: an idle one or a new one, from the other pool when the
    // route allows and the chosen one cannot open one.
    [[nodiscard]] asio::awaitable<Result<ConnPtr>> getServer(const Route& r);
    // A request written to a member: the connection, and whether it went as a legacy
    // command (an OP_MSG for a member that predates OP_MSG); or instead the answer Pellux
    // gives itself because no legacy command can carry the request (no connection then).
    struct Sent {
        ConnPtr conn;
        bool translated = false;
        // Rare, so on the heap: the coroutine frames that hold a Sent stay small.
        std::unique_ptr<internal::Message> answer;
    };
    // What writeMsg gives back when no member connection could be had for request (e, or
    // no primary in the view when e is null): the error reply the client is given, or for
    // a request whose client reads no reply the error that closes its session. Not a
    // coroutine, so that writeMsg's frame stays small.
    [[nodiscard]] Result<Sent> unavailable(const internal::Message& request, std::optional<Error> e,
                                           bool retry, bool toPrimary, bool clientReadsReply);
    // Writes msg (the request as plan rewrites it) to a connection along plan's route; a
    // stale idle connection is dropped and the next one taken along the same route.
    [[nodiscard]] asio::awaitable<Result<Sent>> writeMsg(const internal::Message& msg,
                                                         const internal::Message& request,
                                                         const Plan& plan);
    // The bytes msg goes to conn's member as (appended to out): msg itself, or for an
    // OP_MSG to a member that does not speak it, its legacy command. The second value is
    // set when the request cannot be translated; out is then left as it was.
    struct Encoded {
        bool translated = false;
        std::optional<internal::Untranslatable> refused;
    };
    [[nodiscard]] Result<Encoded> encodeFor(const wrapConn& conn, const internal::Message& msg,
                                            internal::Bytes& out) const;
    // A connection to the member at addr: the write pool's for the primary (or no
    // address), the read pool's otherwise.
    [[nodiscard]] asio::awaitable<Result<ConnPtr>> acquireMember(const std::string& addr);
    // Reads the member's reply to the message with requestID `answers` through reader.
    // Refused at its header when longer than the member accepts messages to be or when it
    // answers another message; the connection must then be closed for good.
    [[nodiscard]] asio::awaitable<Result<internal::Message>> readReply(
        internal::BufReader<wrapConn>& reader, const wrapConn& conn, int32_t answers);
    // The member's reply made the client's (in place): translated back from a legacy
    // command's answer, and rewritten as the proxy's handshake when the plan says so. A
    // plain function, so that its temporaries stay out of clientToServer's coroutine frame.
    [[nodiscard]] Status replyForClient(const internal::Message& request, const Plan& plan,
                                        bool translated, int64_t connectionId,
                                        internal::Message& reply);
    // Reads and drops, off the client's path, the member's answer to the message with
    // requestID `answers` that the client does not wait for; then gives the connection back
    // to its pool, or closes it when the answer fails or leaves it out of step.
    void drainAnswer(ConnPtr conn, int32_t answers);
    // The ways clientToServer serves a request, by its plan (each keeps the plan in its
    // frame): the answer given without a member; the request forwarded to a member and its
    // reply read; killCursors and OP_KILL_CURSORS sent to the members that hold the
    // cursors the request names.
    [[nodiscard]] asio::awaitable<Result<std::optional<internal::Message>>> answerLocally(
        const internal::Message& request, Plan::Answer answer);
    [[nodiscard]] asio::awaitable<Result<std::optional<internal::Message>>> forward(
        const internal::Message& request, internal::TcpStream* client, Plan plan);
    [[nodiscard]] asio::awaitable<Result<std::optional<internal::Message>>> killCursors(
        const internal::Message& request, Plan plan);
    // One member's part of a kill request: its answer (none when the client reads none),
    // or the refusal the whole request gets when no legacy command can carry it.
    struct KillPart {
        std::optional<internal::Message> reply;
        std::optional<internal::Message> refusal;
    };
    // Sends the kill of ids to the member at addr (the request itself, or with split a
    // request naming only ids) and reads its answer when the client reads one.
    [[nodiscard]] asio::awaitable<Result<KillPart>> killCursorsOn(const internal::Message& request,
                                                                  const std::string& addr,
                                                                  const std::vector<int64_t>& ids,
                                                                  bool split, const Plan& plan);
    void flushReplset();
    void reloadConf();
    // Part of reloadConf: builds the view from a changed "mongoAddr" (again, until it works).
    void followSeedAddress();
    // One self-update check: stages a newer verified release and records its version.
    void updatePellux();
    void afterRequest(internal::Message request, std::chrono::steady_clock::time_point start,
                      const std::string& bucket);

    std::atomic<int64_t> nextConnectionID_{0};
    std::atomic<bool> acceptClosed_{false};
    std::atomic<bool> acceptStarted_{false};
    std::atomic<uint64_t> acceptEpoch_{0};
    std::atomic<std::shared_ptr<const std::string>> newVer_;
    std::mutex forkMu_;
    // Set once this process has handed its socket over; sessions then read no new request.
    std::atomic<bool> handedOver_{false};
    std::mutex sessionsMu_;
    std::condition_variable sessionsDone_;
    std::unordered_map<int64_t, std::shared_ptr<SessionSlot>> sessions_;
    // The settings refresh's record of a changed "mongoAddr" whose view could not be built
    // yet, and of how many attempts failed; only that task touches them.
    std::string seedFailing_;
    int64_t seedFailures_ = 0;
};

// The member's message size limit when its handshake did not say.
inline constexpr int64_t kDefaultMaxMessageSize = 48000000;

}  // namespace pellux::connection
