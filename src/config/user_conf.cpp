// Deployment settings: fetch, decode and publish the settings record; the table service
// addresses and the StatsD address.
#include "config/user_conf.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "build_info.hpp"
#include "config/http.hpp"
#include "utils/logger.hpp"
#include "utils/tools.hpp"

namespace pellux::config {

namespace {

constexpr long kConnectTimeoutSec = 5;
constexpr long kTotalTimeoutSec = 10;
// Deeper records are not settings; refusing them bounds the recursion below.
constexpr int kMaxJsonDepth = 100;

// nlohmann's messages end with "; last read: '<token>'", which would quote a piece of the
// record (a password among them) into an error text that ends up in the log.
std::string decoderText(const nlohmann::json::exception& e) {
    std::string s = e.what();
    if (auto pos = s.find("; last read:"); pos != std::string::npos) s.resize(pos);
    return s;
}

Result<Dyn> toDyn(const nlohmann::json& j, int depth) {
    if (depth > kMaxJsonDepth)
        return Fail("json: nesting deeper than " + std::to_string(kMaxJsonDepth));
    using T = nlohmann::json::value_t;
    switch (j.type()) {
        case T::null:
            return Dyn{std::monostate{}};
        case T::boolean:
            return Dyn{j.get<bool>()};
        case T::string:
            return Dyn{j.get<std::string>()};
        case T::number_integer:
        case T::number_unsigned:
        case T::number_float:
            return Dyn{j.get<double>()};
        case T::array: {
            auto list = std::make_shared<DynList>();
            list->reserve(j.size());
            for (const auto& e : j) {
                auto d = toDyn(e, depth + 1);
                if (!d) return std::unexpected(std::move(d.error()));
                list->push_back(std::move(*d));
            }
            return Dyn{std::shared_ptr<const DynList>(std::move(list))};
        }
        case T::object: {
            auto map = std::make_shared<DynMap>();
            for (const auto& [k, v] : j.items()) {
                auto d = toDyn(v, depth + 1);
                if (!d) return std::unexpected(std::move(d.error()));
                map->insert_or_assign(k, std::move(*d));
            }
            return Dyn{std::shared_ptr<const DynMap>(std::move(map))};
        }
        default:
            return Dyn{Other{}};
    }
}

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
    auto body = HttpGet(url, kConnectTimeoutSec, kTotalTimeoutSec, &info);
    if (!body) return std::unexpected(FetchFailure{info.headersReceived, std::move(body.error())});
    return SettingsResponse{info.status, std::move(*body)};
}

Result<std::shared_ptr<const DynMap>> DecodeSettings(std::string_view json) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        return Fail(decoderText(e));
    }
    if (j.is_null()) return std::make_shared<const DynMap>();
    if (!j.is_object()) {
        return Fail(std::string("json: cannot decode ") + j.type_name() +
                    " into a map of settings");
    }
    auto d = toDyn(j, 0);
    if (!d) return std::unexpected(std::move(d.error()));
    return std::get<std::shared_ptr<const DynMap>>(d->v);
}

userConf::userConf(std::string id, bool debug, Deployment dep, SettingsFetch fetch)
    : debug_(debug), id_(std::move(id)), dep_(std::move(dep)), fetch_(std::move(fetch)) {
    if (!fetch_) fetch_ = HttpSettingsFetch;
}

Status userConf::init() {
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
                    std::to_string(resp->status));
    }
    auto m = DecodeSettings(resp->body);
    if (!m) return Wrap("config.(*userConf)init.e4: ", std::move(m.error()));
    cfg_.Publish(std::move(*m));
    return {};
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
