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
#include <memory>
#include <mutex>
#include <thread>

namespace pellux::statistics::metrics {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFlushDelay = std::chrono::milliseconds(100);
constexpr auto kResolveTimeout = std::chrono::seconds(5);

// One StatsD connection. A silent client (fd_ < 0) has no thread and drops everything.
class Client {
  public:
    explicit Client(int fd) : fd_(fd) {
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
        sendBuffered();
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
        bool wake = false;
        {
            std::lock_guard lk(mu_);
            if (!buf_.empty() && buf_.size() + 1 + lineLen > kMaxDatagram) sendBuffered();
            if (buf_.empty()) {
                due_ = Clock::now() + kFlushDelay;
                wake = true;
            } else {
                buf_.push_back('\n');
            }
            buf_.append(bucket);
            buf_.push_back(':');
            buf_.append(val);
            buf_.push_back('|');
            buf_.append(type);
        }
        if (wake) cv_.notify_one();
    }

    void flush() {
        if (fd_ < 0) return;
        std::lock_guard lk(mu_);
        sendBuffered();
    }

  private:
    // Caller holds mu_ (or is the destructor, alone). A failed send loses these lines.
    void sendBuffered() {
        if (buf_.empty()) return;
        (void)::send(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        buf_.clear();
    }

    void flushLoop() {
        std::unique_lock lk(mu_);
        while (!stop_) {
            if (buf_.empty()) {
                cv_.wait(lk, [this] { return stop_ || !buf_.empty(); });
                continue;
            }
            // due_ may move on while waiting (an overflow sent the buffer and a new line
            // started it again), so the deadline is checked afresh after each wake.
            cv_.wait_until(lk, due_, [this] { return stop_; });
            if (!stop_ && !buf_.empty() && Clock::now() >= due_) sendBuffered();
        }
    }

    const int fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string buf_;
    Clock::time_point due_{};
    bool stop_ = false;
    std::thread flusher_;
};

std::atomic<std::shared_ptr<Client>> gClient;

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
    std::string host, port;
    if (!addr.empty() && addr.front() == '[') {
        size_t close = addr.find(']');
        if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
            return -1;
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
    } else {
        size_t colon = addr.rfind(':');
        if (colon == std::string::npos) return -1;
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
    }
    if (port.empty()) return -1;
    AddrInfoPtr ai = resolve(host, port);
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
    if (auto c = gClient.load()) c->add(bucket, nanos / 1000000, "ms");
}

void Increment(std::string_view bucket) {
    if (auto c = gClient.load()) c->add(bucket, 1, "c");
}

void Flush() {
    if (auto c = gClient.load()) c->flush();
}

bool IsLive() {
    auto c = gClient.load();
    return c && c->live();
}

}  // namespace pellux::statistics::metrics
