// Replica-set view: seed-address parsing, the blocking isMaster exchange with members,
// primary discovery, and the view's load, refresh and reachable-secondary list.
#include "config/replset_conf.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "config/member_tls.hpp"
#include "config/srv.hpp"
#include "internal/protocol.hpp"
#include "utils/logger.hpp"

namespace pellux::config {

using Clock = std::chrono::steady_clock;
using internal::Bytes;
using internal::Doc;
using internal::Value;

namespace {

constexpr int32_t kMaxReplyLen = 48 * 1000 * 1000;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

Result<std::vector<HostPort>> parseHostList(std::string_view list) {
    std::vector<HostPort> out;
    size_t start = 0;
    while (true) {
        size_t comma = list.find(',', start);
        auto entry = trim(list.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (entry.empty()) return Fail("empty host in seed list");
        auto hp = utils::ParseHostPort(entry);
        if (!hp) return std::unexpected(std::move(hp.error()));
        out.push_back(std::move(*hp));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// ---- decoding a reply into dynamic values ----

Dyn valueToDyn(const Value& v);

std::shared_ptr<const DynList> arrayToList(const internal::Array& a) {
    auto list = std::make_shared<DynList>();
    for (const Value& item : a.Items()) list->push_back(valueToDyn(item));
    return list;
}

Dyn valueToDyn(const Value& v) {
    if (v.Is<int32_t>()) return Dyn{static_cast<int64_t>(v.As<int32_t>())};
    if (v.Is<double>()) return Dyn{v.As<double>()};
    if (v.Is<std::string>()) return Dyn{v.As<std::string>()};
    if (v.Is<bool>()) return Dyn{v.As<bool>()};
    if (v.Is<internal::Null>()) return Dyn{std::monostate{}};
    if (v.Is<internal::Array>()) return Dyn{arrayToList(v.As<internal::Array>())};
    if (v.Is<Doc>()) return Dyn{DocToDynMap(v.As<Doc>())};
    return Dyn{Other{}};
}

// ---- one blocking isMaster exchange ----

std::atomic<int32_t> gRequestID{1};

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits for events on fd until the deadline; false on time-out.
Result<bool> waitFor(int fd, short events, Clock::time_point deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        int ms = remainingMs(deadline);
        int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR)
            return Fail(std::string("poll: ") + std::strerror(errno), ErrKind::Network);
    }
}

class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Milliseconds from now to the deadline, for texts that say how long was waited.
std::string msUntil(Clock::time_point deadline, Clock::time_point from) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - from).count();
    return std::to_string(std::max<int64_t>(ms, 0)) + " ms";
}

// Connects to the member; *why (when given) receives the failure as the phrase that
// follows the member's address in a list of the servers tried.
Result<Socket> dial(const HostPort& hp, Clock::time_point deadline, std::string* why = nullptr) {
    std::string where = hp.String();
    const auto start = Clock::now();
    auto say = [why](std::string text) {
        if (why) *why = std::move(text);
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(hp.port);
    // Name resolution has no time-out of its own; this runs only on background threads.
    int gai = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) {
        say(std::string("is not resolvable (") + ::gai_strerror(gai) + ")");
        return Fail("lookup " + hp.host + ": " + ::gai_strerror(gai), ErrKind::Network);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    Error last{ErrKind::Network, "connect " + where + ": no address"};
    say("has no address");
    // What a failed connect to one address says; the last address tried speaks for all.
    auto refused = [&](int err) {
        last = Error{ErrKind::Network, "connect " + where + ": " + std::strerror(err)};
        say(err == ECONNREFUSED
                ? std::string("refused the connection")
                : "could not be connected to (" + std::string(std::strerror(err)) + ")");
    };
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai->ai_protocol));
        if (s.fd() < 0) {
            last = Error{ErrKind::Network, "socket: " + std::string(std::strerror(errno))};
            say("could not be connected to (socket: " + std::string(std::strerror(errno)) + ")");
            continue;
        }
        int rc = ::connect(s.fd(), ai->ai_addr, ai->ai_addrlen);
        if (rc == 0) return s;
        if (errno != EINPROGRESS) {
            refused(errno);
            continue;
        }
        auto ready = waitFor(s.fd(), POLLOUT, deadline);
        if (!ready) {
            say("could not be connected to (" + ready.error().text + ")");
            return std::unexpected(std::move(ready.error()));
        }
        if (!*ready) {
            say("did not accept the connection within " + msUntil(deadline, start));
            return Fail("connect " + where + ": i/o timeout", ErrKind::Timeout);
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr == 0) return s;
        refused(soErr);
    }
    return std::unexpected(std::move(last));
}

Status sendAll(int fd, const Bytes& b, Clock::time_point deadline) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto ready = waitFor(fd, POLLOUT, deadline);
            if (!ready) return std::unexpected(std::move(ready.error()));
            if (!*ready) return Fail("i/o timeout", ErrKind::Timeout);
            continue;
        }
        return Fail(std::strerror(errno), ErrKind::Network);
    }
    return {};
}

Status recvExact(int fd, uint8_t* out, size_t len, Clock::time_point deadline) {
    size_t off = 0;
    while (off < len) {
        ssize_t n = ::recv(fd, out + off, len - off, 0);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            return off == 0 ? FailEof() : FailShort();
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto ready = waitFor(fd, POLLIN, deadline);
            if (!ready) return std::unexpected(std::move(ready.error()));
            if (!*ready) return Fail("i/o timeout", ErrKind::Timeout);
            continue;
        }
        return Fail(std::strerror(errno), ErrKind::Network);
    }
    return {};
}

// A member's answer: its reply document, decoded.
struct Answer {
    std::shared_ptr<const DynMap> reply;
    bool ok = false;  // the command succeeded: "ok" is true or a non-zero number
};

// What an exchange that failed after the connection says, as dial's *why does.
std::string exchangeWhy(const Error& e, Clock::time_point deadline, Clock::time_point from) {
    switch (e.kind) {
        case ErrKind::Timeout:
            return "did not answer isMaster within " + msUntil(deadline, from);
        case ErrKind::Eof:
        case ErrKind::ShortRead:
            return "closed the connection without answering isMaster";
        default:
            return "failed during isMaster (" + e.text + ")";
    }
}

// One isMaster exchange with the member; *why (when given) receives a failure as dial's
// does, "sent a malformed reply (...)" included.
Result<Answer> askIsMaster(const HostPort& hp, const MemberTls* tls, const ReplsetTimeouts& t,
                           Clock::time_point overall, std::string* why = nullptr) {
    std::string where = hp.String();
    auto now = Clock::now();
    auto connectDeadline = std::min(overall, now + t.connect);
    auto sock = dial(hp, connectDeadline, why);
    if (!sock) return std::unexpected(std::move(sock.error()));
    auto malformed = [&](std::string detail) {
        if (why) *why = "sent a malformed reply (" + detail + ")";
        return Fail("reply of " + where + ": " + detail);
    };

    int32_t reqID = gRequestID.fetch_add(1, std::memory_order_relaxed) & 0x7fffffff;
    internal::Message m;
    m.Header.RequestID = reqID;
    m.Header.OpCode.v = internal::OpCode::Query;
    // Flag 4 lets a secondary answer; -1 asks for one document and no cursor.
    m.Op = internal::Query{4, "admin.$cmd", 0, -1};
    Doc q;
    q.Append("isMaster", Value(int32_t{1}));
    m.Docs.push_back(std::move(q));
    if (auto st = m.resetHeadLen(); !st) return std::unexpected(std::move(st.error()));
    auto bytes = m.toBytes();
    if (!bytes) return std::unexpected(std::move(bytes.error()));

    const auto ioStart = Clock::now();
    auto ioDeadline = std::min(overall, ioStart + t.socket);
    auto ioFailed = [&](const char* op, Error e) {
        if (why) *why = exchangeWhy(e, ioDeadline, ioStart);
        return Wrap(op + where + ": ", std::move(e));
    };
    // Through TLS when the members speak it: the handshake counts as part of the exchange.
    std::unique_ptr<SSL, decltype(&::SSL_free)> ssl(nullptr, ::SSL_free);
    if (tls != nullptr) {
        auto made = tls->Session(sock->fd(), hp.host);
        if (!made) {
            if (why) *why = "could not be connected to (" + made.error().text + ")";
            return std::unexpected(std::move(made.error()));
        }
        ssl.reset(*made);
        if (auto st = TlsConnectBy(ssl.get(), sock->fd(), ioDeadline); !st) {
            if (why)
                *why =
                    st.error().kind == ErrKind::Timeout
                        ? "did not finish the tls handshake within " + msUntil(ioDeadline, ioStart)
                        : "failed the tls handshake (" + st.error().text + ")";
            return Wrap("connect " + where + ": ", std::move(st.error()));
        }
    }
    auto send = [&](const Bytes& b) {
        return ssl ? TlsSendAllBy(ssl.get(), sock->fd(), b.data(), b.size(), ioDeadline)
                   : sendAll(sock->fd(), b, ioDeadline);
    };
    auto recv = [&](uint8_t* p, size_t n) {
        return ssl ? TlsRecvExactBy(ssl.get(), sock->fd(), p, n, ioDeadline)
                   : recvExact(sock->fd(), p, n, ioDeadline);
    };
    if (auto st = send(*bytes); !st) {
        return ioFailed("write ", std::move(st.error()));
    }
    uint8_t lenBytes[4];
    if (auto st = recv(lenBytes, 4); !st) {
        return ioFailed("read ", std::move(st.error()));
    }
    int32_t n = internal::ReadLE32(lenBytes);
    if (n < 16 || n > kMaxReplyLen) {
        if (why) *why = "sent a malformed reply (invalid reply length " + std::to_string(n) + ")";
        return Fail("read " + where + ": invalid reply length " + std::to_string(n));
    }
    auto buf = std::make_shared<Bytes>(static_cast<size_t>(n));
    std::memcpy(buf->data(), lenBytes, 4);
    if (auto st = recv(buf->data() + 4, static_cast<size_t>(n) - 4); !st) {
        return ioFailed("read ", std::move(st.error()));
    }
    // An answer to the OP_QUERY sent here is an OP_REPLY; OP_MSG is as foreign as any other.
    auto msg = internal::ParseMessage(std::move(buf), internal::OpMsg::Refuse);
    if (!msg) {
        if (why) *why = "sent a malformed reply (" + msg.error().text + ")";
        return Wrap("reply of " + where + ": ", std::move(msg.error()));
    }
    const auto* rep = std::get_if<internal::Reply>(&msg->Op);
    if (msg->Header.OpCode.v != internal::OpCode::Reply || !rep) {
        return malformed("unexpected opcode " + msg->Header.OpCode.String());
    }
    if (msg->Header.ResponseTo != reqID) {
        return malformed("answers request " + std::to_string(msg->Header.ResponseTo) + ", not " +
                         std::to_string(reqID));
    }
    if (msg->Docs.empty()) return malformed("no document");
    const Doc& doc = msg->Docs.front();
    return Answer{DocToDynMap(doc), internal::OkOf(doc).value_or(0) != 0};
}

const Dyn* field(const DynMap& m, std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

std::string commandError(const DynMap& m, const std::string& where) {
    std::string text = "isMaster on " + where + " failed";
    std::string msg = Config::ToString(field(m, "errmsg"));
    // A query failure carries its message as "$err".
    if (msg.empty()) msg = Config::ToString(field(m, "$err"));
    if (!msg.empty()) text += ": " + msg;
    if (const Dyn* code = field(m, "code"))
        text += " (code " + std::to_string(Config::ToInt(code)) + ")";
    return text;
}

bool claimsPrimary(const Answer& a) {
    return a.ok && Config::ToBool(field(*a.reply, "ismaster"));
}

// A text from a member (an address it names) as it may stand in an error: unchanged when
// it is plain, quoted when it holds anything that could break or disguise the line.
std::string plainOrQuoted(const std::string& text) {
    std::string q = utils::Quote(text);
    return q.size() == text.size() + 2 ? text : q;
}

// What a member that answered but is no primary told: its role and the primary it names.
std::string notPrimaryWhy(const DynMap& r) {
    std::string text = Config::ToBool(field(r, "arbiterOnly")) ? "answered as an arbiter"
                       : Config::ToBool(field(r, "secondary")) ? "answered as a secondary"
                                                               : "answered but is not primary";
    std::string primary = Config::ToString(field(r, "primary"));
    return text + (primary.empty() ? " and names no primary"
                                   : " and names primary " + plainOrQuoted(primary));
}

// The servers one discovery asked, in the order first asked, each with what came of its
// latest attempt: what a failed discovery names.
class triedServers {
  public:
    void Note(const std::string& addr, std::string why) {
        for (auto& [a, w] : named_) {
            if (a == addr) {
                w = std::move(why);
                return;
            }
        }
        if (named_.size() < kMaxNamed) {
            named_.emplace_back(addr, std::move(why));
        } else {
            unnamed_.insert(addr);
        }
    }
    bool Has(const std::string& addr) const {
        for (const auto& [a, w] : named_)
            if (a == addr) return true;
        return unnamed_.count(addr) != 0;
    }
    // "127.0.0.1:1 refused the connection; h:2 is not resolvable (...); and 3 more".
    std::string Text() const {
        std::string out;
        for (const auto& [a, w] : named_) {
            if (!out.empty()) out += "; ";
            out += plainOrQuoted(a) + " " + w;
        }
        if (!unnamed_.empty()) out += "; and " + std::to_string(unnamed_.size()) + " more";
        return out;
    }

  private:
    // Members can name any number of others; the line names the first few.
    static constexpr size_t kMaxNamed = 16;
    std::vector<std::pair<std::string, std::string>> named_;
    std::set<std::string> unnamed_;
};

// ---- the probes of one refresh ----

// Probe threads alive in the process. A member that never answers holds its thread until
// the probe deadline, a name lookup (which has no time-out of its own) until it returns.
std::atomic<int> gProbeThreads{0};

// The probes of one phase of a refresh, shared by the refreshing thread and the probe
// threads, which may outlive the refresh by a name lookup.
struct ProbeRound {
    std::mutex mu;
    std::condition_variable cv;
    // The addresses to ask: the view's hosts (or arbiters) first, then the primaries
    // their answers name; results[i] is set once targets[i] has been asked.
    std::vector<std::string> targets;
    std::vector<std::optional<Result<Answer>>> results;
    size_t listed = 0;                   // targets that came from the view
    size_t next = 0;                     // the first target no thread has taken
    size_t done = 0;                     // results set
    std::optional<size_t> firstPrimary;  // the first target that answered as primary
    ReplsetTimeouts limits;
    Clock::time_point deadline;
    std::shared_ptr<const MemberTls> tls;  // null: the members speak plaintext

    bool finished() const { return done == targets.size(); }
};

// Primaries named by answers are followed at most this often per phase (a member can name
// anything).
constexpr size_t kMaxFollowed = 8;
// How long past the deadline the refresh waits for the last results to be recorded.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(100);

Result<Answer> probeOne(const std::string& addr, const MemberTls* tls, const ReplsetTimeouts& t,
                        Clock::time_point deadline) {
    auto hp = ParseSeedAddress(addr);
    if (!hp) return std::unexpected(std::move(hp.error()));
    if (hp->size() != 1) return Fail("not one member address");
    if (Clock::now() >= deadline) return Fail("probe deadline passed", ErrKind::Timeout);
    return askIsMaster(hp->front(), tls, t, deadline);
}

void probeWorker(std::shared_ptr<ProbeRound> r) {
    std::unique_lock lk(r->mu);
    while (r->next < r->targets.size()) {
        size_t i = r->next++;
        std::string addr = r->targets[i];
        lk.unlock();
        auto ans = probeOne(addr, r->tls.get(), r->limits, r->deadline);
        lk.lock();
        if (ans && claimsPrimary(*ans)) {
            if (!r->firstPrimary) r->firstPrimary = i;
        } else if (ans && ans->ok) {
            std::string named = Config::ToString(field(*ans->reply, "primary"));
            if (!named.empty() && r->targets.size() - r->listed < kMaxFollowed &&
                std::find(r->targets.begin(), r->targets.end(), named) == r->targets.end()) {
                r->targets.push_back(std::move(named));
                r->results.emplace_back();
            }
        }
        r->results[i] = std::move(ans);
        ++r->done;
        r->cv.notify_all();
    }
    lk.unlock();
    gProbeThreads.fetch_sub(1, std::memory_order_acq_rel);
}

// Starts probing the addresses, each with one isMaster exchange that ends by the deadline,
// on up to one thread per address within the process-wide bound.
std::shared_ptr<ProbeRound> startProbes(const StrList& addrs, std::chrono::milliseconds timeout,
                                        std::shared_ptr<const MemberTls> tls) {
    auto r = std::make_shared<ProbeRound>();
    r->tls = std::move(tls);
    r->targets = addrs;
    r->results.resize(addrs.size());
    r->listed = addrs.size();
    r->limits.connect = timeout;
    r->limits.socket = timeout;
    r->deadline = Clock::now() + timeout;
    for (size_t k = 0; k < addrs.size(); ++k) {
        if (gProbeThreads.fetch_add(1, std::memory_order_acq_rel) >= kMaxProbeThreads) {
            gProbeThreads.fetch_sub(1, std::memory_order_acq_rel);
            break;
        }
        try {
            std::thread(probeWorker, r).detach();
        } catch (const std::system_error&) {
            gProbeThreads.fetch_sub(1, std::memory_order_acq_rel);
            break;
        }
    }
    return r;
}

// Waits until pred holds or the round's deadline (with its slack) has passed.
template <class Pred>
void waitRound(ProbeRound& r, std::unique_lock<std::mutex>& lk, Pred pred) {
    r.cv.wait_until(lk, r.deadline + kDeadlineSlack, pred);
}

bool answered(const std::optional<Result<Answer>>& res) {
    return res && res->has_value() && (*res)->ok;
}

}  // namespace

std::chrono::milliseconds ProbeTimeoutFromSetting(int64_t connTimeoutSeconds) {
    if (connTimeoutSeconds <= 0 || connTimeoutSeconds >= kMaxProbeTimeout.count() / 1000)
        return kMaxProbeTimeout;
    return std::chrono::seconds(connTimeoutSeconds);
}

namespace {

// %XX escapes decoded; false for a broken escape.
bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int v = 0;
        for (size_t k = i + 1; k <= i + 2; ++k) {
            const char c = in[k];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                v |= c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                v |= c - 'A' + 10;
            } else {
                return false;
            }
        }
        out.push_back(static_cast<char>(v));
        i += 2;
    }
    return true;
}

constexpr std::string_view kSrvScheme = "mongodb+srv://";

std::string lowerAscii(std::string_view v) {
    std::string out(v);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Calls f(name, key, value) for each "name=value" item of an option list split at any of
// seps (empty items skipped): the name as written (at most 64 characters of it), its key
// lower-cased, the value percent-decoded. An item without '=', or whose value does not
// decode, fails as `what` + " option " + the quoted name + " has no value"; so does the
// first failure of f.
template <class F>
Status eachOption(std::string_view list, std::string_view seps, const std::string& what, F f) {
    while (!list.empty()) {
        const auto cut = list.find_first_of(seps);
        const std::string_view item = list.substr(0, cut);
        list = cut == std::string_view::npos ? std::string_view() : list.substr(cut + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        const std::string name(item.substr(0, std::min<size_t>(eq, 64)));
        std::string value;
        if (eq == std::string_view::npos || !percentDecode(item.substr(eq + 1), value))
            return Fail(what + " option " + utils::Quote(name) + " has no value");
        if (auto st = f(name, lowerAscii(name), value); !st) return st;
    }
    return {};
}

}  // namespace

bool IsSrvAddress(std::string_view addr) {
    return trim(addr).starts_with(kSrvScheme);
}

Result<std::string> SrvNameOf(std::string_view addr) {
    addr = trim(addr);
    if (!addr.starts_with(kSrvScheme)) return Fail("not a mongodb+srv:// connection string");
    std::string_view authority = addr.substr(kSrvScheme.size());
    authority = authority.substr(0, authority.find_first_of("/?"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (authority.empty()) return Fail("connection string without hosts");
    // One name without a port: the name is what DNS is asked about.
    if (authority.find_first_of(",:") != std::string_view::npos)
        return Fail("a mongodb+srv:// connection string names one host, without a port");
    if (auto st = CheckSrvName(authority); !st) return std::unexpected(std::move(st.error()));
    return std::string(authority);
}

Status CheckSeedAddress(std::string_view addr) {
    if (IsSrvAddress(addr)) {
        if (auto name = SrvNameOf(addr); !name) return std::unexpected(std::move(name.error()));
        return {};
    }
    if (auto seeds = ParseSeedAddress(addr); !seeds)
        return std::unexpected(std::move(seeds.error()));
    return {};
}

Result<std::vector<HostPort>> ResolveSeedAddress(std::string_view addr,
                                                 std::chrono::milliseconds timeout) {
    if (!IsSrvAddress(addr)) return ParseSeedAddress(addr);
    auto name = SrvNameOf(addr);
    if (!name) return std::unexpected(std::move(name.error()));
    auto found = LookupSrv(*name, timeout);
    if (!found) return std::unexpected(std::move(found.error()));
    return std::move(found->hosts);
}

Result<SeedLogin> SeedLoginOf(std::string_view addr, std::string_view txt) {
    SeedLogin out;
    addr = trim(addr);
    const bool srv = addr.starts_with(kSrvScheme);
    const std::string_view scheme = srv ? kSrvScheme : std::string_view("mongodb://");
    if (!addr.starts_with(scheme)) return out;
    std::string_view rest = addr.substr(scheme.size());
    const auto end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view creds = authority.substr(0, at);
        const auto colon = creds.find(':');
        if (!percentDecode(creds.substr(0, colon), out.user) ||
            (colon != std::string_view::npos && !percentDecode(creds.substr(colon + 1), out.pwd)))
            return Fail("connection string credentials are not percent-encoded");
        if (out.user.empty()) return Fail("connection string credentials without a user");
    }
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::string_view query;
    if (!tail.empty() && tail.front() == '/') {
        tail.remove_prefix(1);
        const auto q = tail.find('?');
        if (!percentDecode(tail.substr(0, q), out.db))
            return Fail("connection string database is not percent-encoded");
        query = q == std::string_view::npos ? std::string_view() : tail.substr(q + 1);
    } else if (!tail.empty()) {
        query = tail.substr(1);
    }
    std::string source;
    // The TXT record of a mongodb+srv:// name may give the login database and the set's
    // name, nothing else; the connection string's own options come after it and win.
    auto fromTxt = [&](const std::string& name, const std::string& key,
                       const std::string& value) -> Status {
        if (key == "replicaset") return {};
        if (key != "authsource")
            return Fail("TXT record option " + utils::Quote(name) +
                        " is not allowed (only authSource and replicaSet are)");
        if (value.empty()) return Fail("TXT record option authSource is empty");
        source = value;
        return {};
    };
    if (auto st = eachOption(txt, "&", "TXT record", fromTxt); !st)
        return std::unexpected(std::move(st.error()));
    // tls/ssl as written (empty: not given), and whether any tls... option was. A
    // mongodb+srv:// string means TLS unless it says tls=false.
    std::string tlsSaid;
    bool tlsOption = srv;
    auto fromQuery = [&](const std::string& name, const std::string& key,
                         const std::string& value) -> Status {
        auto boolean = [&](bool& to) -> Status {
            const std::string v = lowerAscii(value);
            if (v != "true" && v != "false")
                return Fail("connection string option " + name + " must be true or false");
            to = v == "true";
            return {};
        };
        if (key == "replicaset") return {};
        if (key == "authsource") {
            if (value.empty()) return Fail("connection string option authSource is empty");
            source = value;
            return {};
        }
        if (key == "authmechanism") {
            if (value != "SCRAM-SHA-1" && value != "SCRAM-SHA-256")
                return Fail("connection string option authMechanism " + utils::Quote(value) +
                            " is not supported: Pellux logs in with SCRAM-SHA-1 or "
                            "SCRAM-SHA-256");
            out.mechanism = value;
            return {};
        }
        if (key == "tls" || key == "ssl") {
            bool on = false;
            if (auto st = boolean(on); !st) return st;
            const std::string said = on ? "true" : "false";
            if (!tlsSaid.empty() && tlsSaid != said)
                return Fail("connection string options tls and ssl contradict each other");
            tlsSaid = said;
            return {};
        }
        if (key == "tlscafile" || key == "tlscertificatekeyfile") {
            if (value.empty()) return Fail("connection string option " + name + " is empty");
            (key == "tlscafile" ? out.tls.caFile : out.tls.certificateKeyFile) = value;
            tlsOption = true;
            return {};
        }
        if (key == "tlsallowinvalidhostnames") {
            tlsOption = true;
            return boolean(out.tls.allowInvalidHostnames);
        }
        // Options that would weaken the check of the members' certificates, or that Pellux
        // has no use for, are refused rather than dropped.
        if (key.starts_with("tls") || key.starts_with("ssl"))
            return Fail("connection string option " + utils::Quote(name) +
                        " is not supported (Pellux takes tls, tlsCAFile, "
                        "tlsCertificateKeyFile, tlsAllowInvalidHostnames)");
        return Fail("connection string option " + utils::Quote(name) +
                    " is not supported (Pellux takes replicaSet, authSource, authMechanism and "
                    "the tls options)");
    };
    if (auto st = eachOption(query, "&;", "connection string", fromQuery); !st)
        return std::unexpected(std::move(st.error()));
    if (tlsSaid == "false" && tlsOption && !(srv && out.tls == SeedTls{}))
        return Fail("connection string sets tls=false but also tls options");
    out.tls.enabled = tlsSaid == "true" || (tlsSaid.empty() && tlsOption);
    if (!source.empty()) out.db = source;
    return out;
}

Result<std::vector<HostPort>> ParseSeedAddress(std::string_view addr) {
    addr = trim(addr);
    if (addr.empty()) return Fail("empty seed address");
    if (addr.starts_with(kSrvScheme))
        return Fail("a mongodb+srv:// connection string is resolved, not parsed");
    constexpr std::string_view kScheme = "mongodb://";
    if (addr.substr(0, kScheme.size()) == kScheme) {
        auto rest = addr.substr(kScheme.size());
        // Credentials must be percent-encoded, so the first '/' or '?' ends the hosts and
        // the last '@' before it ends the credentials.
        auto end = rest.find_first_of("/?");
        auto authority = rest.substr(0, end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            authority = authority.substr(at + 1);
        }
        if (trim(authority).empty()) return Fail("connection string without hosts");
        auto hosts = parseHostList(authority);
        // A password with an unescaped '/' or '?' would end up among the hosts, so the
        // entry is not quoted.
        if (!hosts) return Fail("invalid host list in connection string");
        return hosts;
    }
    if (addr.find("://") != std::string_view::npos) {
        return Fail("unsupported connection string scheme");
    }
    if (addr.find('@') != std::string_view::npos) {
        return Fail("credentials are only accepted in a mongodb:// connection string");
    }
    return parseHostList(addr);
}

std::shared_ptr<const DynMap> DocToDynMap(const Doc& doc) {
    auto m = std::make_shared<DynMap>();
    for (const auto& e : doc.Elements()) m->insert_or_assign(e.Name, valueToDyn(e.Val));
    return m;
}

Result<std::shared_ptr<const DynMap>> DiscoverPrimary(std::string_view addr,
                                                      const ReplsetTimeouts& t) {
    // A mongodb+srv:// name is looked up once per discovery, within the connect limit.
    auto seeds = ResolveSeedAddress(addr, t.connect);
    if (!seeds) return Wrap("config.(*replsetConf)init.e1: ", std::move(seeds.error()));
    auto tls = MemberTlsOf(addr);
    if (!tls) return Wrap("config.(*replsetConf)init.e1: ", std::move(tls.error()));
    auto overall = Clock::now() + t.selection;
    // As a driver's monitor does, a server gets the connect limit to answer isMaster too: a
    // seed that takes connections and never answers must not use up the whole search and
    // hide the seeds behind it.
    ReplsetTimeouts each = t;
    each.socket = std::min(t.socket, t.connect);
    triedServers tried;
    bool anyAnswered = false;

    for (int round = 0;; ++round) {
        std::deque<HostPort> queue(seeds->begin(), seeds->end());
        std::set<std::string> asked;
        while (!queue.empty() && Clock::now() < overall) {
            HostPort hp = std::move(queue.front());
            queue.pop_front();
            std::string where = hp.String();
            if (!asked.insert(where).second) continue;
            std::string why;
            auto ans = askIsMaster(hp, tls->get(), each, overall, &why);
            if (!ans) {
                // An attempt cut short by the end of the search itself says nothing of the
                // server: what an earlier round learnt of it stands.
                if (Clock::now() >= overall && tried.Has(where)) continue;
                tried.Note(where, why.empty() ? "failed (" + ans.error().text + ")" : why);
                continue;
            }
            anyAnswered = true;
            const DynMap& r = *ans->reply;
            if (!ans->ok) {
                return Fail("config.(*replsetConf)init.e2: " + commandError(r, where));
            }
            if (Config::ToBool(field(r, "ismaster"))) return ans->reply;
            // Ask the member's primary next, then the members it knows.
            std::string primary = Config::ToString(field(r, "primary"));
            if (!primary.empty()) {
                if (auto p = ParseSeedAddress(primary); p && p->size() == 1) {
                    queue.push_front(std::move(p->front()));
                }
            }
            for (const auto& h : Config::ToStrArr(field(r, "hosts"))) {
                if (auto p = ParseSeedAddress(h); p && p->size() == 1) queue.push_back(p->front());
            }
            tried.Note(where, notPrimaryWhy(r));
        }
        if (round == 0 && !anyAnswered) {
            return Fail("config.(*replsetConf)init.e1: no reachable server: " + tried.Text(),
                        ErrKind::Network);
        }
        if (Clock::now() >= overall) break;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(t.retryPause, overall - Clock::now()));
        if (Clock::now() >= overall) break;
    }
    return Fail("config.(*replsetConf)init.e2: no primary found within " +
                    std::to_string(t.selection.count()) + " ms: " + tried.Text(),
                ErrKind::Timeout);
}

replsetConf::replsetConf(ReplsetTimeouts t)
    : realSecondary_(std::make_shared<const StrList>()), timeouts_(t) {}

Result<std::shared_ptr<const DynMap>> replsetConf::loadConf(const std::string& addr) const {
    return DiscoverPrimary(addr, timeouts_);
}

StrList replsetConf::getSecondary() const {
    auto m = cfg_.Snapshot();
    std::string primary = Config::ToString(field(*m, "primary"));
    StrList out;
    for (auto& h : Config::ToStrArr(field(*m, "hosts"))) {
        if (h != primary) out.push_back(std::move(h));
    }
    if (out.empty()) out.push_back(primary);
    return out;
}

void replsetConf::updateRealSecondary(const StrList& unreachable) {
    StrList out;
    for (auto& h : getSecondary()) {
        if (std::find(unreachable.begin(), unreachable.end(), h) == unreachable.end()) {
            out.push_back(std::move(h));
        }
    }
    if (out.empty()) out.push_back(cfg_.GetString("primary"));
    realSecondary_.store(std::make_shared<const StrList>(std::move(out)),
                         std::memory_order_release);
    cfg_.Touch();
}

void replsetConf::publishView(std::shared_ptr<const DynMap> m) {
    cfg_.Publish(std::move(m));
    realSecondary_.store(std::make_shared<const StrList>(getSecondary()),
                         std::memory_order_release);
    cfg_.Touch();
}

std::shared_ptr<const StrList> replsetConf::GetRealSecondary() const {
    return realSecondary_.load(std::memory_order_acquire);
}

Status replsetConf::InitReplset(const std::string& addr) {
    std::lock_guard il(initMu_);
    auto m = loadConf(addr);
    if (!m) return Wrap("config.InitReplset.e1: ", std::move(m.error()));
    std::lock_guard pl(publishMu_);
    publishView(std::move(*m));
    seed_ = addr;
    ++seedGen_;
    unreachable_.clear();
    return {};
}

std::string replsetConf::SeedAddress() const {
    std::lock_guard pl(publishMu_);
    return seed_;
}

bool replsetConf::publishRefresh(uint64_t gen, std::shared_ptr<const DynMap> m,
                                 const StrList& unreachable, bool final) {
    std::lock_guard pl(publishMu_);
    // A view built from a (new) seed address meanwhile is newer than what these probes of
    // the old members found.
    if (gen != seedGen_) return false;
    cfg_.Publish(std::move(m));
    updateRealSecondary(unreachable);
    if (final) unreachable_ = unreachable;
    return true;
}

Status replsetConf::Reload(const RefreshOptions& opts) {
    std::lock_guard rl(reloadMu_);
    std::shared_ptr<const DynMap> current;
    uint64_t gen = 0;
    StrList wasUnreachable;
    std::string seed;
    {
        std::lock_guard pl(publishMu_);
        current = cfg_.Snapshot();
        gen = seedGen_;
        wasUnreachable = unreachable_;
        seed = seed_;
    }
    // The members are probed the way the seed address says they are reached.
    auto tlsOf = MemberTlsOf(seed);
    if (!tlsOf) return Wrap("config.(*replsetConf)Reload.e3: ", std::move(tlsOf.error()));
    const std::shared_ptr<const MemberTls> tls = *tlsOf;
    auto timeout = opts.probeTimeout.count() > 0 ? opts.probeTimeout : timeouts_.probe;
    auto notify = [&] {
        if (opts.published) opts.published();
    };
    auto isIn = [](const StrList& l, const std::string& s) {
        return std::find(l.begin(), l.end(), s) != l.end();
    };

    const StrList hosts = Config::ToStrArr(field(*current, "hosts"));
    std::shared_ptr<const DynMap> candidate;
    StrList unreachable;
    if (!hosts.empty()) {
        auto round = startProbes(hosts, timeout, tls);
        std::unique_lock lk(round->mu);
        waitRound(*round, lk, [&] { return round->finished() || round->firstPrimary; });
        if (!round->finished() && round->firstPrimary) {
            // The primary is known while other members have yet to answer (or never will):
            // publish now, so that writes move at once. A host still being probed keeps its
            // standing from the last refresh until its probe ends.
            candidate = (*round->results[*round->firstPrimary])->reply;
            StrList soFar;
            for (size_t i = 0; i < hosts.size(); ++i) {
                bool pending = !round->results[i];
                if (pending ? isIn(wasUnreachable, hosts[i]) : !answered(round->results[i]))
                    soFar.push_back(hosts[i]);
            }
            lk.unlock();
            if (publishRefresh(gen, candidate, soFar, false)) notify();
            lk.lock();
            waitRound(*round, lk, [&] { return round->finished(); });
        }
        // Results still missing now belong to probes past their deadline.
        if (!candidate) {
            // The last host in list order that answered as primary; else the first primary
            // the hosts named that did.
            std::optional<size_t> pick;
            for (size_t i = 0; i < round->targets.size(); ++i) {
                const auto& res = round->results[i];
                if (!res || !res->has_value() || !claimsPrimary(**res)) continue;
                if (i < round->listed || !pick) pick = i;
                if (i >= round->listed) break;
            }
            if (pick) candidate = (*round->results[*pick])->reply;
        }
        for (size_t i = 0; i < hosts.size(); ++i) {
            // Without a primary every host failed, as a refresh through it alone would have.
            if (!candidate || !answered(round->results[i])) unreachable.push_back(hosts[i]);
        }
    }
    for (size_t i = 0; i < unreachable.size(); ++i)
        utils::Log("config.(*replsetConf)Reload.e1: load failed");

    if (!candidate) {
        const StrList arbiters = Config::ToStrArr(field(*current, "arbiters"));
        if (!arbiters.empty()) {
            auto round = startProbes(arbiters, timeout, tls);
            std::unique_lock lk(round->mu);
            waitRound(*round, lk, [&] { return round->finished(); });
            if (round->firstPrimary) candidate = (*round->results[*round->firstPrimary])->reply;
            size_t failed = 0;
            for (size_t i = 0; i < arbiters.size(); ++i) {
                if (!candidate || !answered(round->results[i])) ++failed;
            }
            lk.unlock();
            for (size_t i = 0; i < failed; ++i)
                utils::Log("config.(*replsetConf)Reload.e2: load failed");
        }
    }
    if (!candidate) return Fail("config.(*replsetConf)Reload.e3: all load failed");
    if (publishRefresh(gen, std::move(candidate), unreachable, true)) notify();
    return {};
}

Result<std::shared_ptr<replsetConf>> NewReplsetConfWith(const std::string& addr,
                                                        ReplsetTimeouts t) {
    auto rc = std::make_shared<replsetConf>(t);
    if (auto st = rc->InitReplset(addr); !st) {
        return Wrap("config.NewReplsetConf.e1: ", std::move(st.error()));
    }
    return rc;
}

Result<std::shared_ptr<ReplsetConf>> NewReplsetConf(const std::string& addr) {
    auto rc = NewReplsetConfWith(addr, ReplsetTimeouts{});
    if (!rc) return std::unexpected(std::move(rc.error()));
    return std::shared_ptr<ReplsetConf>(std::move(*rc));
}

std::shared_ptr<replsetConf> ReplsetConfFromMap(std::shared_ptr<const DynMap> m) {
    auto rc = std::make_shared<replsetConf>();
    rc->publishView(std::move(m));
    return rc;
}

std::shared_ptr<replsetConf> ReplsetConfFor(const std::string& primary, const StrList& hosts,
                                            int64_t maxBsonObjectSize, const StrList& arbiters) {
    auto toList = [](const StrList& l) {
        auto list = std::make_shared<DynList>();
        for (const auto& s : l) list->push_back(Dyn{s});
        return std::shared_ptr<const DynList>(std::move(list));
    };
    auto m = std::make_shared<DynMap>();
    m->emplace("ismaster", Dyn{true});
    m->emplace("primary", Dyn{primary});
    m->emplace("hosts", Dyn{toList(hosts)});
    if (!arbiters.empty()) m->emplace("arbiters", Dyn{toList(arbiters)});
    m->emplace("maxBsonObjectSize", Dyn{maxBsonObjectSize});
    m->emplace("ok", Dyn{1.0});
    return ReplsetConfFromMap(std::move(m));
}

}  // namespace pellux::config
