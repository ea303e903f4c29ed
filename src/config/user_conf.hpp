// The deployment settings: one JSON record of the table service, fetched over HTTP(S), or
// of a local settings file, published as a settings store and reloaded by the
// settings-refresh task. Also the table service's two API addresses and the
// environment-dependent StatsD address.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// A settings record is a few hundred bytes; a larger body is no record and is refused
// before it is parsed (and, fetched over HTTP, not received past this size).
inline constexpr size_t kMaxSettingsBytes = size_t{1} << 20;
// How far values may nest below the record itself; deeper bodies are refused while they
// are parsed.
inline constexpr int kMaxSettingsDepth = 100;
// A record with "clientUsersFile" and no "clientUsers": the list read from that file (one
// JSON array, at most half a MiB) put into the record as "clientUsers". Fails naming the
// file when it cannot be read or decoded; a record without the key is left as it is.
[[nodiscard]] Status WithClientUsersFile(std::shared_ptr<const DynMap>& m);
// The record's "clientUsers" as the request path reads it: null without the key; an empty
// list (nobody may log in) for a list that does not pass ClientUsersOf, which a checked
// record never holds.
std::shared_ptr<const std::vector<internal::ClientUser>> ClientUsersSetting(const DynMap& m);

// The newest wire version a server has (MongoDB 8.0): the most clientMaxWireVersion may
// make a handshake advertise.
inline constexpr int64_t kNewestWireVersion = 25;

// The default fetch: HTTP GET with a 5 s connect time-out and a 10 s total time-out; a body
// beyond kMaxSettingsBytes fails in the body ("response body larger than 1048576 bytes").
// A failure before any response names the URL asked (RedactURL) and PELLUX_TABLE_URL:
// "Could not resolve host: h: PELLUX_TABLE_URL names a host that does not resolve (GET
// <url>)", or libcurl's text + " (GET <url>; the table service's address is
// PELLUX_TABLE_URL)".
std::expected<SettingsResponse, FetchFailure> HttpSettingsFetch(const std::string& url);

// Decodes a settings body into a map: it must be a JSON object of at most kMaxSettingsBytes
// whose values nest at most kMaxSettingsDepth levels below it. Numbers become doubles,
// arrays shared lists, objects shared maps. The values are built as the parser reads, and
// parsing stops at the first level too deep, so a refused body costs next to nothing.
// Errors: "json: settings body larger than 1048576 bytes", "json: nesting deeper than 100",
// "json: cannot decode <array|string|number|boolean|null> into a map of settings" (as
// soon as the body's first value shows it is no object), or the parser's message without
// any echo of the input, so a password cannot leak through it.
[[nodiscard]] Result<std::shared_ptr<const DynMap>> DecodeSettings(std::string_view json);

// Whether a decoded map is a settings record: a non-empty string "mongoAddr" that reads as
// a seed list or a mongodb:// connection string, and a numeric "reqLimit" (a number, or a
// string holding one, as every numeric setting may be).
// Errors: "mongoAddr is missing", "mongoAddr is not a string", "mongoAddr is empty",
// "mongoAddr is no seed address: " + the reason (which never quotes credentials),
// "reqLimit is missing", "reqLimit is not a number".
[[nodiscard]] Status CheckSettingsRecord(const DynMap& m);

// One version of a settings file: writing, truncating, touching or replacing the file
// gives another.
struct FileStamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const struct stat& st);

// A settings file's path as the settings read it: the -config option's value.
struct SettingsFile {
    std::string path;
};

// The slow-query file when the settings record names none: "pellux-slow.jsonl" beside the
// log file (logPath, when the log goes to a file), else in workDir (the working directory
// at start; the bare name when that is unknown).
std::string DefaultSlowLogPath(const std::string& logPath, const std::string& workDir);

// A base URL as the serving line shows it: without user name and password, query and
// fragment. "https://u:p@tables.example/base?token=x" -> "https://tables.example/base".
std::string RedactBaseURL(std::string_view url);

class userConf : public UserConf {
  public:
    // An object that has loaded nothing yet; fetch null means HttpSettingsFetch.
    userConf(std::string id, bool debug, Deployment dep, SettingsFetch fetch = nullptr);
    // An object whose settings come from a file instead of the table service (dep still
    // gives the StatsD domain); loads nothing yet.
    userConf(SettingsFile file, bool debug, Deployment dep);

    // Fetches, decodes, checks and publishes the record. Errors:
    // "config.(*userConf)init.e1: ..." (no API address), "e2" (transport), "e3" (reading
    // the body, a body beyond kMaxSettingsBytes among them), "e5" (a status other than
    // 2xx: "config.(*userConf)init.e5: settings service answered HTTP status 500"; 404,
    // 401 and 403 go on with the deployment id and the URL asked, see statusHint), "e4"
    // (decoding), "e6" (no settings record: "config.(*userConf)init.e6: not a settings
    // record: reqLimit is missing"). Nothing is published on failure, so the current
    // settings stay. A clientMaxWireVersion above kNewestWireVersion is left out of the
    // published map (Reload logs it).
    // With a settings file: readFile instead of the fetch.
    [[nodiscard]] Status init();
    // Loads the settings file when it is new or another version than the one read last;
    // the same version again gives the outcome of that read (success without publishing,
    // or the same failure). Errors, each with "settings file <path>: " before the reason:
    //   "config.(*userConf)readFile.e1: " the file cannot be opened or examined (errno's
    //   text), "e2" not a regular file, larger than kMaxSettingsBytes, or a read failure,
    //   "e3" decoding (as DecodeSettings), "e4" "not a settings record: " +
    //   CheckSettingsRecord's reason.
    [[nodiscard]] Status readFile();
    // The default of SlowLogFile; set once at start-up before the settings are shared.
    void SetSlowLogDefault(std::string path) { slowLogDefault_ = std::move(path); }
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
    // After a load that left out a clientMaxWireVersion other than the one last logged
    // (the start-up load logs none, its log not being open yet):
    //   "config.(*userConf)Reload: clientMaxWireVersion 99 is above 25, the newest wire
    //   version, and is ignored".
    // Runs only on the settings-refresh task, so loads never overlap.
    [[nodiscard]] Status Reload() override;
    void Set(const std::string& key, Dyn value) override { cfg_.Set(key, std::move(value)); }
    const HotSettings& Hot() const override { return hot_.Get(); }
    // With a settings file: the "slowLogFile" setting, else the default given at start-up,
    // else "pellux-slow.jsonl". With the table service: empty (records are posted there).
    std::string SlowLogFile() const override;
    // "file <path>", or "table service <RedactBaseURL(base URL)> id <id>"; a path, URL or id
    // with blanks, quotes or control characters is quoted (utils::Quote).
    std::string Source() const override;

  private:
    // What a failing status tells the operator to check: for 404 the deployment id, for
    // 401 and 403 the application id; each with the URL asked (RedactURL). Empty for the
    // other statuses.
    std::string statusHint(long status, const std::string& url) const;
    // The record without an out-of-range clientMaxWireVersion (see init).
    std::shared_ptr<const DynMap> boundWireVersion(std::shared_ptr<const DynMap> m);

    Config cfg_;
    // Made from one map, so the values belong together.
    PerThread<HotSettings> hot_{
        cfg_, [this] {
            auto m = cfg_.Snapshot();
            return HotSettings{Config::ToUint32(Config::Lookup(*m, "reqLimit")),
                               Config::ToInt(Config::Lookup(*m, "connTimeout")),
                               Config::ToInt(Config::Lookup(*m, "slowMs")), ClientUsersSetting(*m)};
        }};
    bool debug_;
    std::string id_;
    Deployment dep_;
    std::string pwdTbName_ = "pwds";
    std::string logTbName_ = "slow_log";
    bool logTableDecided_ = false;
    bool reloadFailing_ = false;  // the settings-refresh task's own state
    // The clientMaxWireVersion the last published record had and was left out of it, and
    // the one Reload last logged. Written only by loads, which never overlap.
    std::optional<double> ignoredWire_;
    std::optional<double> loggedWire_;
    SettingsFetch fetch_;
    // The settings file (empty: the table service), the version of it read last and the
    // outcome of that read; the two are the loads' own state.
    std::string file_;
    std::optional<FileStamp> fileStamp_;
    Status fileStatus_;
    std::string slowLogDefault_;
};

// Builds the settings of deployment id from the environment's deployment values and loads
// them; fails with "config.NewUserConf.e1: " + init's error.
[[nodiscard]] Result<std::shared_ptr<UserConf>> NewUserConf(const std::string& id, bool debug);

// Settings from the file at path, with the environment's deployment values (for the StatsD
// domain); fails with "config.NewFileUserConf.e1: " + readFile's error.
[[nodiscard]] Result<std::shared_ptr<userConf>> NewFileUserConf(const std::string& path,
                                                                bool debug);

// The same with explicit deployment values and fetch (tests, tools).
[[nodiscard]] Result<std::shared_ptr<userConf>> NewUserConfWith(const std::string& id, bool debug,
                                                                Deployment dep,
                                                                SettingsFetch fetch);

// Settings decoded from a JSON text without any network, the slow-query table decided as
// NewUserConf does, with the build-time deployment values. Null when the text does not
// decode; the map is published as decoded, without CheckSettingsRecord or the
// clientMaxWireVersion bound. For unit tests of code that reads settings.
std::shared_ptr<userConf> UserConfFromJSON(std::string_view json, bool debug = false,
                                           std::string id = "test");

}  // namespace pellux::config
