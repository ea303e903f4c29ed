// The replica-set view: the primary's isMaster reply held as a settings store, and the
// list of secondaries believed reachable. Built from a seed address by speaking isMaster
// to the members directly over blocking sockets; refreshed by the background tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/configer.hpp"
#include "internal/bson.hpp"
#include "utils/error.hpp"
#include "utils/hostport.hpp"

namespace pellux::config {

// One member address of a seed list.
using HostPort = utils::HostPort;

// Parses a seed address: host[:port] entries joined by commas (IPv6 literals in brackets,
// default port 27017), or a mongodb:// connection string
// "mongodb://[user[:password]@]host[:port][,...][/[database]][?options]" whose credentials,
// database and options are read past and dropped. Error texts never quote credentials.
[[nodiscard]] Result<std::vector<HostPort>> ParseSeedAddress(std::string_view addr);

// The isMaster reply decoded into dynamic values: int32 -> integer, double, string, bool,
// null, arrays -> lists, documents -> maps; int64, dates and the rest -> Other. A key
// repeated in a document keeps its last value.
std::shared_ptr<const DynMap> DocToDynMap(const internal::Doc& doc);

// Time limits of one isMaster discovery.
struct ReplsetTimeouts {
    std::chrono::milliseconds connect{10000};    // one TCP connect, and reaching any seed
    std::chrono::milliseconds selection{60000};  // finding the primary, in all
    std::chrono::milliseconds socket{60000};     // one request/reply exchange
    std::chrono::milliseconds retryPause{500};   // pause between rounds without a primary
};

// Asks the seeds for the set and returns the primary's isMaster reply (a standalone
// server that calls itself master counts as primary). Members that are not primary are
// followed through their "primary" field, else through their "hosts". Errors:
//   "config.(*replsetConf)init.e1: " + text   no seed could be reached (or a bad address)
//   "config.(*replsetConf)init.e2: " + text   no primary within the time limit, or the
//                                             command failed
// Blocks: run it only on start-up or background threads.
[[nodiscard]] Result<std::shared_ptr<const DynMap>> DiscoverPrimary(std::string_view addr,
                                                                    const ReplsetTimeouts& t);

class replsetConf : public ReplsetConf {
  public:
    explicit replsetConf(ReplsetTimeouts t = {});

    // One isMaster discovery from the address (DiscoverPrimary).
    [[nodiscard]] Result<std::shared_ptr<const DynMap>> loadConf(const std::string& addr) const;
    // The hosts without the primary, in order; the primary alone when that leaves nothing.
    StrList getSecondary() const;
    // Publishes getSecondary minus the unreachable addresses; the primary alone when that
    // leaves nothing.
    void updateRealSecondary(const StrList& unreachable);
    // Publishes a view built elsewhere: the map, then getSecondary as the reachable list.
    void publishView(std::shared_ptr<const DynMap> m);

    // ReplsetConf
    void Delete(const std::string& key) override { cfg_.Delete(key); }
    bool GetBool(std::string_view key) const override { return cfg_.GetBool(key); }
    int64_t GetInt(std::string_view key) const override { return cfg_.GetInt(key); }
    int32_t GetInt32(std::string_view key) const override { return cfg_.GetInt32(key); }
    std::shared_ptr<const StrList> GetRealSecondary() const override;
    StrList GetStrArr(std::string_view key) const override { return cfg_.GetStrArr(key); }
    std::string GetString(std::string_view key) const override { return cfg_.GetString(key); }
    uint32_t GetUint32(std::string_view key) const override { return cfg_.GetUint32(key); }
    // Loads the view from a seed address and publishes it with every secondary counted
    // reachable; "config.InitReplset.e1: " + loadConf's error leaves the view unchanged.
    // Serialised with Reload; blocks for the whole discovery.
    [[nodiscard]] Status InitReplset(const std::string& addr) override;
    // Probes every host of the current view alone, keeps the reply of the last one that
    // answered (else of the first arbiter that does), publishes it and the reachable list.
    // Logs "config.(*replsetConf)Reload.e1: load failed" per failed host and
    // "config.(*replsetConf)Reload.e2: load failed" per failed arbiter; fails with
    // "config.(*replsetConf)Reload.e3: all load failed" leaving the view unchanged.
    // Serialised with InitReplset, so a refresh through old members never overwrites a
    // view built from a newer seed address; blocks for all the probes.
    [[nodiscard]] Status Reload() override;
    void Set(const std::string& key, Dyn value) override { cfg_.Set(key, std::move(value)); }
    const HotView& Hot() const override { return hot_.Get(); }

  private:
    Config cfg_;
    std::atomic<std::shared_ptr<const StrList>> realSecondary_;
    // The view's fields from one map; the reachable secondaries are published just after
    // the map they come from, and a reader made in between is made again at once.
    PerThread<HotView> hot_{cfg_, [this] {
                                auto m = cfg_.Snapshot();
                                return HotView{
                                    Config::ToString(Config::Lookup(*m, "primary")),
                                    Config::ToInt(Config::Lookup(*m, "maxMessageSizeBytes")),
                                    Config::ToInt(Config::Lookup(*m, "maxBsonObjectSize")),
                                    GetRealSecondary()};
                            }};
    // Held across the network probes of Reload and InitReplset. Only the two refresh tasks
    // and start-up take it; readers never do.
    std::mutex loadMu_;
    ReplsetTimeouts timeouts_;
};

// Builds and loads the view; fails with "config.NewReplsetConf.e1: " + InitReplset's error.
[[nodiscard]] Result<std::shared_ptr<ReplsetConf>> NewReplsetConf(const std::string& addr);
// The same with explicit time limits (tests).
[[nodiscard]] Result<std::shared_ptr<replsetConf>> NewReplsetConfWith(const std::string& addr,
                                                                      ReplsetTimeouts t);

// A view without any network, for unit tests of code that reads it: the map is published
// and every secondary counts as reachable.
std::shared_ptr<replsetConf> ReplsetConfFromMap(std::shared_ptr<const DynMap> m);
// The same from the three members the rest of the program reads: "primary", "hosts" (a
// list of dynamic strings, as a reply carries it) and "maxBsonObjectSize" (an integer).
std::shared_ptr<replsetConf> ReplsetConfFor(const std::string& primary, const StrList& hosts,
                                            int64_t maxBsonObjectSize = 16 * 1024 * 1024,
                                            const StrList& arbiters = {});

}  // namespace pellux::config
