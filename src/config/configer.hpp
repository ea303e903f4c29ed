// The settings store: a map from keys to dynamic values, published as a whole through
// one atomic reference, with typed getters that never fail. Also the two interfaces
// through which the rest of the program reaches the deployment settings and the
// replica-set view, and the version banner.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace pellux::config {

struct Dyn;
using DynList = std::vector<Dyn>;
using DynMap = std::unordered_map<std::string, Dyn>;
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

// Numeric conversion shared by the integer getters.
Result<double> convNumber(const Dyn& d);

class Config {
public:
    Config();
    // Replaces the whole map (the owner's load or reload).
    void Publish(std::shared_ptr<const DynMap> m);
    std::shared_ptr<const DynMap> Snapshot() const;

    void Set(const std::string& key, Dyn value);
    void Delete(const std::string& key);
    bool GetBool(std::string_view key) const;
    std::string GetString(std::string_view key) const;
    int64_t GetInt(std::string_view key) const;
    int32_t GetInt32(std::string_view key) const;
    uint32_t GetUint32(std::string_view key) const;
    StrList GetStrArr(std::string_view key) const;

private:
    const Dyn* find(const DynMap& m, std::string_view key) const;
    std::atomic<std::shared_ptr<const DynMap>> cmap_;
};

// The deployment settings as the rest of the program sees them.
class UserConf {
public:
    virtual ~UserConf() = default;
    virtual void Delete(const std::string& key) = 0;
    virtual Result<std::string> GetAPI(std::string_view name) const = 0;
    virtual bool GetBool(std::string_view key) const = 0;
    virtual std::string GetEnv() const = 0;
    virtual int64_t GetInt(std::string_view key) const = 0;
    virtual int32_t GetInt32(std::string_view key) const = 0;
    virtual std::string GetStatsdURL() const = 0;
    virtual StrList GetStrArr(std::string_view key) const = 0;
    virtual std::string GetString(std::string_view key) const = 0;
    virtual uint32_t GetUint32(std::string_view key) const = 0;
    virtual bool IsDebug() const = 0;
    virtual Status Reload() = 0;
    virtual void Set(const std::string& key, Dyn value) = 0;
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
    virtual Status InitReplset(const std::string& addr) = 0;
    virtual Status Reload() = 0;
    virtual void Set(const std::string& key, Dyn value) = 0;
};

// "Pellux 2.1.1 (amd64-linux)": version, architecture and system of the build.
std::string GetVer();
// The bare version number, "2.1.1".
std::string_view VersionNumber();

}  // namespace pellux::config
