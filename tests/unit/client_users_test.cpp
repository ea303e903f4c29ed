// The "clientUsers" settings value: tables of accepted and refused values built as
// dynamic values, and the round trip from a hash-password entry through the settings
// decoder to a login.
#include "config/client_users.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "config/user_conf.hpp"
#include "internal/scram.hpp"
#include "internal/scram_server.hpp"

namespace pellux::config {
namespace {

using internal::Base64Encode;
using internal::ClientUser;

// Fixed rather than random, so that deriving a user's keys twice from the same password gives
// equal bytes; DecodedInOrder relies on this.
const std::string kSalt = "0123456789abcdefghijklmnopqr";

Dyn str(std::string s) {
    return Dyn{std::move(s)};
}

// The map ends up behind a pointer to const, so changes have to be made on the plain DynMap first.
// That is why with and without take and return DynMap, and wrapping comes last.
Dyn mapOf(DynMap m) {
    return Dyn{std::shared_ptr<const DynMap>(std::make_shared<DynMap>(std::move(m)))};
}

Dyn listOf(DynList l) {
    return Dyn{std::shared_ptr<const DynList>(std::make_shared<DynList>(std::move(l)))};
}

// A good entry as the settings decoder gives it (numbers as doubles).
DynMap entry(const std::string& user, const std::string& db = "admin") {
    // The password is "pw-" plus the user name. It is not part of the entry, and DecodedInOrder
    // rebuilds it by the same rule, so the two places must change together.
    ClientUser u = internal::MakeClientUser(user, db, "pw-" + user, kSalt, 4096);
    return DynMap{{"user", str(u.user)},
                  {"db", str(u.db)},
                  {"mechanism", str("SCRAM-SHA-256")},
                  {"salt", str(Base64Encode(u.salt))},
                  {"iterations", Dyn{4096.0}},
                  {"storedKey", str(Base64Encode(u.storedKey))},
                  {"serverKey", str(Base64Encode(u.serverKey))}};
}

// Works on its own copy, so the caller's map stays as it was and calls can nest. insert_or_assign
// lets one helper both replace a field ("salt") and add one that a good entry lacks ("password").
DynMap with(DynMap m, const std::string& key, Dyn value) {
    m.insert_or_assign(key, std::move(value));
    return m;
}

// Erasing an absent key does nothing: a misspelt key would leave a good entry, and the row using
// it would fail because the value is accepted.
DynMap without(DynMap m, const std::string& key) {
    m.erase(key);
    return m;
}

// With a single entry, the error texts of the rows built this way start with "clientUsers[0]".
Dyn one(DynMap m) {
    return listOf({mapOf(std::move(m))});
}

// One refused value and the exact text expected for it.
struct Bad {
    // Becomes part of the test's name, so GoogleTest needs it to be unique in the table and made
    // of letters, digits and underscores.
    const char* name;
    // A function instead of a ready value, so the key derivation inside entry runs in the test
    // that needs it and not while the table is built.
    std::function<Dyn()> value;
    std::string text;
};

class ClientUsersBad : public ::testing::TestWithParam<Bad> {};

TEST_P(ClientUsersBad, RefusedWithText) {
    const Bad& b = GetParam();
    auto users = ClientUsersOf(b.value());
    // Must be an ASSERT, since error() may be read only when no value is held. The streamed size
    // is evaluated only if the assertion fails, which is just when there is a list to ask.
    ASSERT_FALSE(users) << users->size() << " users";
    EXPECT_EQ(users.error().text, b.text);
    // With this kind isNetwork() is false, so a bad setting is not taken for a connection problem.
    EXPECT_EQ(users.error().kind, ErrKind::Other);
}

// Both ends are accepted: the table refuses 4095 and 1000001, while DecodedInOrder passes 4096 and
// 1000000.
const std::string kRange = "must lie between 4096 and 1000000";
// The limit counts bytes, not characters. The rows using it try 0 and 1025 bytes, and "\xC3", a
// lead byte with no continuation byte after it.
const std::string kName = "must be 1 to 1024 bytes of UTF-8 without NUL";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows about a single field start from a good entry and alter that field alone, so nothing else in
// the entry can account for the error.
INSTANTIATE_TEST_SUITE_P(
    All, ClientUsersBad,
    ::testing::Values(
        Bad{"Null", [] { return Dyn{}; }, "clientUsers: not a list"},
        Bad{"String", [] { return str("alice"); }, "clientUsers: not a list"},
        Bad{"Object", [] { return mapOf(entry("alice")); }, "clientUsers: not a list"},
        Bad{"ListOfStrings", [] { return Dyn{StrList{"alice"}}; }, "clientUsers[0]: not an object"},
        Bad{"EntryNotObject",
            [] {
                // The good entry at index 0 shows that the reported index is that of the offending
                // element.
                return listOf({mapOf(entry("a")), str("b")});
            },
            "clientUsers[1]: not an object"},
        Bad{"TooMany",
            [] {
                DynList l;
                // Runs from 0 to 1000 inclusive, giving 1001 elements, one too many. None of them
                // is an object, yet the expected text speaks of the count, so the size has to be
                // checked before the elements.
                for (int i = 0; i <= 1000; ++i) l.push_back(Dyn{Other{}});
                return listOf(std::move(l));
            },
            "clientUsers: more than 1000 entries"},
        Bad{"UnknownField", [] { return one(with(entry("a"), "password", str("x"))); },
            "clientUsers[0]: unknown field \"password\""},
        Bad{"LeastUnknownField",
            [] { return one(with(with(entry("a"), "zz", Dyn{}), "aa", Dyn{})); },
            "clientUsers[0]: unknown field \"aa\""},
        Bad{"MissingUser", [] { return one(without(entry("a"), "user")); },
            "clientUsers[0].user: missing"},
        Bad{"UserNotString", [] { return one(with(entry("a"), "user", Dyn{1.0})); },
            "clientUsers[0].user: not a string"},
        Bad{"EmptyUser", [] { return one(with(entry("a"), "user", str(""))); },
            "clientUsers[0].user: " + kName},
        Bad{"LongUser", [] { return one(with(entry("a"), "user", str(std::string(1025, 'u')))); },
            "clientUsers[0].user: " + kName},
        Bad{"BadUtf8User", [] { return one(with(entry("a"), "user", str("\xC3"))); },
            "clientUsers[0].user: " + kName},
        Bad{"MissingDb", [] { return one(without(entry("a"), "db")); },
            "clientUsers[0].db: missing"},
        Bad{"EmptyDb", [] { return one(with(entry("a"), "db", str(""))); },
            "clientUsers[0].db: " + kName},
        Bad{"MissingMechanism", [] { return one(without(entry("a"), "mechanism")); },
            "clientUsers[0].mechanism: missing"},
        Bad{"OtherMechanism", [] { return one(with(entry("a"), "mechanism", str("SCRAM-SHA-1"))); },
            "clientUsers[0].mechanism: \"SCRAM-SHA-1\" is not supported (only "
            "\"SCRAM-SHA-256\")"},
        Bad{"LowerCaseMechanism",
            [] { return one(with(entry("a"), "mechanism", str("scram-sha-256"))); },
            "clientUsers[0].mechanism: \"scram-sha-256\" is not supported (only "
            "\"SCRAM-SHA-256\")"},
        Bad{"SaltNotBase64", [] { return one(with(entry("a"), "salt", str("abc"))); },
            "clientUsers[0].salt: not Base64"},
        Bad{"SaltEmpty", [] { return one(with(entry("a"), "salt", str(""))); },
            "clientUsers[0].salt: must be 1 to 1024 bytes"},
        Bad{"SaltLong",
            [] { return one(with(entry("a"), "salt", str(Base64Encode(std::string(1025, 's'))))); },
            "clientUsers[0].salt: must be 1 to 1024 bytes"},
        Bad{"SaltNumber", [] { return one(with(entry("a"), "salt", Dyn{3.0})); },
            "clientUsers[0].salt: not a string"},
        Bad{"MissingIterations", [] { return one(without(entry("a"), "iterations")); },
            "clientUsers[0].iterations: missing"},
        Bad{"IterationsString", [] { return one(with(entry("a"), "iterations", str("4096"))); },
            "clientUsers[0].iterations: not a number"},
        Bad{"IterationsBool", [] { return one(with(entry("a"), "iterations", Dyn{true})); },
            "clientUsers[0].iterations: not a number"},
        Bad{"IterationsFraction", [] { return one(with(entry("a"), "iterations", Dyn{4096.5})); },
            "clientUsers[0].iterations: not integral"},
        Bad{"IterationsNaN", [] { return one(with(entry("a"), "iterations", Dyn{kNaN})); },
            "clientUsers[0].iterations: not integral"},
        Bad{"IterationsInf", [] { return one(with(entry("a"), "iterations", Dyn{kInf})); },
            "clientUsers[0].iterations: not integral"},
        Bad{"IterationsLow", [] { return one(with(entry("a"), "iterations", Dyn{4095.0})); },
            "clientUsers[0].iterations: " + kRange},
        Bad{"IterationsHigh", [] { return one(with(entry("a"), "iterations", Dyn{1000001.0})); },
            "clientUsers[0].iterations: " + kRange},
        Bad{"IterationsHuge", [] { return one(with(entry("a"), "iterations", Dyn{-1e300})); },
            "clientUsers[0].iterations: " + kRange},
        Bad{"IterationsIntLow",
            [] { return one(with(entry("a"), "iterations", Dyn{int64_t{4095}})); },
            "clientUsers[0].iterations: " + kRange},
        Bad{"StoredKeyShort",
            [] {
                // Valid Base64 of the wrong length. 31, 32 and 33 bytes all encode to 44
                // characters with padding, so the length can be judged only after decoding.
                return one(with(entry("a"), "storedKey", str(Base64Encode(std::string(31, 'k')))));
            },
            "clientUsers[0].storedKey: not 32 bytes"},
        Bad{"StoredKeyNotBase64", [] { return one(with(entry("a"), "storedKey", str("k=k="))); },
            "clientUsers[0].storedKey: not Base64"},
        Bad{"MissingServerKey", [] { return one(without(entry("a"), "serverKey")); },
            "clientUsers[0].serverKey: missing"},
        Bad{"ServerKeyLong",
            [] {
                return one(with(entry("a"), "serverKey", str(Base64Encode(std::string(33, 'k')))));
            },
            "clientUsers[0].serverKey: not 32 bytes"},
        Bad{"LaterEntry",
            [] {
                return listOf({mapOf(entry("a")), mapOf(entry("b")),
                               mapOf(with(entry("c"), "iterations", Dyn{1.0}))});
            },
            "clientUsers[2].iterations: " + kRange},
        Bad{"Duplicate",
            [] {
                // The error is reported at the later entry, 2, and names the earlier one, 0. User
                // and db together make the repeat: DecodedInOrder has "alice" in both "admin" and
                // "test".
                return listOf({mapOf(entry("a")), mapOf(entry("b")), mapOf(entry("a"))});
            },
            "clientUsers[2]: user \"a\" of db \"admin\" repeats entry 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientUsers, EmptyLists) {
    // An empty list can arrive in either representation. A StrList with elements is refused at its
    // first one, but an empty one has nothing to refuse.
    for (const Dyn& d : {listOf({}), Dyn{StrList{}}}) {
        auto users = ClientUsersOf(d);
        ASSERT_TRUE(users) << users.error().text;
        EXPECT_TRUE(users->empty());
    }
}

TEST(ClientUsers, DecodedInOrder) {
    // "bob" before "alice" would expose sorting by name. The counts come both as int64 and as
    // double, since either form has to be accepted.
    Dyn value = listOf({mapOf(entry("bob")), mapOf(entry("alice")),
                        mapOf(with(entry("alice", "test"), "iterations", Dyn{int64_t{1000000}})),
                        mapOf(with(entry("carol"), "iterations", Dyn{4096.0}))});
    auto users = ClientUsersOf(value);
    ASSERT_TRUE(users) << users.error().text;
    // Stops the test here on a wrong size, because the loop and the checks after it index up to
    // element 3.
    ASSERT_EQ(users->size(), 4u);
    const std::vector<std::pair<std::string, std::string>> names = {
        {"bob", "admin"}, {"alice", "admin"}, {"alice", "test"}, {"carol", "admin"}};
    for (size_t i = 0; i < names.size(); ++i) {
        const ClientUser& u = (*users)[i];
        EXPECT_EQ(u.user, names[i].first);
        EXPECT_EQ(u.db, names[i].second);
        EXPECT_EQ(u.salt, kSalt);
        // 4096 holds even for element 2, whose entry says 1000000: with replaced the number alone
        // and left the keys that entry had derived.
        ClientUser want = internal::MakeClientUser(u.user, u.db, "pw-" + u.user, kSalt, 4096);
        EXPECT_EQ(u.storedKey, want.storedKey);
        EXPECT_EQ(u.serverKey, want.serverKey);
    }
    EXPECT_EQ((*users)[2].iterations, 1000000);
    EXPECT_EQ((*users)[3].iterations, 4096);
}

TEST(ClientUsers, ThousandEntries) {
    // Built once outside the loop, so the keys are derived a single time and not a thousand times.
    const DynMap base = entry("u");
    DynList l;
    // The names "0" to "999" keep the entries distinct; a repeated user and db would be refused.
    // The keys are the same throughout, which is no ground for refusal.
    for (int i = 0; i < 1000; ++i) l.push_back(mapOf(with(base, "user", str(std::to_string(i)))));
    auto users = ClientUsersOf(listOf(std::move(l)));
    ASSERT_TRUE(users) << users.error().text;
    EXPECT_EQ(users->size(), 1000u);
    EXPECT_EQ(users->back().user, "999");
}

// What `pellux -hash-password` prints goes into a settings record, and the user it
// describes can then log in with the password, and with no other.
TEST(ClientUsers, HashPasswordEntryRoundTrip) {
    // The quote in the user name checks that the printed entry is escaped, as the line is pasted
    // unchanged into JSON text below.
    std::string line = internal::ClientUserEntry("app\"user", "admin", "correct horse");
    ASSERT_FALSE(line.empty());
    auto record = DecodeSettings("{\"clientUsers\": [" + line + "]}");
    ASSERT_TRUE(record) << record.error().text;
    const Dyn* value = Config::Lookup(**record, "clientUsers");
    ASSERT_NE(value, nullptr);
    auto users = ClientUsersOf(*value);
    ASSERT_TRUE(users) << users.error().text;
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ((*users)[0].user, "app\"user");
    EXPECT_EQ((*users)[0].iterations, internal::kDefaultScramIterations);

    // Returns the address of an element of users, so that list must stay unchanged while a server
    // uses the lookup. The return type is spelled out because &u and nullptr would deduce
    // different types.
    auto find = [&](std::string_view user, std::string_view db) -> const ClientUser* {
        for (const auto& u : *users)
            if (u.user == user && u.db == db) return &u;
        return nullptr;
    };
    // The wrong password differs by one trailing space, so trimming it anywhere would let the
    // second login through.
    for (const auto& [password, ok] :
         {std::pair{"correct horse", true}, std::pair{"correct horse ", false}}) {
        internal::ScramServer s("admin", find);
        auto c = internal::ScramClient::NewClient(EVP_sha256(), "app\"user", password);
        // The step on empty input prepares the client's opening message, which Out() then hands to
        // the server. False means that the exchange is not finished yet.
        ASSERT_FALSE(c.Step(""));
        auto first = s.Start(c.Out());
        ASSERT_TRUE(first) << first.error().text;
        ASSERT_FALSE(c.Step(*first));
        // False from Step does not tell an unfinished exchange from a failed one, hence this
        // check. The wrong password passes here too, and is refused only in Finish.
        ASSERT_FALSE(c.Err()) << c.Err()->text;
        auto final = s.Finish(c.Out());
        EXPECT_EQ(final.has_value(), ok) << password;
        EXPECT_EQ(s.Authenticated(), ok);
        // A refused login has no final message to dereference. In SCRAM that message carries the
        // server's signature, so the client's last step also tests the serverKey of the entry.
        if (final) {
            EXPECT_TRUE(c.Step(*final));
            EXPECT_FALSE(c.Err());
        }
    }
}

}  // namespace
}  // namespace pellux::config
