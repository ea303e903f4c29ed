// SCRAM-SHA-256 server conversation, credential derivation and the hash-password entry.
#include "internal/scram_server.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

#include "internal/json_writer.hpp"
#include "internal/scram.hpp"
#include "utils/logger.hpp"
#include "utils/utf8.hpp"

namespace pellux::internal {

namespace {

// Answers the server half of a SCRAM-SHA-256 login and derives the stored credentials it checks
// against. Start parses the client's first message, looks the user up and replies with nonce, salt
// and count; Finish verifies the proof and returns the server's signature. The two share the gs2
// header, the nonce, the user found and authMsg_, so they must run in that order, once for each
// object. step_ guards this: 0 is new, 1 waits for the final message, 2 has ended. A user that is
// not found goes through the same path and is refused only at the end.
constexpr std::string_view kStartTag = "scramServer.Start: ";
constexpr std::string_view kFinishTag = "scramServer.Finish: ";
// One text for an unknown user and a wrong proof alike.
constexpr std::string_view kAuthFailed = "authentication failed for user ";
// Random bytes in a server nonce: 32 characters once in Base64.
constexpr size_t kServerNonceBytes = 24;

// ErrKind::Other marks malformed messages, wrong call order and local failures; callers pass
// ErrKind::Auth when a well-formed message fails a check of identity, binding, nonce or proof.
std::unexpected<Error> startFail(std::string_view why, ErrKind kind = ErrKind::Other) {
    return Fail(std::string(kStartTag) + std::string(why), kind);
}
std::unexpected<Error> finishFail(std::string_view why, ErrKind kind = ErrKind::Other) {
    return Fail(std::string(kFinishTag) + std::string(why), kind);
}

std::string hmac256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

// When this returns false the contents of out must not be used.
bool randomBytes(std::string& out, size_t n) {
    out.assign(n, '\0');
    return RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) == 1;
}

// The key behind the salts of unknown users. Drawn once, so that asking twice for the same
// unknown user gives the same salt, as it would for a real one; empty when the random
// source failed.
const std::string& unknownUserKey() {
    // The static is initialised once even when several threads arrive together, and the key lives
    // as long as the process, so the salts derived from it change after a restart. A failed draw
    // is remembered too.
    static const std::string key = [] {
        std::string k;
        if (!randomBytes(k, kScramKeyBytes)) k.clear();
        return k;
    }();
    return key;
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF) without
// NUL.
bool validUtf8NoNul(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // NUL is legal UTF-8 but refused here; start relies on this when it uses NUL to separate
        // the user from the database.
        if (c == 0) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        const size_t len = utils::Utf8SeqLen(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// A saslname with its =2C and =3D escapes undone; null when an '=' starts anything else.
std::optional<std::string> unescapeName(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '=') {
            out.push_back(s[i]);
            continue;
        }
        // At the end of the text substr gives a shorter or empty piece instead of throwing, so
        // "bob=" and "bob=2" match neither escape and are refused, as is the lower-case "=2c".
        std::string_view esc = s.substr(i + 1, 2);
        if (esc == "2C")
            out.push_back(',');
        else if (esc == "3D")
            out.push_back('=');
        else
            return std::nullopt;
        // Skips the two escape characters while the loop itself steps over the "=": "a=2Cb"
        // becomes "a,b".
        i += 2;
    }
    return out;
}

// Printable ASCII but ',': the characters of a nonce.
bool validNonce(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < 0x21 || c > 0x7E || c == ',') return false;
    return true;
}

// An optional extension: one letter, '=', and a value of at least one character.
bool validExtension(std::string_view f) {
    if (f.size() < 3 || f[1] != '=') return false;
    char a = f[0];
    return (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z');
}

// A user name for an error text: quoted, and cut at a character boundary when long.
std::string quoteUser(std::string_view user) {
    constexpr size_t kShown = 128;
    if (user.size() <= kShown) return utils::Quote(user);
    // The dots stand outside the quotes, so that a cut name cannot be mistaken for one that ends
    // in dots.
    return utils::Quote(user.substr(0, json::PrefixAtCharBoundary(user, kShown))) + "...";
}

}  // namespace

// The limit counts bytes, not characters. ClientUserEntry applies the same rule to the database
// name.
bool ValidScramUserName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxScramUserName && validUtf8NoNul(name);
}

// Derives what the server keeps in place of the password: the hash of the client key, to check
// proofs, and the server key, to sign the answer. The labels must match those in ScramClient, or
// no login would succeed. The iteration count is not checked here. The salt may be moved only
// after Hi has read it.
ClientUser MakeClientUser(std::string user, std::string db, std::string_view password,
                          std::string salt, int64_t iterations) {
    ClientUser u;
    std::string salted = Hi(EVP_sha256(), password, salt, iterations);
    u.storedKey = sha256(hmac256(salted, "Client Key"));
    u.serverKey = hmac256(salted, "Server Key");
    // Both keys follow from the salted password, so it is wiped before its memory is released.
    OPENSSL_cleanse(salted.data(), salted.size());
    u.user = std::move(user);
    u.db = std::move(db);
    u.salt = std::move(salt);
    u.iterations = iterations;
    return u;
}

// Returns an empty string for a bad name, a count out of range or a failed random source. The
// count has the same limits as ScramClient, so that client accepts the entry's count.
std::string ClientUserEntry(std::string_view user, std::string_view db, std::string_view password,
                            int64_t iterations) {
    if (!ValidScramUserName(user) || !ValidScramUserName(db) ||
        iterations < ScramClient::kMinIterationsSha256 || iterations > ScramClient::kMaxIterations)
        return "";
    std::string salt;
    if (!randomBytes(salt, kScramSaltBytes)) return "";
    ClientUser u =
        MakeClientUser(std::string(user), std::string(db), password, std::move(salt), iterations);

    // The names go through the JSON string writer because they may hold quotes or control
    // characters; Base64 text needs no escaping and is placed between literal quotes.
    std::string out = "{\"user\": ";
    json::AppendString(out, u.user);
    out += ", \"db\": ";
    json::AppendString(out, u.db);
    out += ", \"mechanism\": \"SCRAM-SHA-256\", \"salt\": \"";
    json::AppendBase64(out, u.salt);
    out += "\", \"iterations\": " + std::to_string(u.iterations) + ", \"storedKey\": \"";
    json::AppendBase64(out, u.storedKey);
    out += "\", \"serverKey\": \"";
    json::AppendBase64(out, u.serverKey);
    out += "\"}";
    return out;
}

// An empty find is allowed: start then treats every user as unknown.
ScramServer::ScramServer(std::string db, Find find) : db_(std::move(db)), find_(std::move(find)) {}

Result<std::string> ScramServer::Start(std::string_view clientFirst) {
    // A second Start also ends a conversation that was waiting for its final message, so Finish
    // fails afterwards.
    if (step_ != 0) {
        step_ = 2;
        return startFail("the conversation has already started");
    }
    // Whatever happens below, this conversation takes no second first message.
    step_ = 2;
    auto r = start(clientFirst);
    if (r) step_ = 1;
    return r;
}

Result<std::string> ScramServer::start(std::string_view in) {
    if (in.size() > kMaxScramClientMessage)
        return startFail("client-first message longer than " +
                         std::to_string(kMaxScramClientMessage) + " bytes");

    // gs2 header: the channel-binding flag, the optional authzid, each ended by ','.
    if (in.starts_with("p="))
        return startFail("channel binding is not supported (the server offers no -PLUS mechanism)");
    if (in.size() < 2 || (in[0] != 'n' && in[0] != 'y') || in[1] != ',')
        return startFail("client-first message does not begin with a gs2 header \"n,\" or \"y,\"");
    // For "n,,n=bob,r=abc" the search finds the comma at index 2: the authorization identity is
    // empty, the header is "n,," and the rest is "n=bob,r=abc".
    size_t authzEnd = in.find(',', 2);
    if (authzEnd == std::string_view::npos)
        return startFail("client-first message has an unterminated gs2 header");
    std::string_view authz = in.substr(2, authzEnd - 2);
    if (!authz.empty() && (!authz.starts_with("a=") || authz.size() == 2))
        return startFail("client-first message has a malformed authorization identity");
    // The header is kept with its closing comma, because finish compares it byte for byte with the
    // decoded c= value.
    gs2Header_ = std::string(in.substr(0, authzEnd + 1));
    std::string_view bare = in.substr(authzEnd + 1);

    auto f = SplitScramAttributes(bare);
    // This runs before the check of the field order, so that a leading "m=" is reported as an
    // unsupported extension and not as a missing user name.
    for (std::string_view field : f)
        if (field.starts_with("m="))
            return startFail("client-first message asks for a mandatory extension");
    if (f.size() < 2 || !f[0].starts_with("n=") || !f[1].starts_with("r="))
        return startFail("client-first message lacks \"n=\" user and \"r=\" nonce, in that order");
    for (size_t i = 2; i < f.size(); ++i)
        if (!validExtension(f[i]))
            return startFail("client-first message has a malformed field after the nonce");

    auto name = unescapeName(f[0].substr(2));
    if (!name) return startFail("client-first message has a bad escape in the user name");
    // The length is tested after unescaping, so an escaped comma counts as one byte. Testing it
    // apart from ValidScramUserName gives a long name its own error text.
    if (name->size() > kMaxScramUserName)
        return startFail("user name longer than " + std::to_string(kMaxScramUserName) + " bytes");
    if (!ValidScramUserName(*name))
        return startFail("user name is empty or not well-formed UTF-8 without NUL");
    // An authorization identity is accepted only when it names the same user, so nobody can log in
    // as one user to act as another. Both names are compared unescaped.
    if (!authz.empty()) {
        auto authzName = unescapeName(authz.substr(2));
        if (!authzName)
            return startFail("client-first message has a bad escape in the authorization identity");
        if (*authzName != *name)
            return startFail("authorization identity differs from the user " + quoteUser(*name),
                             ErrKind::Auth);
    }
    std::string_view clientNonce = f[1].substr(2);
    if (!validNonce(clientNonce))
        return startFail("client nonce is empty or holds a character that is not printable");
    userName_ = std::move(*name);

    std::string salt;
    int64_t iterations = kDefaultScramIterations;
    if (const ClientUser* u = find_ ? find_(userName_, db_) : nullptr) {
        // finish compares a digest with storedKey and signs with serverKey, so keys of the wrong
        // length are refused before anything is sent.
        if (u->salt.empty() || u->storedKey.size() != kScramKeyBytes ||
            u->serverKey.size() != kScramKeyBytes || u->iterations < 1)
            return startFail("the stored credentials of user " + quoteUser(userName_) +
                             " are unusable");
        // The record is copied, so finish does not depend on the pointer from find_ staying valid
        // between the two messages.
        user_ = *u;
        salt = u->salt;
        iterations = u->iterations;
    } else {
        const std::string& key = unknownUserKey();
        if (key.empty()) return startFail("cannot read random bytes from the operating system");
        // The name cannot hold NUL, so the separator keeps the pairs "ab", "c" and "a", "bc"
        // apart. The salt is cut to the length ClientUserEntry uses, the default count is kept,
        // and user_ stays empty, which is how finish knows the user was not found.
        std::string names = userName_;
        names.push_back('\0');
        names += db_;
        salt = hmac256(key, names).substr(0, kScramSaltBytes);
    }

    // A nonce that is already set is used after a check; otherwise a new one is drawn. Its
    // characters matter because a comma would split the reply into extra fields.
    if (serverNonce_.empty()) {
        std::string raw;
        if (!randomBytes(raw, kServerNonceBytes))
            return startFail("cannot read a random nonce from the operating system");
        serverNonce_ = Base64Encode(raw);
    } else if (!validNonce(serverNonce_)) {
        return startFail("the preset server nonce holds a character that is not printable");
    }
    // The client's part comes first, since a client such as ScramClient refuses a nonce that does
    // not begin with its own.
    nonce_ = std::string(clientNonce) + serverNonce_;

    std::string out =
        "r=" + nonce_ + ",s=" + Base64Encode(salt) + ",i=" + std::to_string(iterations);
    authMsg_.reserve(bare.size() + 1 + out.size() + 1 + 64 + nonce_.size());
    // Holds the client's message without the gs2 header, then the reply exactly as returned. The
    // caller must send that reply unchanged, or the two sides sign different texts.
    authMsg_ = bare;
    authMsg_ += ',';
    authMsg_ += out;
    return out;
}

Result<std::string> ScramServer::Finish(std::string_view clientFinal) {
    if (step_ != 1) {
        // Read before step_ is overwritten, because the error text depends on the old value.
        bool started = step_ != 0;
        step_ = 2;
        return finishFail(started ? "the conversation has already ended"
                                  : "the conversation has not started");
    }
    // Set before the check runs, so one conversation allows one proof; another guess needs a new
    // Start on a new object, with a new nonce.
    step_ = 2;
    return finish(clientFinal);
}

Result<std::string> ScramServer::finish(std::string_view in) {
    if (in.size() > kMaxScramClientMessage)
        return finishFail("client-final message longer than " +
                          std::to_string(kMaxScramClientMessage) + " bytes");
    auto f = SplitScramAttributes(in);
    if (f.size() < 3 || !f[0].starts_with("c=") || !f[1].starts_with("r=") ||
        !f.back().starts_with("p="))
        return finishFail(
            "client-final message lacks \"c=\" channel binding, \"r=\" nonce and \"p=\" proof, "
            "in that order");
    // Covers only the fields between nonce and proof, so it does nothing for the usual three. A
    // repeated c, r or p is refused so that no value is given twice, and m because it marks a
    // mandatory extension.
    for (size_t i = 2; i + 1 < f.size(); ++i) {
        char a = f[i].empty() ? '\0' : f[i][0];
        if (!validExtension(f[i]) || a == 'c' || a == 'r' || a == 'p' || a == 'm')
            return finishFail("client-final message has a malformed field before the proof");
    }

    auto binding = Base64Decode(f[0].substr(2));
    if (!binding)
        return finishFail("client-final message has a channel binding that is not Base64");
    // Shows that the header arrived as the client sent it: the client repeats it here under the
    // protection of its proof.
    if (*binding != gs2Header_)
        return finishFail("channel binding differs from the client-first message's gs2 header",
                          ErrKind::Auth);
    if (f[1].substr(2) != nonce_)
        return finishFail("nonce differs from the one the server sent", ErrKind::Auth);
    auto proof = Base64Decode(f.back().substr(2));
    if (!proof) return finishFail("client proof is not Base64");
    // The exclusive-or below reads one proof byte for each byte of the signature, so a shorter
    // proof would be read past its end.
    if (proof->size() != kScramKeyBytes)
        return finishFail("client proof is not " + std::to_string(kScramKeyBytes) + " bytes long");

    // The message without ",p=...": the proof is the last field, so it ends right before.
    std::string_view withoutProof = in.substr(0, in.size() - f.back().size() - 1);
    authMsg_ += ',';
    authMsg_ += withoutProof;

    // An unknown user goes through the same computation against a key nothing matches, so
    // that the answer takes as long as for a wrong password.
    static const std::string kNoKey(kScramKeyBytes, '\0');
    const std::string& storedKey = user_ ? user_->storedKey : kNoKey;
    // At first this holds the client signature; the loop below turns it into the client key by
    // removing the signature from the proof. The hash of that key must equal storedKey.
    std::string clientKey = hmac256(storedKey, authMsg_);
    for (size_t i = 0; i < clientKey.size(); ++i)
        clientKey[i] = static_cast<char>(clientKey[i] ^ (*proof)[i]);
    std::string computed = sha256(clientKey);
    // The recovered client key would be enough to log in as this user, so it is wiped as soon as
    // it has been hashed.
    OPENSSL_cleanse(clientKey.data(), clientKey.size());
    // The lengths are compared first because CRYPTO_memcmp reads storedKey.size() bytes from both
    // sides. Its running time does not depend on where the bytes differ.
    bool match = computed.size() == storedKey.size() &&
                 CRYPTO_memcmp(computed.data(), storedKey.data(), storedKey.size()) == 0;
    // The test of user_ refuses an unknown user whatever the comparison gave, and it guards the
    // use of user_ below.
    if (!match || !user_)
        return finishFail(std::string(kAuthFailed) + quoteUser(userName_), ErrKind::Auth);

    authenticated_ = true;
    // Signs the same authMsg_ with the server key; this is the value ScramClient checks in its
    // third step.
    return "v=" + Base64Encode(hmac256(user_->serverKey, authMsg_));
}

}  // namespace pellux::internal
