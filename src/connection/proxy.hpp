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

namespace pellux::connection {

class Worker;
class Session;
class MemberConn;

class Proxy {
    friend class Worker;
    friend class Session;
    friend class MemberConn;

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
    // any address other than a loopback one), which says whether clients must log in
    // (clientAuth) and speak TLS (tls); empty when every socket is on loopback, or clients
    // must do both.
    static std::string ExposureLine(const std::vector<Listener>& listeners, bool clientAuth,
                                    bool tls);

    // The whole proxy from its parts: the listening sockets, the settings, the replica-set
    // view, the two pools, the program's arguments (first one included) and the working
    // directory at start, where a process started by a hand-over runs.
    Proxy(asio::io_context& ioc, std::vector<Listener> listen,
          std::shared_ptr<config::UserConf> userConf,
          std::shared_ptr<config::ReplsetConf> replsetConf, Pools pools,
          std::vector<std::string> args, std::string workDir);
    ~Proxy();

    // Starts the I/O threads (ioThreads of them, each running its own event loop) on the
    // first call, and has every one of them accept on every listening socket.
    void StartAccept();
    // Ends the accept loops: no client is accepted after this.
    void SetAcceptDeadlineNow();
    // Starts new accept loops after SetAcceptDeadlineNow (a failed hand-over).
    void ClearAcceptDeadline();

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
    // How many I/O threads (event loops) serve clients; set before StartAccept.
    unsigned ioThreads = 1;
    // Opens one member connection with the write pool's credentials at start-up, so that a
    // login the member refuses is logged then; the connection is kept by an I/O thread.
    asio::awaitable<void> FirstLogin();
    // Set before StartBackground: false keeps the hourly self-update check from running.
    bool selfUpdate = true;

  private:
    // Once handedOver_ is set: closes the sessions that wait for a request and ends the
    // process once every session has ended, or when the grace period runs out.
    void drainHandedOver();
    // Runs fn on every I/O thread and waits (briefly) until each has run it.
    void onEveryWorker(const std::function<void(Worker&)>& fn);
    // Replaces a pool's idle connections after a view or limit change.
    void reopen(pool& p);

    // With a staged release and no session in the handler, hands over at night (0-6 h
    // local time of the request).
    void nightSwitch(time_t requestTime);
    // Where the request goes; handshake: the request is a client's handshake (which either
    // pool may serve).
    Route routeFor(const internal::Message& request, bool handshake);
    pool& poolFor(const Route& r);
    // A connection for the route: an idle one or a new one, from the other pool when the
    // route allows and the chosen one cannot open one.
    [[nodiscard]] asio::awaitable<Result<ConnPtr>> getServer(Route r);
    // A request written to a member: the connection, and whether it went as a legacy
    // command; or instead the answer Pellux gives itself.
    struct Sent {
        ConnPtr conn;
        bool translated = false;
        std::optional<internal::Message> answer;
    };
    // What writeMsg gives back when no member connection could be had for request (e, or
    // no primary in the view when e is null): the error reply the client is given, or for
    // a request that expects no reply the error that closes its session. Not a coroutine,
    // so that writeMsg's frame stays small.
    [[nodiscard]] Result<Sent> unavailable(const internal::Message& request, std::optional<Error> e,
                                           bool retry, bool toPrimary);
    // A connection to the member at addr: the write pool's for the primary (or no
    // address), the read pool's otherwise.
    [[nodiscard]] asio::awaitable<Result<ConnPtr>> acquireMember(const std::string& addr);
    void flushReplset();
    void reloadConf();
    // Part of reloadConf: builds the view from a changed "mongoAddr" (again, until it works).
    void followSeedAddress();
    // One self-update check: stages a newer verified release and records its version.
    void updatePellux();
    void afterRequest(internal::Message request, std::chrono::steady_clock::time_point start,
                      const std::string& bucket);
    // The same for a request known only by its bytes: decoded only when it was slow.
    void afterRequestRaw(std::span<const uint8_t> request,
                         std::chrono::steady_clock::time_point start, const std::string& bucket);

    std::atomic<int64_t> nextConnectionID_{0};
    std::atomic<bool> acceptStarted_{false};
    // Whether the I/O threads watch the listening sockets (changed by the signal thread).
    std::atomic<bool> accepting_{false};
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::shared_ptr<const std::string>> newVer_;
    // Whether newVer_ names a release, readable without the shared pointer's lock.
    std::atomic<bool> hasNewVer_{false};
    std::mutex forkMu_;
    // Set once this process has handed its socket over; sessions then read no new request.
    std::atomic<bool> handedOver_{false};
    // The settings refresh's record of a changed "mongoAddr" whose view could not be built
    // yet, and of how many attempts failed; only that task touches them.
    std::string seedFailing_;
    int64_t seedFailures_ = 0;
};

// The member's message size limit when its handshake did not say.
inline constexpr int64_t kDefaultMaxMessageSize = 48000000;

}  // namespace pellux::connection
