// Handshake document and isMaster request builders.
#include "internal/request.hpp"

#include <string>

#include "build_info.hpp"

namespace pellux::internal {

namespace {

#define PELLUX_STR2(x) #x
#define PELLUX_STR(x) PELLUX_STR2(x)
constexpr const char* kPlatform = "gcc V" PELLUX_STR(__GNUC__) "." PELLUX_STR(
    __GNUC_MINOR__) "." PELLUX_STR(__GNUC_PATCHLEVEL__) ", LE, pellux: 0.0.1";
#undef PELLUX_STR
#undef PELLUX_STR2

}  // namespace

Doc HandshakeDoc() {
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
    d.Append("ismaster", true);
    d.Append("client", std::move(client));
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

}  // namespace pellux::internal
