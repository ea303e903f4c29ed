// The listening socket, the accept loop, client sessions and request routing.
#include "connection/proxy.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "connection/routing.hpp"
#include "internal/request.hpp"
#include "internal/response.hpp"
#include "internal/wire_io.hpp"
#include "statistics/baas.hpp"
#include "statistics/metrics.hpp"
#include "utils/logger.hpp"
#include "utils/saturate.hpp"
#include "utils/tools.hpp"

namespace pellux::connection {

using internal::Message;

// ---- listening socket ----

Proxy::Proxy(asio::io_context& c, std::vector<Listener> listen,
             std::shared_ptr<config::UserConf> uc, std::shared_ptr<config::ReplsetConf> rc,
             Pools pools, std::vector<std::string> a, std::string workDir)
    : ioc(c),
      listeners(std::move(listen)),
      readPool(std::move(pools.read)),
      writePool(std::move(pools.write)),
      userConf(std::move(uc)),
      replsetConf(std::move(rc)),
      args(std::move(a)),
      originalWD(std::move(workDir)) {}

Result<std::vector<asio::ip::address>> Proxy::ParseBind(const std::string& text) {
    std::vector<asio::ip::address> out;
    if (text.empty()) return out;
    size_t from = 0;
    for (;;) {
        size_t comma = text.find(',', from);
        std::string item = text.substr(from, comma == std::string::npos ? comma : comma - from);
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        if (item.empty())
            return Fail("proxy.ParseBind.e1: -bind " + utils::Quote(text) + ": an empty address");
        std::string literal = item;
        if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
            literal = literal.substr(1, literal.size() - 2);
        std::error_code ec;
        auto addr = asio::ip::make_address(literal, ec);
        // A bracketed text must hold an IPv6 address.
        if (ec || (literal != item && !addr.is_v6()))
            return Fail("proxy.ParseBind.e2: -bind address " + utils::Quote(item) +
                        " is not an IPv4 or IPv6 address (names are not resolved; loopback "
                        "is 127.0.0.1 or ::1)");
        if (std::find(out.begin(), out.end(), addr) != out.end())
            return Fail("proxy.ParseBind.e3: -bind address " + utils::Quote(item) +
                        " is listed twice");
        if (out.size() == static_cast<size_t>(kMaxListeners))
            return Fail("proxy.ParseBind.e4: -bind names more than " +
                        std::to_string(kMaxListeners) + " addresses");
        out.push_back(addr);
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

Result<std::vector<Proxy::Listener>> Proxy::newProxyListener(
    asio::io_context& ioc, int64_t port, const std::vector<asio::ip::address>& addresses) {
    if (port < 0 || port > 65535)
        return Fail("proxy.new.e1: address " + std::to_string(port) + ": invalid port");
    // One socket on ep. dualStack: an IPv6 socket that also takes IPv4 connections (the
    // wildcard of the default); a named IPv6 address takes IPv6 only, so that "::" and
    // "0.0.0.0" can be listed side by side.
    auto listenOn = [&](const asio::ip::tcp::endpoint& ep, bool dualStack, std::string text,
                        std::error_code& e) {
        Listener l{asio::ip::tcp::acceptor(asio::make_strand(ioc)), std::move(text)};
        l.acceptor.open(ep.protocol(), e);
        if (e) return l;
        std::error_code ignore;
        if (ep.address().is_v6()) l.acceptor.set_option(asio::ip::v6_only(!dualStack), ignore);
        l.acceptor.set_option(asio::socket_base::reuse_address(true), ignore);
        l.acceptor.bind(ep, e);
        if (!e) l.acceptor.listen(asio::socket_base::max_listen_connections, e);
        if (!e) {
            auto local = l.acceptor.local_endpoint(ignore);
            if (!ignore) l.text = EndpointText(local);
        }
        return l;
    };
    auto failed = [](const std::string& text, const std::error_code& e) {
        std::string msg = e.message();
        if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(msg[0]));
        return Fail("listen tcp " + text + ": bind: " + msg, ErrKind::Network);
    };
    std::vector<Listener> out;
    std::error_code ec;
    if (addresses.empty()) {
        const std::string text = ":" + std::to_string(port);
        const auto p = static_cast<uint16_t>(port);
        auto l = listenOn({asio::ip::address_v6::any(), p}, true, text, ec);
        if (ec == asio::error::address_family_not_supported)
            l = listenOn({asio::ip::address_v4::any(), p}, false, text, ec);
        if (ec) return failed(text, ec);
        out.push_back(std::move(l));
        return out;
    }
    for (const auto& addr : addresses) {
        asio::ip::tcp::endpoint ep(addr, static_cast<uint16_t>(port));
        auto l = listenOn(ep, false, EndpointText(ep), ec);
        if (ec) return failed(EndpointText(ep), ec);
        // Port 0: the rest go on the port the system chose for the first.
        if (port == 0) port = l.acceptor.local_endpoint(ec).port();
        if (ec) return failed(l.text, ec);
        out.push_back(std::move(l));
    }
    return out;
}

namespace {

// An inherited listening TCP socket, checked and copied (close-on-exec) to dupFrom or
// above, the original descriptor closed: the copy and its address family. Opens no other
// descriptor, so a descriptor not yet claimed cannot be taken by one.
struct Claimed {
    int fd;
    int family;
};
Result<Claimed> claimInherited(int fd, int dupFrom) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Fail("file /tmp/pellux: " + std::string(std::strerror(errno)));
    if (!S_ISSOCK(st.st_mode)) return Fail("file /tmp/pellux: socket operation on non-socket");
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, dupFrom);
    if (dup < 0) return Fail("file /tmp/pellux: " + std::string(std::strerror(errno)));
    ::close(fd);
    auto notTCP = [&] {
        ::close(dup);
        return Fail("proxy.newFromFd.e2: File descriptor " + std::to_string(fd) +
                    " is not a valid TCP socket");
    };
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(dup, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return notTCP();
    len = sizeof listening;
    if (::getsockopt(dup, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
        return notTCP();
    sockaddr_storage ss{};
    len = sizeof ss;
    if (::getsockname(dup, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
        (ss.ss_family != AF_INET && ss.ss_family != AF_INET6))
        return notTCP();
    return Claimed{dup, ss.ss_family};
}

// The listening socket made from a claimed descriptor; closes it on failure.
Result<Proxy::Listener> wrapClaimed(asio::io_context& ioc, Claimed c) {
    Proxy::Listener l{asio::ip::tcp::acceptor(asio::make_strand(ioc)), {}};
    std::error_code ec;
    l.acceptor.assign(c.family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), c.fd, ec);
    if (ec) {
        ::close(c.fd);
        return Fail(ec.message(), ErrKind::Network);
    }
    auto local = l.acceptor.local_endpoint(ec);
    l.text = ec ? std::string("[::]") : EndpointText(local);
    return l;
}

}  // namespace

Result<int> Proxy::InheritedCount() {
    const char* v = std::getenv("PELLUX_LISTEN_FDS");
    if (v == nullptr || *v == '\0') return 1;
    auto n = utils::EnvInt("PELLUX_LISTEN_FDS");
    if (!n || *n < 1 || *n > kMaxListeners)
        return Fail("proxy.InheritedCount.e1: PELLUX_LISTEN_FDS " + utils::Quote(v) +
                    " is not a count of listening sockets from 1 to " +
                    std::to_string(kMaxListeners));
    return static_cast<int>(*n);
}

Result<std::vector<Proxy::Listener>> Proxy::newFromFds(asio::io_context& ioc, int count) {
    // Every descriptor is claimed before the first socket object exists: that one may
    // open descriptors of the I/O context (epoll), which would take the number of an
    // inherited descriptor found closed. Copies go above the inherited range, too.
    std::vector<Claimed> claimed;
    // Socket i failed: the claimed copies not yet wrapped from `unwrapped` on are closed.
    auto fail = [&](size_t i, size_t unwrapped, const Error& e) -> Result<std::vector<Listener>> {
        for (size_t j = unwrapped; j < claimed.size(); ++j) ::close(claimed[j].fd);
        if (count == 1) return std::unexpected(e);
        return Fail("proxy.newFromFds.e1: listening socket " + std::to_string(i + 1) + " of " +
                    std::to_string(count) + " (PELLUX_LISTEN_FDS): " + e.text);
    };
    for (int fd = 3; fd < 3 + count; ++fd) {
        auto c = claimInherited(fd, 3 + count);
        if (!c) return fail(claimed.size(), 0, c.error());
        claimed.push_back(*c);
    }
    std::vector<Listener> out;
    for (size_t i = 0; i < claimed.size(); ++i) {
        auto l = wrapClaimed(ioc, claimed[i]);
        if (!l) return fail(i, i + 1, l.error());
        out.push_back(std::move(*l));
    }
    return out;
}

std::string Proxy::ExposureLine(const std::vector<Listener>& listeners) {
    std::string beyond;
    for (const auto& l : listeners) {
        std::error_code ec;
        auto addr = l.acceptor.local_endpoint(ec).address();
        if (!ec && addr.is_v6() && addr.to_v6().is_v4_mapped())
            addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        // A socket whose address cannot be read counts as beyond loopback.
        if (!ec && addr.is_loopback()) continue;
        beyond += (beyond.empty() ? "" : " ") + l.text;
    }
    if (beyond.empty()) return {};
    return "listening beyond loopback on " + beyond +
           ": Pellux does not authenticate clients; every client that reaches this port uses "
           "the replica set with Pellux's credentials (-bind 127.0.0.1 listens on loopback "
           "only)";
}

Result<Proxy::Listener> Proxy::newFromFd(asio::io_context& ioc, int fd) {
    auto c = claimInherited(fd, 0);
    if (!c) return std::unexpected(c.error());
    return wrapClaimed(ioc, *c);
}

// ---- accept loop ----

void Proxy::StartAccept() {
    acceptStarted_.store(true);
    acceptClosed_.store(false);
    const uint64_t epoch = acceptEpoch_.load();
    for (auto& l : listeners)
        asio::co_spawn(l.acceptor.get_executor(), LoopAccept(l, epoch), asio::detached);
}

void Proxy::SetAcceptDeadlineNow() {
    acceptClosed_.store(true);
    for (auto& l : listeners) {
        asio::post(l.acceptor.get_executor(), [&l] {
            std::error_code ec;
            l.acceptor.cancel(ec);
        });
    }
}

void Proxy::ClearAcceptDeadline() {
    if (!acceptStarted_.load()) return;  // start-up (detach) has not started accepting yet
    // Each runs after the cancel posted by SetAcceptDeadlineNow (same strand), so the new
    // loop's first accept is not cancelled by it. A loop of an earlier epoch that was not
    // waiting in an accept when the cancel came ends at its next turn.
    const uint64_t epoch = ++acceptEpoch_;
    for (auto& l : listeners) {
        asio::post(l.acceptor.get_executor(), [this, &l, epoch] {
            acceptClosed_.store(false);
            asio::co_spawn(l.acceptor.get_executor(), LoopAccept(l, epoch), asio::detached);
        });
    }
}

asio::awaitable<void> Proxy::LoopAccept(Listener& l, uint64_t epoch) {
    const std::string appName = userConf ? userConf->GetString("appName") : std::string();
    const bool debug = userConf && userConf->IsDebug();
    auto ended = [&] { return acceptClosed_.load() || acceptEpoch_.load() != epoch; };
    for (;;) {
        if (ended()) break;
        // With one I/O thread nothing runs concurrently: a session needs no strand, and
        // every completion is spared the strand's queue and lock.
        asio::any_io_executor sessionExec = oneThread
                                                ? asio::any_io_executor(ioc.get_executor())
                                                : asio::any_io_executor(asio::make_strand(ioc));
        auto [ec, sock] = co_await l.acceptor.async_accept(sessionExec, internal::kTuple);
        if (ended() || ec == asio::error::operation_aborted) {
            if (!ec) {
                // Accepted just as the deadline passed: serve it rather than drop it.
                std::error_code ignore;
                sock.set_option(asio::ip::tcp::no_delay(true), ignore);
                auto exec = sock.get_executor();
                asio::co_spawn(exec, session(std::move(sock), appName), asio::detached);
            }
            break;
        }
        if (ec) {
            utils::Log("accept tcp " + l.text + ": " + ec.message());
            asio::steady_timer t(ioc, std::chrono::seconds(1));
            co_await t.async_wait(internal::kTuple);
            continue;
        }
        std::error_code ignore;
        sock.set_option(asio::ip::tcp::no_delay(true), ignore);
        if (debug) {
            auto ep = sock.remote_endpoint(ignore);
            utils::Log("client conn:" + EndpointText(ep) + "\n");
        }
        auto exec = sock.get_executor();
        asio::co_spawn(exec, session(std::move(sock), appName), asio::detached);
    }
    utils::Log("proxy.(*Proxy)LoopAccept.e1: accept tcp " + l.text + ": i/o timeout");
}

// ---- sessions ----

std::string Proxy::NewVer() const {
    auto v = newVer_.load();
    return v ? *v : std::string();
}

void Proxy::SetNewVer(std::string v) {
    newVer_.store(std::make_shared<const std::string>(std::move(v)));
}

std::shared_ptr<Proxy::SessionSlot> Proxy::enterSession(int64_t id, asio::ip::tcp::socket& sock) {
    auto slot = std::make_shared<SessionSlot>();
    slot->exec = sock.get_executor();
    slot->sock = &sock;
    std::lock_guard lock(sessionsMu_);
    sessions_.emplace(id, slot);
    return slot;
}

void Proxy::leaveSession(int64_t id, SessionSlot& slot) {
    slot.sock = nullptr;
    bool last;
    {
        std::lock_guard lock(sessionsMu_);
        sessions_.erase(id);
        last = sessions_.empty();
    }
    if (last && handedOver_.load(std::memory_order_acquire)) sessionsDone_.notify_all();
}

namespace {

// Reads and drops what the client sent after its last request. Closing a socket with
// unread input sends a reset, which may discard the last reply while it is still on its
// way; without unread input the close follows the reply in order.
void dropUnreadInput(asio::ip::tcp::socket& sock) {
    uint8_t scratch[4096];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = ::recv(sock.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0) break;
    }
}

}  // namespace

asio::awaitable<void> Proxy::session(asio::ip::tcp::socket sock, std::string appName) {
    const std::string bucket = statistics::metrics::Bucket({"web", "vesk.pellux", appName});
    internal::TcpStream stream(sock);
    const int64_t id = nextConnectionID_.fetch_add(1, std::memory_order_relaxed) + 1;
    stream.SetConnectionID(id);
    const std::shared_ptr<SessionSlot> slot = enterSession(id, sock);
    // The 4 KiB read buffer exists only while the client has bytes to read, so an idle
    // client costs its socket and this frame rather than the buffer as well.
    std::unique_ptr<internal::BufReader<internal::TcpStream>> readerBuf;
    Error err;
    // Set when the session ends because the process has handed its socket over: the
    // client has had every request it sent answered, or none of it applied.
    bool closedByHandOver = false;
    for (;;) {
        // After a hand-over no new request is read, also none already buffered.
        if (handedOver_.load(std::memory_order_acquire)) {
            closedByHandOver = true;
            break;
        }
        reqCount.fetch_add(1);
        if (!readerBuf || readerBuf->Buffered() == 0) {
            readerBuf.reset();
            // Readiness only: end of stream and errors surface from the read that follows.
            // A hand-over cancels this wait; one that begins while the first bytes are
            // arriving closes the session before they are read.
            slot->waiting = true;
            co_await sock.async_wait(asio::socket_base::wait_read, internal::kTuple);
            slot->waiting = false;
            if (handedOver_.load(std::memory_order_acquire)) {
                reqCount.fetch_sub(1);
                closedByHandOver = true;
                break;
            }
            readerBuf = std::make_unique<internal::BufReader<internal::TcpStream>>(stream);
        }
        // A request's time runs from its first byte, not from when the client went idle.
        auto start = std::chrono::steady_clock::now();
        time_t wallStart = ::time(nullptr);
        auto request = co_await messageHandler(*readerBuf, stream);
        uint32_t n = reqCount.fetch_sub(1) - 1;
        if (!request) {
            err = request.error();
            break;
        }
        if (n == 0) nightSwitch(wallStart);
        afterRequest(std::move(*request), start, bucket);
    }
    std::error_code ignore;
    if (closedByHandOver) {
        // Not a failure of this session: the process goes away.
        dropUnreadInput(sock);
    } else {
        // Logged before the socket closes, so whoever sees the close finds the reason
        // logged.
        statistics::metrics::Increment(
            statistics::metrics::Bucket({"web", "vesk.pellux", appName, "error"}));
        utils::Log("proxy.(*Proxy)LoopAccept.e3: " + err.text);
    }
    sock.close(ignore);
    leaveSession(id, *slot);
}

asio::awaitable<Result<Message>> Proxy::messageHandler(
    internal::BufReader<internal::TcpStream>& reader, internal::TcpStream& stream) {
    // Documents are bounded by the members; a message by their message size limit.
    int64_t maxSize = replsetConf ? replsetConf->Hot().maxMessageSizeBytes : 0;
    if (maxSize <= 0 || maxSize > INT32_MAX) maxSize = kDefaultMaxMessageSize;
    // A request usually arrives whole with the readiness that woke the session: it is then
    // read and decoded without waiting, and only a request still on its way is awaited.
    auto have = reader.BufferedBytes();
    if (have.size() < 4 || internal::ReadLE32(have.data()) > static_cast<int64_t>(have.size()))
        (void)reader.FillNow();
    std::optional<Result<Message>> request;
    if (have = reader.BufferedBytes(); have.size() >= 4) {
        if (!internal::CheckMsgLen(std::span<const uint8_t, 4>(have.data(), 4),
                                   static_cast<int32_t>(maxSize)))
            co_return Fail("proxy.(*Proxy)messageHandler.e1: request message is invalid");
        request = internal::DecodeBuffered(reader, SIZE_MAX, internal::OpMsg::Accept);
    }
    if (!request) {
        if (!co_await internal::IsValidMsg(reader, static_cast<int32_t>(maxSize)))
            co_return Fail("proxy.(*Proxy)messageHandler.e1: request message is invalid");
        request = co_await internal::Decode(reader, SIZE_MAX, internal::OpMsg::Accept);
    }
    if (!*request) co_return Wrap("proxy.(*Proxy)messageHandler.e2: ", request->error());
    stream.SetWriteTimeout(IdleTimeoutFromSetting(userConf ? userConf->Hot().connTimeout : 0));
    auto reply = co_await clientToServer(**request, &stream);
    if (!reply) co_return Wrap("proxy.(*Proxy)messageHandler.e3: ", reply.error());
    if (*reply) {
        // One write without waiting takes the usual reply whole.
        auto wire = internal::ToWire(**reply);
        if (!wire) co_return std::unexpected(wire.error());
        auto done = stream.WriteNow(wire->bytes);
        if (!done) co_return std::unexpected(done.error());
        if (*done < wire->bytes.size()) {
            if (auto st = co_await stream.WriteAll(wire->bytes.subspan(*done)); !st)
                co_return std::unexpected(st.error());
        }
    }
    co_return std::move(**request);
}

void Proxy::nightSwitch(time_t requestTime) {
    std::string ver = NewVer();
    if (ver.empty() || handedOver_.load(std::memory_order_relaxed)) return;
    // The local hour costs a time-zone pass: only worth it with a staged release.
    struct tm tm {};
    localtime_r(&requestTime, &tm);
    if (tm.tm_hour < 0 || tm.tm_hour > 6) return;
    auto st = Fork(utils::GetForkCmd(ver, args.empty() ? "" : args[0]));
    if (!st) utils::Log(st.error().text);
}

void Proxy::afterRequest(Message request, std::chrono::steady_clock::time_point start,
                         const std::string& bucket) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    int64_t slowMs = userConf ? userConf->Hot().slowMs : 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (ns > utils::MillisToNanos(slowMs).count() && !request.Has(Message::Key::IsMaster)) {
        // Rendering the request costs time; do it off the session so the client's next
        // request is read at once. Save only queues the record.
        // The record carries the time the threshold was compared with.
        asio::post(ioc, [this, request = std::move(request), start, bucket, ns]() {
            statistics::baas::SlowLog rec;
            rec.PelluxVer = config::GetVer();
            rec.AppID = userConf->GetString("_id");
            rec.AppName = userConf->GetString("appName");
            rec.Hostname = utils::Hostname();
            rec.QueryTime = ns / 1000000;
            rec.ReqPayload = request.ToJSON();
            statistics::baas::Save(std::move(rec), userConf);
            statistics::metrics::Timing(bucket,
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
        });
        return;
    }
    statistics::metrics::Timing(bucket, ns);
}

Plan Proxy::planFor(const Message& request) {
    const internal::RequestInfo info = Describe(request);
    PlanInputs in;
    in.inFlight = reqCount.load();
    in.reqLimit = userConf->Hot().reqLimit;
    in.primary = replsetConf->Hot().primary;
    in.cursorMember = CursorLookup::In(cursors);
    // The coin splits handshakes between the pools; nothing else needs a draw.
    in.coin = info.handshake && utils::RandInt(0, 2) == 1;
    return PlanRequest(info, in);
}

pool& Proxy::poolFor(const Route& r) {
    return r.pool == PoolKind::Read ? *readPool : *writePool;
}

asio::awaitable<Result<ConnPtr>> Proxy::getServer(const Route& r) {
    pool& chosen = poolFor(r);
    auto got = co_await chosen.Acquire(r.preferred);
    if (got || !r.otherPoolMayServe) co_return got;
    // Either pool can answer the handshake: the one whose members are reachable does.
    co_return co_await (r.pool == PoolKind::Read ? *writePool : *readPool).Acquire();
}

Result<Proxy::Encoded> Proxy::encodeFor(const wrapConn& conn, const Message& msg,
                                        internal::Bytes& out) const {
    Encoded enc;
    if (msg.Header.OpCode.v == internal::OpCode::Msg &&
        conn.maxWireVersion < internal::kFirstMsgWireVersion) {
        auto q = internal::TranslateRequest(
            msg, internal::MaxLegacyCommandSize(replsetConf->Hot().maxBsonObjectSize));
        if (!q) {
            enc.refused = std::move(q.error());
            return enc;
        }
        enc.translated = true;
        if (auto st = q->AppendTo(out); !st) return std::unexpected(st.error());
        return enc;
    }
    if (auto st = msg.AppendTo(out); !st) return std::unexpected(st.error());
    return enc;
}

asio::awaitable<Result<Proxy::Sent>> Proxy::writeMsg(const Message& msg, const Message& request,
                                                     const Plan& plan) {
    // A spare buffer of this thread: encoding a request allocates nothing in the usual case.
    auto outBuf = internal::MessageBuffer(0);
    internal::Bytes& out = *outBuf;
    Sent sent;
    for (bool retry = false;; retry = true) {
        // An idle connection is taken without waiting; only opening a new one is awaited.
        // A retry follows the same route: it only replaces a stale idle connection.
        const Route& route = plan.route;
        ConnPtr conn = poolFor(route).TakeIdle(route.preferred);
        if (!conn) {
            // Without a primary in the view no write can be served until a refresh finds
            // one: the client is told so at once, as a member that is not primary would.
            const bool toPrimary = route.pool == PoolKind::Write && !route.otherPoolMayServe;
            if (toPrimary && replsetConf->Hot().primary.empty())
                co_return unavailable(request, std::nullopt, retry, toPrimary,
                                      plan.clientReadsReply);
            auto got = co_await getServer(route);
            if (!got)
                co_return unavailable(request, std::move(got.error()), retry, toPrimary,
                                      plan.clientReadsReply);
            conn = std::move(*got);
        }
        if (!conn) co_return Fail("proxy.(*Proxy)writeMsg.e2: nil conn");
        // Encoded for this connection's member: after a retry another member may speak
        // another protocol version.
        out.clear();
        auto enc = encodeFor(*conn, msg, out);
        if (!enc) co_return Wrap("proxy.(*Proxy)writeMsg.e4: ", enc.error());
        if (enc->refused) {
            // No legacy command carries the request: Pellux answers it itself.
            (void)wrapConn::Close(std::move(conn), false);
            sent.answer = std::make_unique<Message>(
                internal::BuildCommandReply(request, enc->refused->ToDoc()));
            co_return sent;
        }
        sent.translated = enc->translated;
        // The request goes out at once when it fits the socket buffer, the usual case; only
        // the rest of a larger one waits for room.
        Status st;
        if (auto n = conn->WriteNow(out); !n)
            st = std::unexpected(n.error());
        else if (*n < out.size())
            st = co_await conn->WriteAll(std::span<const uint8_t>(out).subspan(*n));
        if (st) {
            conn->UpdateTimeout();
            sent.conn = std::move(conn);
            co_return sent;
        }
        bool fresh = conn->fresh;
        std::string peer = conn->RemoteAddr();
        if (auto cl = wrapConn::Close(std::move(conn), true); !cl)
            co_return Wrap("proxy.(*Proxy)writeMsg.e3: ", cl.error());
        switch (ClassifyWriteFailure(st.error(), fresh)) {
            case WriteFailure::NotNetwork:
                co_return Wrap("proxy.(*Proxy)writeMsg.e4: ", st.error());
            case WriteFailure::Network:
                co_return Wrap("proxy.(*Proxy)writeMsg.e6: ", st.error());
            case WriteFailure::FreshTimeout:
                co_return Fail("proxy.(*Proxy)writeMsg.e5: write to new connection " + peer +
                                   " timed out: " + st.error().text,
                               ErrKind::Timeout);
            case WriteFailure::Retry:
                break;
        }
    }
}

Result<Proxy::Sent> Proxy::unavailable(const Message& request, std::optional<Error> e, bool retry,
                                       bool toPrimary, bool clientReadsReply) {
    auto why =
        e ? Wrap(retry ? "proxy.(*Proxy)writeMsg.e5: " : "proxy.(*Proxy)writeMsg.e1: ",
                 std::move(*e))
          : Fail("proxy.(*Proxy)writeMsg.e7: no primary in the replica-set view", ErrKind::Network);
    // A client that reads no reply learns it as from a server that cannot take its write:
    // the connection closes.
    if (!clientReadsReply) return why;
    auto reason = e ? UnavailableReason(*e) : internal::Unavailable::NoPrimary;
    // A primary that cannot be reached is, for the client, no primary: drivers take that
    // error for "not master".
    if (toPrimary && reason == internal::Unavailable::HostUnreachable)
        reason = internal::Unavailable::NoPrimary;
    // The client is not at fault: it gets an error reply and keeps its session. A refused
    // login is logged by the pool, once per member and minute.
    if (reason != internal::Unavailable::LoginRefused)
        utils::Log("proxy.(*Proxy)messageHandler.e3: proxy.(*Proxy)clientToServer.e3: " +
                   why.error().text + "; answered with an error reply");
    Sent sent;
    sent.answer = std::make_unique<Message>(internal::BuildUnavailableReply(request, reason));
    return sent;
}

asio::awaitable<Result<ConnPtr>> Proxy::acquireMember(const std::string& addr) {
    if (addr.empty() || addr == replsetConf->Hot().primary) co_return co_await writePool->Acquire();
    co_return co_await readPool->Acquire(addr);
}

asio::awaitable<Result<Message>> Proxy::readReply(internal::BufReader<wrapConn>& reader,
                                                  const wrapConn& conn, int32_t answers) {
    // A reply is refused at its header when it is longer than the member accepts messages
    // to be, or when it does not answer the message just written: relaying it would hand
    // this client another request's answer.
    auto head = co_await reader.Peek(16);
    if (!head) co_return Wrap("proxy.(*Proxy)clientToServer.e4: ", head.error());
    int32_t replyLen = internal::ReadLE32(head->data());
    int32_t responseTo = internal::ReadLE32(head->data() + 8);
    int64_t maxReply = replsetConf->Hot().maxMessageSizeBytes;
    if (maxReply <= 0) maxReply = kDefaultMaxMessageSize;
    if (replyLen < 0 || replyLen > maxReply)
        co_return Fail("proxy.(*Proxy)clientToServer.e6: reply of " + std::to_string(replyLen) +
                       " bytes from " + conn.RemoteAddr() +
                       " exceeds the member's maxMessageSizeBytes (" + std::to_string(maxReply) +
                       ")");
    if (responseTo != answers)
        co_return Fail("proxy.(*Proxy)clientToServer.e7: reply from " + conn.RemoteAddr() +
                       " answers request " + std::to_string(responseTo) + ", not request " +
                       std::to_string(answers) + "; connection closed");
    // The reply is usually whole once its header is: decoded then without waiting.
    auto buffered = internal::DecodeBuffered(reader, SIZE_MAX, internal::OpMsg::Accept);
    Result<Message> reply = Message{};
    if (buffered)
        reply = std::move(*buffered);
    else
        reply = co_await internal::Decode(reader, SIZE_MAX, internal::OpMsg::Accept);
    if (!reply) co_return Wrap("proxy.(*Proxy)clientToServer.e4: ", reply.error());
    // Requests go out without exhaustAllowed, so one reply answers each; a member that
    // announces more is out of step with what was asked.
    if (auto* m = std::get_if<internal::Msg>(&reply->Op);
        m && (m->Flags & internal::kMsgMoreToCome))
        co_return Fail("proxy.(*Proxy)clientToServer.e8: reply from " + conn.RemoteAddr() +
                       " announces more replies (moreToCome) that were not asked for; "
                       "connection closed");
    co_return std::move(*reply);
}

void Proxy::drainAnswer(ConnPtr conn, int32_t answers) {
    // The connection's deadline, set when the request was written, bounds the wait: a
    // member that never answers costs one connection, closed at the deadline.
    auto exec = conn->Socket().get_executor();
    asio::co_spawn(
        exec,
        [this, answers, conn = std::move(conn)]() mutable -> asio::awaitable<void> {
            auto reader = std::make_unique<internal::BufReader<wrapConn>>(*conn);
            auto reply = co_await readReply(*reader, *conn, answers);
            const bool inStep = reply && reader->Buffered() == 0;
            reader.reset();
            if (!reply) {
                utils::Log("proxy.(*Proxy)drainAnswer.e1: " + reply.error().text);
            }
            (void)wrapConn::Close(std::move(conn), !inStep);
        },
        asio::detached);
}

namespace {

// Whether a member streams more replies after this one to an exhaust query.
bool StreamGoesOn(const Message& reply) {
    auto* r = std::get_if<internal::Reply>(&reply.Op);
    return r != nullptr && r->CursorID != 0 &&
           (r->ResponseFlags & (internal::kReplyCursorNotFound | internal::kReplyQueryFailure)) ==
               0;
}

// The answer a plan gives without a member.
Result<std::optional<Message>> localAnswer(const Message& request, Plan::Answer answer) {
    switch (answer) {
        case Plan::Answer::Reject:
            return internal::BuildRejectResponse(request);
        case Plan::Answer::Logout:
            return internal::BuildCommandReply(request, internal::LogoutReplyDoc());
        case Plan::Answer::AuthRefused:
            return internal::BuildCommandReply(request, internal::ClientAuthRefusedDoc());
        case Plan::Answer::Nothing:
            break;
    }
    return std::optional<Message>();
}

// The request as it goes to the member (into out), for a plan that rewrites it. A plain
// function, so that its temporaries stay out of clientToServer's coroutine frame.
Status rewriteRequest(const Message& request, uint8_t rewrite, Message& out) {
    if (rewrite & Plan::kHandshakeAsQuery) {
        // Members of every version answer an OP_QUERY isMaster; the reply is rewritten
        // into the form of the client's request.
        internal::Doc isMaster;
        isMaster.Append("isMaster", int32_t{1});
        auto r = request.Header.OpCode.v == internal::OpCode::Msg
                     ? internal::BuildIsMasterReq(request.Header.RequestID, std::move(isMaster))
                     : internal::RewriteIsMasterReq(request);
        if (!r) return std::unexpected(r.error());
        out = std::move(*r);
        return {};
    }
    if (rewrite & Plan::kSecondaryOk) {
        auto r = internal::WithSecondaryOk(request);
        if (!r) return std::unexpected(r.error());
        out = std::move(*r);
    } else {
        out = request;
    }
    if (rewrite & Plan::kClearExhaust) return out.ClearExhaustAllowed();
    return {};
}

}  // namespace

asio::awaitable<Result<std::optional<Message>>> Proxy::clientToServer(const Message& request,
                                                                      internal::TcpStream* client) {
    // What to do with the request, worked out once. Not a coroutine itself: each way is
    // one, whose frame holds only what that way needs. Asio reuses freed frames of up to
    // 1 020 bytes per thread and allocates larger ones anew every time: forward's frame is
    // just below that, which is why its rewrites are plain functions.
    Plan plan = planFor(request);
    switch (plan.action) {
        case Plan::Action::AnswerLocally:
            return answerLocally(request, plan.answer);
        case Plan::Action::FanOutKill:
            return killCursors(request, std::move(plan));
        case Plan::Action::Forward:
            break;
    }
    return forward(request, client, std::move(plan));
}

asio::awaitable<Result<std::optional<Message>>> Proxy::answerLocally(const Message& request,
                                                                     Plan::Answer answer) {
    co_return localAnswer(request, answer);
}

asio::awaitable<Result<std::optional<Message>>> Proxy::forward(const Message& request,
                                                               internal::TcpStream* client,
                                                               Plan plan) {
    const Message* toSend = &request;
    Message rewritten;
    if (plan.rewrite != 0) {
        if (auto st = rewriteRequest(request, plan.rewrite, rewritten); !st)
            co_return Wrap("proxy.(*Proxy)clientToServer.e2: ", st.error());
        toSend = &rewritten;
    }
    auto sent = co_await writeMsg(*toSend, request, plan);
    if (!sent) co_return Wrap("proxy.(*Proxy)clientToServer.e3: ", sent.error());
    if (sent->answer) {
        // A client that expects no reply reads none, not even a refusal.
        if (!plan.clientReadsReply) co_return std::optional<Message>();
        co_return std::optional<Message>(std::move(*sent->answer));
    }
    ConnPtr conn = std::move(sent->conn);
    const bool translated = sent->translated;
    if (userConf->IsDebug())
        utils::Log(request.Header.OpCode.String() + " --> " + conn->RemoteAddr());

    if (!plan.clientReadsReply) {
        // The client reads no reply. What went to the member may still be answered (a
        // handshake goes as an OP_QUERY isMaster, a translated request as a legacy
        // command): that answer is read and dropped off this client's path, so neither this
        // client waits for it nor the next holder of the connection receives it.
        if (MemberAnswers(plan, translated)) {
            drainAnswer(std::move(conn), toSend->Header.RequestID);
        } else {
            conn->lastNoReply = true;
            (void)wrapConn::Close(std::move(conn), false);
        }
        co_return std::optional<Message>();
    }

    // On the heap (from the thread's spare) rather than in this frame: a 4 KiB frame
    // would take the allocator's slow path on every request. From here on, a way out
    // that does not give the connection back drops it, which closes it for good.
    auto reader = std::make_unique<internal::BufReader<wrapConn>>(*conn);
    auto reply = co_await readReply(*reader, *conn, toSend->Header.RequestID);
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    // An exhaust query: the member streams one reply after another, each answering the one
    // before, until the cursor is used up. The connection stays with this client meanwhile.
    if (client != nullptr && plan.exhaustMayFollow) {
        while (StreamGoesOn(*reply)) {
            if (auto st = co_await internal::WriteTo(*reply, *client); !st) {
                co_return std::unexpected(st.error());
            }
            conn->UpdateTimeout();
            reply = co_await readReply(*reader, *conn, reply->Header.RequestID);
            if (!reply) {
                co_return std::unexpected(reply.error());
            }
        }
    }
    // Bytes beyond the reply were never asked for: the connection is out of step.
    bool inStep = reader->Buffered() == 0;
    reader.reset();
    if (translated || plan.handshakeReply) {
        auto st = replyForClient(request, plan, translated,
                                 client != nullptr ? client->ConnectionID() : 0, *reply);
        if (!st) co_return std::unexpected(st.error());
    }
    if (plan.updatesCursors) updateCursor(cursors, conn->RemoteAddr(), plan.cursor, *reply);
    (void)wrapConn::Close(std::move(conn), !inStep);
    co_return std::optional<Message>(std::move(*reply));
}

Status Proxy::replyForClient(const Message& request, const Plan& plan, bool translated,
                             int64_t connectionId, Message& reply) {
    if (translated) {
        auto r = internal::TranslateReply(reply, request.Header.RequestID);
        if (!r) return Wrap("proxy.(*Proxy)clientToServer.e4: ", r.error());
        reply = std::move(*r);
    }
    // Only the answer to an isMaster request is the handshake; a user's document that
    // happens to carry an isMaster field is relayed as it is.
    if (plan.handshakeReply) {
        internal::HandshakeExtras extras;
        extras.hello = plan.hello;
        extras.helloOk = plan.helloOk;
        extras.connectionId = connectionId;
        extras.clientMaxWireVersion = userConf->GetInt("clientMaxWireVersion");
        auto r = internal::RewriteHandshakeRes(request, reply, extras);
        if (!r) return Wrap("proxy.(*Proxy)clientToServer.e5: ", r.error());
        reply = std::move(*r);
    }
    return {};
}

asio::awaitable<Result<std::optional<Message>>> Proxy::killCursors(const Message& request,
                                                                   Plan plan) {
    const std::vector<int64_t> ids = KilledCursors(request);
    // Each cursor lives on one member; ids the map does not know go to the primary.
    std::vector<std::pair<std::string, std::vector<int64_t>>> groups;
    for (int64_t id : ids) {
        std::string addr = cursors.Get(id).value_or(std::string());
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& e) { return e.first == addr; });
        if (g == groups.end())
            groups.emplace_back(addr, std::vector<int64_t>{id});
        else
            g->second.push_back(id);
    }
    const bool command = request.Header.OpCode.v != internal::OpCode::KillCursors;
    // OP_KILL_CURSORS and a killCursors sent with moreToCome expect no answer.
    const bool answered = plan.clientReadsReply;
    // Each member's part is served on its own: one that cannot be reached or answers out of
    // form costs the client the certainty about its own cursors (reported as unknown), not
    // its session, nor the other members' parts.
    std::vector<internal::KillCursorsPart> parts;
    for (const auto& [addr, groupIds] : groups) {
        auto part = co_await killCursorsOn(request, addr, groupIds, groups.size() > 1, plan);
        if (!part) {
            utils::Log("proxy.(*Proxy)killCursors.e1: " + part.error().text);
            parts.push_back({groupIds, std::nullopt});
            continue;
        }
        if (part->refusal) co_return std::move(part->refusal);
        parts.push_back({groupIds, std::move(part->reply)});
    }
    if (!answered || !command) co_return std::optional<Message>();
    co_return std::optional<Message>(internal::MergeKillCursorsReplies(request, parts));
}

asio::awaitable<Result<Proxy::KillPart>> Proxy::killCursorsOn(const Message& request,
                                                              const std::string& addr,
                                                              const std::vector<int64_t>& ids,
                                                              bool split, const Plan& plan) {
    const bool answered = plan.clientReadsReply;
    const bool command = request.Header.OpCode.v != internal::OpCode::KillCursors;
    KillPart result;
    // One member: the request as the client sent it; several: each its own ids.
    Message part;
    const Message* msg = &request;
    if (split) {
        auto built = command ? internal::KillCursorsCommand(request, ids)
                             : internal::KillCursorsOp(request, ids);
        if (!built) co_return Wrap("proxy.(*Proxy)clientToServer.e2: ", built.error());
        part = std::move(*built);
        msg = &part;
    }
    auto got = co_await acquireMember(addr);
    if (!got)
        co_return Wrap("proxy.(*Proxy)clientToServer.e3: proxy.(*Proxy)writeMsg.e1: ", got.error());
    ConnPtr conn = std::move(*got);
    auto out = internal::MessageBuffer(0);
    auto enc = encodeFor(*conn, *msg, *out);
    if (!enc) {
        co_return Wrap("proxy.(*Proxy)clientToServer.e3: proxy.(*Proxy)writeMsg.e4: ", enc.error());
    }
    if (enc->refused) {
        // No legacy command carries the request: refused as a whole, as it would be by a
        // member.
        (void)wrapConn::Close(std::move(conn), false);
        if (answered) result.refusal = internal::BuildCommandReply(request, enc->refused->ToDoc());
        co_return result;
    }
    if (auto st = co_await conn->WriteAll(*out); !st) {
        co_return Wrap("proxy.(*Proxy)clientToServer.e3: proxy.(*Proxy)writeMsg.e6: ", st.error());
    }
    conn->UpdateTimeout();
    if (userConf->IsDebug())
        utils::Log(request.Header.OpCode.String() + " --> " + conn->RemoteAddr());
    for (int64_t id : ids) cursors.Erase(id);
    if (!answered) {
        // Legacy commands are always answered, also those translated from moreToCome: that
        // answer is nobody's and is dropped off the client's path.
        if (MemberAnswers(plan, enc->translated)) {
            drainAnswer(std::move(conn), msg->Header.RequestID);
        } else {
            conn->lastNoReply = true;
            (void)wrapConn::Close(std::move(conn), false);
        }
        co_return result;
    }
    auto reader = std::make_unique<internal::BufReader<wrapConn>>(*conn);
    auto reply = co_await readReply(*reader, *conn, msg->Header.RequestID);
    bool inStep = reader->Buffered() == 0;
    reader.reset();
    if (!reply) co_return std::unexpected(reply.error());
    if (enc->translated) {
        auto r = internal::TranslateReply(*reply, request.Header.RequestID);
        if (!r) co_return Wrap("proxy.(*Proxy)clientToServer.e4: ", r.error());
        reply = std::move(*r);
    }
    (void)wrapConn::Close(std::move(conn), !inStep);
    result.reply = std::move(*reply);
    co_return result;
}

}  // namespace pellux::connection
