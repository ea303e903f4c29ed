// Serving OP_MSG clients from members that predate OP_MSG (wire version 5 and below):
// an OP_MSG request becomes the OP_QUERY command such a member runs, and its OP_REPLY
// becomes the OP_MSG reply the client waits for. Pure functions of the messages.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "internal/bson.hpp"
#include "internal/protocol.hpp"

namespace pellux::internal {

// The first wire version whose members speak OP_MSG (MongoDB 3.6).
inline constexpr int64_t kFirstMsgWireVersion = 6;

// Why a request cannot be served by a legacy member; the client gets it as an error
// reply ({ok: 0, errmsg, code, codeName}) and the member is never asked.
struct Untranslatable {
    std::string errmsg;
    int32_t code = 0;
    std::string codeName;

    Doc ToDoc() const;
};

// The OP_QUERY command for the OP_MSG request, as wire bytes ready to send (rawBuf, length
// set; decode them to look inside): on "<$db>.$cmd" with SlaveOk, skip 0,
// numberToReturn -1 and the request's requestID; its one document is the body with every
// document sequence appended as the array field it names, without the fields a legacy
// member does not know or must not see ($db, lsid, $clusterTime, txnNumber, apiVersion,
// apiStrict, apiDeprecationErrors, $readPreference). A request sent with moreToCome
// carries writeConcern {w: 0} instead of its own (the member's answer is not relayed).
// Refused: a body led by $query or query (a legacy member would run the wrapped command,
// which no check here has seen; an OP_MSG server knows no such command), transactions
// (autocommit, startTransaction, commitTransaction, abortTransaction), a missing or
// unusable $db, a sequence whose name the body or another sequence already uses or that
// stands for a removed field (or, unacknowledged, for writeConcern), a command document
// larger than maxCommandSize. The size is worked out from the parts before anything is
// built; the command is then written once, each sequence's documents copied as they lie.
std::expected<Message, Untranslatable> TranslateRequest(const Message& request,
                                                        size_t maxCommandSize);

// The OP_MSG reply (flagBits 0, the member's requestID, responseTo) for a legacy member's
// OP_REPLY to a translated command: its document as the body; a QueryFailure's {$err,
// code} as {ok: 0, errmsg, code}. Fails for a reply that is not an OP_REPLY with exactly
// one document.
[[nodiscard]] Result<Message> TranslateReply(const Message& reply, int32_t responseTo);

// The largest command document a legacy member takes: its largest document plus the
// 16 KiB it allows a command's own fields.
inline size_t MaxLegacyCommandSize(int64_t maxBsonObjectSize) {
    return static_cast<size_t>(maxBsonObjectSize > 0 ? maxBsonObjectSize : 16 * 1024 * 1024) +
           16 * 1024;
}

}  // namespace pellux::internal
