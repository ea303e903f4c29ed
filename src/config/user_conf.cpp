// Deployment settings: fetch, decode and publish the settings record; the table service
// addresses and the StatsD address.
#include "config/user_conf.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "build_info.hpp"
#include "config/client_users.hpp"
#include "config/http.hpp"
#include "config/member_tls.hpp"
#include "config/replset_conf.hpp"
#include "config/secret_file.hpp"
#include "internal/scram_server.hpp"
#include "utils/logger.hpp"
#include "utils/tools.hpp"

namespace pellux::config {

namespace {

constexpr long kConnectTimeoutSec = 5;
constexpr long kTotalTimeoutSec = 10;

// nlohmann's messages end with "; last read: '<token>'", which would quote a piece of the
// record (a password among them) into an error text that ends up in the log.
std::string decoderText(const nlohmann::json::exception& e) {
    std::string s = e.what();
    if (auto pos = s.find("; last read:"); pos != std::string::npos) s.resize(pos);
    return s;
}

// Builds the settings map straight from the parser's events (no document tree in
// between). Each refusal returns false, which stops the parser at once: a body that is no
// object is refused at its first value, one nested too deep at the first level too many.
class settingsBuilder {
  public:
    using json = nlohmann::json;

    bool null() { return value(Dyn{std::monostate{}}, "null"); }
    bool boolean(bool b) { return value(Dyn{b}, "boolean"); }
    bool number_integer(json::number_integer_t v) {
        return value(Dyn{static_cast<double>(v)}, "number");
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return value(Dyn{static_cast<double>(v)}, "number");
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
        return value(Dyn{static_cast<double>(v)}, "number");
    }
    // The parser's buffer is refilled for the next token, so its text can be taken.
    bool string(json::string_t& v) { return value(Dyn{std::move(v)}, "string"); }
    bool binary(json::binary_t&) { return value(Dyn{Other{}}, "binary"); }
    bool key(json::string_t& k) {
        open_.back().key = std::move(k);
        return true;
    }
    bool start_object(std::size_t) {
        if (!enter("object")) return false;
        open_.push_back(Level{std::make_shared<DynMap>(), nullptr, {}});
        return true;
    }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) {
        if (!enter("array")) return false;
        open_.push_back(Level{nullptr, std::make_shared<DynList>(), {}});
        return true;
    }
    bool end_array() { return leave(); }
    bool parse_error(std::size_t, const std::string&, const json::exception& e) {
        err_ = decoderText(e);
        return false;
    }

    // The record once the parser has accepted the whole body; null after a refusal.
    std::shared_ptr<const DynMap> Record() const { return record_; }
    const std::string& Err() const { return err_; }

  private:
    // One container being filled: a map (with the key of its next member) or a list.
    struct Level {
        std::shared_ptr<DynMap> map;
        std::shared_ptr<DynList> list;
        std::string key;
    };

    bool refuse(std::string text) {
        err_ = std::move(text);
        return false;
    }
    bool notAnObject(const char* kind) {
        return refuse(std::string("json: cannot decode ") + kind + " into a map of settings");
    }
    // A container opens: the record itself first, then at most kMaxSettingsDepth levels
    // below it.
    bool enter(const char* kind) {
        if (open_.empty()) return kind == std::string_view("object") ? true : notAnObject(kind);
        if (open_.size() > static_cast<size_t>(kMaxSettingsDepth))
            return refuse("json: nesting deeper than " + std::to_string(kMaxSettingsDepth));
        return true;
    }
    bool leave() {
        Level done = std::move(open_.back());
        open_.pop_back();
        if (done.map) {
            if (open_.empty()) {
                record_ = std::move(done.map);
                return true;
            }
            return value(Dyn{std::shared_ptr<const DynMap>(std::move(done.map))}, "object");
        }
        return value(Dyn{std::shared_ptr<const DynList>(std::move(done.list))}, "array");
    }
    bool value(Dyn d, const char* kind) {
        if (open_.empty()) return notAnObject(kind);
        Level& in = open_.back();
        if (in.map)
            in.map->insert_or_assign(std::move(in.key), std::move(d));
        else
            in.list->push_back(std::move(d));
        return true;
    }

    std::vector<Level> open_;
    std::shared_ptr<const DynMap> record_;
    std::string err_;
};

}  // namespace

Deployment Deployment::Defaults() {
    return Deployment{build::kTableURL, build::kSettingsAppID, build::kSlowlogAppID,
                      build::kStatsdDomain};
}

Deployment Deployment::FromEnv() {
    Deployment d{utils::EnvOr("PELLUX_TABLE_URL", build::kTableURL),
                 utils::EnvOr("PELLUX_SETTINGS_APP_ID", build::kSettingsAppID),
                 utils::EnvOr("PELLUX_SLOWLOG_APP_ID", build::kSlowlogAppID),
                 utils::EnvOr("PELLUX_STATSD_DOMAIN", build::kStatsdDomain)};
    while (!d.tableURL.empty() && d.tableURL.back() == '/') d.tableURL.pop_back();
    return d;
}

std::expected<SettingsResponse, FetchFailure> HttpSettingsFetch(const std::string& url) {
    HttpInfo info;
    auto body = HttpGet(url, kConnectTimeoutSec, kTotalTimeoutSec, &info, kMaxSettingsBytes);
    if (!body) {
        Error e = std::move(body.error());
        // Before any answer the operator's fix is the address: name what was asked and
        // where it comes from.
        if (!info.headersReceived) {
            if (info.unresolved)
                e.text += ": PELLUX_TABLE_URL names a host that does not resolve (GET " +
                          RedactURL(url) + ")";
            else
                e.text += " (GET " + RedactURL(url) + "; the table service's address is " +
                          "PELLUX_TABLE_URL)";
        }
        return std::unexpected(FetchFailure{info.headersReceived, std::move(e)});
    }
    return SettingsResponse{info.status, std::move(*body)};
}

Result<std::shared_ptr<const DynMap>> DecodeSettings(std::string_view json) {
    if (json.size() > kMaxSettingsBytes)
        return Fail("json: settings body larger than " + std::to_string(kMaxSettingsBytes) +
                    " bytes");
    settingsBuilder b;
    bool done = false;
    try {
        done = nlohmann::json::sax_parse(json.begin(), json.end(), &b);
    } catch (const nlohmann::json::exception& e) {
        return Fail(decoderText(e));
    }
    if (!done || !b.Record()) return Fail(b.Err().empty() ? "json: no settings record" : b.Err());
    return b.Record();
}

Status CheckSettingsRecord(const DynMap& m) {
    // Without a seed address the replica set cannot be found; without a limit every
    // request would be refused.
    const Dyn* addr = Config::Lookup(m, "mongoAddr");
    if (addr == nullptr) return Fail("mongoAddr is missing");
    const auto* text = std::get_if<std::string>(&addr->v);
    if (text == nullptr) return Fail("mongoAddr is not a string");
    if (text->empty()) return Fail("mongoAddr is empty");
    // Refused here rather than when the view is built, so the reason names the setting.
    if (auto seeds = CheckSeedAddress(*text); !seeds)
        return Fail("mongoAddr is no seed address: " + seeds.error().text);
    if (auto login = SeedLoginOf(*text); !login) return Fail("mongoAddr: " + login.error().text);
    // The files TLS toward the members needs must read at load, not at the first dial.
    if (auto tls = MemberTlsOf(*text); !tls) return Fail("mongoAddr: " + tls.error().text);
    const Dyn* limit = Config::Lookup(m, "reqLimit");
    if (limit == nullptr) return Fail("reqLimit is missing");
    if (!convNumber(*limit)) return Fail("reqLimit is not a number");
    // A list that cannot be read whole is no list to check clients against: the record is
    // refused rather than taken with fewer users or none (which would let anyone in).
    if (const Dyn* users = Config::Lookup(m, "clientUsers"))
        if (auto list = ClientUsersOf(*users); !list)
            return Fail("clientUsers: " + list.error().text);
    return {};
}

Status WithClientUsersFile(std::shared_ptr<const DynMap>& m) {
    const Dyn* file = Config::Lookup(*m, "clientUsersFile");
    if (file == nullptr || Config::Lookup(*m, "clientUsers") != nullptr) return {};
    const auto* path = std::get_if<std::string>(&file->v);
    if (path == nullptr) return Fail("clientUsersFile is not a string");
    std::string warning;
    auto text = ReadSecretFile(*path, kMaxSettingsBytes / 2, &warning);
    if (!text) return Fail("clientUsersFile: " + text.error().text);
    if (!warning.empty()) utils::Log("clientUsersFile: " + warning);
    // The file holds the list as the record would: one JSON array.
    auto wrapped = DecodeSettings("{\"clientUsers\":" + *text + "}");
    if (!wrapped)
        return Fail("clientUsersFile: " + utils::Quote(*path) + ": " + wrapped.error().text);
    auto next = std::make_shared<DynMap>(*m);
    (*next)["clientUsers"] = *Config::Lookup(**wrapped, "clientUsers");
    m = std::move(next);
    return {};
}

std::shared_ptr<const std::vector<internal::ClientUser>> ClientUsersSetting(const DynMap& m) {
    const Dyn* users = Config::Lookup(m, "clientUsers");
    if (users == nullptr) return nullptr;
    auto list = ClientUsersOf(*users);
    // Closed, not open, should an unchecked list not read: nobody can log in.
    if (!list) return std::make_shared<const std::vector<internal::ClientUser>>();
    return std::make_shared<const std::vector<internal::ClientUser>>(std::move(*list));
}

FileStamp StampOf(const struct stat& st) {
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                         static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

std::string DefaultSlowLogPath(const std::string& logPath, const std::string& workDir) {
    constexpr std::string_view kName = "pellux-slow.jsonl";
    if (!logPath.empty()) {
        auto slash = logPath.rfind('/');
        if (slash == std::string::npos) return std::string(kName);
        return logPath.substr(0, slash + 1) + std::string(kName);
    }
    if (workDir.empty()) return std::string(kName);
    return workDir + (workDir.back() == '/' ? "" : "/") + std::string(kName);
}

std::string RedactBaseURL(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    auto scheme = url.find("://");
    size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t hostEnd = url.find('/', hostStart);
    auto authority =
        url.substr(hostStart, hostEnd == std::string_view::npos ? std::string_view::npos
                                                                : hostEnd - hostStart);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, hostStart));
    out.append(url.substr(hostStart + at + 1));
    return out;
}

namespace {

// Text from the operator as it stands when it reads unambiguously on a log line, quoted
// otherwise.
std::string shown(const std::string& s) {
    bool plain = !s.empty();
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\') plain = false;
    }
    return plain ? s : utils::Quote(s);
}

// Closes a descriptor on every way out.
struct fdCloser {
    int fd;
    ~fdCloser() { ::close(fd); }
};

}  // namespace

userConf::userConf(std::string id, bool debug, Deployment dep, SettingsFetch fetch)
    : debug_(debug), id_(std::move(id)), dep_(std::move(dep)), fetch_(std::move(fetch)) {
    if (!fetch_) fetch_ = HttpSettingsFetch;
}

userConf::userConf(SettingsFile file, bool debug, Deployment dep)
    : debug_(debug), dep_(std::move(dep)), file_(std::move(file.path)) {}

Status userConf::readFile() {
    const std::string where = "settings file " + shown(file_) + ": ";
    auto fail = [&](const char* tag, std::string why) {
        return Fail("config.(*userConf)readFile." + std::string(tag) + ": " + where +
                    std::move(why));
    };
    // The same version as last time: its outcome stands, and a failure is not logged
    // again by Reload.
    struct stat st {};
    if (::stat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && fileStamp_ &&
        *fileStamp_ == StampOf(st))
        return fileStatus_;
    fileStamp_.reset();

    // Non-blocking, so that a FIFO put in the file's place cannot hold the refresh.
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail("e1", std::strerror(errno));
    fdCloser closer{fd};
    if (::fstat(fd, &st) != 0) return fail("e1", std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("e2", "not a regular file");
    // The stamp of what is read: a change made while it is read gives the next refresh
    // another stamp, so the change is read then.
    const FileStamp stamp = StampOf(st);
    auto load = [&]() -> Status {
        if (static_cast<uint64_t>(st.st_size) > kMaxSettingsBytes)
            return fail("e2", "larger than " + std::to_string(kMaxSettingsBytes) + " bytes");
        std::string body;
        body.resize(kMaxSettingsBytes + 1);
        size_t got = 0;
        while (got < body.size()) {
            ssize_t n = ::read(fd, body.data() + got, body.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail("e2", std::string("read: ") + std::strerror(errno));
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        // Grown past the limit since it was examined.
        if (got > kMaxSettingsBytes)
            return fail("e2", "larger than " + std::to_string(kMaxSettingsBytes) + " bytes");
        body.resize(got);
        auto m = DecodeSettings(body);
        if (!m) return fail("e3", std::move(m.error().text));
        if (auto st = WithClientUsersFile(*m); !st) return fail("e4", st.error().text);
        if (auto ok = CheckSettingsRecord(**m); !ok)
            return fail("e4", "not a settings record: " + ok.error().text);
        cfg_.Publish(boundWireVersion(std::move(*m)));
        return {};
    };
    fileStatus_ = load();
    // A file changed within the last second may change again within the same tick of the
    // file system's clock, keeping its stamp: such a version is read again next time.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    if (nowNs - stamp.mtimeNs > 1'000'000'000) fileStamp_ = stamp;
    return fileStatus_;
}

std::string userConf::SlowLogFile() const {
    if (file_.empty()) return {};
    std::string named = cfg_.GetString("slowLogFile");
    if (!named.empty()) return named;
    return slowLogDefault_.empty() ? "pellux-slow.jsonl" : slowLogDefault_;
}

std::string userConf::Source() const {
    if (!file_.empty()) return "file " + shown(file_);
    return "table service " + shown(RedactBaseURL(dep_.tableURL)) + " id " + shown(id_);
}

std::string userConf::statusHint(long status, const std::string& url) const {
    // These two are the operator's to fix: the record's key or the application id.
    if (status == 404)
        return ": no settings record for deployment id " + utils::Quote(id_) + " (GET " +
               RedactURL(url) + "; -id names the record)";
    if (status == 401 || status == 403)
        return ": the settings of deployment id " + utils::Quote(id_) + " are refused (GET " +
               RedactURL(url) + "; PELLUX_SETTINGS_APP_ID sets the appId they are read with)";
    return std::string();
}

Status userConf::init() {
    if (!file_.empty()) return readFile();
    auto url = GetAPI("config");
    if (!url) return Wrap("config.(*userConf)init.e1: ", std::move(url.error()));
    auto resp = fetch_(*url);
    if (!resp) {
        const char* tag =
            resp.error().inBody ? "config.(*userConf)init.e3: " : "config.(*userConf)init.e2: ";
        return Wrap(tag, std::move(resp.error().err));
    }
    // An error page is no settings record, even when it is a JSON object: taking it would
    // replace every setting with nothing (and reject every request).
    if (resp->status < 200 || resp->status > 299) {
        return Fail("config.(*userConf)init.e5: settings service answered HTTP status " +
                    std::to_string(resp->status) + statusHint(resp->status, *url));
    }
    auto m = DecodeSettings(resp->body);
    if (!m) return Wrap("config.(*userConf)init.e4: ", std::move(m.error()));
    // An error document, or a record cut short, answered with a 200: taking it would
    // reject every request or dial a host that is no replica set.
    if (auto st = WithClientUsersFile(*m); !st)
        return Wrap("config.(*userConf)init.e6: ", std::move(st.error()));
    if (auto st = CheckSettingsRecord(**m); !st)
        return Wrap("config.(*userConf)init.e6: not a settings record: ", std::move(st.error()));
    cfg_.Publish(boundWireVersion(std::move(*m)));
    return {};
}

std::shared_ptr<const DynMap> userConf::boundWireVersion(std::shared_ptr<const DynMap> m) {
    // A handshake advertises clientMaxWireVersion as the server's own; beyond the newest
    // server's version it would promise what no member can do, so it reads as absent.
    std::optional<double> over;
    if (const Dyn* d = Config::Lookup(*m, "clientMaxWireVersion")) {
        auto v = convNumber(*d);
        if (v && std::trunc(*v) > static_cast<double>(kNewestWireVersion)) over = *v;
    }
    ignoredWire_ = over;
    if (!over) return m;
    auto bounded = std::make_shared<DynMap>(*m);
    bounded->erase("clientMaxWireVersion");
    return bounded;
}

Status userConf::Reload() {
    Status st = init();
    // Only the changes are logged: a service that is down for an hour gives two lines,
    // not one per refresh.
    if (!st && !reloadFailing_) {
        utils::Log("config.(*userConf)Reload: settings reload failed, the current settings stay: " +
                   st.error().text);
    } else if (st && reloadFailing_) {
        utils::Log("config.(*userConf)Reload: settings reload works again");
    }
    reloadFailing_ = !st;
    // An ignored clientMaxWireVersion is logged when it changes, not at every refresh
    // that brings it again. The start-up load logs nothing (the log is not open yet), so
    // the first refresh tells of a value ignored since the start.
    if (st) {
        if (ignoredWire_ && ignoredWire_ != loggedWire_) {
            utils::Log("config.(*userConf)Reload: clientMaxWireVersion " +
                       FormatDouble(*ignoredWire_) + " is above " +
                       std::to_string(kNewestWireVersion) +
                       ", the newest wire version, and is ignored");
        }
        loggedWire_ = ignoredWire_;
    }
    return st;
}

void userConf::decideLogTable() {
    if (logTableDecided_) return;
    logTableDecided_ = true;
    std::string env = GetEnv();
    if (env == "alta" || env == "altb" || env == "prod") logTbName_ = "slow_log_" + env;
}

Result<std::string> userConf::GetAPI(std::string_view name) const {
    if (name == "config") {
        return dep_.tableURL + "/v1/tables/" + pwdTbName_ + "/" + id_ +
               "?appId=" + dep_.settingsAppID;
    }
    if (name == "slow_log") {
        return dep_.tableURL + "/v1/tables/" + logTbName_ + "?appId=" + dep_.slowlogAppID;
    }
    return Fail("config.(*userConf)GetAPI.e1: not have api<" + std::string(name) + ">");
}

std::string userConf::GetStatsdURL() const {
    std::string url = cfg_.GetString("statsdUrl");
    if (!url.empty()) return url;
    std::string env = GetEnv();
    if (env == "alpha" || env == "alta" || env == "altb") {
        return "statsd." + env + "." + dep_.statsdDomain + ":8125";
    }
    if (env == "prod" || env == "production") return "statsd." + dep_.statsdDomain + ":8125";
    return std::string();
}

Result<std::shared_ptr<userConf>> NewUserConfWith(const std::string& id, bool debug, Deployment dep,
                                                  SettingsFetch fetch) {
    auto uc = std::make_shared<userConf>(id, debug, std::move(dep), std::move(fetch));
    if (auto st = uc->init(); !st) return Wrap("config.NewUserConf.e1: ", std::move(st.error()));
    uc->decideLogTable();
    return uc;
}

Result<std::shared_ptr<userConf>> NewFileUserConf(const std::string& path, bool debug) {
    auto uc = std::make_shared<userConf>(SettingsFile{path}, debug, Deployment::FromEnv());
    if (auto st = uc->init(); !st)
        return Wrap("config.NewFileUserConf.e1: ", std::move(st.error()));
    uc->decideLogTable();
    return uc;
}

Result<std::shared_ptr<UserConf>> NewUserConf(const std::string& id, bool debug) {
    auto uc = NewUserConfWith(id, debug, Deployment::FromEnv(), nullptr);
    if (!uc) return std::unexpected(std::move(uc.error()));
    return std::shared_ptr<UserConf>(std::move(*uc));
}

std::shared_ptr<userConf> UserConfFromJSON(std::string_view json, bool debug, std::string id) {
    auto m = DecodeSettings(json);
    if (!m) return nullptr;
    auto uc = std::make_shared<userConf>(
        std::move(id), debug, Deployment::Defaults(), [](const std::string&) {
            return std::expected<SettingsResponse, FetchFailure>(
                std::unexpected(FetchFailure{false, Error{ErrKind::Other, "no settings service"}}));
        });
    uc->publish(std::move(*m));
    uc->decideLogTable();
    return uc;
}

}  // namespace pellux::config
