// The replica-set view: the primary's isMaster reply held as a settings store, and the
// list of secondaries believed reachable. Built from a seed address by speaking isMaster
// to the members directly; refreshed by the background tasks, which probe all members at
// once, each within a short deadline.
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
// database and options are read past and dropped. A mongodb+srv:// string is refused: it is
// resolved (ResolveSeedAddress). Error texts never quote credentials.
[[nodiscard]] Result<std::vector<HostPort>> ParseSeedAddress(std::string_view addr);
// How the members are reached: plaintext, or TLS with the CA their certificates must chain
// to (the system's store when empty), the certificate and key Pellux presents (none when
// empty), and whether a certificate may name another host than the one dialled.
struct SeedTls {
    bool enabled = false;
    std::string caFile;
    std::string certificateKeyFile;
    bool allowInvalidHostnames = false;
    bool operator==(const SeedTls&) const = default;
};
// What a mongodb:// connection string says beyond its hosts: the credentials written in
// it (percent-decoded), the login database (authSource, else the path's database), the
// mechanism (authMechanism) and TLS toward the members: tls (or ssl) true or false,
// tlsCAFile, tlsCertificateKeyFile and tlsAllowInvalidHostnames; any of the tls... options
// turns TLS on unless tls=false says otherwise, which is refused as a contradiction. Only
// these options are taken, with replicaSet (Pellux finds the set itself); any other is
// refused with its name rather than dropped. A plain seed list has none of this. Error
// texts never quote the credentials.
struct SeedLogin {
    std::string user;
    std::string pwd;
    std::string db;         // authSource, else the path's database; empty: neither given
    std::string mechanism;  // "SCRAM-SHA-1", "SCRAM-SHA-256" or empty
    SeedTls tls;
};
// txt: the TXT record of a mongodb+srv:// name, whose options (authSource and replicaSet
// only; any other is refused) come before the string's own. A mongodb+srv:// string asks
// for TLS unless it says tls=false.
[[nodiscard]] Result<SeedLogin> SeedLoginOf(std::string_view addr, std::string_view txt = {});

// mongodb+srv:// connection strings: "mongodb+srv://[user[:password]@]name[/[database]]
// [?options]", one DNS name without a port, whose SRV records ("_mongodb._tcp." + name)
// give the seed list and whose TXT record may give authSource and replicaSet.
bool IsSrvAddress(std::string_view addr);
// The DNS name of a mongodb+srv:// string, checked.
[[nodiscard]] Result<std::string> SrvNameOf(std::string_view addr);
// Checks a seed address of either form without looking anything up.
[[nodiscard]] Status CheckSeedAddress(std::string_view addr);
// The seed list of an address: ParseSeedAddress's, or what the SRV records of a
// mongodb+srv:// name say, looked up now within about timeout. Blocks: start-up or
// background threads only.
[[nodiscard]] Result<std::vector<HostPort>> ResolveSeedAddress(std::string_view addr,
                                                               std::chrono::milliseconds timeout);

// The isMaster reply decoded into dynamic values: int32 -> integer, double, string, bool,
// null, arrays -> lists, documents -> maps; int64, dates and the rest -> Other. A key
// repeated in a document keeps its last value.
std::shared_ptr<const DynMap> DocToDynMap(const internal::Doc& doc);

// Time limits of one isMaster discovery, and of each member's probe in a refresh.
struct ReplsetTimeouts {
    std::chrono::milliseconds connect{10000};    // one TCP connect, and reaching any seed
    std::chrono::milliseconds selection{60000};  // finding the primary, in all
    std::chrono::milliseconds socket{60000};     // one request/reply exchange
    std::chrono::milliseconds retryPause{500};   // pause between rounds without a primary
    std::chrono::milliseconds probe{5000};       // a refresh probe, unless the caller says
};

// The longest a refresh waits for one member: connect and isMaster answer together.
inline constexpr std::chrono::milliseconds kMaxProbeTimeout{5000};
// The probe deadline for a "connTimeout" of that many seconds: the shorter of the two, and
// kMaxProbeTimeout when the setting is not positive.
std::chrono::milliseconds ProbeTimeoutFromSetting(int64_t connTimeoutSeconds);
// At most this many probe threads live in the process at once; hosts beyond them are
// probed as threads come free, and count as failed when the deadline comes first.
inline constexpr int kMaxProbeThreads = 64;

// Asks the seeds for the set and returns the primary's isMaster reply (a standalone
// server that calls itself master counts as primary). Members that are not primary are
// followed through their "primary" field, else through their "hosts". Each server gets
// the shorter of t.connect and t.socket to answer. Errors:
//   "config.(*replsetConf)init.e1: " + text   no seed could be reached (or a bad address)
//   "config.(*replsetConf)init.e2: " + text   no primary within the time limit, or the
//                                             command failed
// When no server answered, or none was primary, the text lists the servers asked (the
// first 16, in the order first asked) with the outcome of the latest attempt, joined by
// "; ": "config.(*replsetConf)init.e1: no reachable server: 127.0.0.1:1 refused the
// connection; db.example:27017 is not resolvable (Name or service not known)", or
// "config.(*replsetConf)init.e2: no primary found within 60000 ms: 127.0.0.1:2 answered
// as a secondary and names no primary; ...". The outcomes: "is not resolvable (...)",
// "refused the connection", "did not accept the connection within N ms", "could not be
// connected to (...)", "did not answer isMaster within N ms", "closed the connection
// without answering isMaster", "sent a malformed reply (...)", "answered as a secondary /
// as an arbiter / but is not primary and names primary X / names no primary". Addresses
// are the parsed seeds (never a connection string's credentials) and the members' own;
// a member's text that is not plain is quoted.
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
    // Blocks for the whole discovery, but never waits for a refresh's probes: a refresh
    // that began before it finished drops its result.
    [[nodiscard]] Status InitReplset(const std::string& addr) override;
    // Probes every host of the current view at once, each with one isMaster exchange
    // bounded by the probe deadline. As soon as a host answers as primary, its reply is
    // published with the reachable list as known so far (a host still being probed keeps
    // the standing it had after the last refresh) and opts.published is called; when every
    // probe has ended, the list is published again without the hosts that did not answer,
    // and opts.published called again. Hosts that answer without being primary lead to
    // the primary they name. Without a primary among the hosts, the arbiters are probed
    // the same way. Logs "config.(*replsetConf)Reload.e1: load failed" per failed host
    // (every host when no primary was found) and "config.(*replsetConf)Reload.e2: load
    // failed" per failed arbiter; fails with "config.(*replsetConf)Reload.e3: all load
    // failed" leaving the view unchanged. Returns within about two probe deadlines (one
    // when a host answers as primary); probes still running then end on their own.
    [[nodiscard]] Status Reload(const RefreshOptions& opts = {}) override;
    std::string SeedAddress() const override;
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
    // Publishes a refresh's map and reachable list unless InitReplset has built a view
    // since the refresh began (generation gen); true when published.
    bool publishRefresh(uint64_t gen, std::shared_ptr<const DynMap> m, const StrList& unreachable,
                        bool final);

    // Serialise InitReplset with InitReplset and Reload with Reload, each across its network
    // I/O. Readers never take them.
    std::mutex initMu_;
    std::mutex reloadMu_;
    // Held only while publishing: guards the fields below and orders the publications of
    // the two refresh tasks.
    mutable std::mutex publishMu_;
    std::string seed_;      // the address of the last InitReplset that succeeded
    uint64_t seedGen_ = 0;  // counts those InitReplsets
    StrList unreachable_;   // hosts that failed the last refresh's probes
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
