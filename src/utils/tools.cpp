// Small shared helpers.
#include "utils/tools.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

namespace pellux::utils {

int64_t RandInt(int64_t a, int64_t b) {
    // Re-seeded from the clock at each draw. The generator is one SplitMix64 step of the
    // clock in nanoseconds and the thread's draw count (so two draws in the same
    // nanosecond differ): a few instructions, where seeding a Mersenne Twister cost
    // thousands, and no state or lock shared between threads.
    thread_local uint64_t draws = 0;
    uint64_t x =
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) +
        0x9e3779b97f4a7c15ULL * ++draws;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    // Scaled to [0, b - a) by a 64x64->128 multiply: the bias is below (b - a) / 2^64.
    auto n = static_cast<uint64_t>(b - a);
    return a + static_cast<int64_t>((static_cast<unsigned __int128>(x) * n) >> 64);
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

std::string EnvOr(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

std::optional<long> EnvInt(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || errno == ERANGE) return std::nullopt;
    return n;
}

int GetPPID() {
    auto n = EnvInt("MONGO_PPID");
    if (n && *n != 0 && *n >= INT_MIN && *n <= INT_MAX) return static_cast<int>(*n);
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

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace pellux::utils
