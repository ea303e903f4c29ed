// Replies the proxy writes itself to clients: the reduced isMaster reply that shows the
// proxy as a standalone primary, and the reject reply for a request over the limit.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/bson.hpp"
#include "internal/protocol.hpp"
#include "utils/error.hpp"

namespace pellux::internal {

// The isMaster reply a client gets to see; encoded with these nine elements in this order.
struct ProxyIsMasterRes {
    bool Ismaster = false;
    int64_t MaxBsonObjectSize = 0;
    int64_t MaxMessageSizeBytes = 0;
    int64_t MaxWriteBatchSize = 0;
    int64_t LocalTime = kZeroTimeMs;  // milliseconds since the Unix epoch
    int64_t MaxWireVersion = 0;
    int64_t MinWireVersion = 0;
    bool ReadOnly = false;
    double Ok = 0;

    // 0001-01-01T00:00:00Z, the value of a missing localTime.
    static constexpr int64_t kZeroTimeMs = -62135596800000LL;

    // Reads the fields from a member's reply document: integers from int32, int64, double
    // (cut toward zero) or boolean; Ok from any of these; the booleans from a boolean or a
    // number (non-zero is true); LocalTime from a datetime. Missing or other kinds leave
    // the zero value.
    static ProxyIsMasterRes FromDoc(const Doc& d);
    // The nine elements in order; integers as int32 when they fit, int64 otherwise.
    Doc ToDoc() const;
};

// The member's isMaster reply reduced to the nine fields with ismaster forced to true,
// keeping the reply's header and reply fields; length set. Errors
// "response.RewriteProxyIsMasterRes.e1: " to ".e5: ".
[[nodiscard]] Result<Message> RewriteProxyIsMasterRes(const Message& reply);

// The OP_REPLY {ok: false, errmsg: "req count max", $err: "req count max"} with QueryFailure set, requestID 1 and
// responseTo the request's requestID, whatever the request's opcode: always 96 bytes.
Message BuildRejectResponse(const Message& request);

// The answer to a killCursors command that was split among several members: their
// cursorsKilled, cursorsNotFound, cursorsAlive and cursorsUnknown lists joined, ok 1. The
// first reply that is not a success is returned as it is instead.
Message MergeKillCursorsReplies(const Message& request, const std::vector<Message>& replies);

// An OP_REPLY answering request with the single document d (no flags, cursor 0,
// requestID 1, responseTo the request's requestID): a command reply the proxy gives itself.
Message BuildCommandReply(const Message& request, Doc d);

// The replies to commands that would change the identity of a shared member connection:
// logout succeeds at once ({ok: 1}); authenticate, saslStart and saslContinue fail with
// code 18, because the proxy logs in to the members itself.
Doc LogoutReplyDoc();
Doc ClientAuthRefusedDoc();
inline constexpr std::string_view kClientAuthRefusedText =
    "Pellux logs in to the replica set itself; clients connect to Pellux without credentials";

}  // namespace pellux::internal
