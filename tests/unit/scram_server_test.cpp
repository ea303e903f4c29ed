// SCRAM-SHA-256 server: whole conversations against the project's client, the RFC 7677
// worked example, unknown users, tables of malformed client messages, steps out of order,
// and the hash-password entry.
#include "internal/scram_server.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/scram.hpp"

namespace pellux::internal {
namespace {

// The SCRAM-SHA-256 exchange of RFC 7677.
constexpr const char* kRfcSalt = "W22ZaJ0SNY7soEsUEjb6gQ==";
constexpr const char* kRfcClientNonce = "rOprNGfwEbeRWgbNEkqO";
// Set through SetNonce in place of a random server nonce, which makes the whole exchange
// reproducible byte for byte.
constexpr const char* kRfcServerNonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
constexpr const char* kRfcClientFirst = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
constexpr const char* kRfcServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The client nonce followed directly by the server nonce. Both constants above must stay in step
// with it, as must kRfcServerFirst, which repeats the same text.
constexpr const char* kRfcNonce = "rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
// Depends on the password, the salt, the count and the full text of the exchange, so a change to
// one of those constants makes it wrong.
constexpr const char* kRfcProof = "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr const char* kRfcServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// "biws" is the Base64 of "n,,", the gs2 header that opens kRfcClientFirst. The client has to echo
// that header here, so the two must change together.
std::string rfcClientFinal() {
    return std::string("c=biws,r=") + kRfcNonce + ",p=" + kRfcProof;
}

// A user table the Find callback searches; logins go to "admin" unless a test says else.
struct Users {
    std::vector<ClientUser> list;
    ScramServer::Find find() const {
        // The callback keeps a pointer to this Users and hands out pointers into its list. The
        // Users object must therefore outlive the server and stay where it is, and the list must
        // not grow or shrink while a returned pointer is in use. The tests declare users before
        // the server, so it is destroyed after it.
        return [this](std::string_view user, std::string_view db) -> const ClientUser* {
            for (const auto& u : list)
                if (u.user == user && u.db == db) return &u;
            // A user is matched on both name and database, so the right name in another database
            // also ends here.
            return nullptr;
        };
    }
};

Users rfcUsers() {
    return Users{{MakeClientUser("user", "admin", "pencil", *Base64Decode(kRfcSalt), 4096)}};
}

// Takes a reference because the server's callback goes on reading the caller's object. Passing a
// temporary such as rfcUsers() directly would leave the callback with a dangling pointer.
ScramServer rfcServer(const Users& users) {
    ScramServer s("admin", users.find());
    s.SetNonce(kRfcServerNonce);
    return s;
}

// The secrets of the RFC user that no error text may hold.
std::vector<std::string> rfcSecrets(const Users& users) {
    const ClientUser& u = users.list.at(0);
    // The two keys are looked for in Base64, the form ClientUserEntry writes them in.
    return {"pencil", kRfcProof, Base64Encode(u.storedKey), Base64Encode(u.serverKey)};
}

// An empty string must not be among the secrets: find reports it at position 0 in whatever text it
// searches, so the check would fail for a harmless error.
void expectNoSecret(const Error& e, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) EXPECT_EQ(e.text.find(s), std::string::npos) << e.text;
}

// Follows the step count through a good conversation: 0 before Start, 1 once the server-first
// message is out, 2 after Finish. Both replies are compared in full, so field order and encoding
// are fixed as well as the cryptography.
TEST(ScramServer, Rfc7677Example) {
    Users users = rfcUsers();
    ScramServer s = rfcServer(users);
    EXPECT_EQ(s.Step(), 0);
    EXPECT_EQ(s.User(), "");
    auto first = s.Start(kRfcClientFirst);
    // The streamed part of a gtest assertion is evaluated only when the assertion fails, so
    // error() is not called on a result that holds a value. The same pattern is used throughout
    // these tests.
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(*first, kRfcServerFirst);
    EXPECT_EQ(s.Step(), 1);
    EXPECT_EQ(s.User(), "user");
    // Having found the user proves nothing yet; the flag may turn true only after Finish has
    // checked the proof.
    EXPECT_FALSE(s.Authenticated());
    auto final = s.Finish(rfcClientFinal());
    ASSERT_TRUE(final) << final.error().text;
    EXPECT_EQ(*final, kRfcServerFinal);
    EXPECT_EQ(s.Step(), 2);
    EXPECT_TRUE(s.Authenticated());
}

// The client side of the RFC formulas, for gs2 headers the project's client never sends.
std::string clientFinalFor(std::string_view password, const std::string& salt, int64_t iterations,
                           std::string_view gs2, std::string_view bare,
                           std::string_view serverFirst, std::string_view nonce) {
    std::string salted = Hi(EVP_sha256(), password, salt, iterations);
    unsigned char key[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The 10 is the length of "Client Key" without its terminating NUL. Counting the NUL would
    // give another key, and the server would reject the proof.
    HMAC(EVP_sha256(), salted.data(), static_cast<int>(salted.size()),
         reinterpret_cast<const unsigned char*>("Client Key"), 10, key, &len);
    unsigned char stored[SHA256_DIGEST_LENGTH];
    SHA256(key, len, stored);
    // The binding is the Base64 of the exact gs2 header sent in the first message: "y,," becomes
    // "eSws", and "n,a=user," becomes "bixhPXVzZXIs".
    std::string withoutProof = "c=" + Base64Encode(gs2) + ",r=" + std::string(nonce);
    // The signed text is built from the same bytes that crossed the wire: the first message
    // without its gs2 header, the server's reply, and the final message up to but excluding ",p=".
    // One differing byte on either side changes the signature.
    std::string authMsg = std::string(bare) + "," + std::string(serverFirst) + "," + withoutProof;
    unsigned char sig[EVP_MAX_MD_SIZE];
    unsigned int sigLen = 0;
    // Keyed with the hash of the client key, which is what the server stores, so both sides can
    // compute this signature without the server holding the client key.
    HMAC(EVP_sha256(), stored, sizeof stored,
         reinterpret_cast<const unsigned char*>(authMsg.data()), authMsg.size(), sig, &sigLen);
    std::string proof(len, '\0');
    // XOR hides the client key behind the signature. The server undoes it with its own signature,
    // hashes the result and compares that with the stored key. Both inputs are 32 bytes long with
    // SHA-256, so len fits both arrays.
    for (unsigned int i = 0; i < len; ++i) proof[i] = static_cast<char>(key[i] ^ sig[i]);
    return withoutProof + ",p=" + Base64Encode(proof);
}

struct Login {
    // Becomes part of the gtest name, so it must be unique within the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::string user;
    std::string password;
};

class ScramServerLogin : public ::testing::TestWithParam<Login> {};

// The project's client and this server agree, and each accepts the other's signature.
TEST_P(ScramServerLogin, ConversationWithScramClient) {
    const Login& l = GetParam();
    std::string salt = "0123456789abcdefghijklmnopqr";
    // The second entry shares salt and count with the first, so the lookup has to tell the two
    // apart by name.
    Users users{{MakeClientUser(l.user, "admin", l.password, salt, 4096),
                 MakeClientUser("other", "admin", "x", salt, 4096)}};
    ScramServer s("admin", users.find());
    auto c = ScramClient::NewClient(EVP_sha256(), l.user, l.password);
    // Step returns false while the conversation is still going on and true once it is complete.
    // This first call, with no input, makes the client prepare its opening message, which Out then
    // returns.
    ASSERT_FALSE(c.Step(""));
    auto first = s.Start(c.Out());
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(s.User(), l.user);
    ASSERT_FALSE(c.Step(*first));
    // A false result from Step does not by itself say that all is well, so Err is asked separately
    // before the client's answer is used.
    ASSERT_FALSE(c.Err()) << c.Err()->text;
    auto final = s.Finish(c.Out());
    ASSERT_TRUE(final) << final.error().text;
    EXPECT_TRUE(s.Authenticated());
    // The client finishes only after checking the server's signature, so this covers the server's
    // proof of itself as well.
    EXPECT_TRUE(c.Step(*final));
    EXPECT_FALSE(c.Err()) << c.Err()->text;
}

// "a,b=c,,==" has to cross the wire as "a=2Cb=3Dc=2C=2C=3D=3D", because a bare comma would end the
// field, yet User() must give back the plain name. LongestName sits exactly on the length limit.
INSTANTIATE_TEST_SUITE_P(
    All, ScramServerLogin,
    ::testing::Values(Login{"Plain", "alice", "s3cret"},
                      Login{"CommaAndEquals", "a,b=c,,==", "p,w=d"},
                      Login{"Utf8", "j\xC3\xBCrgen \xE2\x82\xAC", "p\xC3\xA4ss"},
                      Login{"EmptyPassword", "nopass", ""},
                      Login{"LongestName", std::string(kMaxScramUserName, 'u'), "pw"}),
    [](const auto& info) { return std::string(info.param.name); });

// gs2 headers and extensions the project's client does not send, with the channel binding
// the client must then echo.
struct Header {
    const char* name;
    // Includes the closing comma, so that the bare message can be appended directly.
    std::string gs2;
    std::string bareSuffix;  // after "n=user,r=abc"
};

class ScramServerHeader : public ::testing::TestWithParam<Header> {};

TEST_P(ScramServerHeader, Accepted) {
    const Header& h = GetParam();
    Users users = rfcUsers();
    ScramServer s = rfcServer(users);
    // Kept apart from the gs2 header because the signed text starts here, while the header enters
    // it only through the "c=" field.
    std::string bare = "n=user,r=abc" + h.bareSuffix;
    auto first = s.Start(h.gs2 + bare);
    ASSERT_TRUE(first) << first.error().text;
    std::string nonce = std::string("abc") + kRfcServerNonce;
    EXPECT_EQ(*first, "r=" + nonce + ",s=" + kRfcSalt + ",i=4096");
    auto final = s.Finish(
        clientFinalFor("pencil", *Base64Decode(kRfcSalt), 4096, h.gs2, bare, *first, nonce));
    ASSERT_TRUE(final) << final.error().text;
    EXPECT_TRUE(s.Authenticated());
}

// The extensions row has a value that itself contains "=", which must be accepted. Being part of
// the bare message, the extensions are also covered by the proof, so a server that dropped them
// from the signed text would fail this row.
INSTANTIATE_TEST_SUITE_P(All, ScramServerHeader,
                         ::testing::Values(Header{"NoBinding", "n,,", ""},
                                           Header{"ClientCouldBind", "y,,", ""},
                                           Header{"AuthzidIsUser", "n,a=user,", ""},
                                           Header{"Extensions", "n,,", ",x=1,Y=a=b"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScramServer, EscapedAuthzidMatchesEscapedUser) {
    Users users{{MakeClientUser("us=er", "admin", "pencil", *Base64Decode(kRfcSalt), 4096)}};
    ScramServer s("admin", users.find());
    // Both fields decode "=3D" to "=", giving "us=er", the name in the table. Looking up the
    // undecoded text would miss the user.
    auto first = s.Start("y,a=us=3Der,n=us=3Der,r=abc");
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(s.User(), "us=er");
}

TEST(ScramServer, WrongPasswordAndUnknownUserFailAlike) {
    Users users = rfcUsers();
    // Runs one conversation on a new server and returns the error of its Finish. It uses EXPECT
    // rather than ASSERT because a failing ASSERT executes a plain return, which does not compile
    // in a lambda that returns an Error.
    auto attempt = [&](std::string_view db, std::string_view password) {
        ScramServer s(std::string(db), users.find());
        auto c = ScramClient::NewClient(EVP_sha256(), "user", std::string(password));
        EXPECT_FALSE(c.Step(""));
        auto first = s.Start(c.Out());
        // Start succeeds for the unknown user too; the refusal comes only at Finish, as it does
        // for a wrong password.
        EXPECT_TRUE(first) << first.error().text;
        // value_or keeps a failed Start from being dereferenced, since the EXPECT above lets the
        // lambda run on.
        EXPECT_FALSE(c.Step(first.value_or("")));
        EXPECT_FALSE(c.Err());
        auto final = s.Finish(c.Out());
        EXPECT_FALSE(s.Authenticated());
        EXPECT_EQ(s.Step(), 2);
        EXPECT_FALSE(final);
        return final ? Error{} : final.error();
    };
    Error wrong = attempt("admin", "pencil!");
    Error unknown = attempt("test", "pencil");  // the user exists, in another database
    EXPECT_EQ(wrong.kind, ErrKind::Auth);
    EXPECT_EQ(unknown.kind, ErrKind::Auth);
    // Identical texts keep the client from learning whether the name exists in that database.
    EXPECT_EQ(wrong.text, unknown.text);
    EXPECT_NE(wrong.text.find("\"user\""), std::string::npos) << wrong.text;
    expectNoSecret(wrong, rfcSecrets(users));
}

// Splits a server-first message into nonce, salt and count.
struct ServerFirst {
    std::string nonce, salt;
    int64_t iterations = 0;
};
std::optional<ServerFirst> parseServerFirst(std::string_view m) {
    size_t s = m.find(",s="), i = m.find(",i=");
    // The i < s test must come before the length i - s - 3 is computed, because size_t would wrap
    // around if the count stood before the salt.
    if (!m.starts_with("r=") || s == std::string_view::npos || i == std::string_view::npos || i < s)
        return std::nullopt;
    auto salt = Base64Decode(m.substr(s + 3, i - s - 3));
    if (!salt) return std::nullopt;
    // For "r=abcX,s=QUJD,i=4096", s is 6 and i is 13: the nonce is the 4 characters from 2, the
    // salt text the 4 characters from 9, and the count starts at 16. stoll throws when no number
    // stands there.
    return ServerFirst{std::string(m.substr(2, s - 2)), *salt,
                       std::stoll(std::string(m.substr(i + 3)))};
}

TEST(ScramServer, UnknownUserGetsStableWellFormedServerFirst) {
    Users users = rfcUsers();
    // A new server is built for each call, so whatever stays equal between calls cannot come from
    // state kept in one server object.
    auto firstFor = [&](std::string_view db, std::string_view msg) {
        ScramServer s(std::string(db), users.find());
        auto first = s.Start(msg);
        EXPECT_TRUE(first) << first.error().text;
        EXPECT_EQ(s.Step(), 1);
        auto p = parseServerFirst(first.value_or(""));
        EXPECT_TRUE(p) << first.value_or("");
        return p.value_or(ServerFirst{});
    };
    ServerFirst a = firstFor("admin", "n,,n=nobody,r=abc");
    EXPECT_TRUE(a.nonce.starts_with("abc")) << a.nonce;
    // The 3 is the length of the client's "abc"; the server must add at least 24 characters of its
    // own.
    EXPECT_GE(a.nonce.size(), 3u + 24u);
    EXPECT_EQ(a.salt.size(), kScramSaltBytes);
    EXPECT_EQ(a.iterations, kDefaultScramIterations);
    ServerFirst again = firstFor("admin", "n,,n=nobody,r=xyz");
    // The salt stays the same although the client nonce and the server object differ. A salt that
    // changed from one attempt to the next would give away that the user does not exist.
    EXPECT_EQ(again.salt, a.salt);
    // The first three characters are cut off because "abc" and "xyz" differ anyway and would let
    // the check pass without a fresh server part.
    EXPECT_NE(again.nonce.substr(3), a.nonce.substr(3));  // fresh server nonces
    // The invented salt depends on the user name and, as the next check shows, on the database.
    EXPECT_NE(firstFor("admin", "n,,n=nobody2,r=abc").salt, a.salt);
    EXPECT_NE(firstFor("test", "n,,n=nobody,r=abc").salt, a.salt);
}

// The binding, nonce and proof length are all in order here, and the proof is the right one for
// this user in "admin". Only the database differs, so the failure comes from the lookup and not
// from the form of the message.
TEST(ScramServer, UnknownUserFailsWithAValidLookingProof) {
    Users users = rfcUsers();
    ScramServer s("test", users.find());
    s.SetNonce(kRfcServerNonce);
    auto first = s.Start(kRfcClientFirst);
    ASSERT_TRUE(first) << first.error().text;
    auto final = s.Finish(rfcClientFinal());
    ASSERT_FALSE(final);
    EXPECT_EQ(final.error().kind, ErrKind::Auth);
    EXPECT_FALSE(s.Authenticated());
}

struct BadFirst {
    const char* name;
    std::string message;
    std::string why;  // a part of the error text that names the reason
    // Rows that leave this out expect Other, the kind for malformed input. Auth is for a
    // well-formed message that is refused, as in the row that asks to act as another user.
    ErrKind kind = ErrKind::Other;
};

class ScramServerBadFirst : public ::testing::TestWithParam<BadFirst> {};

TEST_P(ScramServerBadFirst, FailsAndEndsTheConversation) {
    const BadFirst& b = GetParam();
    Users users = rfcUsers();
    ScramServer s = rfcServer(users);
    auto first = s.Start(b.message);
    ASSERT_FALSE(first) << *first;
    EXPECT_EQ(first.error().kind, b.kind) << first.error().text;
    EXPECT_NE(first.error().text.find(b.why), std::string::npos) << first.error().text;
    EXPECT_TRUE(first.error().text.starts_with("scramServer.Start: ")) << first.error().text;
    // The bound also holds for the oversize rows, so an error text cannot repeat a whole client
    // message or an overlong name.
    EXPECT_LT(first.error().text.size(), 400u);
    // A failed Start goes straight to the last step, which is why the valid final message below is
    // refused.
    EXPECT_EQ(s.Step(), 2);
    EXPECT_FALSE(s.Authenticated());
    // Not even the right final message rescues it.
    EXPECT_FALSE(s.Finish(rfcClientFinal()));
    EXPECT_FALSE(s.Authenticated());
}

// These are matched as substrings of the server's error texts, so rewording an error there means
// changing it here. Names ending in 1 belong to Start, those ending in 2 to Finish.
const std::string kHeader = "does not begin with a gs2 header";
const std::string kFields1 = "lacks \"n=\" user and \"r=\" nonce";
const std::string kName = "not well-formed UTF-8";
const std::string kEscape = "bad escape in the user name";
const std::string kExt1 = "malformed field after the nonce";
const std::string kMext = "mandatory extension";
// The rows with a space or a DEL byte in the nonce expect this text too.
const std::string kNonce1 = "client nonce is empty";

// "=2D" is a bad escape because only "=2C" and "=3D" exist. The NUL row passes its length, 16,
// since a plain literal would stop at the NUL. The overlong and surrogate rows have the bit
// pattern of UTF-8 but encode forbidden values. In the last row the fixed part takes 12 bytes, so
// limit - 11 letters make the message one byte too long.
INSTANTIATE_TEST_SUITE_P(
    All, ScramServerBadFirst,
    ::testing::Values(
        BadFirst{"Empty", "", kHeader}, BadFirst{"BareWithoutHeader", "n=user,r=abc", kHeader},
        BadFirst{"UnknownFlag", "x,,n=user,r=abc", kHeader},
        BadFirst{"FlagWithoutComma", "n", kHeader},
        BadFirst{"HeaderUnterminated", "n,a=user", "unterminated gs2 header"},
        BadFirst{"ChannelBinding", "p=tls-server-end-point,,n=user,r=abc",
                 "channel binding is not supported"},
        BadFirst{"AuthzidNotA", "n,b=user,n=user,r=abc", "malformed authorization identity"},
        BadFirst{"AuthzidEmpty", "n,a=,n=user,r=abc", "malformed authorization identity"},
        BadFirst{"AuthzidOther", "n,a=admin,n=user,r=abc",
                 "authorization identity differs from the user \"user\"", ErrKind::Auth},
        BadFirst{"AuthzidBadEscape", "n,a=us=2,n=user,r=abc",
                 "bad escape in the authorization identity"},
        BadFirst{"MissingNonce", "n,,n=user", kFields1},
        BadFirst{"MissingUser", "n,,r=abc", kFields1},
        BadFirst{"WrongOrder", "n,,r=abc,n=user", kFields1},
        BadFirst{"MandatoryExtension", "n,,m=x,n=user,r=abc", kMext},
        BadFirst{"MandatoryExtensionLate", "n,,n=user,r=abc,m=x", kMext},
        BadFirst{"BadExtension", "n,,n=user,r=abc,xy", kExt1},
        BadFirst{"DigitExtension", "n,,n=user,r=abc,1=x", kExt1},
        BadFirst{"EmptyExtension", "n,,n=user,r=abc,", kExt1},
        BadFirst{"EmptyUser", "n,,n=,r=abc", kName},
        BadFirst{"BadEscape", "n,,n=us=2Der,r=abc", kEscape},
        BadFirst{"CutEscape", "n,,n=user=3,r=abc", kEscape},
        BadFirst{"BareEquals", "n,,n=us=er,r=abc", kEscape},
        BadFirst{"InvalidUtf8", "n,,n=\xFFuser,r=abc", kName},
        BadFirst{"Overlong", "n,,n=\xC0\xAF,r=abc", kName},
        BadFirst{"Surrogate", "n,,n=\xED\xA0\x80,r=abc", kName},
        BadFirst{"NulInUser", std::string("n,,n=us\0er,r=abc", 16), kName},
        BadFirst{"EmptyNonce", "n,,n=user,r=", kNonce1},
        BadFirst{"SpaceInNonce", "n,,n=user,r=a c", kNonce1},
        BadFirst{"ControlInNonce", "n,,n=user,r=ab\x7F", kNonce1},
        BadFirst{"UserTooLong", "n,,n=" + std::string(kMaxScramUserName + 1, 'u') + ",r=abc",
                 "user name longer than 1024 bytes"},
        // Each =2C is three bytes sent for one byte of name.
        BadFirst{"EscapedUserTooLong",
                 "n,,n=" +
                     [] {
                         std::string s;
                         // The inclusive bound gives 1025 escapes, one more than a name may have.
                         // They take 3075 bytes, and the whole message 3086, which is below the
                         // 4096-byte limit, so it is the name limit that trips.
                         for (size_t i = 0; i <= kMaxScramUserName; ++i) s += "=2C";
                         return s;
                     }() +
                     ",r=abc",
                 "user name longer than 1024 bytes"},
        BadFirst{"Oversize", "n,,n=user,r=" + std::string(kMaxScramClientMessage - 11, 'a'),
                 "longer than 4096 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScramServer, MessageOfExactlyTheLimitIsRead) {
    Users users = rfcUsers();
    ScramServer s = rfcServer(users);
    // "n,,n=user,r=" is 12 bytes, so the filler brings the message exactly to the limit, which is
    // inclusive.
    std::string m = "n,,n=user,r=" + std::string(kMaxScramClientMessage - 12, 'a');
    ASSERT_EQ(m.size(), kMaxScramClientMessage);
    auto first = s.Start(m);
    EXPECT_TRUE(first) << first.error().text;
}

struct BadFinal {
    const char* name;
    std::string message;
    std::string why;  // a part of the error text that names the reason
    ErrKind kind = ErrKind::Other;
};

class ScramServerBadFinal : public ::testing::TestWithParam<BadFinal> {};

TEST_P(ScramServerBadFinal, Fails) {
    const BadFinal& b = GetParam();
    Users users = rfcUsers();
    ScramServer s = rfcServer(users);
    // Each row starts from a valid step 1, so the error can only come from the final message.
    ASSERT_TRUE(s.Start(kRfcClientFirst));
    auto final = s.Finish(b.message);
    ASSERT_FALSE(final) << *final;
    EXPECT_EQ(final.error().kind, b.kind) << final.error().text;
    EXPECT_NE(final.error().text.find(b.why), std::string::npos) << final.error().text;
    EXPECT_TRUE(final.error().text.starts_with("scramServer.Finish: ")) << final.error().text;
    EXPECT_EQ(s.Step(), 2);
    EXPECT_FALSE(s.Authenticated());
    // Several rows carry the correct proof in a message that fails for another reason, so an error
    // that quoted its input would be caught here.
    expectNoSecret(final.error(), rfcSecrets(users));
    // The right message after a wrong one is too late.
    EXPECT_FALSE(s.Finish(rfcClientFinal()));
    EXPECT_FALSE(s.Authenticated());
}

// Held as std::string so that the table can join them to literals with +, which does not work
// between two C strings.
const std::string kN = kRfcNonce;
const std::string kP = kRfcProof;

const std::string kFields2 = "lacks \"c=\" channel binding, \"r=\" nonce and \"p=\" proof";
const std::string kExt2 = "malformed field before the proof";
const std::string kBinding = "channel binding differs";
const std::string kNonce2 = "nonce differs";
const std::string kLength = "client proof is not 32 bytes long";
const std::string kWrong = "authentication failed for user \"user\"";

// With two proofs the last one counts, and the first is then a malformed field before it. "eSws"
// decodes to "y,,", a valid header but not the one sent. Cutting one character leaves 43, which is
// not a multiple of four and so not Base64. The 31- and 33-byte proofs stand on either side of the
// required 32.
INSTANTIATE_TEST_SUITE_P(
    All, ScramServerBadFinal,
    ::testing::Values(
        BadFinal{"Empty", "", kFields2}, BadFinal{"OnlyBinding", "c=biws", kFields2},
        BadFinal{"MissingProof", "c=biws,r=" + kN, kFields2},
        BadFinal{"MissingBinding", "r=" + kN + ",p=" + kP, kFields2},
        BadFinal{"WrongOrder", "r=" + kN + ",c=biws,p=" + kP, kFields2},
        BadFinal{"ProofNotLast", "c=biws,p=" + kP + ",r=" + kN, kFields2},
        BadFinal{"FieldAfterProof", "c=biws,r=" + kN + ",p=" + kP + ",x=1", kFields2},
        BadFinal{"TwoProofs", "c=biws,r=" + kN + ",p=" + kP + ",p=" + kP, kExt2},
        BadFinal{"MandatoryExtension", "c=biws,r=" + kN + ",m=1,p=" + kP, kExt2},
        BadFinal{"BadExtension", "c=biws,r=" + kN + ",xy,p=" + kP, kExt2},
        BadFinal{"BindingNotBase64", "c=bi!s,r=" + kN + ",p=" + kP, "not Base64"},
        BadFinal{"BindingOfOtherHeader", "c=eSws,r=" + kN + ",p=" + kP, kBinding, ErrKind::Auth},
        BadFinal{"BindingWithData", "c=" + Base64Encode("n,,xyz") + ",r=" + kN + ",p=" + kP,
                 kBinding, ErrKind::Auth},
        BadFinal{"ClientNonceOnly", "c=biws,r=" + std::string(kRfcClientNonce) + ",p=" + kP,
                 kNonce2, ErrKind::Auth},
        BadFinal{"NonceLonger", "c=biws,r=" + kN + "x,p=" + kP, kNonce2, ErrKind::Auth},
        BadFinal{"NonceShorter", "c=biws,r=" + kN.substr(0, kN.size() - 1) + ",p=" + kP, kNonce2,
                 ErrKind::Auth},
        BadFinal{"ProofNotBase64", "c=biws,r=" + kN + ",p=" + kP.substr(1),
                 "client proof is not Base64"},
        BadFinal{"ProofEmpty", "c=biws,r=" + kN + ",p=", kLength},
        BadFinal{"ProofShort", "c=biws,r=" + kN + ",p=" + Base64Encode(std::string(31, 'x')),
                 kLength},
        BadFinal{"ProofLong", "c=biws,r=" + kN + ",p=" + Base64Encode(std::string(33, 'x')),
                 kLength},
        BadFinal{"ProofOneBitOff",
                 "c=biws,r=" + kN + ",p=" +
                     [] {
                         std::string p = *Base64Decode(kRfcProof);
                         // Flips one bit and encodes again, so the proof is still valid Base64 of
                         // 32 bytes and fails in the key comparison rather than in a format check.
                         p[7] = static_cast<char>(p[7] ^ 0x10);
                         return Base64Encode(p);
                     }(),
                 kWrong, ErrKind::Auth},
        // Well-formed, but the extension is part of the signed text the proof no longer fits.
        BadFinal{"ExtensionChangesSignedText", "c=biws,r=" + kN + ",x=1,p=" + kP, kWrong,
                 ErrKind::Auth},
        BadFinal{"Oversize",
                 "c=biws,r=" + kN + ",x=" + std::string(kMaxScramClientMessage, 'a') + ",p=" + kP,
                 "longer than 4096 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScramServer, StepsOutOfOrder) {
    Users users = rfcUsers();
    {
        ScramServer s = rfcServer(users);
        // Finish before Start is not merely ignored: it ends the conversation, so the valid Start
        // after it fails as well.
        EXPECT_FALSE(s.Finish(rfcClientFinal()));
        EXPECT_EQ(s.Step(), 2);
        EXPECT_FALSE(s.Start(kRfcClientFirst));
        EXPECT_FALSE(s.Authenticated());
    }
    {
        ScramServer s = rfcServer(users);
        ASSERT_TRUE(s.Start(kRfcClientFirst));
        // The repeated Start also spoils the one that succeeded, and the correct final message is
        // no longer accepted.
        auto again = s.Start(kRfcClientFirst);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, ErrKind::Other);
        EXPECT_EQ(s.Step(), 2);
        EXPECT_FALSE(s.Finish(rfcClientFinal()));
        EXPECT_FALSE(s.Authenticated());
    }
    {
        ScramServer s = rfcServer(users);
        ASSERT_TRUE(s.Start(kRfcClientFirst));
        ASSERT_TRUE(s.Finish(rfcClientFinal()));
        // Calls after a completed login fail but must not take back its result.
        EXPECT_FALSE(s.Finish(rfcClientFinal()));
        EXPECT_FALSE(s.Start(kRfcClientFirst));
        EXPECT_EQ(s.Step(), 2);
        EXPECT_TRUE(s.Authenticated());  // the earlier Finish did succeed
    }
}

TEST(ScramServer, UnusableStoredCredentialsAreRefused) {
    Users users = rfcUsers();
    // One byte short of kScramKeyBytes. Start must notice this by itself, before a reply goes out,
    // and report Other, since the fault lies in the table and not with the client.
    users.list[0].storedKey.pop_back();
    ScramServer s = rfcServer(users);
    auto first = s.Start(kRfcClientFirst);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, ErrKind::Other);
    EXPECT_EQ(s.Step(), 2);
}

// Without a lookup function the server treats the user as unknown: Start still answers, and the
// refusal comes at Finish.
TEST(ScramServer, NullFindKnowsNoUser) {
    ScramServer s("admin", nullptr);
    s.SetNonce(kRfcServerNonce);
    ASSERT_TRUE(s.Start(kRfcClientFirst));
    auto final = s.Finish(rfcClientFinal());
    ASSERT_FALSE(final);
    EXPECT_EQ(final.error().kind, ErrKind::Auth);
}

TEST(ClientUserEntry, ParsesBackToTheSameKeys) {
    struct Case {
        std::string user, db, password;
        int64_t iterations;
    };
    std::set<std::string> salts;
    for (const Case& c : {Case{"alice", "admin", "pw", kDefaultScramIterations},
                          Case{"q\"u\\o</script>\n\x01", "my db", "p\xC3\xA4ss", 4096},
                          Case{"\xE2\x82\xAC", "admin", "", 4096}}) {
        std::string text = ClientUserEntry(c.user, c.db, c.password, c.iterations);
        ASSERT_FALSE(text.empty());
        // One case has a newline in the user name, so this holds only if the entry escapes it.
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        auto j = nlohmann::json::parse(text);
        ASSERT_TRUE(j.is_object());
        // The seven members are the ones read below. A member added to the entry fails this count,
        // which also guards against the password being written out.
        EXPECT_EQ(j.size(), 7u);
        EXPECT_EQ(j.at("user").get<std::string>(), c.user);
        EXPECT_EQ(j.at("db").get<std::string>(), c.db);
        EXPECT_EQ(j.at("mechanism").get<std::string>(), "SCRAM-SHA-256");
        EXPECT_EQ(j.at("iterations").get<int64_t>(), c.iterations);
        auto salt = Base64Decode(j.at("salt").get<std::string>());
        ASSERT_TRUE(salt);
        EXPECT_EQ(salt->size(), kScramSaltBytes);
        salts.insert(*salt);
        // The keys are derived again from the password and the salt read from the entry, so a
        // match shows that the entry alone is enough to check a login.
        ClientUser u = MakeClientUser(c.user, c.db, c.password, *salt, c.iterations);
        // Compares an optional with a string: a failed decode is simply unequal, so nothing is
        // dereferenced.
        EXPECT_EQ(Base64Decode(j.at("storedKey").get<std::string>()), u.storedKey);
        EXPECT_EQ(Base64Decode(j.at("serverKey").get<std::string>()), u.serverKey);
        EXPECT_EQ(u.storedKey.size(), kScramKeyBytes);
        EXPECT_EQ(u.serverKey.size(), kScramKeyBytes);
    }
    EXPECT_EQ(salts.size(), 3u);  // a fresh salt each time
}

TEST(ClientUserEntry, DefaultIterations) {
    std::string text = ClientUserEntry("alice", "admin", "pw");
    ASSERT_FALSE(text.empty());
    // The count is written as a number, so a changed default shows up here.
    EXPECT_EQ(nlohmann::json::parse(text).at("iterations").get<int64_t>(), 15000);
}

// Each row has one bad argument among good ones. A refusal is an empty string, which callers must
// check for before they use the entry.
TEST(ClientUserEntry, Refusals) {
    struct Case {
        const char* name;
        std::string user, db;
        int64_t iterations;
    };
    for (const Case& c : {
             Case{"EmptyUser", "", "admin", 15000},
             Case{"EmptyDb", "alice", "", 15000},
             Case{"LongUser", std::string(kMaxScramUserName + 1, 'u'), "admin", 15000},
             Case{"BadUtf8User", "al\xFFice", "admin", 15000},
             Case{"NulInDb", "alice", std::string("ad\0min", 6), 15000},
             Case{"FewIterations", "alice", "admin", ScramClient::kMinIterationsSha256 - 1},
             Case{"ManyIterations", "alice", "admin", ScramClient::kMaxIterations + 1},
         }) {
        EXPECT_EQ(ClientUserEntry(c.user, c.db, "hunter2", c.iterations), "") << c.name;
    }
    // Both limits are inclusive: the rows above fail one step outside them.
    EXPECT_NE(ClientUserEntry("alice", "admin", "pw", ScramClient::kMinIterationsSha256), "");
    EXPECT_NE(ClientUserEntry("alice", "admin", "pw", ScramClient::kMaxIterations), "");
}

TEST(ScramServer, ValidScramUserName) {
    EXPECT_TRUE(ValidScramUserName("a"));
    // Commas and equals signs are allowed in the name itself; escaping concerns only the message.
    EXPECT_TRUE(ValidScramUserName("\xF0\x9F\x98\x80,="));
    EXPECT_TRUE(ValidScramUserName(std::string(kMaxScramUserName, 'x')));
    EXPECT_FALSE(ValidScramUserName(""));
    // The limit counts bytes, not characters.
    EXPECT_FALSE(ValidScramUserName(std::string(kMaxScramUserName + 1, 'x')));
    EXPECT_FALSE(ValidScramUserName("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(ValidScramUserName("\xE2\x82"));          // cut short
    EXPECT_FALSE(ValidScramUserName("\x80"));
    // Built with an explicit length, because the literal "\0" would convert to an empty name and
    // repeat the empty case.
    EXPECT_FALSE(ValidScramUserName(std::string(1, '\0')));
}

}  // namespace
}  // namespace pellux::internal
