// Password digest, SASL command documents and reply reading of the member login.
#include "internal/auth.hpp"

#include <asio/thread_pool.hpp>

#include <openssl/evp.h>

namespace pellux::internal {

std::string MongoPasswordDigest(std::string_view user, std::string_view pwd) {
    std::string in;
    in.reserve(user.size() + 7 + pwd.size());
    in.append(user).append(":mongo:").append(pwd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0xF]);
    }
    return out;
}

ScramClient NewLoginClient(const std::string& user, const std::string& pwd) {
    return ScramClient::NewClient(EVP_sha1(), user, MongoPasswordDigest(user, pwd));
}

Doc FirstAuthReq(std::string_view payload) {
    Doc d;
    d.Append("saslStart", int32_t{1});
    d.Append("mechanism", std::string("SCRAM-SHA-1"));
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

Result<Message> buildAuthMsg(int32_t reqID, const std::string& dbName, const Doc& record) {
    auto bytes = record.toBytes();
    if (!bytes) return Wrap("auth.sendAuthMsg.e1: ", bytes.error());
    auto doc = Doc::FromBytes(*bytes);
    if (!doc) return Wrap("auth.sendAuthMsg.e2: ", doc.error());
    Message m;
    m.Header.RequestID = reqID;
    m.Header.ResponseTo = 0;
    m.Header.OpCode = OpCode{OpCode::Query};
    m.Op = Query{.Flags = 0, .FullCollectionName = dbName + ".$cmd", .ToSkip = 0, .ToReturn = 1};
    m.Docs.push_back(std::move(*doc));
    if (auto st = m.resetHeadLen(); !st) return Wrap("auth.sendAuthMsg.e3: ", st.error());
    return m;
}

Status parseAuthRes(const Doc& reply, AuthRes& result) {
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
    if (auto v = doc->GetValue("ok")) {
        if (v->Is<double>())
            result.Ok = v->As<double>();
        else if (v->Is<int32_t>())
            result.Ok = v->As<int32_t>();
        else if (v->Is<int64_t>())
            result.Ok = static_cast<double>(v->As<int64_t>());
        else if (v->Is<bool>())
            result.Ok = v->As<bool>() ? 1 : 0;
    }
    if (auto v = doc->GetValue("errmsg")) {
        if (v->Is<std::string>()) result.ErrMsg = v->As<std::string>();
    }
    return {};
}

asio::thread_pool& LoginWorkers() {
    // Never destroyed: the process ends with _exit while logins may still run.
    static auto* workers = new asio::thread_pool(2);
    return *workers;
}

}  // namespace pellux::internal
