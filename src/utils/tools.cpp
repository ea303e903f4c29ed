// Small shared helpers.
#include "utils/tools.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>

namespace pellux::utils {

int64_t RandInt(int64_t a, int64_t b) {
    // One process-wide generator re-seeded from the clock at each draw; a lock keeps the
    // generator state whole when sessions draw at the same time.
    static std::mutex mu;
    static std::mt19937_64 gen;
    std::lock_guard lock(mu);
    gen.seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int64_t> dist(0, b - a - 1);
    return a + dist(gen);
}

bool IncludeItem(const std::vector<std::string>& list, std::string_view text) {
    for (const auto& s : list)
        if (s == text) return true;
    return false;
}

bool SecondaryChanged(const std::vector<std::string>& oldList,
                      const std::vector<std::string>& newList) {
    if (oldList.size() != newList.size()) return true;
    size_t same = 0;
    for (const auto& o : oldList)
        for (const auto& n : newList)
            if (o == n) ++same;
    return same != oldList.size();
}

int GetPPID() {
    if (const char* v = std::getenv("MONGO_PPID")) {
        char* end = nullptr;
        long n = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && n != 0) return static_cast<int>(n);
    }
    return static_cast<int>(::getppid());
}

std::string GetForkCmd(std::string_view version, std::string_view ownPath) {
    if (!version.empty()) return "/tmp/pellux@" + std::string(version);
    return std::string(ownPath);
}

std::string Hostname() {
    char buf[256];
    if (::gethostname(buf, sizeof buf) != 0) return {};
    buf[sizeof buf - 1] = '\0';
    return buf;
}

}  // namespace pellux::utils
