// Replies the proxy writes itself to clients: the reduced isMaster reply that shows the
// proxy as a standalone primary, and the reject reply for a request over the limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
// "response.RewriteProxyIsMasterRes.e1: " (no document) and ".e5: " (encoding).
[[nodiscard]] Result<Message> RewriteProxyIsMasterRes(const Message& reply);

// What a handshake reply tells beyond the standalone-primary fields, for today's
// drivers: given to a hello command, to helloOk in the request, to any OP_MSG and to any
// client of members of wire version 6 or more.
struct HandshakeExtras {
    bool hello = false;    // the client sent hello: the primary flag is isWritablePrimary
    bool helloOk = false;  // the client sent helloOk: answered helloOk: true
    int64_t connectionId = 0;
    // The setting clientMaxWireVersion, advertised whenever set (0: the member's own).
    // Above the member's maxWireVersion, with minWireVersion 0 and no sessions, so that
    // drivers which need a newer server speak OP_MSG, which Pellux translates for members
    // that predate it. Below it, so that drivers keep to an older protocol (no sessions at
    // 5 and below, where drivers speak the legacy one).
    int64_t clientMaxWireVersion = 0;
    // Client authentication is on: saslSupportedMechs ["SCRAM-SHA-256"] when the client
    // asked for it (for any user, so that the answer tells nothing of who exists), and the
    // answer to its speculativeAuthenticate when it sent one (empty: none).
    bool saslSupportedMechs = false;
    Doc speculativeAuthenticate{};
};
// The answer to a client's handshake from the member's isMaster reply. For an OP_QUERY
// isMaster without helloOk answered by a member of wire version 5 or less:
// RewriteProxyIsMasterRes, unchanged. Otherwise the same fields
// (the first named isWritablePrimary for hello; maxWireVersion as the setting says), then
// helloOk when asked, connectionId, and logicalSessionTimeoutMinutes when the member sent it
// and Pellux advertises neither a newer wire version than the member's (then
// maxMessageSizeBytes is also kept within what a legacy member accepts as one command, so
// that translated batches fit) nor one below 6; as an OP_MSG (flagBits 0,
// requestID 1, responseTo the request's) for an OP_MSG request, else as an OP_REPLY with
// the member reply's header. Nothing else of the member's reply (set name, hosts,
// topology version, compression, authentication) reaches the client.
[[nodiscard]] Result<Message> RewriteHandshakeRes(const Message& request, const Message& reply,
                                                  const HandshakeExtras& extras);
// {ok: false, errmsg: "req count max", $err: "req count max"}: for an OP_MSG request an
// OP_MSG, otherwise an OP_REPLY with QueryFailure set (always 96 bytes); requestID 1 and
// responseTo the request's requestID.
Message BuildRejectResponse(const Message& request);

// One member's part of a killCursors command: the cursor ids it was sent, and its answer
// (none when it could not be reached or its answer could not be read).
struct KillCursorsPart {
    std::vector<int64_t> ids;
    std::optional<Message> reply;
};
// The client's answer to a killCursors command served by one or more members, always a
// well-formed reply in the form of the request. A member's answer counts when it is one
// command reply of the request's form (an OP_MSG with its body for an OP_MSG, an OP_REPLY
// with one document and no QueryFailure for an OP_QUERY) that either succeeded (ok 1, each
// of cursorsKilled, cursorsNotFound, cursorsAlive and cursorsUnknown that it holds an
// array) or failed (ok not 1). One part whose answer counts: that answer as it is. A part
// that failed: the first failure as it is. Otherwise the succeeded answers' four lists
// joined, and the ids of the parts without a usable answer in cursorsUnknown, ok 1.
Message MergeKillCursorsReplies(const Message& request, const std::vector<KillCursorsPart>& parts);

// Why the proxy could not serve a request through no fault of the client's.
enum class Unavailable { NoPrimary, HostUnreachable, LoginRefused };
// The error reply for it, in the form of the request: {ok: 0, errmsg, code, codeName}
// with code 10107 NotWritablePrimary ("no primary available for writes"), 6
// HostUnreachable or 18 AuthenticationFailed, as an OP_MSG for an OP_MSG and as an OP_REPLY
// for a command on "<db>.$cmd"; a query on a collection or an OP_GET_MORE gets an OP_REPLY
// with QueryFailure set and {$err, code, ok: 0}. requestID 1, responseTo the request's.
// The text names no member.
Message BuildUnavailableReply(const Message& request, Unavailable why);

// A command reply the proxy gives itself: the single document d answering request, as an
// OP_MSG (flagBits 0) for an OP_MSG request, else an OP_REPLY (no flags, cursor 0);
// requestID 1, responseTo the request's requestID.
Message BuildCommandReply(const Message& request, Doc d);
// An error in the form of the request: {ok: 0, errmsg, code, codeName} for a command (an
// OP_MSG, an OP_QUERY on "<db>.$cmd"), a QueryFailure reply {$err, code, ok: 0} for a
// legacy query or getMore.
Message BuildErrorReply(const Message& request, std::string text, int32_t code,
                        std::string codeName);

// The replies to commands that would change the identity of a shared member connection:
// logout succeeds at once ({ok: 1}); authenticate, saslStart and saslContinue fail with
// code 18, because the proxy logs in to the members itself.
Doc LogoutReplyDoc();
Doc ClientAuthRefusedDoc();
inline constexpr std::string_view kClientAuthRefusedText =
    "Pellux logs in to the replica set itself; clients connect to Pellux without credentials";

}  // namespace pellux::internal
