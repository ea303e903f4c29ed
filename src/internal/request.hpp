// Requests the proxy writes itself to members: the first isMaster handshake of a member
// connection and the bare isMaster that replaces a client's isMaster request.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/bson.hpp"
#include "internal/protocol.hpp"
#include "utils/error.hpp"

namespace pellux::internal {

// The handshake document: {ismaster: true, client: {platform, driver: {name, version},
// os: {architecture, name, type, version}}}, every value fixed at build time, followed by
// saslSupportedMechs: saslUser when saslUser is not empty. saslUser is "<authDb>.<user>"
// of the login that follows, so the member lists that user's mechanisms in its reply.
Doc HandshakeDoc(std::string_view saslUser = {});

// An OP_QUERY isMaster command on "admin.$cmd" (flags 4, skip 0, return 1) carrying d as
// its only document, with requestID reqID and the length field set.
[[nodiscard]] Result<Message> BuildIsMasterReq(int32_t reqID, Doc d);

// The message sent to a member in place of a client's isMaster request: the client's
// header and query fields with the single document {isMaster: int32 1}, length set.
[[nodiscard]] Result<Message> RewriteIsMasterReq(const Message& request);

// A killCursors command like request (same header, namespace and other fields) that
// names only ids, for the member that holds them.
[[nodiscard]] Result<Message> KillCursorsCommand(const Message& request,
                                                 const std::vector<int64_t>& ids);
// An OP_MSG read as a secondary may serve it: the request with $readPreference
// {mode: "secondaryPreferred"} added to its body (the OP_MSG form of the SlaveOk flag),
// length set, no checksum. A body that has a $readPreference is left as it is.
[[nodiscard]] Result<Message> WithSecondaryOk(const Message& request);
// An OP_KILL_CURSORS with request's requestID naming only ids.
Message KillCursorsOp(const Message& request, const std::vector<int64_t>& ids);

}  // namespace pellux::internal
