// Mechanism choice, password preparation, SASL command documents and reply reading of the
// member login.
#include "internal/auth.hpp"

#include <openssl/evp.h>

#include <asio/thread_pool.hpp>

#include "internal/json_writer.hpp"

namespace pellux::internal {

// The threshold itself counts as new enough: a member reporting exactly kOwnCommandsMsgWireVersion
// gets OP_MSG, anything lower gets OP_QUERY. buildAuthMsg and checkAuthReply must both be given
// the same result for one exchange.
CommandWire CommandWireFor(int64_t maxWireVersion) {
    return maxWireVersion >= kOwnCommandsMsgWireVersion ? CommandWire::Msg : CommandWire::Query;
}

std::string_view MechanismName(Mechanism m) {
    return m == Mechanism::ScramSha256 ? "SCRAM-SHA-256" : "SCRAM-SHA-1";
}

// SCRAM-SHA-256 is picked only when the hello lists that exact string. A missing field, a value
// that is not an array, or a list without the name all fall back to SCRAM-SHA-1.
Mechanism ChooseMechanism(const Doc& hello) {
    auto mechs = hello.GetValue("saslSupportedMechs");
    if (!mechs || !mechs->Is<Array>()) return Mechanism::ScramSha1;
    const std::string_view want = MechanismName(Mechanism::ScramSha256);
    bool found = false;
    // Walks the member's list without materialising it: only strings are decoded, one at a
    // time, so a long list costs no memory beyond the reply itself.
    mechs->As<Array>().doc.ForEachRaw(
        [&](std::string_view, BsonType t, std::span<const uint8_t> v) {
            if (t != BsonType::String) return true;
            Value name = DecodeValue(t, v, nullptr);
            // Overwriting found on each string is sound because returning false ends the walk at
            // the first match, so no later entry can reset it.
            found = name.As<std::string>() == want;
            return !found;
        });
    return found ? Mechanism::ScramSha256 : Mechanism::ScramSha1;
}

// Hex of the MD5 over "user:mongo:password", which is what MongoDB uses as the SCRAM-SHA-1
// password. The 16-byte hash becomes 32 characters; the 7 in the reservation is the length of
// ":mongo:".
std::string MongoPasswordDigest(std::string_view user, std::string_view pwd) {
    std::string in;
    in.reserve(user.size() + 7 + pwd.size());
    in.append(user).append(":mongo:").append(pwd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
    std::string out;
    json::AppendHex(out, std::span<const uint8_t>(md, len));
    return out;
}

// Does no mapping: SASLprep leaves printable ASCII (0x20 to 0x7E) unchanged, so such a password is
// returned as it came, an empty one included, and everything else is refused.
Result<std::string> SaslPrep(std::string_view pwd) {
    bool control = false;
    for (char ch : pwd) {
        // Where char is signed, byte 0xC3 would read as -61 and be taken for a control character
        // instead of a non-ASCII one.
        auto c = static_cast<unsigned char>(ch);
        if (c > 0x7F)
            return Fail(
                "the password has non-ASCII characters, which SCRAM-SHA-256 would need SASLprep "
                "for; use an ASCII password or a SCRAM-SHA-1 user");
        // Only noted here, so that a non-ASCII byte later in the password still decides which
        // error is reported.
        if (c < 0x20 || c == 0x7F) control = true;
    }
    if (control)
        return Fail(
            "the password has ASCII control characters, which SASLprep refuses for "
            "SCRAM-SHA-256; use printable characters or a SCRAM-SHA-1 user");
    return std::string(pwd);
}

Result<ScramClient> NewLoginClient(Mechanism m, const std::string& user, const std::string& pwd) {
    // The digest is plain hex whatever the password holds, so this path needs no SaslPrep and
    // accepts non-ASCII passwords.
    if (m == Mechanism::ScramSha1)
        return ScramClient::NewClient(EVP_sha1(), user, MongoPasswordDigest(user, pwd));
    auto prepared = SaslPrep(pwd);
    if (!prepared) return std::unexpected(prepared.error());
    return ScramClient::NewClient(EVP_sha256(), user, std::move(*prepared));
}

// The command name has to be the first field, since MongoDB takes the command from there.
Doc FirstAuthReq(Mechanism m, std::string_view payload) {
    Doc d;
    d.Append("saslStart", int32_t{1});
    d.Append("mechanism", std::string(MechanismName(m)));
    d.Append("payload", Binary{0, std::string(payload)});
    d.Append("autoAuthorize", int32_t{1});
    return d;
}

Doc AuthReq(std::string_view payload) {
    Doc d;
    d.Append("saslContinue", int32_t{1});
    // The server's conversationId is not echoed: MongoDB numbers a connection's single
    // conversation 1.
    d.Append("conversationId", int32_t{1});
    d.Append("payload", Binary{0, std::string(payload)});
    return d;
}

// Works on a copy re-parsed from the record's bytes, so adding $db leaves the caller's document
// untouched.
Result<Message> buildAuthMsg(int32_t reqID, const std::string& dbName, const Doc& record,
                             CommandWire wire) {
    auto bytes = record.toBytes();
    if (!bytes) return Wrap("auth.sendAuthMsg.e1: ", bytes.error());
    auto doc = Doc::FromBytes(*bytes);
    if (!doc) return Wrap("auth.sendAuthMsg.e2: ", doc.error());
    if (wire == CommandWire::Msg) {
        // OP_MSG has no namespace: the database travels in the body, after the command's
        // own fields, as drivers place it.
        doc->Append("$db", dbName);
        auto m = BuildMsg(reqID, 0, 0, std::move(*doc));
        if (!m) return Wrap("auth.sendAuthMsg.e3: ", m.error());
        return m;
    }
    Message m;
    m.Header.RequestID = reqID;
    m.Header.ResponseTo = 0;
    m.Header.OpCode = OpCode{OpCode::Query};
    // OP_QUERY carries a command as a query on the database's $cmd collection, for example
    // "admin.$cmd", and one document is the whole answer.
    m.Op = Query{.Flags = 0, .FullCollectionName = dbName + ".$cmd", .ToSkip = 0, .ToReturn = 1};
    m.Docs.push_back(std::move(*doc));
    // Comes last because the length in the header covers the operation and the document set above.
    if (auto st = m.resetHeadLen(); !st) return Wrap("auth.sendAuthMsg.e3: ", st.error());
    return m;
}

// reqID is the one given to buildAuthMsg. Replies on the OP_QUERY path pass unchecked.
Status checkAuthReply(const Message& reply, CommandWire wire, int32_t reqID) {
    if (wire == CommandWire::Query) return {};
    // Both the opcode and the variant are tested, as std::get below throws if Op holds something
    // else.
    if (reply.Header.OpCode.v != OpCode::Msg || !std::holds_alternative<Msg>(reply.Op))
        return Fail("auth.checkAuthReply.e1: reply has opcode " + reply.Header.OpCode.String() +
                    ", not MSG");
    if (reply.Header.ResponseTo != reqID)
        return Fail("auth.checkAuthReply.e2: reply answers request " +
                    std::to_string(reply.Header.ResponseTo) + ", not " + std::to_string(reqID));
    // A command answered in several replies would leave the rest unread on a connection
    // about to carry clients' requests.
    if (std::get<Msg>(reply.Op).Flags & kMsgMoreToCome)
        return Fail("auth.checkAuthReply.e3: reply announces more replies (moreToCome)");
    return {};
}

// An error return means only that the document could not be encoded or parsed. A refused login
// still returns success, so callers must look at Ok and ErrMsg.
Status parseAuthRes(const Doc& reply, AuthRes& result) {
    // Cleared first so nothing from an earlier step survives; fields that are absent or of another
    // type keep these defaults.
    result = AuthRes{};
    auto bytes = reply.toBytes();
    if (!bytes) return Wrap("auth.parseAuthRes.e1: ", bytes.error());
    auto doc = Doc::FromBytes(*bytes);
    if (!doc) return std::unexpected(doc.error());

    if (auto v = doc->GetValue("conversationId")) {
        if (v->Is<int32_t>()) result.ConversationID = v->As<int32_t>();
    }
    if (auto v = doc->GetValue("payload")) {
        if (v->Is<Binary>())
            result.Payload = v->As<Binary>().data;
        else if (v->Is<std::string>())
            result.Payload = v->As<std::string>();
    }
    if (auto v = doc->GetValue("done")) {
        if (v->Is<bool>()) result.Done = v->As<bool>();
    }
    if (auto ok = OkOf(*doc)) result.Ok = *ok;
    if (auto v = doc->GetValue("errmsg")) {
        if (v->Is<std::string>()) result.ErrMsg = v->As<std::string>();
    }
    return {};
}

// The pool is created on the first call and shared by all callers. With two threads, a third task
// waits until one is free.
asio::thread_pool& LoginWorkers() {
    // Never destroyed: the process ends with _exit while logins may still run.
    static auto* workers = new asio::thread_pool(2);
    return *workers;
}

}  // namespace pellux::internal
