// SCRAM client steps, key derivation and the text helpers they report with.
#include "internal/scram.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <charconv>
#include <climits>
#include <vector>

#include "internal/json_writer.hpp"
#include "utils/logger.hpp"

namespace pellux::internal {

// Runs the client half of a SCRAM login as three calls to Step, each of which rebuilds out_ and
// may set err_. The exchange is tied together by authMsg_: step1 puts the client's first message
// into it, step2 adds the server's reply and the start of the client's final message, and both the
// proof and the check in step3 are computed over that exact text. The salted password derived in
// step2 is kept for step3. The splitting, Base64 and Hi functions hold no state and also serve the
// server side of the conversation.
std::vector<std::string_view> SplitScramAttributes(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(',', start);
        // The rest after the last comma is stored even when empty, so "" gives one empty piece and
        // "a,,b" gives three. The pieces are views into the argument and live only as long as its
        // bytes do.
        if (p == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

namespace {

std::optional<Error> fail(std::string text) {
    return Error{ErrKind::Other, std::move(text)};
}

// Signed decimal with an optional sign; no other characters.
std::optional<int64_t> parseInt(std::string_view s) {
    // std::from_chars takes a minus sign but no plus, so the plus is removed by hand; "+-5" must
    // then be refused here, or it would be read as -5.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s[0] == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Both tests are needed: ec reports overflow or no digits, while the pointer catches trailing
    // text, as in "4096x", where the parse itself succeeds.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The result keeps the length of a; bytes beyond the shorter operand stay as they were.
std::string xorBytes(std::string a, std::string_view b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
    return a;
}

// The result is raw digest bytes, 20 for SHA-1 and 32 for SHA-256, and may hold NULs.
std::string hmacWith(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string Base64Encode(std::string_view in) {
    std::string out;
    out.reserve(4 * ((in.size() + 2) / 3));
    json::AppendBase64(out, in);
    return out;
}

std::optional<std::string> Base64Decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    // At most two "=" count as padding. A third one, or one in the middle, falls into the loop
    // below and is refused as a character outside the alphabet.
    size_t pad = 0;
    while (pad < in.size() && pad < 2 && in[in.size() - 1 - pad] == '=') ++pad;
    for (size_t i = 0; i < in.size() - pad; ++i) {
        char c = in[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
        if (!ok) return std::nullopt;
    }
    // EVP_DecodeBlock tolerates surrounding blanks; the checks above make it strict.
    std::string out(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) return std::nullopt;
    // The decoder writes three bytes for each four characters and counts padding as zero bytes:
    // "QQ==" gives n = 3 with pad = 2, so one byte remains.
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string Hi(const EVP_MD* md, std::string_view pass, std::string_view salt, int64_t count) {
    int size = EVP_MD_get_size(md);
    std::string out(static_cast<size_t>(size), '\0');
    if (count <= INT_MAX) {
        // With one output block PBKDF2 is exactly Hi; an iteration count below 1 would be
        // refused by OpenSSL, and Hi then means U1 alone.
        int iter = count < 1 ? 1 : static_cast<int>(count);
        PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iter, md, size,
                          reinterpret_cast<unsigned char*>(out.data()));
        return out;
    }
    // Counts that do not fit OpenSSL's int are worked out by hand. The block number needs its
    // explicit length of 4, because a plain C string would end at the first NUL.
    std::string u = hmacWith(md, pass, std::string(salt) + std::string("\0\0\0\1", 4));
    out = u;
    for (int64_t i = 1; i < count; ++i) {
        u = hmacWith(md, pass, u);
        out = xorBytes(std::move(out), u);
    }
    return out;
}

// The user name is stored unescaped, since step1 does the escaping. Any hash but SHA-256 leaves
// minIterations_ at 0, which selects the length rule for the count in step2.
ScramClient ScramClient::NewClient(const EVP_MD* newHash, std::string user, std::string pass) {
    ScramClient c;
    c.md_ = newHash;
    switch (EVP_MD_get_type(newHash)) {
        case NID_sha1:
            c.name_ = "SCRAM-SHA-1";
            break;
        case NID_sha256:
            c.name_ = "SCRAM-SHA-256";
            c.minIterations_ = kMinIterationsSha256;
            break;
        default:
            c.name_ = "SCRAM";
    }
    c.user_ = std::move(user);
    c.pass_ = std::move(pass);
    c.out_.reserve(256);
    c.authMsg_.reserve(256);
    return c;
}

std::string ScramClient::hmac(std::string_view key, std::string_view data) const {
    return hmacWith(md_, key, data);
}

std::string ScramClient::hash(std::string_view data) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md_, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

// The step counter moves before the step runs, so a failed step cannot be repeated. Clearing out_
// first means that a late call or a failed step leaves nothing to send.
bool ScramClient::Step(std::string_view in) {
    out_.clear();
    if (step_ > 2 || err_) return false;
    ++step_;
    switch (step_) {
        case 1:
            err_ = step1();
            break;
        case 2:
            err_ = step2(in);
            break;
        default:
            err_ = step3(in);
            break;
    }
    return step_ > 2 || err_.has_value();
}

std::optional<Error> ScramClient::step1() {
    // A preset nonce is used as it is. Otherwise six random bytes become eight Base64 characters,
    // with no padding and no comma that could split the message.
    if (clientNonce_.empty()) {
        unsigned char raw[6];
        if (RAND_bytes(raw, sizeof raw) != 1) {
            unsigned long code = ERR_get_error();
            char buf[256] = "random source failed";
            if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
            return fail("cannot read random " + name_ + " nonce from operating system: " + buf);
        }
        clientNonce_ = Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
    }
    authMsg_ += "n=";
    // A raw comma or equals sign would be read as message syntax, so "a=b,c" is sent as
    // "a=3Db=2Cc".
    for (char c : user_) {
        if (c == '=')
            authMsg_ += "=3D";
        else if (c == ',')
            authMsg_ += "=2C";
        else
            authMsg_.push_back(c);
    }
    authMsg_ += ",r=";
    authMsg_ += clientNonce_;
    // The "n,," header is sent but stays out of authMsg_, because SCRAM signs only the part after
    // it.
    out_ = "n,,";
    out_ += authMsg_;
    return std::nullopt;
}

std::optional<Error> ScramClient::step2(std::string_view in) {
    // The server's text goes in byte for byte, not rebuilt from its fields, since the server signs
    // the bytes it sent.
    authMsg_ += ",";
    authMsg_ += in;
    auto fields = SplitScramAttributes(in);
    if (fields.size() != 3)
        return fail("expected 3 fields in first " + name_ + " server message, got " +
                    std::to_string(fields.size()) + ": " + utils::Quote(in));
    if (!fields[0].starts_with("r="))
        return fail("server sent an invalid " + name_ + " nonce: " + utils::Quote(fields[0]));
    if (!fields[1].starts_with("s=") || fields[1].size() < 6)
        return fail("server sent an invalid " + name_ + " salt: " + utils::Quote(fields[1]));
    // SCRAM-SHA-1 has always refused a count of fewer than four digits by its length; a
    // mechanism with a least count refuses by value below, in words that say why.
    if (!fields[2].starts_with("i=") || (minIterations_ == 0 && fields[2].size() < 6))
        return fail("server sent an invalid " + name_ +
                    " iteration count: " + utils::Quote(fields[2]));

    // The server must extend our nonce, which ties its reply to this conversation and rules out
    // one replayed from another.
    std::string_view nonce = fields[0].substr(2);
    if (!nonce.starts_with(clientNonce_))
        return fail("server " + name_ + " nonce is not prefixed by client nonce: got " +
                    utils::Quote(nonce) + ", want " + utils::Quote(clientNonce_) + "+\"...\"");
    serverNonce_ = std::string(nonce);

    auto salt = Base64Decode(fields[1].substr(2));
    if (!salt)
        return fail("cannot decode " + name_ + " salt sent by server: " + utils::Quote(fields[1]));
    auto count = parseInt(fields[2].substr(2));
    if (!count)
        return fail("server sent an invalid " + name_ +
                    " iteration count: " + utils::Quote(fields[2]));

    // Few rounds make a captured exchange cheap to guess the password from, and whoever
    // sits between us and the member can ask for one round on purpose.
    if (*count < minIterations_)
        return fail("server asked for " + std::to_string(*count) + " " + name_ +
                    " iterations, fewer than the " + std::to_string(minIterations_) + " required");
    // The count comes from the member: a huge one would keep a login thread hashing for
    // minutes.
    if (*count > kMaxIterations)
        return fail("server asked for " + std::to_string(*count) + " " + name_ +
                    " iterations, more than the " + std::to_string(kMaxIterations) + " accepted");
    saltedPass_ = Hi(md_, pass_, *salt, *count);
    // This completes authMsg_ and must come before the signature below. The c= value stands for
    // the header sent in step1, so the two have to change together, here and in out_.
    authMsg_ += ",c=biws,r=";
    authMsg_ += serverNonce_;

    std::string clientKey = hmac(saltedPass_, "Client Key");
    std::string storedKey = hash(clientKey);
    std::string clientSig = hmac(storedKey, authMsg_);
    // The proof hides the client key under a signature that the server can compute from its stored
    // key; it undoes the exclusive-or and hashes the result to check it.
    std::string proof = xorBytes(clientKey, clientSig);

    out_ = "c=biws,r=";
    out_ += serverNonce_;
    out_ += ",p=";
    out_ += Base64Encode(proof);
    return std::nullopt;
}

std::optional<Error> ScramClient::step3(std::string_view in) {
    auto fields = SplitScramAttributes(in);
    if (fields.size() == 1 && fields[0].starts_with("e="))
        return fail(name_ + " authentication error: " + std::string(fields[0].substr(2)));
    if (fields.size() == 1 && fields[0].starts_with("v=")) {
        // Only a server that holds the keys of this user can produce this signature, so the login
        // also proves the server to the client. The third step without an error therefore means
        // that both sides agreed.
        std::string serverKey = hmac(saltedPass_, "Server Key");
        std::string want = Base64Encode(hmac(serverKey, authMsg_));
        std::string_view got = fields[0].substr(2);
        if (got != want)
            return fail("cannot authenticate " + name_ + " server signature: " + utils::Quote(got));
        return std::nullopt;
    }
    return fail("unsupported " + name_ + " final message from server: " + utils::Quote(in));
}

}  // namespace pellux::internal
