// The settings store: atomic publication of whole maps, the getters' conversions and the
// version banner.
#include "config/configer.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "build_info.hpp"

namespace pellux::config {

namespace {

// The decimal grammar convNumber accepts: [+-] digits [. digits] [(e|E) [+-] digits], with
// at least one digit before or after the point. strtod alone would also take hex, inf,
// nan and leading blanks.
bool isDecimalNumber(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Here "", "+", "." and ".e3" fail for want of a digit, while "5." and ".5" pass.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t expDigits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
        // An exponent mark needs digits: strtod would read "1e+" as 1 and leave the rest.
        if (expDigits == 0) return false;
    }
    return i == s.size();
}

Result<double> parseDecimal(const std::string& s) {
    if (!isDecimalNumber(s)) return Fail("convNumber: invalid syntax");
    // strtod sets errno on a range error but never clears it, so an older ERANGE must not be left
    // for the test below.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // strtod expects the decimal point of the C locale: under a comma locale it stops at the point
    // of "1.5", which fails here instead of passing as 1.
    if (end != s.c_str() + s.size()) return Fail("convNumber: invalid syntax");
    // ERANGE with a finite result is an underflow towards zero, which still reads as a number.
    if (errno == ERANGE && std::isinf(v)) return Fail("convNumber: value out of range");
    return v;
}

}  // namespace

// Integers beyond 2^53 round to the nearest double, so 9007199254740993 becomes 9007199254740992.
// A boolean or null is a failure, not 1 or 0.
Result<double> convNumber(const Dyn& d) {
    if (const auto* p = std::get_if<double>(&d.v)) return *p;
    if (const auto* p = std::get_if<int64_t>(&d.v)) return static_cast<double>(*p);
    if (const auto* p = std::get_if<std::string>(&d.v)) return parseDecimal(*p);
    return Fail("convNumber failed");
}

std::string FormatDouble(double v) {
    // The shortest fixed form of the smallest subnormal needs about 330 characters.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return std::string();
    // to_chars writes no terminating NUL; r.ptr marks the end of the text.
    return std::string(buf, r.ptr);
}

// Starting with an empty map lets the getters dereference the snapshot before the first Publish.
Config::Config() : cmap_(std::make_shared<const DynMap>()) {}

void Config::Publish(std::shared_ptr<const DynMap> m) {
    if (!m) m = std::make_shared<const DynMap>();
    std::lock_guard lk(writeMu_);
    cmap_.store(std::move(m), std::memory_order_release);
    // Must follow the store: a reader that paired the new version with the old map would keep its
    // stale value, while the reverse only costs one more rebuild.
    Touch();
}

std::shared_ptr<const DynMap> Config::Snapshot() const {
    return cmap_.load(std::memory_order_acquire);
}

void Config::Set(const std::string& key, Dyn value) {
    std::lock_guard lk(writeMu_);
    // Loaded under the lock, so no other writer's change is lost between copy and store. The
    // published map is never edited, as readers may still hold it; each call therefore copies the
    // whole map.
    auto next = std::make_shared<DynMap>(*cmap_.load(std::memory_order_acquire));
    next->insert_or_assign(key, std::move(value));
    cmap_.store(std::move(next), std::memory_order_release);
    Touch();
}

void Config::Delete(const std::string& key) {
    std::lock_guard lk(writeMu_);
    auto cur = cmap_.load(std::memory_order_acquire);
    // A missing key leaves the version alone, so derived values are not rebuilt for nothing.
    if (cur->find(key) == cur->end()) return;
    auto next = std::make_shared<DynMap>(*cur);
    next->erase(key);
    cmap_.store(std::move(next), std::memory_order_release);
    Touch();
}

const HotSettings& UserConf::Hot() const {
    thread_local HotSettings h;
    // Stores without a record of their own (tests' stand-ins) list no client users.
    h = HotSettings{GetUint32("reqLimit"), GetInt("connTimeout"), GetInt("slowMs"), nullptr};
    return h;
}

const HotView& ReplsetConf::Hot() const {
    thread_local HotView h;
    h = HotView{GetString("primary"), GetInt("maxMessageSizeBytes"), GetInt("maxBsonObjectSize"),
                GetRealSecondary()};
    return h;
}

const Dyn* Config::find(const DynMap& m, std::string_view key) const {
    return Lookup(m, key);
}

// The pointer leads into m and is valid only while the caller keeps that map alive.
const Dyn* Config::Lookup(const DynMap& m, std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

// Only a real boolean counts: the string "true" and the number 1 both give false.
bool Config::ToBool(const Dyn* d) {
    if (!d) return false;
    const auto* p = std::get_if<bool>(&d->v);
    return p && *p;
}

std::string Config::ToString(const Dyn* d) {
    if (!d) return std::string();
    if (const auto* p = std::get_if<std::string>(&d->v)) return *p;
    if (const auto* p = std::get_if<int64_t>(&d->v)) return std::to_string(*p);
    if (const auto* p = std::get_if<double>(&d->v)) return FormatDouble(*p);
    return std::string();
}

int64_t Config::ToInt(const Dyn* d) {
    if (!d) return 0;
    auto n = convNumber(*d);
    if (!n) return 0;
    double t = std::trunc(*n);
    // 2^63 is exactly representable; everything at or beyond it does not fit.
    if (std::isnan(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0) return 0;
    // Converting an out-of-range double to an integer is undefined behaviour, hence the test
    // first; -2^63 itself passes it.
    return static_cast<int64_t>(t);
}

int32_t Config::ToInt32(const Dyn* d) {
    if (!d) return 0;
    auto n = convNumber(*d);
    if (!n) return 0;
    double t = std::trunc(*n);
    // Truncation comes first, so 2147483647.9 still fits, while 2147483648 gives INT32_MIN. A
    // missing or unconvertible value has already returned 0.
    if (std::isnan(t) || t > 2147483647.0 || t < -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(t);
}

uint32_t Config::ToUint32(const Dyn* d) {
    // 4294967297 wraps to 1, but 1e19 gives 0 because ToInt rejects it before the mask.
    return static_cast<uint32_t>(static_cast<uint64_t>(ToInt(d)) & 0xffffffffu);
}

StrList Config::ToStrArr(const Dyn* d) {
    if (!d) return {};
    if (const auto* p = std::get_if<StrList>(&d->v)) return *p;
    if (const auto* p = std::get_if<std::shared_ptr<const DynList>>(&d->v)) {
        StrList out;
        if (!*p) return out;
        for (const Dyn& e : **p) {
            const auto* s = std::get_if<std::string>(&e.v);
            // ["a", 3, "b"] gives just ["a"].
            if (!s) break;
            out.push_back(*s);
        }
        return out;
    }
    return {};
}

bool Config::GetBool(std::string_view key) const {
    // The named snapshot keeps the map, and the pointer find returns, alive until the conversion
    // is done, even if a writer replaces the map meanwhile.
    auto m = Snapshot();
    return ToBool(find(*m, key));
}

std::string Config::GetString(std::string_view key) const {
    auto m = Snapshot();
    return ToString(find(*m, key));
}

int64_t Config::GetInt(std::string_view key) const {
    auto m = Snapshot();
    return ToInt(find(*m, key));
}

int32_t Config::GetInt32(std::string_view key) const {
    auto m = Snapshot();
    return ToInt32(find(*m, key));
}

uint32_t Config::GetUint32(std::string_view key) const {
    auto m = Snapshot();
    return ToUint32(find(*m, key));
}

StrList Config::GetStrArr(std::string_view key) const {
    auto m = Snapshot();
    return ToStrArr(find(*m, key));
}

std::string GetVer() {
    std::string s = "Pellux ";
    s += build::kVersion;
    s += " (";
    s += build::kArch;
    s += "-";
    s += build::kOS;
    s += ")";
    return s;
}

std::string_view VersionNumber() {
    return build::kVersion;
}

}  // namespace pellux::config
