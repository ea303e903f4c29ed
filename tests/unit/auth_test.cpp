// Member login against a scripted in-memory server that runs the server side of
// SCRAM-SHA-1 and SCRAM-SHA-256 itself: success, refusals, broken servers, the exact
// commands sent, the choice of mechanism from a handshake reply, and password preparation.
#include "internal/auth.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <asio.hpp>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hex.hpp"
#include "internal/auth_io.hpp"
#include "utils/logger.hpp"

namespace pellux::internal {
namespace {

using pellux::test::ToHex;

// The scripted server's own MD5, taken straight from OpenSSL rather than from MongoPasswordDigest,
// so a mistake there makes the login fail instead of matching itself.
std::string Md5Hex(std::string_view s) {
    unsigned char md[16];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
    return ToHex(std::span<const uint8_t>(md, len));
}
// Returns raw bytes, not hex. The buffer fits the largest digest OpenSSL has; len gives the real
// size, 20 for SHA-1 and 32 for SHA-256.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}
// Raw digest bytes as well, since they go on as HMAC keys and are compared with other raw digests.
std::string Digest(const EVP_MD* md, std::string_view s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}
// EVP_EncodeBlock writes a terminator after the text, hence the extra byte. The 16-byte salt needs
// 4 * 6 + 1 = 25 bytes and is cut to 24 characters.
std::string B64(std::string_view s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    out.resize(n);
    return out;
}
// EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: a 20-byte
// proof arrives as 28 characters with one "=", decodes to 21 bytes and is cut to 20. Malformed
// input gives an empty string, which the server's size check refuses.
std::string UnB64(std::string_view s) {
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
    out.resize(n < 0 ? 0 : n - pad);
    return out;
}
// Walks the length of a, so b must be at least as long; the server compares the proof's size with
// the digest's before calling it.
std::string Xor(std::string a, std::string_view b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
    return a;
}

// The server side of MongoDB's SCRAM with knobs for the ways a server can go wrong. It
// knows the user under one mechanism: SCRAM-SHA-1 salts md5("user:mongo:password") with
// SHA-1, SCRAM-SHA-256 the password itself with SHA-256.
struct ScriptedServer {
    // RunLogin logs in with this same name, so the user itself is not what a failing case gets
    // wrong.
    std::string user = "alice";
    std::string password = "s3cret";  // what the server has on record
    std::string mechanism = "SCRAM-SHA-1";
    std::string salt = "0123456789abcdef";
    // Equal to the lowest count the client accepts for SCRAM-SHA-256, so the default server sits
    // right on the allowed edge.
    int iterations = 4096;
    int32_t conversationId = 1;
    bool foreignNonce = false;    // exchange 1: nonce not starting with the client's
    bool omitOk = false;          // exchange 1: no "ok" element
    bool noDocument = false;      // exchange 1: reply with no document
    bool withoutErrmsg = false;   // a refusal carries no errmsg
    bool wrongSignature = false;  // exchange 2: signature of zeros
    // Exchanges count from 1, so 0 means the server does not hang up. The request of that exchange
    // is still recorded.
    int hangUpAt = 0;             // exchange at which the server closes instead of replying
    // Also counted from 1, but the request of that exchange is not recorded, because the write
    // fails before its bytes are taken in.
    int failWriteAt = 0;          // exchange whose write fails on the client side
    // How OP_MSG commands are answered (an OP_QUERY command always gets an OP_REPLY):
    bool legacyReplies = false;   // with an OP_REPLY
    int32_t responseToShift = 0;  // answering request id + this
    bool moreToCome = false;      // with replies flagged moreToCome

    // Doubles as the exchange counter: answer() and the knobs above work from its size. A
    // ScriptedServer therefore serves one login, and a second login needs a new one.
    std::vector<Message> requests;
    // Kept from exchange 1, because the proof in exchange 2 covers both texts.
    std::string clientFirstBare, serverFirst;

    // With withoutErrmsg the client gets ok 0 and a code but no text, and has to word the error
    // itself.
    Doc refusal(std::string errmsg, int32_t code) const {
        Doc refused;
        refused.Append("ok", 0.0);
        if (!withoutErrmsg) refused.Append("errmsg", std::move(errmsg));
        refused.Append("code", code);
        return refused;
    }

    // Picks the reply by the number of requests so far, so the request must be in requests before
    // the call. Exchange 1 hands out salt and nonce, exchange 2 checks the proof and returns the
    // server's signature, and later ones just confirm. An empty optional stands for a reply
    // without a document.
    std::optional<Doc> answer(const Message& req) {
        size_t n = requests.size();
        auto p = req.Docs.at(0).GetValue("payload");
        std::string payload = p && p->Is<Binary>() ? p->As<Binary>().data : "";
        const bool sha256 = mechanism == "SCRAM-SHA-256";
        const EVP_MD* md = sha256 ? EVP_sha256() : EVP_sha1();
        Doc d;
        d.Append("conversationId", conversationId);
        if (n == 1) {
            if (noDocument) return std::nullopt;
            // A server that knows the user under another mechanism refuses here, before any nonce
            // or salt is handed out.
            auto asked = req.Docs.at(0).GetValue("mechanism");
            if (!asked || !asked->Is<std::string>() || asked->As<std::string>() != mechanism)
                return refusal("Unsupported mechanism", 2);
            // Cuts the leading "n,,", which is not part of the text that the proof signs.
            clientFirstBare = payload.substr(3);
            // The nonce is the last attribute, so it runs from after ",r=" to the end.
            std::string nonce = clientFirstBare.substr(clientFirstBare.find(",r=") + 3);
            // A proper server nonce is the client's with more characters behind it. foreignNonce
            // puts a "Q" in front, which breaks the prefix the client checks while the rest of the
            // message stays well formed.
            serverFirst = "r=" + (foreignNonce ? "Q" + nonce : nonce) + "3rfcNHYJY1ZVv" +
                          ",s=" + B64(salt) + ",i=" + std::to_string(iterations);
            d.Append("done", false);
            d.Append("payload", Binary{0, serverFirst});
            // Without "ok" the client reads 0, the same as a refusal, although the payload is
            // good.
            if (!omitOk) d.Append("ok", 1.0);
            return d;
        }
        if (n == 2) {
            // Splits the client's last message: what comes before ",p=" is signed, what follows is
            // the proof.
            size_t at = payload.rfind(",p=");
            std::string proof = UnB64(payload.substr(at + 3));
            // The text both sides sign: the client's first message without its header, the
            // server's first message and the client's final message without the proof, joined by
            // commas. A single differing byte makes the proof fail.
            std::string authMsg = clientFirstBare + "," + serverFirst + "," + payload.substr(0, at);
            // Derived from the password on record, so a case that changes password makes the
            // client's proof wrong.
            std::string secret = sha256 ? password : Md5Hex(user + ":mongo:" + password);
            const size_t size = static_cast<size_t>(EVP_MD_get_size(md));
            std::string salted(size, '\0');
            // The salted password is as long as the mechanism's digest: 20 or 32 bytes.
            PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()),
                              static_cast<int>(salt.size()), iterations, md, static_cast<int>(size),
                              reinterpret_cast<unsigned char*>(salted.data()));
            // A SCRAM server needs just the hash of the client key to check a proof, not the
            // client key itself.
            std::string storedKey = Digest(md, Hmac(md, salted, "Client Key"));
            // Must come before Xor, which would otherwise read past the end of the signature for a
            // longer proof.
            if (proof.size() != size) return refusal("Authentication failed.", 18);
            // The proof is the client key XORed with a signature of the message. XORing the same
            // signature again gives the client key back, and its hash must equal the stored key.
            std::string clientKey = Xor(proof, Hmac(md, storedKey, authMsg));
            if (Digest(md, clientKey) != storedKey) return refusal("Authentication failed.", 18);
            // The zeros have the right length, so the client has to fail on the value: 20 zero
            // bytes encode to 27 times "A" and one "=".
            std::string sig = wrongSignature ? std::string(size, '\0')
                                             : Hmac(md, Hmac(md, salted, "Server Key"), authMsg);
            // Still not done, although both sides have proved themselves: this makes the client
            // send a third, empty exchange, which the tests count.
            d.Append("done", false);
            d.Append("payload", Binary{0, "v=" + B64(sig)});
            d.Append("ok", 1.0);
            return d;
        }
        d.Append("done", true);
        d.Append("payload", Binary{0, ""});
        d.Append("ok", 1.0);
        return d;
    }
};

// The connection as the login sees it: each complete request written is answered at once.
struct ServerConn {
    explicit ServerConn(ScriptedServer& s) : srv(s) {}
    // Held by reference, so the test can look at requests after the login is over and this
    // connection is gone.
    ScriptedServer& srv;
    Bytes in;       // bytes written by the client, not yet a whole message
    Bytes replies;  // bytes for the client to read
    size_t pos = 0;
    bool closed = false;

    // Replies are queued inside WriteAll, so an empty queue means that no answer will come, and
    // end of stream is reported instead of waiting. A read may return less than asked; the client
    // has to go on until it has a whole message.
    asio::awaitable<Result<size_t>> ReadSome(uint8_t* p, size_t n) {
        if (pos == replies.size()) co_return FailEof();
        size_t k = std::min(n, replies.size() - pos);
        std::memcpy(p, replies.data() + pos, k);
        pos += k;
        co_return k;
    }
    // Plays the network and the server in one step: takes the bytes in, cuts out each complete
    // message, records it and queues the reply before returning. A reply is therefore ready by the
    // time the client reads.
    asio::awaitable<Status> WriteAll(std::span<const uint8_t> b) {
        // The number of recorded requests plus one is the exchange being written. Failing before
        // the bytes are stored keeps the request out of requests: failWriteAt 3 leaves two.
        if (srv.failWriteAt == static_cast<int>(srv.requests.size()) + 1)
            co_return Fail("write: broken pipe", ErrKind::Network);
        in.insert(in.end(), b.begin(), b.end());
        // The first four bytes hold the length of the whole message, header included. A part of a
        // message stays in the buffer until later writes complete it.
        while (in.size() >= 4 && in.size() >= static_cast<size_t>(ReadLE32(in.data()))) {
            size_t len = ReadLE32(in.data());
            auto msg = ParseMessage(std::make_shared<Bytes>(in.begin(), in.begin() + len));
            in.erase(in.begin(), in.begin() + len);
            EXPECT_TRUE(msg.has_value());
            if (!msg) break;
            srv.requests.push_back(*msg);
            // Recorded first, then closed: hangUpAt 2 leaves two requests and one reply.
            if (srv.hangUpAt == static_cast<int>(srv.requests.size())) closed = true;
            if (closed) continue;
            // Reply ids start at 101, well away from the client's 3, 4 and 5, so mixing up a
            // reply's own id with the id it answers would show.
            const int32_t id = 100 + static_cast<int32_t>(srv.requests.size());
            auto d = srv.answer(*msg);
            Message reply;
            // The reply takes the form of the request, unless legacyReplies asks for the mismatch
            // that the client must refuse.
            if (msg->Header.OpCode.v == OpCode::Msg && !srv.legacyReplies) {
                // responseToShift 1 answers request 3 as if it were 4. OP_MSG needs a body, so a
                // missing document becomes an empty one here.
                auto built = BuildMsg(id, msg->Header.RequestID + srv.responseToShift,
                                      srv.moreToCome ? kMsgMoreToCome : 0, d ? *d : Doc{});
                EXPECT_TRUE(built.has_value());
                if (!built) break;
                reply = std::move(*built);
            } else {
                // The length starts as 0 and is set by resetHeadLen, which has to run after the
                // document is added. The last field of Reply announces how many documents follow.
                reply.Header = {0, id, msg->Header.RequestID, OpCode{OpCode::Reply}};
                reply.Op = Reply{0, 0, 0, d ? 1 : 0};
                if (d) reply.Docs.push_back(*d);
                EXPECT_TRUE(reply.resetHeadLen().has_value());
            }
            auto bytes = reply.toBytes();
            replies.insert(replies.end(), bytes->begin(), bytes->end());
        }
        co_return Status{};
    }
};

// Runs one whole login on an io_context of its own and returns its result. The connection lives
// here, while srv belongs to the caller and keeps the recorded requests.
Status RunLogin(ScriptedServer& srv, const std::string& pwd, Mechanism m = Mechanism::ScramSha1,
                CommandWire wire = CommandWire::Query) {
    ServerConn conn(srv);
    asio::io_context ctx;
    // Login keeps its arguments by reference and runs after this statement: no temporaries.
    const std::string db = "admin";
    auto f = asio::co_spawn(ctx, Login(srv.user, pwd, db, m, wire, conn), asio::use_future);
    // Runs the coroutine to its end on this thread. It must come before get(), which would
    // otherwise wait forever, as no other thread drives the context.
    ctx.run();
    return f.get();
}

// Fixed values pin the format: the first is the MD5 of "user:mongo:pencil" in lower-case hex.
TEST(MongoPasswordDigest, Md5OfUserMongoPassword) {
    EXPECT_EQ(MongoPasswordDigest("user", "pencil"), "1cc9ee4e878fae7b24b85b14fd09389d");
    EXPECT_EQ(MongoPasswordDigest("alice", "s3cret"), "20f9672b4b389bd72c9386b6b09d6d1c");
}

// Both mechanisms send the same three commands; only the mechanism named in saslStart and
// the password the proof comes from differ (the server checks the proof against its own
// record, salted as the mechanism says).
TEST(Login, SucceedsWithExactCommands) {
    for (Mechanism m : {Mechanism::ScramSha1, Mechanism::ScramSha256}) {
        SCOPED_TRACE(MechanismName(m));
        ScriptedServer srv;
        // The server has to know the user under the mechanism tried, or it would refuse saslStart.
        srv.mechanism = MechanismName(m);
        auto st = RunLogin(srv, "s3cret", m);
        ASSERT_TRUE(st.has_value()) << st.error().text;
        // Fatal on purpose, since the loop below indexes three requests.
        ASSERT_EQ(srv.requests.size(), 3u);
        const char* firstKeys[] = {"saslStart", "mechanism", "payload", "autoAuthorize"};
        const char* contKeys[] = {"saslContinue", "conversationId", "payload"};
        for (size_t i = 0; i < 3; ++i) {
            const Message& msg = srv.requests[i];
            // The login numbers its requests from 3, so the three carry 3, 4 and 5.
            EXPECT_EQ(msg.Header.RequestID, static_cast<int32_t>(i + 3));
            EXPECT_EQ(msg.Header.ResponseTo, 0);
            EXPECT_EQ(msg.Header.OpCode, OpCode{OpCode::Query});
            const auto& q = std::get<Query>(msg.Op);
            EXPECT_EQ(q.FullCollectionName, "admin.$cmd");
            EXPECT_EQ(q.ToSkip, 0);
            EXPECT_EQ(q.ToReturn, 1);
            ASSERT_EQ(msg.Docs.size(), 1u);
            auto elems = msg.Docs[0].Elements();
            // The keys are compared by position, so their order counts as well as their number; a
            // command's name has to be the first key.
            ASSERT_EQ(elems.size(), i == 0 ? 4u : 3u);
            for (size_t k = 0; k < elems.size(); ++k)
                EXPECT_EQ(elems[k].Name, i == 0 ? firstKeys[k] : contKeys[k]);
            // Apart from the payload and the mechanism's name, every value is the int32 1: the
            // command itself, autoAuthorize and conversationId.
            for (const auto& e : elems) {
                if (e.Name == "payload") {
                    ASSERT_TRUE(e.Val.Is<Binary>());
                    EXPECT_EQ(e.Val.As<Binary>().subtype, 0);
                } else if (e.Name != "mechanism") {
                    ASSERT_TRUE(e.Val.Is<int32_t>()) << e.Name;
                    EXPECT_EQ(e.Val.As<int32_t>(), 1) << e.Name;
                }
            }
        }
        EXPECT_EQ(srv.requests[0].Docs[0].GetValue("mechanism")->As<std::string>(),
                  MechanismName(m));
        // "n,," says that the client uses no channel binding. The random nonce follows "r=", so
        // the comparison stops there.
        EXPECT_TRUE(srv.requests[0].Docs[0].GetValue("payload")->As<Binary>().data.starts_with(
            "n,,n=alice,r="));
        // The raw bytes carry flags 0: the decoder reports every query with flags 4.
        auto raw = srv.requests[2].rawBuf;
        ASSERT_TRUE(raw);
        // The third request carries neither nonce nor proof, so its bytes can be fixed: 0x60 is
        // its length of 96 bytes, then come request id 5 and opcode 0x07d4, which is 2004,
        // OP_QUERY.
        EXPECT_EQ(ToHex(*raw),
                  "600000000500000000000000d40700000000000061646d696e2e24636d640000"
                  "0000000100000039000000107361736c436f6e74696e7565000100000010636f"
                  "6e766572736174696f6e49640001000000057061796c6f616400000000000000");
    }
}

// The switch lies between 12 and 13; the other values make sure that nothing further away on
// either side behaves differently.
TEST(CommandWireFor, FromTheMembersWireVersion) {
    const struct {
        int64_t maxWireVersion;
        CommandWire want;
    } cases[] = {{0, CommandWire::Query},  {5, CommandWire::Query}, {9, CommandWire::Query},
                 {12, CommandWire::Query}, {13, CommandWire::Msg},  {14, CommandWire::Msg},
                 {17, CommandWire::Msg},   {21, CommandWire::Msg},  {25, CommandWire::Msg}};
    for (const auto& c : cases)
        EXPECT_EQ(CommandWireFor(c.maxWireVersion), c.want) << c.maxWireVersion;
}

// The login's commands in the form the member's wire version asks for: OP_QUERY on
// "admin.$cmd" below 13, exactly the bytes of old; OP_MSG with "$db" from 13 on, where
// members of 5.1 and later refuse every OP_QUERY command but the handshake.
class LoginWire : public ::testing::TestWithParam<std::tuple<int64_t, Mechanism>> {};

TEST_P(LoginWire, CommandsTravelInTheMembersForm) {
    const auto [maxWire, m] = GetParam();
    // The threshold is written out here instead of being asked of CommandWireFor, so a change
    // there fails this test.
    const bool msg = maxWire >= 13;
    ScriptedServer srv;
    srv.mechanism = MechanismName(m);
    auto st = RunLogin(srv, "s3cret", m, CommandWireFor(maxWire));
    ASSERT_TRUE(st.has_value()) << st.error().text;
    ASSERT_EQ(srv.requests.size(), 3u);
    const std::vector<std::string> firstKeys = {"saslStart", "mechanism", "payload",
                                                "autoAuthorize"};
    const std::vector<std::string> contKeys = {"saslContinue", "conversationId", "payload"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Message& req = srv.requests[i];
        EXPECT_EQ(req.Header.RequestID, static_cast<int32_t>(i + 3));
        EXPECT_EQ(req.Header.ResponseTo, 0);
        ASSERT_EQ(req.Docs.size(), 1u);
        std::vector<std::string> keys;
        for (const auto& e : req.Docs[0].Elements()) keys.push_back(e.Name);
        // Both wire forms share these keys; OP_MSG adds one more below.
        std::vector<std::string> want = i == 0 ? firstKeys : contKeys;
        if (msg) {
            ASSERT_EQ(req.Header.OpCode, OpCode{OpCode::Msg});
            const auto& body = std::get<Msg>(req.Op);
            EXPECT_EQ(body.Flags, 0u);
            EXPECT_TRUE(body.Sequences.empty());
            // Expected last: "$db" is added behind the command's own fields, which leaves the
            // command name first.
            want.push_back("$db");
            EXPECT_EQ(req.Docs[0].GetValue("$db")->As<std::string>(), "admin");
        } else {
            ASSERT_EQ(req.Header.OpCode, OpCode{OpCode::Query});
            // OP_QUERY names the database in the collection, where OP_MSG carries it in "$db".
            EXPECT_EQ(std::get<Query>(req.Op).FullCollectionName, "admin.$cmd");
        }
        EXPECT_EQ(keys, want);
    }
    // The last command whole: its payload is empty, so its bytes are the same every time.
    auto raw = srv.requests[2].rawBuf;
    ASSERT_TRUE(raw);
    // The OP_MSG form is 0x5d = 93 bytes: 16 of header, 4 of flags, 1 for the section kind and a
    // body of 0x48 = 72. That body is the 57-byte document of the OP_QUERY form plus 15 bytes for
    // "$db".
    EXPECT_EQ(ToHex(*raw),
              msg ? "5d00000005000000000000"
                    "00dd070000"  // header, opcode 2013
                    "00000000"
                    "00"  // flagBits 0, body section
                    "48000000"
                    "107361736c436f6e74696e756500"
                    "01000000"
                    "10636f6e766572736174696f6e496400"
                    "01000000"
                    "057061796c6f616400"
                    "00000000"
                    "00"
                    "022464620006000000"
                    "61646d696e00"
                    "00"  // $db: "admin"
                  : "600000000500000000000000d40700000000000061646d696e2e24636d640000"
                    "0000000100000039000000107361736c436f6e74696e7565000100000010636f"
                    "6e766572736174696f6e49640001000000057061796c6f616400000000000000");
}

// Six wire versions times two mechanisms make twelve runs, with 12 and 13 on either side of the
// switch.
INSTANTIATE_TEST_SUITE_P(All, LoginWire,
                         ::testing::Combine(::testing::Values(5, 9, 12, 13, 17, 21),
                                            ::testing::Values(Mechanism::ScramSha1,
                                                              Mechanism::ScramSha256)),
                         [](const auto& info) {
                             // Test names must be unique and hold letters and digits only, which
                             // gives names such as "Wire13Sha256".
                             return "Wire" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == Mechanism::ScramSha1 ? "Sha1"
                                                                                     : "Sha256");
                         });

// The client sends 1 as conversationId whatever the server answered; 42 makes the two
// distinguishable, which the default of 1 would not.
TEST(Login, ServerConversationIdIsNotEchoed) {
    ScriptedServer srv;
    srv.conversationId = 42;
    auto st = RunLogin(srv, "s3cret");
    ASSERT_TRUE(st.has_value()) << st.error().text;
    ASSERT_EQ(srv.requests.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        auto cid = srv.requests[i].Docs[0].GetValue("conversationId");
        ASSERT_TRUE(cid && cid->Is<int32_t>());
        EXPECT_EQ(cid->As<int32_t>(), 1);
    }
}

// Both logins use the same user, so the nonce is the one part of the first message that can
// differ.
TEST(Login, NoncesDifferBetweenLogins) {
    ScriptedServer a, b;
    ASSERT_TRUE(RunLogin(a, "s3cret").has_value());
    ASSERT_TRUE(RunLogin(b, "s3cret").has_value());
    EXPECT_NE(a.clientFirstBare, b.clientFirstBare);
}

// One way for a login to fail: setup turns the server's knobs, and the rest says what the client
// must report and how far it may get.
struct Failure {
    const char* name;
    std::function<void(ScriptedServer&)> setup;
    std::string text;  // the whole error text, or its start when prefix is set
    bool prefix;
    // The requests the server recorded, which shows that the client stopped at the failing step
    // and sent nothing after it.
    size_t requestsSent;
    Mechanism mech = Mechanism::ScramSha1;  // what Pellux logs in with and the server knows
    CommandWire wire = CommandWire::Query;
};

class LoginFailure : public ::testing::TestWithParam<Failure> {};

// Checks the text, the number of requests and the error's kind, and that the error gives no secret
// away.
TEST_P(LoginFailure, StopsAndReports) {
    const Failure& f = GetParam();
    ScriptedServer srv;
    srv.mechanism = MechanismName(f.mech);
    // Runs after the mechanism is set, so a case can override it: MemberWithoutTheMechanism makes
    // the server know another one than the client uses.
    f.setup(srv);
    auto st = RunLogin(srv, "s3cret", f.mech, f.wire);
    ASSERT_FALSE(st.has_value());
    if (f.prefix)
        EXPECT_TRUE(st.error().text.starts_with(f.text)) << st.error().text;
    else
        EXPECT_EQ(st.error().text, f.text);
    EXPECT_EQ(srv.requests.size(), f.requestsSent);
    // A refusal, the member's (e4) or the SCRAM client's (a text without a tag), is of kind
    // Auth: the pool tells it from a connection that failed. The rest keep their cause's.
    const bool refusal = f.text.starts_with("auth.Login.e4: ") || !f.text.starts_with("auth.");
    EXPECT_EQ(st.error().kind == ErrKind::Auth, refusal) << static_cast<int>(st.error().kind);
    // The tag put in front must not change the kind, or a closed connection could no longer be
    // told from a refusal.
    if (f.text.starts_with("auth.Login.e3: EOF")) {
        EXPECT_EQ(st.error().kind, ErrKind::Eof);
    }
    if (f.text.starts_with("auth.Login.e1: ") || f.text.starts_with("auth.Login.e2: ")) {
        EXPECT_EQ(st.error().kind, ErrKind::Network);
    }
    // The digest is checked too, because for SCRAM-SHA-1 it can be used in place of the password.
    EXPECT_EQ(st.error().text.find("s3cret"), std::string::npos);
    EXPECT_EQ(st.error().text.find(MongoPasswordDigest("alice", "s3cret")), std::string::npos);
}

// The request counts follow the knobs: a failed write leaves its request out (failWriteAt 1 gives
// 0), while a hang-up comes after the request is recorded (hangUpAt 2 gives 2). Wrong passwords
// show at exchange 2, when the proof is checked; bad nonces and iteration counts show at exchange
// 1, before a proof is sent.
INSTANTIATE_TEST_SUITE_P(
    All, LoginFailure,
    ::testing::Values(
        Failure{"WrongPassword", [](ScriptedServer& s) { s.password = "other"; },
                "auth.Login.e4: Authentication failed.", false, 2},
        Failure{"RefusedWithoutErrmsg",
                [](ScriptedServer& s) {
                    // The wrong password provokes the refusal; withoutErrmsg changes nothing but
                    // how it is worded.
                    s.password = "other";
                    s.withoutErrmsg = true;
                },
                "auth.Login.e4: server refused authentication step 2", false, 2},
        Failure{"WrongServerSignature", [](ScriptedServer& s) { s.wrongSignature = true; },
                "cannot authenticate SCRAM-SHA-1 server signature: "
                "\"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\"",
                false, 2},
        Failure{"ForeignNonce", [](ScriptedServer& s) { s.foreignNonce = true; },
                "server SCRAM-SHA-1 nonce is not prefixed by client nonce: got \"Q", true, 1},
        Failure{"ReplyWithoutOk", [](ScriptedServer& s) { s.omitOk = true; },
                "auth.Login.e4: server refused authentication step 1", false, 1},
        Failure{"ReplyWithoutDocument", [](ScriptedServer& s) { s.noDocument = true; },
                "auth.Login.e5: server reply to authentication step 1 carries no document", false,
                1},
        Failure{"ServerHangsUp", [](ScriptedServer& s) { s.hangUpAt = 2; }, "auth.Login.e3: EOF",
                false, 2},
        Failure{"SaslStartWriteFails", [](ScriptedServer& s) { s.failWriteAt = 1; },
                "auth.Login.e1: write: broken pipe", false, 0},
        Failure{"SaslContinueWriteFails", [](ScriptedServer& s) { s.failWriteAt = 3; },
                "auth.Login.e2: write: broken pipe", false, 2},
        Failure{"MemberWithoutTheMechanism",
                [](ScriptedServer& s) { s.mechanism = "SCRAM-SHA-256"; },
                "auth.Login.e4: Unsupported mechanism", false, 1},
        Failure{"Sha256WrongPassword", [](ScriptedServer& s) { s.password = "other"; },
                "auth.Login.e4: Authentication failed.", false, 2, Mechanism::ScramSha256},
        Failure{"Sha256FewerIterationsThanTheFloor", [](ScriptedServer& s) { s.iterations = 1000; },
                "server asked for 1000 SCRAM-SHA-256 iterations, fewer than the 4096 required",
                false, 1, Mechanism::ScramSha256},
        Failure{"Sha256IterationsAboveTheCap", [](ScriptedServer& s) { s.iterations = 2000000; },
                "server asked for 2000000 SCRAM-SHA-256 iterations, more than the 1000000 "
                "accepted",
                false, 1, Mechanism::ScramSha256},
        Failure{"Sha256WrongServerSignature", [](ScriptedServer& s) { s.wrongSignature = true; },
                "cannot authenticate SCRAM-SHA-256 server signature: "
                "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"",
                false, 2, Mechanism::ScramSha256},
        // Over OP_MSG: refusals read as before, and a reply must answer its command.
        Failure{"MsgWrongPassword", [](ScriptedServer& s) { s.password = "other"; },
                "auth.Login.e4: Authentication failed.", false, 2, Mechanism::ScramSha256,
                CommandWire::Msg},
        Failure{"MsgWrongServerSignature", [](ScriptedServer& s) { s.wrongSignature = true; },
                "cannot authenticate SCRAM-SHA-1 server signature: "
                "\"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\"",
                false, 2, Mechanism::ScramSha1, CommandWire::Msg},
        Failure{"MsgAnsweredByOpReply", [](ScriptedServer& s) { s.legacyReplies = true; },
                "auth.Login.e7: auth.checkAuthReply.e1: reply has opcode REPLY, not MSG", false, 1,
                Mechanism::ScramSha1, CommandWire::Msg},
        Failure{"MsgReplyToAnotherRequest", [](ScriptedServer& s) { s.responseToShift = 1; },
                "auth.Login.e7: auth.checkAuthReply.e2: reply answers request 4, not 3", false, 1,
                Mechanism::ScramSha1, CommandWire::Msg},
        Failure{"MsgReplyWithMoreToCome", [](ScriptedServer& s) { s.moreToCome = true; },
                "auth.Login.e7: auth.checkAuthReply.e3: reply announces more replies "
                "(moreToCome)",
                false, 1, Mechanism::ScramSha256, CommandWire::Msg},
        Failure{"MsgServerHangsUp", [](ScriptedServer& s) { s.hangUpAt = 3; }, "auth.Login.e3: EOF",
                false, 3, Mechanism::ScramSha256, CommandWire::Msg}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds the tag of Login as well. SaslPrep returns its text untagged, so the tests put the tag in
// front before comparing.
constexpr std::string_view kNonAscii =
    "auth.Login.e6: the password has non-ASCII characters, which SCRAM-SHA-256 would need "
    "SASLprep for; use an ASCII password or a SCRAM-SHA-1 user";
constexpr std::string_view kControl =
    "auth.Login.e6: the password has ASCII control characters, which SASLprep refuses for "
    "SCRAM-SHA-256; use printable characters or a SCRAM-SHA-1 user";

// Every single byte: printable ASCII is its own SASLprep, control characters and bytes
// above 0x7F are refused. The non-ASCII refusal wins wherever the control character is.
TEST(SaslPrep, EveryByteAndMixtures) {
    for (int b = 0; b < 256; ++b) {
        // The byte stands in the middle, so a check of the first or last character alone would not
        // pass.
        std::string pwd = "ab" + std::string(1, static_cast<char>(b)) + "cd";
        auto got = SaslPrep(pwd);
        // These 95 printable bytes must come back unchanged; the other 161 are refused.
        if (b >= 0x20 && b <= 0x7E) {
            ASSERT_TRUE(got.has_value()) << b;
            EXPECT_EQ(*got, pwd);
            continue;
        }
        ASSERT_FALSE(got.has_value()) << b;
        // 0x7F, the DEL byte, is still ASCII and belongs to the control characters, hence the
        // strict comparison.
        EXPECT_EQ("auth.Login.e6: " + got.error().text, b > 0x7F ? kNonAscii : kControl) << b;
    }
    // Two cases hold both kinds of character, with the control character once before and once
    // after the non-ASCII one. The explicit length 8 keeps the zero byte inside its string, where
    // a plain literal would end at "nul".
    struct Case {
        std::string pwd;
        std::optional<std::string_view> refusal;
    } cases[] = {
        {"", std::nullopt},
        {" pen cil ~!\"\\", std::nullopt},
        {"\001caf\xc3\xa9", kNonAscii},
        {"caf\xc3\xa9\x7f", kNonAscii},
        {"\xe2\x85\xa8", kNonAscii},  // U+2168, which full SASLprep would map to "IX"
        {std::string("nul\0byte", 8), kControl},
    };
    for (const auto& c : cases) {
        auto got = SaslPrep(c.pwd);
        // Quote makes control characters and malformed bytes visible in a failure message.
        EXPECT_EQ(got.has_value(), !c.refusal) << utils::Quote(c.pwd);
        if (got) {
            EXPECT_EQ(*got, c.pwd);
        } else if (c.refusal) {
            EXPECT_EQ("auth.Login.e6: " + got.error().text, *c.refusal);
        }
    }
}

// The preparation belongs to SCRAM-SHA-256 alone: a refused password sends nothing, the
// same password still logs in with SCRAM-SHA-1 (whose digest takes any bytes), and an
// accepted one is salted exactly as given (the server salts its own copy).
TEST(Login, PasswordPreparationPerMechanism) {
    // The same two passwords appear under both mechanisms, so the mechanism alone decides whether
    // they are refused.
    struct Case {
        std::string pwd;
        Mechanism mech;
        std::optional<std::string_view> refusal;
    } cases[] = {
        {"caf\xc3\xa9", Mechanism::ScramSha256, kNonAscii},
        {"tab\there", Mechanism::ScramSha256, kControl},
        {" spaced ~out!", Mechanism::ScramSha256, std::nullopt},
        {"caf\xc3\xa9", Mechanism::ScramSha1, std::nullopt},
        {"tab\there", Mechanism::ScramSha1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(MechanismName(c.mech)) + " " + utils::Quote(c.pwd));
        ScriptedServer srv;
        srv.mechanism = MechanismName(c.mech);
        // The server knows the very same password, so a failure can come from the preparation but
        // not from a mismatch.
        srv.password = c.pwd;
        auto st = RunLogin(srv, c.pwd, c.mech);
        if (!c.refusal) {
            EXPECT_TRUE(st.has_value()) << st.error().text;
            EXPECT_EQ(srv.requests.size(), 3u);
            continue;
        }
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text, *c.refusal);
        // The password is a configured credential, so neither the network nor the member is to
        // blame for this failure.
        EXPECT_EQ(st.error().kind, ErrKind::Auth);
        // The refusal comes before saslStart, so the server has not heard from this login at all.
        EXPECT_TRUE(srv.requests.empty());
    }
}

// Doc{saslSupportedMechs: v} as built in memory and as read from a member's reply.
std::vector<Doc> HelloWith(std::optional<Value> v) {
    Doc d;
    d.Append("ismaster", true);
    if (v) d.Append("saslSupportedMechs", *v);
    d.Append("ok", 1.0);
    // Encoding and decoding again shows whether the choice depends on how the document came about.
    auto bytes = d.toBytes();
    EXPECT_TRUE(bytes.has_value());
    auto decoded = Doc::FromBytes(*bytes);
    EXPECT_TRUE(decoded.has_value());
    // Index 0 is the built document and index 1 the decoded one; the test below relies on this
    // order.
    return {d, *decoded};
}

// Wraps the names as string values in an array, the form in which a member lists its mechanisms.
Value Strings(std::vector<std::string> names) {
    std::vector<Value> items;
    for (auto& n : names) items.emplace_back(std::move(n));
    return Value::MakeArray(std::move(items));
}

TEST(ChooseMechanism, FromHandshakeReply) {
    // An embedded document with the key "0" has the same content bytes in BSON as an array with
    // that one element; the type alone tells them apart, and it must not count as a list.
    Doc sub;
    sub.Append("0", std::string("SCRAM-SHA-256"));
    // SCRAM-SHA-256 is chosen when an array holds exactly that string, wherever it stands and
    // whatever is beside it; the rest falls back to SCRAM-SHA-1. The length 14 keeps the trailing
    // zero byte, so that name is one byte longer than the real one.
    struct Case {
        const char* name;
        std::optional<Value> mechs;
        Mechanism want;
    } cases[] = {
        {"no field", std::nullopt, Mechanism::ScramSha1},
        {"SHA-1 only", Strings({"SCRAM-SHA-1"}), Mechanism::ScramSha1},
        {"both", Strings({"SCRAM-SHA-1", "SCRAM-SHA-256"}), Mechanism::ScramSha256},
        {"both, other order", Strings({"SCRAM-SHA-256", "SCRAM-SHA-1"}), Mechanism::ScramSha256},
        {"SHA-256 only", Strings({"SCRAM-SHA-256"}), Mechanism::ScramSha256},
        {"empty list", Strings({}), Mechanism::ScramSha1},
        {"other mechanisms", Strings({"PLAIN", "GSSAPI"}), Mechanism::ScramSha1},
        {"other letter case", Strings({"scram-sha-256"}), Mechanism::ScramSha1},
        {"longer name", Strings({"SCRAM-SHA-256-PLUS"}), Mechanism::ScramSha1},
        {"trailing zero byte", Strings({std::string("SCRAM-SHA-256\0", 14)}), Mechanism::ScramSha1},
        {"string, not a list", Value(std::string("SCRAM-SHA-256")), Mechanism::ScramSha1},
        {"number", Value(int32_t{256}), Mechanism::ScramSha1},
        {"null", Value(Null{}), Mechanism::ScramSha1},
        {"binary", Value(Binary{0, "SCRAM-SHA-256"}), Mechanism::ScramSha1},
        {"document, not a list", Value(sub), Mechanism::ScramSha1},
        {"nested list", Value::MakeArray({Strings({"SCRAM-SHA-256"})}), Mechanism::ScramSha1},
        {"other types beside it",
         Value::MakeArray({Value(int32_t{1}), Value(Null{}), Value(Binary{0, "x"}),
                           Value(std::string("SCRAM-SHA-256"))}),
         Mechanism::ScramSha256},
    };
    for (const auto& c : cases) {
        auto docs = HelloWith(c.mechs);
        EXPECT_EQ(ChooseMechanism(docs[0]), c.want) << c.name << " (built)";
        EXPECT_EQ(ChooseMechanism(docs[1]), c.want) << c.name << " (decoded)";
    }
}

// The same AuthRes is filled twice. The second document lacks the fields of the first, so a value
// left over from the first would show.
TEST(ParseAuthRes, ResetsBeforeReading) {
    AuthRes res;
    Doc first;
    first.Append("conversationId", int32_t{7});
    first.Append("payload", Binary{0, "r=abc"});
    first.Append("done", true);
    first.Append("ok", int32_t{1});
    ASSERT_TRUE(parseAuthRes(first, res).has_value());
    EXPECT_EQ(res.ConversationID, 7);
    EXPECT_EQ(res.Payload, "r=abc");
    EXPECT_TRUE(res.Done);
    // "ok" was sent as an int32 and is still read as the double 1.0.
    EXPECT_EQ(res.Ok, 1.0);

    Doc second;
    second.Append("errmsg", std::string("nope"));
    // A reply without "ok" parses without error and leaves Ok at 0, which is how a login comes to
    // see it as a refusal.
    ASSERT_TRUE(parseAuthRes(second, res).has_value());
    // Had the first reply's values stayed, Done and Ok would make this error reply look like a
    // finished login.
    EXPECT_EQ(res.ConversationID, 0);
    EXPECT_EQ(res.Payload, "");
    EXPECT_FALSE(res.Done);
    EXPECT_EQ(res.Ok, 0.0);
    EXPECT_EQ(res.ErrMsg, "nope");
}

}  // namespace
}  // namespace pellux::internal
