// Backend connection pools: creation (connect, handshake, login), hand-out, return policy
// and the discarding of idle connections.
#include "connection/pool.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <cstdio>

#include "config/replset_conf.hpp"
#include "config/secret_file.hpp"
#include "config/srv.hpp"
#include "internal/auth_io.hpp"
#include "internal/handshake_io.hpp"
#include "internal/response.hpp"
#include "internal/wire_io.hpp"
#include "utils/hostport.hpp"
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

ConnPtr ConnQueue::TryTake(size_t* left) {
    std::lock_guard l(mu_);
    if (q_.empty()) {
        if (left) *left = 0;
        return nullptr;
    }
    ConnPtr c = std::move(q_.front());
    q_.pop_front();
    if (left) *left = q_.size();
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

// ---- login failure lines ----

bool LoginLogLimiter::Allow(const std::string& member, Clock::time_point now) {
    std::lock_guard l(mu_);
    if (auto it = last_.find(member); it != last_.end()) {
        if (now - it->second < kInterval) return false;
        it->second = now;
        return true;
    }
    if (last_.size() >= kMaxMembers) {
        std::erase_if(last_, [&](const auto& e) { return now - e.second >= kInterval; });
        if (last_.size() >= kMaxMembers) {
            auto oldest = last_.begin();
            for (auto it = last_.begin(); it != last_.end(); ++it)
                if (it->second < oldest->second) oldest = it;
            last_.erase(oldest);
        }
    }
    last_.emplace(member, now);
    return true;
}

size_t LoginLogLimiter::Size() const {
    std::lock_guard l(mu_);
    return last_.size();
}

LoginLogLimiter& LoginFailureLog() {
    // Never destroyed: logins may still fail while the process ends with _exit.
    static auto* limiter = new LoginLogLimiter();
    return *limiter;
}

namespace {

// A text from the settings or the view as it may stand in a log line: unchanged when
// plain, quoted otherwise.
std::string plainOrQuoted(const std::string& text) {
    std::string q = utils::Quote(text);
    return q.size() == text.size() + 2 ? text : q;
}

}  // namespace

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
      id_(nextPoolID()),
      connCh_(std::make_shared<ConnQueue>(capacity)) {}

pool::~pool() {
    free(connCh_);
}

uint64_t pool::nextPoolID() {
    static std::atomic<uint64_t> n{0};
    return n.fetch_add(1, std::memory_order_relaxed) + 1;
}

ConnQueue& pool::queue() const {
    // A few pools per thread at most (the read and the write pool of the running proxy);
    // the slots are reused round-robin when a test builds more.
    struct Slot {
        uint64_t pool = 0;  // ids start at 1: an empty slot matches nothing
        uint64_t generation = 0;
        std::shared_ptr<ConnQueue> q;
    };
    thread_local std::array<Slot, 4> slots;
    thread_local size_t nextSlot = 0;
    uint64_t g = generation_.load(std::memory_order_acquire);
    for (Slot& s : slots)
        if (s.pool == id_ && s.generation == g) return *s.q;
    Slot* s = nullptr;
    for (Slot& each : slots)
        if (each.pool == id_) s = &each;
    if (s == nullptr) s = &slots[nextSlot++ % slots.size()];
    {
        std::shared_lock l(mu_);
        s->q = connCh_;
        // Read under the lock: the queue and its generation change together.
        s->generation = generation_.load(std::memory_order_relaxed);
    }
    s->pool = id_;
    return *s->q;
}

size_t pool::limitSetting() const {
    return LimitFromSetting(
        env_->userConf->GetInt(kind_ == Kind::Read ? "rConnLimit" : "wConnLimit"));
}

size_t pool::IdleCount() const {
    return queue().Len();
}

ConnPtr pool::TakeIdle(const std::optional<std::string>& preferred) {
    const bool any = !preferred || preferred->empty();
    ConnQueue& q = queue();
    // At most as many takes as there were idle connections at the first: a connection
    // to another member goes back to the end of the queue.
    size_t left = 0;
    ConnPtr c = q.TryTake(&left);
    for (size_t takes = left + 1; c; c = --takes > 0 ? q.TryTake() : nullptr) {
        if (c->lastNoReply && !c->StillUsable()) {
            (void)wrapConn::Close(std::move(c), true);
            continue;
        }
        if (any || c->RemoteAddr() == *preferred) return c;
        // Back into the queue taken above: a new queue() here could drop the last
        // reference to q after a ReOpen.
        (void)giveBackTo(q, std::move(c));
    }
    return nullptr;
}

asio::awaitable<Result<ConnPtr>> pool::Acquire(std::optional<std::string> preferred) {
    if (preferred && preferred->empty()) preferred.reset();
    if (ConnPtr c = TakeIdle(preferred)) co_return c;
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
    return giveBackTo(queue(), std::move(c));
}

Status pool::giveBackTo(ConnQueue& q, ConnPtr c) {
    bool fits;
    const config::HotView& view = env_->replsetConf->Hot();
    if (kind_ == Kind::Read) {
        fits = view.secondaries && utils::IncludeItem(*view.secondaries, c->RemoteAddr());
    } else {
        fits = c->RemoteAddr() == view.primary;
    }
    if (!fits) return wrapConn::Close(std::move(c), true);
    return freeConnTo(q, std::move(c));
}

Status pool::freeConn(ConnPtr c) {
    return freeConnTo(queue(), std::move(c));
}

Status pool::freeConnTo(ConnQueue& q, ConnPtr c) {
    if (connTotal.load() >= q.Capacity()) return wrapConn::Close(std::move(c), true);
    c->fresh = false;
    if (ConnPtr left = q.Append(std::move(c))) {
        // Refused when ReOpen closed this queue meanwhile; otherwise it cannot happen while
        // the invariant holds (at most capacity - 1 idle). Close it rather than lose track.
        if (q.Closed()) return wrapConn::Close(std::move(left), true);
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
        generation_.fetch_add(1, std::memory_order_release);
    }
    free(std::move(old));
}

namespace {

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
    auto hp = utils::ParseHostPort(addr);
    if (!hp)
        co_return Fail("pool.newConn.e1: dial tcp " + addr + ": " + hp.error().text,
                       ErrKind::Network);
    const std::string port = std::to_string(hp->port);

    asio::steady_timer timer(ioc_);
    timer.expires_after(dialLimit);
    asio::ip::tcp::resolver resolver(ioc_);
    auto resolved = co_await (resolver.async_resolve(hp->host, port, internal::kTuple) ||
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

    if (env_->tls) {
        auto ssl = env_->tls->Session(c->Socket().native_handle(), hp->host);
        if (!ssl) co_return fail("pool.newConn.e1: ", ssl.error());
        if (auto st = co_await c->StartTls(*ssl); !st)
            co_return fail("pool.newConn.e1: ", st.error());
    }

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
    // "ok" 0 or false refuses the handshake; a reply without a numeric "ok" goes on.
    if (internal::OkOf(doc) == 0.0)
        co_return fail("pool.newConn.e3: ", Error{ErrKind::Other, docText(doc)});
    c->maxWireVersion = internal::ProxyIsMasterRes::FromDoc(doc).MaxWireVersion;
    bool debug = uc.IsDebug();
    if (login) {
        const internal::Mechanism mech = env_->mechanism.value_or(internal::ChooseMechanism(doc));
        // Members of 5.1 and later take no command but the handshake as OP_QUERY.
        auto st = co_await internal::Login(env_->user, env_->pwd, env_->dbName, mech,
                                           internal::CommandWireFor(c->maxWireVersion), *c);
        if (!st) {
            // Every request that needs a new connection meets the same refusal: one line per
            // member and minute says it, each request's own error says the rest.
            if (LoginFailureLog().Allow(addr, LoginLogLimiter::Clock::now())) {
                utils::Log("pool.newConn: login to member " + plainOrQuoted(addr) + " failed (" +
                           std::string(internal::MechanismName(mech)) + " as user " +
                           utils::Quote(env_->user) + " on " + utils::Quote(env_->dbName) +
                           "): " + utils::Quote(st.error().text) +
                           "; further failures of this member within a minute are not logged");
            }
            co_return fail("pool.newConn.e4: ", st.error());
        }
    }
    if (debug) utils::Log("real db conn:" + c->RemoteAddr() + "\n");
    c->UpdateTimeout();
    connTotal.fetch_add(1, std::memory_order_relaxed);
    c->counted = true;
    co_return c;
}

size_t pool::Capacity() const {
    return queue().Capacity();
}

asio::awaitable<void> pool::FirstLogin(std::function<void(ConnPtr)> keep) {
    if (env_->user.empty() || env_->pwd.empty() || env_->dbName.empty()) co_return;
    auto c = co_await Acquire();
    if (!c) {
        // A refused login has had its line from newConn.
        if (c.error().text.find("pool.newConn.e4: ") == std::string::npos)
            utils::Log("pool.(*pool)FirstLogin: first member connection failed: " + c.error().text);
        co_return;
    }
    if (keep) {
        keep(std::move(*c));
        co_return;
    }
    (void)GiveBack(std::move(*c));
}

namespace {
// The longest password a pwdFile may hold.
constexpr size_t kMaxSecretBytes = 4096;
// How long building the pools waits for a mongodb+srv:// name's TXT record.
constexpr std::chrono::milliseconds kSrvLookupTimeout{10000};
}  // namespace

Result<Pools> newPool(asio::io_context& ioc, std::shared_ptr<config::UserConf> userConf,
                      std::shared_ptr<config::ReplsetConf> replsetConf) {
    auto env = std::make_shared<PoolEnv>();
    env->userConf = userConf;
    env->replsetConf = replsetConf;
    env->user = userConf->GetString("user");
    env->pwd = userConf->GetString("pwd");
    env->dbName = userConf->GetString("dbName");
    // A connection string's own credentials serve when the settings name no user.
    const std::string mongoAddr = userConf->GetString("mongoAddr");
    // A mongodb+srv:// name's TXT record may name the login database.
    std::string txt;
    if (config::IsSrvAddress(mongoAddr)) {
        auto name = config::SrvNameOf(mongoAddr);
        if (!name) return Fail("mongoAddr: " + name.error().text);
        auto found = config::LookupSrv(*name, kSrvLookupTimeout);
        if (!found) return Fail("mongoAddr: " + found.error().text);
        txt = std::move(found->txt);
    }
    auto seedLogin = config::SeedLoginOf(mongoAddr, txt);
    if (!seedLogin) return Fail("mongoAddr: " + seedLogin.error().text);
    if (env->user.empty() && !seedLogin->user.empty()) {
        env->user = seedLogin->user;
        if (env->pwd.empty()) env->pwd = seedLogin->pwd;
        if (env->dbName.empty()) env->dbName = seedLogin->db.empty() ? "admin" : seedLogin->db;
    }
    auto tls = config::MemberTlsOf(userConf->GetString("mongoAddr"));
    if (!tls) return Fail("mongoAddr: " + tls.error().text);
    env->tls = *tls;
    if (seedLogin->mechanism == "SCRAM-SHA-1") env->mechanism = internal::Mechanism::ScramSha1;
    if (seedLogin->mechanism == "SCRAM-SHA-256") env->mechanism = internal::Mechanism::ScramSha256;
    // The password may live in a file of its own, so the settings record need not hold it.
    if (const std::string file = userConf->GetString("pwdFile");
        env->pwd.empty() && !file.empty()) {
        std::string warning;
        auto pwd = config::ReadSecretFile(file, kMaxSecretBytes, &warning);
        if (!pwd) return Fail("pwdFile: " + pwd.error().text);
        if (!warning.empty()) utils::Log("pwdFile: " + warning);
        if (pwd->empty()) return Fail("pwdFile: " + utils::Quote(file) + " is empty");
        env->pwd = std::move(*pwd);
    }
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
