// The proxy: its listening socket, the two backend pools, the count of sessions in the
// message handler, the settings and the replica-set view; the accept loop, the client
// sessions, request routing, signals and hand-over, and the background tasks.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/configer.hpp"
#include "connection/pool.hpp"
#include "internal/protocol.hpp"
#include "utils/error.hpp"

namespace pellux::internal {
class TcpStream;
template <class Source>
class BufReader;
}  // namespace pellux::internal

namespace pellux::connection {

// Which member holds an open cursor. Entries unused for kCursorIdle are dropped, so a
// long-running process does not keep abandoned cursors for ever.
class CursorMap {
public:
    static constexpr std::chrono::minutes kCursorIdle{10};
    using Clock = std::chrono::steady_clock;

    void Put(int64_t id, std::string addr, Clock::time_point now = Clock::now());
    std::optional<std::string> Get(int64_t id, Clock::time_point now = Clock::now());
    void Erase(int64_t id);
    size_t Size() const;
    // Drops entries unused since before now - kCursorIdle.
    void Sweep(Clock::time_point now = Clock::now());

private:
    static constexpr size_t kShards = 16;
    struct Entry {
        std::string addr;
        Clock::time_point used;
    };
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<int64_t, Entry> m;
        Clock::time_point nextSweep{};
    };
    Shard& shard(int64_t id) { return shards_[static_cast<uint64_t>(id) % kShards]; }
    Shard shards_[kShards];
};

extern CursorMap cursorIDHost;
// The working directory at start; the directory of a process started by a hand-over.
extern std::string originalWD;

class Proxy {
public:
    // new(port): listens on all local addresses of the port (IPv4 and IPv6).
    static Result<std::unique_ptr<Proxy>> newProxyListener(asio::io_context& ioc, int64_t port);
    // newFromFd(fd): takes over an inherited listening socket.
    static Result<std::unique_ptr<Proxy>> newFromFd(asio::io_context& ioc, int fd);

    explicit Proxy(asio::io_context& ioc);

    // Starts the accept loop as a task of its own.
    void StartAccept();
    // Ends the accept loop: no client is accepted after this.
    void SetAcceptDeadlineNow();
    // Starts a new accept loop after SetAcceptDeadlineNow (a failed hand-over).
    void ClearAcceptDeadline();

    // Serves one request: the reply, or none for opcodes members never answer. With a
    // client stream, the replies of an exhaust query before the last one are written to
    // it as they come; the last one is returned.
    asio::awaitable<Result<std::optional<internal::Message>>> clientToServer(
        const internal::Message& request, internal::TcpStream* client = nullptr);

    // Signals, shutdown and hand-over. SubscribeSignals makes SIGTERM, SIGINT and SIGHUP
    // wait for HandleSignals instead of taking their default effect; HandleSignals
    // subscribes itself when that has not been done.
    static void SubscribeSignals();
    [[noreturn]] void HandleSignals();
    void Shutdown(std::chrono::nanoseconds grace);
    // Hands the listening socket to a new process running cmd; does not return on success.
    Status Fork(const std::string& cmd);

    // Background maintenance (replica-set refresh, settings refresh, heartbeat, debug
    // report, self-update), each on a thread of its own.
    void StartBackground();

    std::string NewVer() const;
    void SetNewVer(std::string v);

    asio::io_context& ioc;
    asio::ip::tcp::acceptor listener;
    std::unique_ptr<pool> readPool;
    std::unique_ptr<pool> writePool;
    std::atomic<uint32_t> reqCount{0};
    std::shared_ptr<config::UserConf> userConf;
    std::shared_ptr<config::ReplsetConf> replsetConf;
    // The program's arguments, first one included, for a hand-over.
    std::vector<std::string> args;

private:
    asio::awaitable<void> LoopAccept();
    // One client: reads requests until a failure ends the session.
    asio::awaitable<void> session(asio::ip::tcp::socket sock, std::string appName);
    // One request: framing check, decode, forward, reply. Returns the request served.
    asio::awaitable<Result<internal::Message>> messageHandler(
        internal::BufReader<internal::TcpStream>& reader, internal::TcpStream& stream);
    // With a staged release and no session in the handler, hands over at night (0-6 h
    // local time of the request).
    void nightSwitch(time_t requestTime);
    asio::awaitable<Result<ConnPtr>> getServer(const internal::Message& request);
    asio::awaitable<Result<ConnPtr>> writeMsg(const internal::Message& msg,
                                              const internal::Message& request);
    // A connection to the member at addr: the write pool's for the primary (or no
    // address), the read pool's otherwise.
    asio::awaitable<Result<ConnPtr>> acquireMember(const std::string& addr);
    // Reads the member's reply to the message with requestID `answers` through reader.
    // Refused at its header when longer than the member accepts messages to be or when it
    // answers another message; the connection must then be closed for good.
    asio::awaitable<Result<internal::Message>> readReply(internal::BufReader<wrapConn>& reader,
                                                         const wrapConn& conn, int32_t answers);
    // killCursors and OP_KILL_CURSORS sent to the members that hold the cursors.
    asio::awaitable<Result<std::optional<internal::Message>>> killCursors(
        const internal::Message& request, const std::vector<int64_t>& ids);
    void flushReplset();
    void reloadConf();
    // One self-update check: stages a newer verified release and records its version.
    void updatePellux();
    void afterRequest(internal::Message request, std::chrono::steady_clock::time_point start,
                      const std::string& bucket);

    std::atomic<bool> acceptClosed_{false};
    std::atomic<bool> acceptStarted_{false};
    std::atomic<std::shared_ptr<const std::string>> newVer_;
    std::mutex forkMu_;
    std::string listenText_;
};

void updateCursor(const wrapConn& conn, const internal::Message& request,
                  const internal::Message& reply);
// The cursor ids of an OP_KILL_CURSORS body or of a killCursors command.
std::vector<int64_t> KilledCursors(const internal::Message& request);
// Commands that would change the identity of a shared member connection.
enum class SessionCommand { None, Logout, Authenticate };
SessionCommand sessionCommand(const internal::Message& request);
// The member's message size limit when its handshake did not say.
inline constexpr int64_t kDefaultMaxMessageSize = 48000000;
// Opcodes that members never answer.
bool NoReplyOp(int32_t op);

}  // namespace pellux::connection
