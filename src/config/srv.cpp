// Seed lists from DNS for mongodb+srv:// names: name checks, SRV and TXT answer parsing
// over the C library's message parser, and the blocking lookup through res_nquery.
#include "config/srv.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "utils/logger.hpp"

namespace pellux::config {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSrvPrefix = "_mongodb._tcp.";
constexpr size_t kMaxNameLen = 253;
constexpr size_t kMaxLabelLen = 63;
// A DNS message carries its length in 16 bits over TCP; nothing longer is an answer.
constexpr size_t kMaxMessage = 65535;

bool isLetterDigitHyphen(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

// The labels of a host name: letters, digits and hyphens, 1..63 each, 253 in all. The
// text names what is wrong; the caller adds whose name it is.
Status checkLabels(std::string_view name) {
    if (name.empty()) return Fail("empty host name");
    if (name.size() > kMaxNameLen)
        return Fail("longer than " + std::to_string(kMaxNameLen) + " characters");
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        std::string_view label = name.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty()) return Fail("empty label");
        if (label.size() > kMaxLabelLen)
            return Fail("label longer than " + std::to_string(kMaxLabelLen) + " characters");
        if (!std::all_of(label.begin(), label.end(), isLetterDigitHyphen))
            return Fail("a label holds a character other than a letter, a digit or '-'");
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
    }
}

size_t labelCount(std::string_view name) {
    return static_cast<size_t>(std::count(name.begin(), name.end(), '.')) + 1;
}

// The domain every target must lie under: name minus its first label when it has three
// labels or more; a shorter name is a domain of its own, so that "localhost" cannot hand
// out "evil.com" by sharing a top-level domain with it.
std::string_view domainOf(std::string_view lowerName) {
    if (labelCount(lowerName) < 3) return lowerName;
    return lowerName.substr(lowerName.find('.') + 1);
}

// A name as an error text shows it: quoted, and cut after 100 characters, since a name
// from an answer may be 255 bytes long and dn_expand writes an odd byte as four (\DDD).
std::string shownName(std::string_view name) {
    constexpr size_t kShown = 100;
    if (name.size() <= kShown) return utils::Quote(name);
    return utils::Quote(name.substr(0, kShown)) + "...";
}

std::string rcodeText(int rcode) {
    switch (rcode) {
        case ns_r_formerr:
            return "FORMERR";
        case ns_r_servfail:
            return "SERVFAIL";
        case ns_r_nxdomain:
            return "NXDOMAIN";
        case ns_r_notimpl:
            return "NOTIMP";
        case ns_r_refused:
            return "REFUSED";
        default:
            return "rcode " + std::to_string(rcode);
    }
}

// A parsed answer whose header and one question passed the common checks.
struct Answer {
    ns_msg msg{};
    int rcode = 0;
};

// Checks what both answers share: a well-formed response to a standard query with one
// question of type qtype, class IN, not truncated. qname, when given, must match the
// question's name in any letter case.
Result<Answer> openAnswer(std::span<const uint8_t> bytes, ns_type qtype,
                          std::optional<std::string_view> qname) {
    if (bytes.size() > kMaxMessage)
        return Fail("DNS answer of " + std::to_string(bytes.size()) + " bytes, more than " +
                    std::to_string(kMaxMessage));
    Answer a;
    if (ns_initparse(bytes.data(), static_cast<int>(bytes.size()), &a.msg) < 0)
        return Fail("malformed DNS answer (" + std::to_string(bytes.size()) + " bytes)");
    if (ns_msg_getflag(a.msg, ns_f_qr) == 0) return Fail("DNS message is a query, not an answer");
    if (ns_msg_getflag(a.msg, ns_f_opcode) != ns_o_query)
        return Fail("DNS answer to another operation than a standard query");
    // glibc repeats a truncated UDP answer's query over TCP; one still truncated here holds
    // an unknown part of the records, and a part of a seed list would pass for all of it.
    if (ns_msg_getflag(a.msg, ns_f_tc) != 0) return Fail("truncated DNS answer");
    if (ns_msg_count(a.msg, ns_s_qd) != 1)
        return Fail("DNS answer with " + std::to_string(ns_msg_count(a.msg, ns_s_qd)) +
                    " questions, not 1");
    ns_rr q{};
    if (ns_parserr(&a.msg, ns_s_qd, 0, &q) < 0) return Fail("malformed question in DNS answer");
    if (ns_rr_type(q) != qtype || ns_rr_class(q) != ns_c_in)
        return Fail("DNS answer to a question of type " + std::to_string(ns_rr_type(q)) +
                    " class " + std::to_string(ns_rr_class(q)) + ", not type " +
                    std::to_string(qtype) + " class IN");
    if (qname && !equalFold(ns_rr_name(q), *qname))
        return Fail("DNS answer to a question for " + shownName(ns_rr_name(q)) + ", not for " +
                    utils::Quote(*qname));
    a.rcode = ns_msg_getflag(a.msg, ns_f_rcode);
    return a;
}

// One SRV record's rdata: priority, weight and port, then the target name, which must end
// where the rdata ends.
Result<utils::HostPort> srvTarget(const ns_msg& msg, const ns_rr& rr) {
    const unsigned char* rd = ns_rr_rdata(rr);
    const size_t len = ns_rr_rdlen(rr);
    if (len < 7) return Fail("SRV record of " + std::to_string(len) + " bytes");
    char name[NS_MAXDNAME];
    const int used = dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, name, sizeof name);
    if (used < 0 || static_cast<size_t>(used) != len - 6)
        return Fail("malformed target name in an SRV record");
    std::string target = lower(name);
    if (target.empty() || target == ".")
        return Fail("an SRV record's target is \".\": the service is not offered there");
    if (auto st = checkLabels(target); !st)
        return Fail("SRV target " + shownName(target) + " is not a host name: " + st.error().text);
    const auto port = static_cast<uint16_t>((rd[4] << 8) | rd[5]);
    if (port == 0) return Fail("SRV target " + shownName(target) + " with port 0");
    return utils::HostPort{std::move(target), port};
}

}  // namespace

Status CheckSrvName(std::string_view name) {
    const std::string shown = shownName(name);
    if (name.empty()) return Fail("empty mongodb+srv:// host name");
    if (name.find(',') != std::string_view::npos)
        return Fail("a mongodb+srv:// URL takes one host name, not a list: " + shown);
    const size_t colon = name.find(':');
    if (name.front() == '[' ||
        (colon != std::string_view::npos && name.find(':', colon + 1) != std::string_view::npos))
        return Fail("an IP address cannot be a mongodb+srv:// host name: " + shown);
    if (colon != std::string_view::npos)
        return Fail("a mongodb+srv:// host name takes no port: " + shown);
    if (auto st = checkLabels(name); !st)
        return Fail("invalid mongodb+srv:// host name " + shown + ": " + st.error().text);
    // No top-level domain is all digits: such a name is an IPv4 address in one of the
    // forms inet_aton takes ("10.1.2.3", "10.1"); inet_aton also takes "0x0a.1".
    const std::string_view last = name.substr(name.rfind('.') + 1);
    in_addr ignored{};
    const std::string text(name);
    if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        ::inet_aton(text.c_str(), &ignored) != 0)
        return Fail("an IP address cannot be a mongodb+srv:// host name: " + shown);
    return {};
}

Result<std::vector<utils::HostPort>> SrvTargetsOf(std::span<const uint8_t> answer,
                                                  std::string_view name) {
    if (auto st = CheckSrvName(name); !st) return std::unexpected(std::move(st.error()));
    const std::string lowerName = lower(name);
    const std::string qname = std::string(kSrvPrefix) + lowerName;
    auto a = openAnswer(answer, ns_t_srv, qname);
    if (!a) return std::unexpected(std::move(a.error()));
    if (a->rcode == ns_r_nxdomain)
        return Fail("no SRV records for " + qname + " (the name does not exist)");
    if (a->rcode != ns_r_noerror) return Fail("DNS error " + rcodeText(a->rcode));

    const std::string_view domain = domainOf(lowerName);
    const std::string suffix = "." + std::string(domain);
    std::vector<utils::HostPort> out;
    size_t records = 0;
    const int count = ns_msg_count(a->msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr{};
        if (ns_parserr(&a->msg, ns_s_an, i, &rr) < 0)
            return Fail("malformed record " + std::to_string(i) + " in DNS answer");
        // A recursive server may put the CNAME it followed, or addresses, beside the
        // SRV records; only the SRV records name seeds.
        if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;
        if (++records > kSrvMaxRecords)
            return Fail("more than " + std::to_string(kSrvMaxRecords) + " SRV records");
        auto hp = srvTarget(a->msg, rr);
        if (!hp) return std::unexpected(std::move(hp.error()));
        // A resolver's answer is trusted no further than the domain the operator named:
        // a target elsewhere would send the proxy's credentials to someone else's server.
        if (!hp->host.ends_with(suffix))
            return Fail("SRV target " + utils::Quote(hp->host) + " is outside the domain " +
                        utils::Quote(domain) + " of " + utils::Quote(lowerName));
        if (std::find(out.begin(), out.end(), *hp) == out.end()) out.push_back(std::move(*hp));
    }
    if (out.empty()) return Fail("no SRV records for " + qname);
    return out;
}

Result<std::string> TxtOf(std::span<const uint8_t> answer) {
    auto a = openAnswer(answer, ns_t_txt, std::nullopt);
    if (!a) return std::unexpected(std::move(a.error()));
    if (a->rcode == ns_r_nxdomain) return std::string();
    if (a->rcode != ns_r_noerror) return Fail("DNS error " + rcodeText(a->rcode));

    std::string text;
    bool seen = false;
    const int count = ns_msg_count(a->msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr{};
        if (ns_parserr(&a->msg, ns_s_an, i, &rr) < 0)
            return Fail("malformed record " + std::to_string(i) + " in DNS answer");
        if (ns_rr_type(rr) != ns_t_txt || ns_rr_class(rr) != ns_c_in) continue;
        // Servers hand out several records in any order, so their options could not be
        // put together in a defined order: the drivers refuse them, and so do we.
        if (seen) return Fail("more than one TXT record");
        seen = true;
        const unsigned char* p = ns_rr_rdata(rr);
        const unsigned char* end = p + ns_rr_rdlen(rr);
        while (p < end) {
            const size_t n = *p++;
            if (n > static_cast<size_t>(end - p))
                return Fail("malformed character-string in a TXT record");
            if (text.size() + n > kSrvMaxTxtBytes)
                return Fail("TXT record longer than " + std::to_string(kSrvMaxTxtBytes) + " bytes");
            text.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    return text;
}

namespace {

// Why a query got no answer to parse: the name does not exist, or has no record of the type.
enum class Missing { None, Name, Type };

// A res_state of one lookup, closed (its sockets and configuration let go) on every exit.
class Resolver {
  public:
    Resolver() = default;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
    ~Resolver() {
        if (open_) res_nclose(&st_);
    }

    Status Open(const std::optional<utils::HostPort>& server) {
        std::memset(&st_, 0, sizeof st_);
        if (res_ninit(&st_) != 0) return Fail("cannot read the resolver configuration");
        open_ = true;
        if (server) {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(server->port);
            if (::inet_pton(AF_INET, server->host.c_str(), &sin.sin_addr) != 1)
                return Fail("name server " + utils::Quote(server->host) +
                            " is not an IPv4 address");
            st_.nsaddr_list[0] = sin;
            st_.nscount = 1;
        }
        if (st_.nscount < 1) return Fail("no name server configured");
        return {};
    }

    // Sets the resolver's time-out for one query that may take `budget`: glibc waits
    // `retrans` seconds for each server in turn (about that, later servers a little more),
    // and goes round the servers `retry` times. Its unit is a whole second.
    void Budget(Clock::duration budget) {
        const long secs =
            std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(budget).count());
        const int tries = secs >= 4L * st_.nscount ? 2 : 1;
        st_.retry = tries;
        st_.retrans = static_cast<int>(std::max<long>(1, secs / (tries * st_.nscount)));
    }

    // One query: the answer's bytes, or why none came, with `missing` set when the name
    // server said that the name, or a record of that type for it, does not exist.
    Result<std::vector<uint8_t>> Query(const std::string& qname, ns_type type, Missing& missing) {
        missing = Missing::None;
        std::vector<uint8_t> buf(kMaxMessage);
        errno = 0;
        const int n = res_nquery(&st_, qname.c_str(), ns_c_in, type, buf.data(),
                                 static_cast<int>(buf.size()));
        const int err = errno;
        if (n >= 0) {
            buf.resize(std::min(static_cast<size_t>(n), buf.size()));
            return buf;
        }
        switch (st_.res_h_errno) {
            case HOST_NOT_FOUND:
                missing = Missing::Name;
                return Fail("the name does not exist");
            case NO_DATA:
                missing = Missing::Type;
                return Fail("no record of that type");
            case TRY_AGAIN:
                if (err == ETIMEDOUT)
                    return Fail("no answer from the name servers in time", ErrKind::Timeout);
                if (err == ECONNREFUSED)
                    return Fail("the name servers refused the connection", ErrKind::Network);
                return Fail("the name server failed (SERVFAIL) or was not reached",
                            ErrKind::Network);
            case NO_RECOVERY:
                return Fail("the name server refused the query (FORMERR, NOTIMP or REFUSED)",
                            ErrKind::Network);
            default:
                return Fail(
                    std::string("resolver failure: ") + (err != 0 ? std::strerror(err) : "unknown"),
                    ErrKind::Network);
        }
    }

  private:
    struct __res_state st_ {};
    bool open_ = false;
};

// Both queries, as long as the resolver takes; errors without the "srv lookup" tag.
Result<SrvSeeds> resolve(const std::string& name, std::chrono::milliseconds timeout,
                         const std::optional<utils::HostPort>& server) {
    const auto start = Clock::now();
    Resolver r;
    if (auto st = r.Open(server); !st) return std::unexpected(std::move(st.error()));

    // The SRV query may take half the time; the TXT query gets what is left.
    const std::string srvName = std::string(kSrvPrefix) + name;
    r.Budget(timeout / 2);
    Missing missing = Missing::None;
    auto srv = r.Query(srvName, ns_t_srv, missing);
    if (!srv && missing != Missing::None)
        return Fail("no SRV records for " + lower(srvName) +
                    (missing == Missing::Name ? " (the name does not exist)" : ""));
    if (!srv) return Wrap("SRV query: ", std::move(srv.error()));
    auto hosts = SrvTargetsOf(*srv, name);
    if (!hosts) return std::unexpected(std::move(hosts.error()));

    r.Budget(timeout - (Clock::now() - start));
    auto txt = r.Query(name, ns_t_txt, missing);
    SrvSeeds seeds{std::move(*hosts), {}};
    if (!txt && missing != Missing::None) return seeds;
    if (!txt) return Wrap("TXT query: ", std::move(txt.error()));
    auto text = TxtOf(*txt);
    if (!text) return Wrap("TXT answer: ", std::move(text.error()));
    seeds.txt = std::move(*text);
    return seeds;
}

// The resolver keeps its UDP waits to the time it is given, but over TCP (taken when an
// answer comes back truncated) glibc connects and reads with no time-out at all: a name
// server that accepts and stays silent would hold the caller for ever. So the queries run
// on a thread of their own, and the caller waits for it no longer than the lookup may
// take. A thread left behind ends when the resolver does; while kMaxLeftBehind of them
// still wait, new lookups fail at once rather than pile up more.
constexpr int kMaxLeftBehind = 8;
std::atomic<int> running{0};

struct Pending {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<SrvSeeds>> result;
};

Result<SrvSeeds> lookup(std::string_view name, std::chrono::milliseconds timeout,
                        std::optional<utils::HostPort> server) {
    const auto deadline = Clock::now() + timeout;
    if (auto st = CheckSrvName(name); !st)
        return Wrap("srv lookup " + shownName(name) + ": ", std::move(st.error()));
    const std::string tag = "srv lookup " + std::string(name) + ": ";
    if (timeout <= std::chrono::milliseconds::zero())
        return Fail(tag + "time-out of " + std::to_string(timeout.count()) + " ms");
    if (running.load() >= kMaxLeftBehind)
        return Fail(tag + std::to_string(kMaxLeftBehind) +
                        " earlier lookups still wait for their name servers",
                    ErrKind::Timeout);

    auto pending = std::make_shared<Pending>();
    running.fetch_add(1);
    try {
        std::thread([pending, n = std::string(name), timeout, server = std::move(server)] {
            auto r = resolve(n, timeout, server);
            {
                std::lock_guard lock(pending->m);
                pending->result = std::move(r);
            }
            pending->cv.notify_all();
            running.fetch_sub(1);
        }).detach();
    } catch (const std::system_error& e) {
        running.fetch_sub(1);
        return Fail(tag + "cannot start the resolver's thread: " + e.what());
    }
    std::unique_lock lock(pending->m);
    if (!pending->cv.wait_until(lock, deadline, [&] { return pending->result.has_value(); }))
        return Fail(tag + "no answer from the name servers within " +
                        std::to_string(timeout.count()) + " ms",
                    ErrKind::Timeout);
    if (!*pending->result) return Wrap(tag, std::move(pending->result->error()));
    return std::move(**pending->result);
}

}  // namespace

Result<SrvSeeds> LookupSrv(std::string_view name, std::chrono::milliseconds timeout) {
    return lookup(name, timeout, std::nullopt);
}

Result<SrvSeeds> LookupSrv(std::string_view name, std::chrono::milliseconds timeout,
                           const utils::HostPort& nameServer) {
    return lookup(name, timeout, nameServer);
}

}  // namespace pellux::config
