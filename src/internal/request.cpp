// Handshake document and isMaster request builders.
#include "internal/request.hpp"

#include <string>

#include "build_info.hpp"

namespace pellux::internal {

namespace {

// Each builder here returns a new Message and leaves the request it is given unmodified. Most fill
// in the header, Op and one document, then call resetHeadLen last, because the length depends on
// the finished document; a failure there comes back as a wrapped error. KillCursorsOp instead lays
// out the wire bytes itself in rawBuf.
#define PELLUX_STR2(x) #x
// The extra level makes the argument expand before # applies: with __GNUC__ at 13 this yields
// "13", where PELLUX_STR2 alone would yield "__GNUC__".
#define PELLUX_STR(x) PELLUX_STR2(x)
constexpr const char* kPlatform = "gcc V" PELLUX_STR(__GNUC__) "." PELLUX_STR(
    __GNUC_MINOR__) "." PELLUX_STR(__GNUC_PATCHLEVEL__) ", LE, pellux: 0.0.1";
#undef PELLUX_STR
#undef PELLUX_STR2

}  // namespace

Doc HandshakeDoc(std::string_view saslUser) {
    Doc driver;
    driver.Append("name", std::string("gcc"));
    driver.Append("version", std::string("0.0.1"));
    Doc os;
    os.Append("architecture", std::string(build::kArch));
    os.Append("name", std::string(build::kOS));
    os.Append("type", std::string(build::kOS));
    os.Append("version", std::string("16.5.0"));
    Doc client;
    client.Append("platform", std::string(kPlatform));
    client.Append("driver", std::move(driver));
    client.Append("os", std::move(os));
    Doc d;
    // The server takes the command name from the first element, so this append must stay ahead of
    // the others.
    d.Append("ismaster", true);
    d.Append("client", std::move(client));
    // Servers before 4.0 ignore the field; later ones answer the user's mechanisms.
    if (!saslUser.empty()) d.Append("saslSupportedMechs", std::string(saslUser));
    return d;
}

Result<Message> BuildIsMasterReq(int32_t reqID, Doc d) {
    Message m;
    m.Header.RequestID = reqID;
    m.Header.ResponseTo = 0;
    m.Header.OpCode = OpCode{OpCode::Query};
    m.Op = Query{.Flags = 4, .FullCollectionName = "admin.$cmd", .ToSkip = 0, .ToReturn = 1};
    m.Docs.push_back(std::move(d));
    if (auto st = m.resetHeadLen(); !st) return Wrap("request.BuildIsMasterReq.e1: ", st.error());
    return m;
}

// The request's own document is not read, so a request with none is accepted here, unlike in
// KillCursorsCommand and WithSecondaryOk.
Result<Message> RewriteIsMasterReq(const Message& request) {
    Doc d;
    d.Append("isMaster", Value::Int(1));
    Message m;
    m.Header = request.Header;
    m.Op = request.Op;
    m.Docs.push_back(std::move(d));
    if (auto st = m.resetHeadLen(); !st) return Wrap("request.RewriteIsMasterReq.e1: ", st.error());
    return m;
}

Result<Message> KillCursorsCommand(const Message& request, const std::vector<int64_t>& ids) {
    if (request.Docs.empty()) return Fail("request.KillCursorsCommand.e1: request has no document");
    std::vector<Value> list;
    list.reserve(ids.size());
    for (int64_t id : ids) list.emplace_back(id);
    Doc d;
    for (auto& e : request.Docs.front().Elements()) {
        // Replacing the list in place keeps the element order, and so the command name first. With
        // ids {2}, cursors: [1, 2, 3] becomes cursors: [2]; a request without cursors gains none.
        if (e.Name == "cursors")
            d.Append("cursors", Value::MakeArray(list));
        else
            d.Append(std::move(e.Name), std::move(e.Val));
    }
    Message m;
    m.Header = request.Header;
    m.Op = request.Op;
    m.Docs.push_back(std::move(d));
    if (auto st = m.resetHeadLen(); !st) return Wrap("request.KillCursorsCommand.e2: ", st.error());
    return m;
}

Result<Message> WithSecondaryOk(const Message& request) {
    if (request.Docs.empty()) return Fail("request.WithSecondaryOk.e1: request has no document");
    Message m = request;
    // An existing preference wins whatever its mode, and the unchanged copy needs no new length.
    if (m.Docs.front().GetValue("$readPreference")) return m;
    Doc pref;
    pref.Append("mode", Value(std::string("secondaryPreferred")));
    m.Docs.front().Append("$readPreference", Value(std::move(pref)));
    if (auto st = m.resetHeadLen(); !st) return Wrap("request.WithSecondaryOk.e2: ", st.error());
    return m;
}

Message KillCursorsOp(const Message& request, const std::vector<int64_t>& ids) {
    // Header, int32 zero, int32 count, then the ids.
    auto raw = std::make_shared<Bytes>(24 + 8 * ids.size());
    MessageHeader h;
    // Three ids give 24 + 8 * 3 = 48 bytes. Set this before toBytes, which captures the header as
    // it stands.
    h.MessageLength = static_cast<int32_t>(raw->size());
    h.RequestID = request.Header.RequestID;
    h.OpCode = OpCode{OpCode::KillCursors};
    auto hb = h.toBytes();
    std::copy(hb.begin(), hb.end(), raw->begin());
    uint8_t* p = raw->data() + 16;
    // Writes the lowest byte first whatever the host's byte order: 258 in 4 bytes becomes 02 01 00
    // 00.
    auto put = [](uint8_t* at, uint64_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) at[k] = static_cast<uint8_t>(v >> (8 * k));
    };
    put(p, 0, 4);
    put(p + 4, ids.size(), 4);
    for (size_t i = 0; i < ids.size(); ++i) put(p + 8 + 8 * i, static_cast<uint64_t>(ids[i]), 8);
    Message m;
    m.Header = h;
    // The ids exist only in these bytes; Docs stays empty.
    m.rawBuf = std::move(raw);
    return m;
}

}  // namespace pellux::internal
