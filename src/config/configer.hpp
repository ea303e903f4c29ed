// The settings store: a map from keys to dynamic values, published as a whole through
// one atomic reference, with typed getters that never fail. Also the two interfaces
// through which the rest of the program reaches the deployment settings and the
// replica-set view, and the version banner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace pellux::internal {
struct ClientUser;
}

namespace pellux::config {

struct Dyn;
// Hashes std::string, std::string_view and C strings alike, so lookups by a view do not
// build a temporary string.
struct StrHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};
using DynList = std::vector<Dyn>;
using DynMap = std::unordered_map<std::string, Dyn, StrHash, std::equal_to<>>;
using StrList = std::vector<std::string>;

// A value as a JSON or BSON decoder produced it. JSON numbers are doubles, BSON int32
// values are integers; anything the getters do not know (BSON int64, dates, binaries...)
// is Other.
struct Other {};
struct Dyn {
    std::variant<std::monostate /* null */, bool, std::string, int64_t, double, StrList,
                 std::shared_ptr<const DynList>, std::shared_ptr<const DynMap>, Other>
        v;
};

// Numeric conversion shared by the integer getters: a double unchanged, an integer
// converted, a string parsed as a decimal floating-point number (optional sign, digits,
// fraction, exponent; the whole text must parse and lie in the double range); any other
// kind fails with "convNumber failed".
[[nodiscard]] Result<double> convNumber(const Dyn& d);

// The key/value store. Readers load the current map once and read only that map, so they
// see a whole map, old or new, without locking. Writers (Publish, Set, Delete) are
// serialised among themselves so that a Set never resurrects a map a Publish replaced.
//
// Getters never fail; a missing key, a value of another kind or one that does not convert
// gives the zero value. Conversions:
//   GetBool    a boolean: the value.
//   GetString  a string: the value; an integer: its decimal digits; a double: plain
//              decimal notation without exponent with the fewest digits that read back to
//              the same double (30 -> "30", 0.5 -> "0.5", 1e21 -> 1 and 21 zeros); NaN and
//              infinities as "nan", "inf", "-inf".
//   GetInt     convNumber, truncated toward zero; NaN or outside the int64 range -> 0.
//   GetInt32   convNumber, truncated toward zero; outside the int32 range (NaN included)
//              -> -2147483648.
//   GetUint32  the low 32 bits of what GetInt gives (-1 -> 4294967295, 2^32 -> 0).
//   GetStrArr  a list of strings: the list; a list of dynamic values: its leading string
//              elements up to the first element that is not a string.
class Config {
  public:
    Config();
    // Replaces the whole map (the owner's load or reload). A null map counts as empty.
    void Publish(std::shared_ptr<const DynMap> m);
    // The current map; never null.
    std::shared_ptr<const DynMap> Snapshot() const;

    // Copy the current map, change the copy, publish it.
    void Set(const std::string& key, Dyn value);
    void Delete(const std::string& key);

    bool GetBool(std::string_view key) const;
    std::string GetString(std::string_view key) const;
    int64_t GetInt(std::string_view key) const;
    int32_t GetInt32(std::string_view key) const;
    uint32_t GetUint32(std::string_view key) const;
    StrList GetStrArr(std::string_view key) const;

    // The value under key in m, or null: with the conversions below, reads several keys
    // from one Snapshot.
    static const Dyn* Lookup(const DynMap& m, std::string_view key);
    // The same conversions applied to one value (used by the getters and by tests).
    static bool ToBool(const Dyn* d);
    static std::string ToString(const Dyn* d);
    static int64_t ToInt(const Dyn* d);
    static int32_t ToInt32(const Dyn* d);
    static uint32_t ToUint32(const Dyn* d);
    static StrList ToStrArr(const Dyn* d);

    // Changes with every change of the map (after the new map is visible) and with Touch:
    // a value derived from the store is current while the version it was made at holds.
    uint64_t Version() const { return version_.load(std::memory_order_acquire); }
    // Marks derived values stale though the map is unchanged (another input of theirs
    // changed).
    void Touch() { version_.fetch_add(1, std::memory_order_acq_rel); }

  private:
    const Dyn* find(const DynMap& m, std::string_view key) const;
    std::atomic<std::shared_ptr<const DynMap>> cmap_;
    std::atomic<uint64_t> version_{1};
    std::mutex writeMu_;
};

// A value made from a Config, kept by each thread and made again only after the Config
// changed. Reading it loads the version word, which only a change writes, and nothing
// else shared: no lock, no reference count, no hash lookup per read.
template <class T>
class PerThread {
  public:
    PerThread(const Config& c, std::function<T()> make)
        : cfg_(c), make_(std::move(make)), id_(nextID()) {}

    // Valid until the calling thread's next Get on any PerThread<T>: read what is needed
    // before the next suspension.
    const T& Get() const {
        thread_local Slot slot;
        uint64_t v = cfg_.Version();
        if (slot.id != id_ || slot.version != v) {
            slot.value = make_();
            slot.id = id_;
            slot.version = v;
        }
        return slot.value;
    }

  private:
    struct Slot {
        uint64_t id = 0;  // ids start at 1: an empty slot matches nothing
        uint64_t version = 0;
        T value{};
    };
    static uint64_t nextID() {
        static std::atomic<uint64_t> n{0};
        return n.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    const Config& cfg_;
    std::function<T()> make_;
    uint64_t id_;
};

// The settings every request reads, typed.
struct HotSettings {
    uint32_t reqLimit = 0;    // GetUint32("reqLimit")
    int64_t connTimeout = 0;  // GetInt("connTimeout")
    int64_t slowMs = 0;       // GetInt("slowMs")
    // "clientUsers": the users a client must log in as before it may use the set; null
    // when the record has none (client authentication off). A published record's list
    // was checked whole (ClientUsersOf) before it was published.
    std::shared_ptr<const std::vector<internal::ClientUser>> clientUsers;
};

// The part of the replica-set view every request reads, taken whole from one version.
struct HotView {
    std::string primary;                         // GetString("primary")
    int64_t maxMessageSizeBytes = 0;             // GetInt("maxMessageSizeBytes")
    int64_t maxBsonObjectSize = 0;               // GetInt("maxBsonObjectSize")
    std::shared_ptr<const StrList> secondaries;  // GetRealSecondary()
};

// Plain decimal text of a double: no exponent, fewest digits that round-trip.
std::string FormatDouble(double v);

// The deployment settings as the rest of the program sees them.
class UserConf {
  public:
    virtual ~UserConf() = default;
    virtual void Delete(const std::string& key) = 0;
    [[nodiscard]] virtual Result<std::string> GetAPI(std::string_view name) const = 0;
    virtual bool GetBool(std::string_view key) const = 0;
    virtual std::string GetEnv() const = 0;
    virtual int64_t GetInt(std::string_view key) const = 0;
    virtual int32_t GetInt32(std::string_view key) const = 0;
    virtual std::string GetStatsdURL() const = 0;
    virtual StrList GetStrArr(std::string_view key) const = 0;
    virtual std::string GetString(std::string_view key) const = 0;
    virtual uint32_t GetUint32(std::string_view key) const = 0;
    virtual bool IsDebug() const = 0;
    [[nodiscard]] virtual Status Reload() = 0;
    virtual void Set(const std::string& key, Dyn value) = 0;
    // The per-request settings; valid until the thread's next Hot(). This default reads
    // them through the getters each time.
    virtual const HotSettings& Hot() const;
    // The file slow-query records are appended to, one JSON record per line; empty when
    // they go to the table service (this default).
    virtual std::string SlowLogFile() const { return {}; }
    // Where the settings come from, for the start-up report; never holds a secret. Empty
    // by default.
    virtual std::string Source() const { return {}; }
};

// How one refresh of the replica-set view runs.
struct RefreshOptions {
    // The deadline of each member's probe (connect and isMaster answer); zero: the view's
    // own default.
    std::chrono::milliseconds probeTimeout{0};
    // Called on the refreshing thread after each publication of the refresh: once as soon
    // as the primary is known, and again when the remaining probes have ended.
    std::function<void()> published;
};

// The replica-set view as the rest of the program sees it.
class ReplsetConf {
  public:
    virtual ~ReplsetConf() = default;
    virtual void Delete(const std::string& key) = 0;
    virtual bool GetBool(std::string_view key) const = 0;
    virtual int64_t GetInt(std::string_view key) const = 0;
    virtual int32_t GetInt32(std::string_view key) const = 0;
    // Secondaries believed reachable (the primary alone when none is); never empty once
    // the view is built. One atomic load.
    virtual std::shared_ptr<const StrList> GetRealSecondary() const = 0;
    virtual StrList GetStrArr(std::string_view key) const = 0;
    virtual std::string GetString(std::string_view key) const = 0;
    virtual uint32_t GetUint32(std::string_view key) const = 0;
    [[nodiscard]] virtual Status InitReplset(const std::string& addr) = 0;
    [[nodiscard]] virtual Status Reload(const RefreshOptions& opts = {}) = 0;
    // The seed address the current view was built from (by the last InitReplset that
    // succeeded).
    virtual std::string SeedAddress() const = 0;
    virtual void Set(const std::string& key, Dyn value) = 0;
    // The per-request part of the view; valid until the thread's next Hot(). This default
    // reads it through the getters each time.
    virtual const HotView& Hot() const;
};

// "Pellux 2.1.1 (amd64-linux)": version, architecture and system of the build.
std::string GetVer();
// The bare version number, "2.1.1".
std::string_view VersionNumber();

}  // namespace pellux::config
