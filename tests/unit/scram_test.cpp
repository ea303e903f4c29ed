// SCRAM client: the RFC 5802 (SCRAM-SHA-1) and RFC 7677 (SCRAM-SHA-256) worked examples,
// every refusal under both names, the iteration bounds, the end of a conversation,
// user-name escaping, nonces, and the quoting, Base64 and Hi helpers.
#include "internal/scram.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>

#include "utils/logger.hpp"

namespace pellux::internal {
namespace {

constexpr const char* kNonce = "fyko+d2lbbFgONRv9qkxdawL";
constexpr const char* kServerFirst =
    "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096";
constexpr const char* kClientFinal =
    "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=";
constexpr const char* kServerFinal = "v=rmF9pqV8S7suAoZWja4dJRkFsKQ=";

// The SCRAM-SHA-256 exchange of RFC 7677, same user and password.
constexpr const char* kNonce256 = "rOprNGfwEbeRWgbNEkqO";
constexpr const char* kServerFirst256 =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr const char* kClientFinal256 =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr const char* kServerFinal256 = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

ScramClient rfcClient() {
    auto c = ScramClient::NewClient(EVP_sha1(), "user", "pencil");
    c.SetNonce(kNonce);
    return c;
}

ScramClient rfc7677Client() {
    auto c = ScramClient::NewClient(EVP_sha256(), "user", "pencil");
    c.SetNonce(kNonce256);
    return c;
}

TEST(Scram, Rfc5802Example) {
    auto c = rfcClient();
    EXPECT_FALSE(c.Step(""));
    EXPECT_FALSE(c.Err());
    EXPECT_EQ(c.Out(), "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL");

    EXPECT_FALSE(c.Step(kServerFirst));
    EXPECT_FALSE(c.Err());
    EXPECT_EQ(c.Out(), kClientFinal);

    EXPECT_TRUE(c.Step(kServerFinal));
    EXPECT_FALSE(c.Err()) << c.Err()->text;
    EXPECT_EQ(c.Out(), "");
    EXPECT_EQ(c.StepCount(), 3);
    EXPECT_EQ(c.Name(), "SCRAM-SHA-1");
}

TEST(Scram, Rfc7677Example) {
    auto c = rfc7677Client();
    EXPECT_EQ(c.Name(), "SCRAM-SHA-256");
    EXPECT_FALSE(c.Step(""));
    EXPECT_FALSE(c.Err());
    EXPECT_EQ(c.Out(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");

    EXPECT_FALSE(c.Step(kServerFirst256));
    ASSERT_FALSE(c.Err()) << c.Err()->text;
    EXPECT_EQ(c.Out(), kClientFinal256);

    EXPECT_TRUE(c.Step(kServerFinal256));
    EXPECT_FALSE(c.Err()) << c.Err()->text;
    EXPECT_EQ(c.Out(), "");
    EXPECT_EQ(c.StepCount(), 3);
}

struct Refusal {
    const char* name;
    std::string serverFirst;
    std::string serverFinal;  // used only when serverFirst is accepted
    int failingStep;
    std::string text;
    bool sha256 = false;  // the RFC 7677 client instead of the RFC 5802 one
};

class ScramRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ScramRefusal, FailsWithExactText) {
    const Refusal& r = GetParam();
    auto c = r.sha256 ? rfc7677Client() : rfcClient();
    ASSERT_FALSE(c.Step(""));
    bool ended = c.Step(r.serverFirst);
    if (r.failingStep == 3) {
        ASSERT_FALSE(ended);
        ASSERT_FALSE(c.Err()) << c.Err()->text;
        ended = c.Step(r.serverFinal);
    }
    EXPECT_TRUE(ended);
    ASSERT_TRUE(c.Err());
    EXPECT_EQ(c.Err()->text, r.text);
    EXPECT_EQ(c.Out(), "");
    EXPECT_EQ(c.StepCount(), r.failingStep);
}

const std::string kGoodNonce = "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j";
const std::string kGoodNonce256 = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";

INSTANTIATE_TEST_SUITE_P(
    All, ScramRefusal,
    ::testing::Values(
        Refusal{"FourFields", std::string(kServerFirst) + ",m=ext", "", 2,
                "expected 3 fields in first SCRAM-SHA-1 server message, got 4: \"" +
                    std::string(kServerFirst) + ",m=ext\""},
        Refusal{"EmptyMessage", "", "", 2,
                "expected 3 fields in first SCRAM-SHA-1 server message, got 1: \"\""},
        Refusal{"NonceKey", "n=abc,s=QSXCR+Q6sek8bf92,i=4096", "", 2,
                "server sent an invalid SCRAM-SHA-1 nonce: \"n=abc\""},
        Refusal{"SaltTooShort", kGoodNonce + ",s=QSX,i=4096", "", 2,
                "server sent an invalid SCRAM-SHA-1 salt: \"s=QSX\""},
        Refusal{"SaltKey", kGoodNonce + ",t=QSXCR+Q6sek8bf92,i=4096", "", 2,
                "server sent an invalid SCRAM-SHA-1 salt: \"t=QSXCR+Q6sek8bf92\""},
        Refusal{"IterationsTooShort", kGoodNonce + ",s=QSXCR+Q6sek8bf92,i=999", "", 2,
                "server sent an invalid SCRAM-SHA-1 iteration count: \"i=999\""},
        Refusal{"IterationsKey", kGoodNonce + ",s=QSXCR+Q6sek8bf92,j=4096", "", 2,
                "server sent an invalid SCRAM-SHA-1 iteration count: \"j=4096\""},
        Refusal{"NonceNotPrefixed", "r=fyko+d2lbbXXXXXX,s=QSXCR+Q6sek8bf92,i=4096", "", 2,
                "server SCRAM-SHA-1 nonce is not prefixed by client nonce: got "
                "\"fyko+d2lbbXXXXXX\", want \"fyko+d2lbbFgONRv9qkxdawL\"+\"...\""},
        Refusal{"NonceQuoted", std::string("r=\x01\"\\,s=QSXCR+Q6sek8bf92,i=4096"), "", 2,
                "server SCRAM-SHA-1 nonce is not prefixed by client nonce: got "
                "\"\\x01\\\"\\\\\", want \"fyko+d2lbbFgONRv9qkxdawL\"+\"...\""},
        Refusal{"SaltNotBase64", kGoodNonce + ",s=QSXCR+Q6sek8bf9,i=4096", "", 2,
                "cannot decode SCRAM-SHA-1 salt sent by server: \"s=QSXCR+Q6sek8bf9\""},
        Refusal{"IterationsNotNumber", kGoodNonce + ",s=QSXCR+Q6sek8bf92,i=40x96", "", 2,
                "server sent an invalid SCRAM-SHA-1 iteration count: \"i=40x96\""},
        Refusal{"IterationsOverflow", kGoodNonce + ",s=QSXCR+Q6sek8bf92,i=99999999999999999999", "",
                2,
                "server sent an invalid SCRAM-SHA-1 iteration count: "
                "\"i=99999999999999999999\""},
        Refusal{"IterationsAboveTheCap", kGoodNonce + ",s=QSXCR+Q6sek8bf92,i=1000001", "", 2,
                "server asked for 1000001 SCRAM-SHA-1 iterations, more than the 1000000 "
                "accepted"},
        Refusal{"IterationsBeyondInt", kGoodNonce + ",s=QSXCR+Q6sek8bf92,i=2000000000000", "", 2,
                "server asked for 2000000000000 SCRAM-SHA-1 iterations, more than the 1000000 "
                "accepted"},
        Refusal{"FinalEmpty", kServerFirst, "", 3,
                "unsupported SCRAM-SHA-1 final message from server: \"\""},
        Refusal{"FinalTwoFields", kServerFirst, std::string(kServerFinal) + ",x=1", 3,
                "unsupported SCRAM-SHA-1 final message from server: \"" +
                    std::string(kServerFinal) + ",x=1\""},
        Refusal{"FinalServerError", kServerFirst, "e=invalid-proof", 3,
                "SCRAM-SHA-1 authentication error: invalid-proof"},
        Refusal{"FinalWrongSignature", kServerFirst, "v=rmF9pqV8S7suAoZWja4dJRkFsKQ", 3,
                "cannot authenticate SCRAM-SHA-1 server signature: "
                "\"rmF9pqV8S7suAoZWja4dJRkFsKQ\""},
        // The same engine under its other name, and the floor only SCRAM-SHA-256 has.
        Refusal{"Sha256FewerIterationsThanTheFloor",
                kGoodNonce256 + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4095", "", 2,
                "server asked for 4095 SCRAM-SHA-256 iterations, fewer than the 4096 required",
                true},
        Refusal{
            "Sha256ThreeDigitIterations", kGoodNonce256 + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=999", "",
            2, "server asked for 999 SCRAM-SHA-256 iterations, fewer than the 4096 required", true},
        Refusal{"Sha256NegativeIterations", kGoodNonce256 + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=-100000",
                "", 2,
                "server asked for -100000 SCRAM-SHA-256 iterations, fewer than the 4096 "
                "required",
                true},
        Refusal{"Sha256NoIterations", kGoodNonce256 + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=", "", 2,
                "server sent an invalid SCRAM-SHA-256 iteration count: \"i=\"", true},
        Refusal{"Sha256IterationsAboveTheCap",
                kGoodNonce256 + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1000001", "", 2,
                "server asked for 1000001 SCRAM-SHA-256 iterations, more than the 1000000 "
                "accepted",
                true},
        Refusal{"Sha256NonceNotPrefixed",
                "r=rOprNGfwEbeRWgbNEkqXhvYD,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "", 2,
                "server SCRAM-SHA-256 nonce is not prefixed by client nonce: got "
                "\"rOprNGfwEbeRWgbNEkqXhvYD\", want \"rOprNGfwEbeRWgbNEkqO\"+\"...\"",
                true},
        Refusal{"Sha256FinalServerError", kServerFirst256, "e=invalid-proof", 3,
                "SCRAM-SHA-256 authentication error: invalid-proof", true},
        Refusal{"Sha256FinalSignatureOneCharOff", kServerFirst256,
                "v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", 3,
                "cannot authenticate SCRAM-SHA-256 server signature: "
                "\"7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=\"",
                true},
        Refusal{"Sha256FinalWithTheSha1Signature", kServerFirst256, kServerFinal, 3,
                "cannot authenticate SCRAM-SHA-256 server signature: "
                "\"rmF9pqV8S7suAoZWja4dJRkFsKQ=\"",
                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scram, StepAfterEndDoesNothing) {
    auto ok = rfcClient();
    ok.Step("");
    ok.Step(kServerFirst);
    ASSERT_TRUE(ok.Step(kServerFinal));
    EXPECT_FALSE(ok.Step(kServerFinal));
    EXPECT_EQ(ok.Out(), "");
    EXPECT_FALSE(ok.Err());
    EXPECT_EQ(ok.StepCount(), 3);

    auto bad = rfcClient();
    bad.Step("");
    ASSERT_TRUE(bad.Step("r=x"));
    std::string first = bad.Err()->text;
    EXPECT_FALSE(bad.Step(kServerFirst));
    EXPECT_EQ(bad.Out(), "");
    ASSERT_TRUE(bad.Err());
    EXPECT_EQ(bad.Err()->text, first);
    EXPECT_EQ(bad.StepCount(), 2);
}

// The bounds on the count the server asks for: the cap holds for both hashes, the floor of
// 4096 only for SCRAM-SHA-256 (SCRAM-SHA-1 keeps taking any count of four digits).
TEST(Scram, IterationBoundsPerHash) {
    struct Case {
        const EVP_MD* md;
        int64_t count;
        bool accepted;
    } cases[] = {
        {EVP_sha1(), 1000, true},       {EVP_sha1(), 4095, true},   {EVP_sha1(), 1000001, false},
        {EVP_sha256(), 4095, false},    {EVP_sha256(), 4096, true}, {EVP_sha256(), 5000, true},
        {EVP_sha256(), 1000001, false},
    };
    for (const auto& k : cases) {
        auto c = ScramClient::NewClient(k.md, "u", "p");
        c.SetNonce("abc");
        c.Step("");
        c.Step("r=abcdef,s=c2FsdHNhbHQ=,i=" + std::to_string(k.count));
        EXPECT_EQ(!c.Err().has_value(), k.accepted)
            << c.Name() << " " << k.count << ": " << (c.Err() ? c.Err()->text : "");
    }
}

std::string hmacSha1(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Hi computed literally: U1 = HMAC(p, salt + INT(1)), Ui = HMAC(p, Ui-1), xor of all.
std::string hiByLoop(std::string_view pass, std::string_view salt, int64_t count) {
    std::string u = hmacSha1(pass, std::string(salt) + std::string("\0\0\0\1", 4));
    std::string acc = u;
    for (int64_t i = 1; i < count; ++i) {
        u = hmacSha1(pass, u);
        for (size_t k = 0; k < acc.size(); ++k) acc[k] = static_cast<char>(acc[k] ^ u[k]);
    }
    return acc;
}

TEST(Scram, HiMatchesTheLiteralDefinition) {
    const std::string salt = "\x41\x25\xc2\x47\xe4\x3a\xb1\xe9\x3c\x6d\xff\x76";
    for (int64_t count : {-5, 0, 1, 2, 3, 4096}) {
        EXPECT_EQ(Hi(EVP_sha1(), "pencil", salt, count), hiByLoop("pencil", salt, count))
            << "count " << count;
    }
    EXPECT_EQ(Hi(EVP_sha1(), "pencil", salt, 1).size(), 20u);
}

TEST(Scram, UserNameIsEscapedPasswordIsNot) {
    const std::string pass = "p,w=d";
    auto c = ScramClient::NewClient(EVP_sha1(), "a,b=c", pass);
    c.SetNonce("abcdefgh");
    c.Step("");
    EXPECT_EQ(c.Out(), "n,,n=a=2Cb=3Dc,r=abcdefgh");

    const std::string serverFirst = "r=abcdefghSRV,s=c2FsdHNhbHQ=,i=4096";
    ASSERT_FALSE(c.Step(serverFirst));
    ASSERT_FALSE(c.Err());
    // The proof must be the one derived from the password bytes as given.
    const std::string authMsg = "n=a=2Cb=3Dc,r=abcdefgh," + serverFirst + ",c=biws,r=abcdefghSRV";
    std::string salted = hiByLoop(pass, "saltsalt", 4096);
    std::string clientKey = hmacSha1(salted, "Client Key");
    unsigned char stored[20];
    SHA1(reinterpret_cast<const unsigned char*>(clientKey.data()), clientKey.size(), stored);
    std::string sig = hmacSha1(std::string(reinterpret_cast<char*>(stored), 20), authMsg);
    std::string proof = clientKey;
    for (size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ sig[i]);
    EXPECT_EQ(c.Out(), "c=biws,r=abcdefghSRV,p=" + Base64Encode(proof));

    std::string serverSig = hmacSha1(hmacSha1(salted, "Server Key"), authMsg);
    EXPECT_TRUE(c.Step("v=" + Base64Encode(serverSig)));
    EXPECT_FALSE(c.Err());
}

TEST(Scram, GeneratedNoncesDiffer) {
    auto a = ScramClient::NewClient(EVP_sha1(), "u", "p");
    auto b = ScramClient::NewClient(EVP_sha1(), "u", "p");
    a.Step("");
    b.Step("");
    std::string na(a.Out()), nb(b.Out());
    ASSERT_TRUE(na.starts_with("n,,n=u,r="));
    ASSERT_TRUE(nb.starts_with("n,,n=u,r="));
    na.erase(0, 9);
    nb.erase(0, 9);
    EXPECT_EQ(na.size(), 8u);
    EXPECT_EQ(nb.size(), 8u);
    EXPECT_TRUE(Base64Decode(na).has_value());
    EXPECT_NE(na, nb);
}

// The quoting of what a server sent, in SCRAM error texts.
TEST(Quote, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"abc", "\"abc\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
        {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
        {"\xff", "\"\\xff\""},
        {"\xc3", "\"\\xc3\""},
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        {"\xc2\x85", "\"\\u0085\""},
        {"\xef\xbb\xbf", "\"\\ufeff\""},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::Quote(c.in), c.out) << c.out;
}

TEST(Base64, EncodeAndStrictDecode) {
    EXPECT_EQ(Base64Encode(""), "");
    EXPECT_EQ(Base64Encode("a"), "YQ==");
    EXPECT_EQ(Base64Encode("ab"), "YWI=");
    EXPECT_EQ(Base64Encode("abc"), "YWJj");
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"", std::string()},
        {"YQ==", std::string("a")},
        {"YWI=", std::string("ab")},
        {"YWJj", std::string("abc")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"YQ=", std::nullopt},
        {"YQ", std::nullopt},
        {"Y===", std::nullopt},
        {"YQ=a", std::nullopt},
        {"Y Q=", std::nullopt},
        {"YW-j", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pellux::internal
