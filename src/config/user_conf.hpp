// The deployment settings: one JSON record of the table service, fetched over HTTP(S),
// published as a settings store and reloaded by the settings-refresh task. Also the
// table service's two API addresses and the environment-dependent StatsD address.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/configer.hpp"
#include "utils/error.hpp"

namespace pellux::config {

// Values of the deployment that do not change while the process runs.
struct Deployment {
    std::string tableURL;       // table service base URL, no trailing slash
    std::string settingsAppID;  // application id under which the settings table is read
    std::string slowlogAppID;   // application id under which slow-query records are written
    std::string statsdDomain;   // StatsD hosts: "statsd.<env>.<domain>", "statsd.<domain>"

    // The build-time defaults.
    static Deployment Defaults();
    // The defaults, each overridden by its non-empty environment variable:
    // PELLUX_TABLE_URL, PELLUX_SETTINGS_APP_ID, PELLUX_SLOWLOG_APP_ID, PELLUX_STATSD_DOMAIN.
    // Trailing slashes of the table URL are dropped.
    static Deployment FromEnv();
};

// A failed settings fetch: inBody tells a failure while reading the response body from
// one before any response arrived.
struct FetchFailure {
    bool inBody = false;
    Error err;
};
// A response of the settings service, whatever its status.
struct SettingsResponse {
    long status = 0;  // HTTP status
    std::string body;
};
// Fetches the settings record at url and returns the whole response.
using SettingsFetch =
    std::function<std::expected<SettingsResponse, FetchFailure>(const std::string&)>;

// The default fetch: HTTP GET with a 5 s connect time-out and a 10 s total time-out.
std::expected<SettingsResponse, FetchFailure> HttpSettingsFetch(const std::string& url);

// Decodes a settings record: a JSON object (or the literal null, giving an empty map).
// Numbers become doubles, arrays shared lists, objects shared maps. The error text is the
// decoder's message without any echo of the input, so a password cannot leak through it.
[[nodiscard]] Result<std::shared_ptr<const DynMap>> DecodeSettings(std::string_view json);

class userConf : public UserConf {
  public:
    // An object that has loaded nothing yet; fetch null means HttpSettingsFetch.
    userConf(std::string id, bool debug, Deployment dep, SettingsFetch fetch = nullptr);

    // Fetches, decodes and publishes the record. Errors: "config.(*userConf)init.e1: ..."
    // (no API address), "e2" (transport), "e3" (reading the body), "e5" (a status other
    // than 2xx: "config.(*userConf)init.e5: settings service answered HTTP status 500"),
    // "e4" (decoding). Nothing is published on failure, so the current settings stay.
    [[nodiscard]] Status init();
    // Settles the slow-query table from the current "env" once; later calls change nothing.
    void decideLogTable();
    // Publishes an already decoded map, as init would.
    void publish(std::shared_ptr<const DynMap> m) { cfg_.Publish(std::move(m)); }

    const std::string& LogTableName() const { return logTbName_; }
    const std::string& ID() const { return id_; }

    // UserConf
    void Delete(const std::string& key) override { cfg_.Delete(key); }
    // "config" and "slow_log"; any other name fails with
    // "config.(*userConf)GetAPI.e1: not have api<name>".
    [[nodiscard]] Result<std::string> GetAPI(std::string_view name) const override;
    bool GetBool(std::string_view key) const override { return cfg_.GetBool(key); }
    std::string GetEnv() const override { return cfg_.GetString("env"); }
    int64_t GetInt(std::string_view key) const override { return cfg_.GetInt(key); }
    int32_t GetInt32(std::string_view key) const override { return cfg_.GetInt32(key); }
    // "statsdUrl" when set; else by "env": alpha/alta/altb -> "statsd.<env>.<domain>:8125",
    // prod/production -> "statsd.<domain>:8125", anything else -> "".
    std::string GetStatsdURL() const override;
    StrList GetStrArr(std::string_view key) const override { return cfg_.GetStrArr(key); }
    std::string GetString(std::string_view key) const override { return cfg_.GetString(key); }
    uint32_t GetUint32(std::string_view key) const override { return cfg_.GetUint32(key); }
    bool IsDebug() const override { return debug_; }
    // init, and one log line when reloads begin to fail and one when they work again:
    //   "config.(*userConf)Reload: settings reload failed, the current settings stay: "
    //   + the error, and "config.(*userConf)Reload: settings reload works again".
    // Runs only on the settings-refresh task, so loads never overlap.
    [[nodiscard]] Status Reload() override;
    void Set(const std::string& key, Dyn value) override { cfg_.Set(key, std::move(value)); }
    const HotSettings& Hot() const override { return hot_.Get(); }

  private:
    Config cfg_;
    // Made from one map, so the values belong together.
    PerThread<HotSettings> hot_{cfg_, [this] {
                                    auto m = cfg_.Snapshot();
                                    return HotSettings{
                                        Config::ToUint32(Config::Lookup(*m, "reqLimit")),
                                        Config::ToInt(Config::Lookup(*m, "connTimeout")),
                                        Config::ToInt(Config::Lookup(*m, "slowMs"))};
                                }};
    bool debug_;
    std::string id_;
    Deployment dep_;
    std::string pwdTbName_ = "pwds";
    std::string logTbName_ = "slow_log";
    bool logTableDecided_ = false;
    bool reloadFailing_ = false;  // the settings-refresh task's own state
    SettingsFetch fetch_;
};

// Builds the settings of deployment id from the environment's deployment values and loads
// them; fails with "config.NewUserConf.e1: " + init's error.
[[nodiscard]] Result<std::shared_ptr<UserConf>> NewUserConf(const std::string& id, bool debug);

// The same with explicit deployment values and fetch (tests, tools).
[[nodiscard]] Result<std::shared_ptr<userConf>> NewUserConfWith(const std::string& id, bool debug,
                                                                Deployment dep,
                                                                SettingsFetch fetch);

// Settings decoded from a JSON text without any network, the slow-query table decided as
// NewUserConf does, with the build-time deployment values. Null when the text does not
// decode. For unit tests of code that reads settings.
std::shared_ptr<userConf> UserConfFromJSON(std::string_view json, bool debug = false,
                                           std::string id = "test");

}  // namespace pellux::config
