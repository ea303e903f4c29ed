// Validation and decoding of the "clientUsers" settings value.
#include "config/client_users.hpp"

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "internal/json_writer.hpp"
#include "internal/scram.hpp"
#include "utils/logger.hpp"

namespace pellux::config {

namespace {

constexpr std::array<std::string_view, 7> kFields = {"user",       "db",        "mechanism", "salt",
                                                     "iterations", "storedKey", "serverKey"};

// Settings text for an error: quoted, and cut at a character boundary when long.
std::string shown(std::string_view s) {
    constexpr size_t kShown = 64;
    if (s.size() <= kShown) return utils::Quote(s);
    return utils::Quote(s.substr(0, internal::json::PrefixAtCharBoundary(s, kShown))) + "...";
}

// Reads the fields of one entry; every error text starts with the entry's name.
class entryReader {
  public:
    entryReader(const DynMap& m, std::string where) : m_(m), where_(std::move(where)) {}

    std::unexpected<Error> fail(std::string_view field, std::string_view why) const {
        return Fail(where_ + "." + std::string(field) + ": " + std::string(why));
    }

    Result<std::string_view> str(std::string_view field) const {
        const Dyn* d = Config::Lookup(m_, field);
        if (d == nullptr) return fail(field, "missing");
        const auto* s = std::get_if<std::string>(&d->v);
        if (s == nullptr) return fail(field, "not a string");
        return std::string_view(*s);
    }

    Result<std::string> base64(std::string_view field) const {
        auto s = str(field);
        if (!s) return std::unexpected(s.error());
        auto raw = internal::Base64Decode(*s);
        if (!raw) return fail(field, "not Base64");
        return std::move(*raw);
    }

    Result<std::string> key(std::string_view field) const {
        auto k = base64(field);
        if (k && k->size() != internal::kScramKeyBytes)
            return fail(field, "not " + std::to_string(internal::kScramKeyBytes) + " bytes");
        return k;
    }

    Result<std::string> name(std::string_view field) const {
        auto s = str(field);
        if (!s) return std::unexpected(s.error());
        if (!internal::ValidScramUserName(*s))
            return fail(field, "must be 1 to " + std::to_string(internal::kMaxScramUserName) +
                                   " bytes of UTF-8 without NUL");
        return std::string(*s);
    }

    Result<int64_t> iterations() const {
        constexpr std::string_view field = "iterations";
        const Dyn* d = Config::Lookup(m_, field);
        if (d == nullptr) return fail(field, "missing");
        std::optional<int64_t> n;
        if (const auto* i = std::get_if<int64_t>(&d->v)) {
            n = *i;
        } else if (const auto* x = std::get_if<double>(&d->v)) {
            // The range check comes first, so the conversion below cannot overflow.
            if (!std::isfinite(*x) || std::trunc(*x) != *x) return fail(field, "not integral");
            if (*x >= static_cast<double>(internal::ScramClient::kMinIterationsSha256) &&
                *x <= static_cast<double>(internal::ScramClient::kMaxIterations))
                n = static_cast<int64_t>(*x);
        } else {
            return fail(field, "not a number");
        }
        if (!n || *n < internal::ScramClient::kMinIterationsSha256 ||
            *n > internal::ScramClient::kMaxIterations)
            return fail(field, "must lie between " +
                                   std::to_string(internal::ScramClient::kMinIterationsSha256) +
                                   " and " + std::to_string(internal::ScramClient::kMaxIterations));
        return *n;
    }

  private:
    const DynMap& m_;
    std::string where_;
};

Result<internal::ClientUser> entryOf(const Dyn& d, size_t index) {
    std::string where = "clientUsers[" + std::to_string(index) + "]";
    const auto* mp = std::get_if<std::shared_ptr<const DynMap>>(&d.v);
    if (mp == nullptr || *mp == nullptr) return Fail(where + ": not an object");
    const DynMap& m = **mp;
    // The map has no order: the least unknown name is reported, the same every time.
    std::optional<std::string_view> unknown;
    for (const auto& [k, v] : m) {
        bool known = false;
        for (std::string_view f : kFields) known = known || k == f;
        if (!known && (!unknown || k < *unknown)) unknown = k;
    }
    if (unknown) return Fail(where + ": unknown field " + shown(*unknown));

    entryReader r(m, where);
    internal::ClientUser u;
    auto user = r.name("user");
    if (!user) return std::unexpected(user.error());
    u.user = std::move(*user);
    auto db = r.name("db");
    if (!db) return std::unexpected(db.error());
    u.db = std::move(*db);
    auto mech = r.str("mechanism");
    if (!mech) return std::unexpected(mech.error());
    if (*mech != "SCRAM-SHA-256")
        return r.fail("mechanism", shown(*mech) + " is not supported (only \"SCRAM-SHA-256\")");
    auto salt = r.base64("salt");
    if (!salt) return std::unexpected(salt.error());
    if (salt->empty() || salt->size() > kMaxClientUserSalt)
        return r.fail("salt", "must be 1 to " + std::to_string(kMaxClientUserSalt) + " bytes");
    u.salt = std::move(*salt);
    auto iterations = r.iterations();
    if (!iterations) return std::unexpected(iterations.error());
    u.iterations = *iterations;
    auto stored = r.key("storedKey");
    if (!stored) return std::unexpected(stored.error());
    u.storedKey = std::move(*stored);
    auto server = r.key("serverKey");
    if (!server) return std::unexpected(server.error());
    u.serverKey = std::move(*server);
    return u;
}

}  // namespace

Result<std::vector<internal::ClientUser>> ClientUsersOf(const Dyn& value) {
    // A decoder may give a list of strings for a list that holds only strings, or none.
    if (const auto* s = std::get_if<StrList>(&value.v)) {
        if (s->empty()) return std::vector<internal::ClientUser>{};
        return Fail("clientUsers[0]: not an object");
    }
    const auto* l = std::get_if<std::shared_ptr<const DynList>>(&value.v);
    if (l == nullptr || *l == nullptr) return Fail("clientUsers: not a list");
    const DynList* list = l->get();
    if (list->size() > kMaxClientUsers)
        return Fail("clientUsers: more than " + std::to_string(kMaxClientUsers) + " entries");

    std::vector<internal::ClientUser> users;
    users.reserve(list->size());
    std::map<std::pair<std::string_view, std::string_view>, size_t> seen;
    for (size_t i = 0; i < list->size(); ++i) {
        auto u = entryOf((*list)[i], i);
        if (!u) return std::unexpected(u.error());
        users.push_back(std::move(*u));
    }
    // The views point into users, which no longer grows.
    for (size_t i = 0; i < users.size(); ++i) {
        auto [it, fresh] = seen.emplace(
            std::pair{std::string_view(users[i].user), std::string_view(users[i].db)}, i);
        if (!fresh)
            return Fail("clientUsers[" + std::to_string(i) + "]: user " + shown(users[i].user) +
                        " of db " + shown(users[i].db) + " repeats entry " +
                        std::to_string(it->second));
    }
    return users;
}

}  // namespace pellux::config
