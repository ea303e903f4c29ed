// StatsD client: line building, batching into datagrams, the 100 ms flusher, creation
// with its probe, and the atomically replaced process-wide client.
#include "statistics/metrics.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/hostport.hpp"

namespace pellux::statistics::metrics {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFlushDelay = std::chrono::milliseconds(100);
constexpr auto kResolveTimeout = std::chrono::seconds(5);

// One thread's lines not sent yet. Its lock is taken by that thread for each line and by
// the flusher (or a Flush) at most once per flush, so threads never wait for each other.
struct Lines {
    std::mutex mu;
    std::string buf;
};

// One StatsD connection. A silent client (fd_ < 0) has no thread and drops everything.
// Each thread that writes through it gets its own line buffer; the flusher sends every
// buffer within about 100 ms of the line that started it.
class Client {
  public:
    explicit Client(int fd) : fd_(fd), id_(nextID()) {
        if (fd_ >= 0) flusher_ = std::thread([this] { flushLoop(); });
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    ~Client() {
        if (fd_ < 0) return;
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        flusher_.join();
        sendAll();
        ::close(fd_);
    }

    bool live() const { return fd_ >= 0; }

    // Appends bucket ":" value "|" type as one line.
    void add(std::string_view bucket, int64_t value, std::string_view type) {
        if (fd_ < 0) return;
        char num[24];
        auto r = std::to_chars(num, num + sizeof num, value);
        std::string_view val(num, static_cast<size_t>(r.ptr - num));
        size_t lineLen = bucket.size() + 1 + val.size() + 1 + type.size();
        Lines& l = local();
        bool started = false;
        {
            std::lock_guard lk(l.mu);
            if (!l.buf.empty() && l.buf.size() + 1 + lineLen > kMaxDatagram) send(l.buf);
            if (l.buf.empty())
                started = true;
            else
                l.buf.push_back('\n');
            l.buf.append(bucket);
            l.buf.push_back(':');
            l.buf.append(val);
            l.buf.push_back('|');
            l.buf.append(type);
        }
        if (started) wakeFlusher();
    }

    void flush() {
        if (fd_ >= 0) sendAll();
    }

  private:
    static uint64_t nextID() {
        static std::atomic<uint64_t> n{0};
        return n.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    // The calling thread's buffer for this client, registered at its first line.
    Lines& local() {
        thread_local uint64_t owner = 0;
        thread_local std::shared_ptr<Lines> mine;
        if (owner != id_) {
            mine = std::make_shared<Lines>();
            owner = id_;
            std::lock_guard lk(regMu_);
            all_.push_back(mine);
        }
        return *mine;
    }

    // A failed send loses these lines.
    void send(std::string& buf) {
        if (buf.empty()) return;
        (void)::send(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        buf.clear();
    }

    void sendAll() {
        std::vector<std::shared_ptr<Lines>> all;
        {
            std::lock_guard lk(regMu_);
            all = all_;
        }
        for (const auto& l : all) {
            std::lock_guard lk(l->mu);
            send(l->buf);
        }
    }

    // A buffer went from empty to holding a line: the flusher sends it within kFlushDelay.
    void wakeFlusher() {
        {
            std::lock_guard lk(mu_);
            if (pending_) return;
            pending_ = true;
            due_ = Clock::now() + kFlushDelay;
        }
        cv_.notify_one();
    }

    void flushLoop() {
        std::unique_lock lk(mu_);
        while (!stop_) {
            if (!pending_) {
                cv_.wait(lk, [this] { return stop_ || pending_; });
                continue;
            }
            if (cv_.wait_until(lk, due_, [this] { return stop_; })) break;
            // Cleared before the sweep: a buffer that starts after it wakes the next round,
            // one that already held lines is sent by this one.
            pending_ = false;
            lk.unlock();
            sendAll();
            lk.lock();
        }
    }

    const int fd_;
    const uint64_t id_;
    std::mutex regMu_;
    std::vector<std::shared_ptr<Lines>> all_;  // guarded by regMu_
    std::mutex mu_;
    std::condition_variable cv_;
    Clock::time_point due_{};  // guarded by mu_
    bool pending_ = false;     // guarded by mu_
    bool stop_ = false;        // guarded by mu_
    std::thread flusher_;
};

std::atomic<std::shared_ptr<Client>> gClient;
// Moves on each time gClient is replaced.
std::atomic<uint64_t> gClientGeneration{0};

// The process-wide client as this thread last took it. Only a replacement writes the
// generation word; every sample reads it and nothing else shared (a load of gClient
// itself takes its lock bit and a reference). A thread keeps the client it last used
// until its next sample after a replacement.
Client* current() {
    thread_local std::shared_ptr<Client> cached;
    thread_local uint64_t seen = UINT64_MAX;
    uint64_t g = gClientGeneration.load(std::memory_order_acquire);
    if (g != seen) {
        cached = gClient.load();
        seen = g;
    }
    return cached.get();
}

struct AddrInfoDeleter {
    void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Resolves on a helper thread so that a hanging resolver costs at most kResolveTimeout;
// the helper cleans up after itself when it finishes late.
AddrInfoPtr resolve(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const char* h = host.empty() ? nullptr : host.c_str();
    if (::getaddrinfo(h, port.c_str(), &hints, &res) == 0) return AddrInfoPtr(res);

    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        bool abandoned = false;
        addrinfo* res = nullptr;
    };
    auto sh = std::make_shared<Shared>();
    try {
        std::thread([sh, host, port] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_DGRAM;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* res = nullptr;
            if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) res = nullptr;
            std::lock_guard lk(sh->mu);
            if (sh->abandoned) {
                if (res != nullptr) ::freeaddrinfo(res);
                return;
            }
            sh->res = res;
            sh->done = true;
            sh->cv.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    std::unique_lock lk(sh->mu);
    if (!sh->cv.wait_for(lk, kResolveTimeout, [&] { return sh->done; })) {
        sh->abandoned = true;
        return nullptr;
    }
    return AddrInfoPtr(sh->res);
}

// A connected, probed UDP socket for addr, or -1.
int openSocket(const std::string& addr) {
    // A StatsD address names its port: there is no default to fall back on.
    auto hp = utils::ParseHostPort(addr, std::nullopt);
    if (!hp) return -1;
    const std::string port = std::to_string(hp->port);
    AddrInfoPtr ai = resolve(hp->host, port);
    for (addrinfo* p = ai.get(); p != nullptr; p = p->ai_next) {
        int fd =
            ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, p->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, p->ai_addr, p->ai_addrlen) != 0) {
            ::close(fd);
            continue;
        }
        // A port that refuses datagrams answers the first probe with an ICMP error, which
        // the second send (or the pending socket error) reports.
        bool ok = ::send(fd, "", 0, MSG_NOSIGNAL) == 0 && ::send(fd, "", 0, MSG_NOSIGNAL) == 0;
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (ok && (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0))
            ok = false;
        if (!ok) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

void appendPart(std::string& out, std::string_view part) {
    for (char c : part) {
        if (c == ':')
            out.push_back('-');
        else if (c == '.')
            out.push_back('_');
        else
            out.push_back(c);
    }
}

template <class Parts>
std::string joinBucket(const Parts& parts) {
    std::string out;
    bool first = true;
    for (const auto& p : parts) {
        if (!first) out.push_back('.');
        first = false;
        appendPart(out, p);
    }
    return out;
}

}  // namespace

void InitStatsdAddr(const std::string& addr) {
    std::shared_ptr<Client> c;
    try {
        c = std::make_shared<Client>(openSocket(addr));
    } catch (const std::exception&) {
        // No thread could be started: a silent client keeps the contract.
        c = std::make_shared<Client>(-1);
    }
    std::shared_ptr<Client> old = gClient.exchange(std::move(c));
    gClientGeneration.fetch_add(1, std::memory_order_acq_rel);
    // old's destructor, run by whoever drops the last reference, sends its buffered lines.
}

void InitStatsd(const config::UserConf& conf) {
    InitStatsdAddr(conf.GetStatsdURL());
}

std::string Bucket(std::initializer_list<std::string_view> parts) {
    return joinBucket(parts);
}

std::string Bucket(const std::vector<std::string>& parts) {
    return joinBucket(parts);
}

void Timing(std::string_view bucket, int64_t nanos) {
    if (Client* c = current()) c->add(bucket, nanos / 1000000, "ms");
}

void Increment(std::string_view bucket) {
    if (Client* c = current()) c->add(bucket, 1, "c");
}

void Flush() {
    if (auto c = gClient.load()) c->flush();
}

bool IsLive() {
    auto c = gClient.load();
    return c && c->live();
}

}  // namespace pellux::statistics::metrics
