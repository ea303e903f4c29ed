// Backend connection pools: creation (connect, handshake, login), hand-out, return policy
// and the discarding of idle connections.
#include "connection/pool.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <cstdio>

#include "internal/auth_io.hpp"
#include "internal/handshake_io.hpp"
#include "internal/response.hpp"
#include "internal/wire_io.hpp"
#include "utils/logger.hpp"
#include "utils/saturate.hpp"
#include "utils/tools.hpp"

namespace pellux::connection {

using namespace asio::experimental::awaitable_operators;

// ---- queue ----

size_t ConnQueue::Len() const {
    std::lock_guard l(mu_);
    return q_.size();
}

ConnPtr ConnQueue::TryTake() {
    std::lock_guard l(mu_);
    if (q_.empty()) return nullptr;
    ConnPtr c = std::move(q_.front());
    q_.pop_front();
    return c;
}

ConnPtr ConnQueue::Append(ConnPtr c) {
    std::lock_guard l(mu_);
    if (closed_ || q_.size() >= cap_) return c;
    q_.push_back(std::move(c));
    return nullptr;
}

void ConnQueue::Close() {
    std::lock_guard l(mu_);
    closed_ = true;
}

std::vector<ConnPtr> ConnQueue::Drain() {
    std::lock_guard l(mu_);
    std::vector<ConnPtr> out;
    out.reserve(q_.size());
    for (auto& c : q_) out.push_back(std::move(c));
    q_.clear();
    return out;
}

void free(std::shared_ptr<ConnQueue> q) {
    q->Close();
    for (auto& c : q->Drain()) (void)wrapConn::Close(std::move(c), true);
}

// ---- settings ----

size_t LimitFromSetting(int64_t v) {
    return v < 0 ? 0 : static_cast<size_t>(v);
}

std::chrono::nanoseconds IdleTimeoutFromSetting(int64_t seconds) {
    if (seconds <= 0) return std::chrono::seconds(30);
    return utils::SecondsToNanos(seconds);
}

std::chrono::nanoseconds DialTimeoutFromSetting(int64_t seconds) {
    if (seconds <= 0) return std::chrono::seconds(10);
    return utils::SecondsToNanos(seconds);
}

// ---- pool ----

pool::pool(asio::io_context& ioc, Kind kind, std::shared_ptr<const PoolEnv> env, size_t capacity)
    : ioc_(ioc),
      kind_(kind),
      env_(std::move(env)),
      connCh_(std::make_shared<ConnQueue>(capacity)) {}

size_t pool::limitSetting() const {
    return LimitFromSetting(
        env_->userConf->GetInt(kind_ == Kind::Read ? "rConnLimit" : "wConnLimit"));
}

size_t pool::IdleCount() const {
    std::shared_lock l(mu_);
    return connCh_->Len();
}

asio::awaitable<Result<ConnPtr>> pool::Acquire(std::optional<std::string> preferred) {
    if (preferred && preferred->empty()) preferred.reset();
    std::shared_ptr<ConnQueue> q;
    {
        std::shared_lock l(mu_);
        q = connCh_;
    }
    size_t n = q->Len();
    for (size_t i = 0; i < n; ++i) {
        ConnPtr c = q->TryTake();
        if (!c) continue;
        if (c->lastNoReply && !c->StillUsable()) {
            (void)wrapConn::Close(std::move(c), true);
            continue;
        }
        if (!preferred || c->RemoteAddr() == *preferred) co_return c;
        (void)GiveBack(std::move(c));
    }
    auto r = co_await factory(preferred.value_or(std::string()));
    if (!r) co_return Wrap("pool.(*pool)Acquire.e1: ", r.error());
    co_return std::move(*r);
}

asio::awaitable<Result<ConnPtr>> pool::factory(std::string addr) {
    if (kind_ == Kind::Write) co_return co_await newConn(env_->replsetConf->GetString("primary"));
    if (!addr.empty()) co_return co_await newConn(std::move(addr));
    auto list = env_->replsetConf->GetRealSecondary();
    if (!list || list->empty())
        co_return Fail("pool.newConn.e1: no reachable member in the replica-set view",
                       ErrKind::Network);
    auto idx = utils::RandInt(0, static_cast<int64_t>(list->size()));
    co_return co_await newConn((*list)[static_cast<size_t>(idx)]);
}

Status pool::GiveBack(ConnPtr c) {
    bool fits;
    const config::HotView& view = env_->replsetConf->Hot();
    if (kind_ == Kind::Read) {
        fits = view.secondaries && utils::IncludeItem(*view.secondaries, c->RemoteAddr());
    } else {
        fits = c->RemoteAddr() == view.primary;
    }
    if (!fits) return wrapConn::Close(std::move(c), true);
    return freeConn(std::move(c));
}

Status pool::freeConn(ConnPtr c) {
    std::shared_lock l(mu_);
    if (connTotal.load() >= connCh_->Capacity()) {
        l.unlock();
        return wrapConn::Close(std::move(c), true);
    }
    c->fresh = false;
    if (ConnPtr left = connCh_->Append(std::move(c))) {
        // Cannot happen while the invariant holds (at most capacity - 1 idle); close it
        // rather than lose track of it.
        l.unlock();
        utils::Log("pool.freeConn: idle queue refused a connection; closing it");
        return wrapConn::Close(std::move(left), true);
    }
    return {};
}

void pool::ReOpen() {
    std::shared_ptr<ConnQueue> old;
    {
        std::unique_lock l(mu_);
        old = connCh_;
        connCh_ = std::make_shared<ConnQueue>(limitSetting());
    }
    free(std::move(old));
}

namespace {

// Splits "host:port" (or "[v6]:port"); the port defaults to 27017.
std::pair<std::string, std::string> splitHostPort(const std::string& addr) {
    if (!addr.empty() && addr[0] == '[') {
        auto close = addr.find(']');
        if (close != std::string::npos) {
            std::string host = addr.substr(1, close - 1);
            if (close + 1 < addr.size() && addr[close + 1] == ':')
                return {host, addr.substr(close + 2)};
            return {host, "27017"};
        }
    }
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return {addr, "27017"};
    return {addr.substr(0, colon), addr.substr(colon + 1)};
}

// A document as name/value pairs, for the refused-handshake error.
std::string docText(const internal::Doc& d) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : d.Elements()) {
        if (!first) out += " ";
        first = false;
        out += "{" + e.Name + " ";
        const auto& v = e.Val;
        if (v.Is<double>()) {
            char b[32];
            std::snprintf(b, sizeof b, "%g", v.As<double>());
            out += b;
        } else if (v.Is<int32_t>())
            out += std::to_string(v.As<int32_t>());
        else if (v.Is<int64_t>())
            out += std::to_string(v.As<int64_t>());
        else if (v.Is<bool>())
            out += v.As<bool>() ? "true" : "false";
        else if (v.Is<std::string>())
            out += v.As<std::string>();
        else
            out += "...";
        out += "}";
    }
    return out + "]";
}

}  // namespace

asio::awaitable<Result<ConnPtr>> pool::newConn(std::string addr) {
    const auto& uc = *env_->userConf;
    int64_t connTimeout = uc.GetInt("connTimeout");
    auto dialLimit = DialTimeoutFromSetting(connTimeout);
    auto [host, port] = splitHostPort(addr);

    asio::steady_timer timer(ioc_);
    timer.expires_after(dialLimit);
    asio::ip::tcp::resolver resolver(ioc_);
    auto resolved = co_await (resolver.async_resolve(host, port, internal::kTuple) ||
                              timer.async_wait(internal::kTuple));
    if (resolved.index() == 1)
        co_return Fail("pool.newConn.e1: dial tcp " + addr + ": i/o timeout", ErrKind::Timeout);
    auto [rec, endpoints] = std::get<0>(resolved);
    if (rec)
        co_return Fail("pool.newConn.e1: dial tcp " + addr + ": " + rec.message(),
                       ErrKind::Network);

    asio::ip::tcp::socket sock(ioc_);
    auto connected = co_await (asio::async_connect(sock, endpoints, internal::kTuple) ||
                               timer.async_wait(internal::kTuple));
    if (connected.index() == 1)
        co_return Fail("pool.newConn.e1: dial tcp " + addr + ": i/o timeout", ErrKind::Timeout);
    if (auto [cec, ep] = std::get<0>(connected); cec)
        co_return Fail("pool.newConn.e1: dial tcp " + addr + ": " + cec.message(),
                       ErrKind::Network);
    std::error_code ignore;
    sock.set_option(asio::ip::tcp::no_delay(true), ignore);

    // The handshake and the login run under the dial bound; the member deadline proper
    // starts once the connection is ready.
    ConnPtr c(new wrapConn(std::move(sock), IdleTimeoutFromSetting(connTimeout), this));
    c->SetDeadline(utils::SatAddTime(wrapConn::Clock::now(), dialLimit));
    auto fail = [&](std::string_view tag, Error e) {
        std::error_code ec2;
        c->Socket().close(ec2);
        return Wrap(tag, std::move(e));
    };

    const bool login = !env_->user.empty() && !env_->pwd.empty() && !env_->dbName.empty();
    // Named, not built inside the co_await: g++ 12 frees a temporary made by a conditional
    // expression in a co_await operand twice.
    const std::string saslUser = login ? env_->dbName + "." + env_->user : std::string();
    auto hello = co_await internal::FirstIsMaster(*c, saslUser);
    if (!hello) co_return fail("pool.newConn.e2: ", hello.error());
    if (hello->Docs.empty())
        co_return fail("pool.newConn.e5: ",
                       Error{ErrKind::Other, "handshake reply from " + addr + " has no document"});
    const internal::Doc& doc = hello->Docs.front();
    if (auto ok = doc.GetValue("ok")) {
        bool zero = false;
        if (ok->Is<double>())
            zero = ok->As<double>() == 0.0;
        else if (ok->Is<int32_t>())
            zero = ok->As<int32_t>() == 0;
        else if (ok->Is<int64_t>())
            zero = ok->As<int64_t>() == 0;
        if (zero) co_return fail("pool.newConn.e3: ", Error{ErrKind::Other, docText(doc)});
    }
    c->maxWireVersion = internal::ProxyIsMasterRes::FromDoc(doc).MaxWireVersion;
    bool debug = uc.IsDebug();
    if (login) {
        auto st = co_await internal::Login(env_->user, env_->pwd, env_->dbName,
                                           internal::ChooseMechanism(doc), *c);
        if (!st) co_return fail("pool.newConn.e4: ", st.error());
    }
    if (debug) utils::Log("real db conn:" + c->RemoteAddr() + "\n");
    c->UpdateTimeout();
    connTotal.fetch_add(1, std::memory_order_relaxed);
    c->counted = true;
    co_return c;
}

Result<Pools> newPool(asio::io_context& ioc, std::shared_ptr<config::UserConf> userConf,
                      std::shared_ptr<config::ReplsetConf> replsetConf) {
    auto env = std::make_shared<PoolEnv>();
    env->userConf = userConf;
    env->replsetConf = replsetConf;
    env->user = userConf->GetString("user");
    env->pwd = userConf->GetString("pwd");
    env->dbName = userConf->GetString("dbName");
    if (userConf->GetInt("connTimeout") <= 0)
        utils::Log("connTimeout is not a positive number of seconds; member connections use 30s");
    Pools p;
    p.read = std::make_unique<pool>(ioc, pool::Kind::Read, env,
                                    LimitFromSetting(userConf->GetInt("rConnLimit")));
    p.write = std::make_unique<pool>(ioc, pool::Kind::Write, env,
                                     LimitFromSetting(userConf->GetInt("wConnLimit")));
    return p;
}

}  // namespace pellux::connection
