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
#include "connection/worker.hpp"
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

std::string Proxy::ExposureLine(const std::vector<Listener>& listeners, bool clientAuth, bool tls) {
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
    if (clientAuth && tls) return {};
    if (clientAuth)
        return "listening beyond loopback on " + beyond +
               ": clients must log in as one of the settings' clientUsers; their traffic is "
               "not encrypted (-bind 127.0.0.1 listens on loopback only)";
    if (tls)
        return "listening beyond loopback on " + beyond +
               ": clients speak TLS but Pellux does not authenticate them; every client that "
               "reaches this port uses the replica set with Pellux's credentials (clientUsers "
               "in the settings make clients log in)";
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

// ---- accept ----

Proxy::~Proxy() = default;

void Proxy::onEveryWorker(const std::function<void(Worker&)>& fn) {
    struct Latch {
        std::mutex mu;
        std::condition_variable cv;
        size_t left;
    };
    auto latch = std::make_shared<Latch>();
    latch->left = workers_.size();
    for (auto& w : workers_) {
        w->Loop().Post([latch, fn, wp = w.get()] {
            fn(*wp);
            std::lock_guard l(latch->mu);
            if (--latch->left == 0) latch->cv.notify_all();
        });
    }
    // The loops answer within a wake-up; the bound only keeps a stuck one from holding
    // the caller (the signal thread) for ever.
    std::unique_lock l(latch->mu);
    latch->cv.wait_for(l, std::chrono::seconds(2), [&] { return latch->left == 0; });
}

void Proxy::StartAccept() {
    if (workers_.empty()) {
        for (unsigned i = 0; i < std::max(1u, ioThreads); ++i)
            workers_.push_back(std::make_unique<Worker>(*this, i));
        for (auto& w : workers_) w->Start();
    }
    acceptStarted_.store(true);
    accepting_.store(true);
    onEveryWorker([](Worker& w) { w.Listen(true); });
}

void Proxy::SetAcceptDeadlineNow() {
    if (!accepting_.exchange(false)) return;
    onEveryWorker([](Worker& w) { w.Listen(false); });
    for (auto& l : listeners)
        utils::Log("proxy.(*Proxy)LoopAccept.e1: accept tcp " + l.text + ": i/o timeout");
}

void Proxy::ClearAcceptDeadline() {
    if (!acceptStarted_.load()) return;  // start-up (detach) has not started accepting yet
    if (accepting_.exchange(true)) return;
    onEveryWorker([](Worker& w) { w.Listen(true); });
}

void Proxy::reopen(pool& p) {
    p.ReOpen();
    const PoolKind kind = &p == readPool.get() ? PoolKind::Read : PoolKind::Write;
    for (auto& w : workers_) w->Loop().Post([wp = w.get(), kind] { wp->DropIdle(kind); });
}

asio::awaitable<void> Proxy::FirstLogin() {
    // The connection goes to the first I/O thread's pool rather than back to the pool's
    // own queue, which the request path does not use.
    Worker* keeper = workers_.empty() ? nullptr : workers_.front().get();
    co_await writePool->FirstLogin([this, keeper](ConnPtr c) {
        if (keeper == nullptr) return;
        auto params = Worker::Adoptable(std::move(c), *this);
        if (!params) return;
        keeper->Loop().Post(
            [keeper, p = std::move(*params)]() mutable { keeper->AdoptIdle(std::move(p)); });
    });
}

// ---- sessions ----

std::string Proxy::NewVer() const {
    auto v = newVer_.load();
    return v ? *v : std::string();
}

void Proxy::SetNewVer(std::string v) {
    const bool staged = !v.empty();
    newVer_.store(std::make_shared<const std::string>(std::move(v)));
    hasNewVer_.store(staged, std::memory_order_release);
}

void Proxy::nightSwitch(time_t requestTime) {
    // Asked after requests: without a staged release it costs one load.
    if (!hasNewVer_.load(std::memory_order_acquire)) return;
    std::string ver = NewVer();
    if (ver.empty() || handedOver_.load(std::memory_order_relaxed)) return;
    // The local hour costs a time-zone pass: only worth it with a staged release.
    struct tm tm {};
    localtime_r(&requestTime, &tm);
    if (tm.tm_hour < 0 || tm.tm_hour > 6) return;
    // The hand-over waits for every I/O thread to stop accepting, this one included: it
    // runs on the control thread.
    asio::post(ioc, [this, ver] {
        auto st = Fork(utils::GetForkCmd(ver, args.empty() ? "" : args[0]));
        if (!st) utils::Log(st.error().text);
    });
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

void Proxy::afterRequestRaw(std::span<const uint8_t> request,
                            std::chrono::steady_clock::time_point start,
                            const std::string& bucket) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    int64_t slowMs = userConf ? userConf->Hot().slowMs : 0;
    if (ns <= utils::MillisToNanos(slowMs).count()) {
        statistics::metrics::Timing(bucket, ns);
        return;
    }
    auto raw = internal::MessageBuffer(request.size());
    std::memcpy(raw->data(), request.data(), request.size());
    auto parsed = internal::ParseMessage(std::move(raw), internal::OpMsg::Accept);
    if (!parsed) {
        statistics::metrics::Timing(bucket, ns);
        return;
    }
    afterRequest(std::move(*parsed), start, bucket);
}

Route Proxy::routeFor(const Message& request, bool handshake) {
    // The coin splits handshakes between the pools; nothing else needs a draw.
    return Decide(
        request, [this](int64_t id) { return cursors.Get(id); }, replsetConf->Hot().primary,
        handshake && utils::RandInt(0, 2) == 1);
}

pool& Proxy::poolFor(const Route& r) {
    return r.pool == PoolKind::Read ? *readPool : *writePool;
}

asio::awaitable<Result<ConnPtr>> Proxy::getServer(Route r) {
    pool& chosen = poolFor(r);
    auto got = co_await chosen.Acquire(std::move(r.preferred));
    if (got || !r.otherPoolMayServe) co_return got;
    // Either pool can answer the handshake: the one whose members are reachable does.
    co_return co_await (r.pool == PoolKind::Read ? *writePool : *readPool).Acquire();
}

Result<Proxy::Sent> Proxy::unavailable(const Message& request, std::optional<Error> e, bool retry,
                                       bool toPrimary) {
    auto why =
        e ? Wrap(retry ? "proxy.(*Proxy)writeMsg.e5: " : "proxy.(*Proxy)writeMsg.e1: ",
                 std::move(*e))
          : Fail("proxy.(*Proxy)writeMsg.e7: no primary in the replica-set view", ErrKind::Network);
    // A client that reads no reply learns it as from a server that cannot take its write:
    // the connection closes.
    if (NoReply(request)) return why;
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
    sent.answer = internal::BuildUnavailableReply(request, reason);
    return sent;
}

asio::awaitable<Result<ConnPtr>> Proxy::acquireMember(const std::string& addr) {
    if (addr.empty() || addr == replsetConf->Hot().primary) co_return co_await writePool->Acquire();
    co_return co_await readPool->Acquire(addr);
}

}  // namespace pellux::connection
