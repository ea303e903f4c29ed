// What the request path needs to know of a message, read in one pass over its bytes:
// whether it is well formed (the same verdict as ParseMessage) and, for a request, what
// routing and the session act on; for a reply, what the cursor map and the relay act on.
// Nothing here allocates unless a message is refused: names are views into the message's
// own bytes, which must outlive the result.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "utils/error.hpp"

namespace pellux::internal {

// Commands a client may send that would change who a shared member connection is
// logged in as.
enum class SessionCmd : uint8_t { None, Logout, Authenticate };

struct RequestInfo {
    // The header as received (length is the length field, whatever msg.size() is).
    int32_t length = 0;
    int32_t requestID = 0;
    int32_t responseTo = 0;
    int32_t opCode = 0;

    // OP_MSG: flagBits as received.
    uint32_t msgFlags = 0;
    // OP_QUERY: flags as received (a decoded Query carries them with SlaveOk added), the
    // full collection name, and whether it is "<db>.$cmd".
    int32_t queryFlags = 0;
    std::string_view collection{};
    bool onCommandCollection = false;

    // The command name as routing reads it (CommandName): an OP_MSG body's first key; an
    // OP_QUERY on "<db>.$cmd" its document's first key, or that of the document inside a
    // $query or query wrapper that leads it; empty otherwise.
    std::string_view command{};
    // Which of the keys routing looks for the first document (an OP_MSG's body) has at its
    // top level, each in any letter case (isMaster, find, findOne, count, getMore,
    // killCursors): bit i for the i-th of these, as Message::Key numbers them, so bit k is
    // Message::Has(k).
    uint32_t keys = 0;

    bool handshake = false;  // a client's isMaster/hello, as IsHandshake takes it
    bool hello = false;      // the command is named hello
    // The first document carries helloOk: true (boolean), inside its $query wrapper when
    // it has one, as the handshake reply reads it.
    bool helloOk = false;
    SessionCmd session = SessionCmd::None;
    bool noReply = false;         // members never answer it (fire-and-forget opcode, moreToCome)
    bool moreToCome = false;      // an OP_MSG with moreToCome
    bool exhaustQuery = false;    // an OP_QUERY with the exhaust flag
    bool exhaustAllowed = false;  // an OP_MSG with exhaustAllowed
    bool readsFromSecondaries = false;  // an OP_MSG find/count/getMore the read pool serves
    // The request names cursors to kill: exactly when KilledCursors finds ids in it (an
    // OP_KILL_CURSORS with a positive count and at least one id, or a request with a
    // killCursors key whose "cursors" array holds an int64). The ids themselves are read
    // by KilledCursors on the decoded message.
    bool kill = false;
    // The first document's cursor id as Doc::GetCursorID reads it: a getMore command's
    // int64 getMore, or a {cursor: {id: int64}} document.
    bool hasCursorID = false;
    int64_t cursorID = 0;
};

struct ReplyInfo {
    // The header as received.
    int32_t length = 0;
    int32_t requestID = 0;
    int32_t responseTo = 0;
    int32_t opCode = 0;
    uint32_t msgFlags = 0;      // OP_MSG flagBits
    int32_t responseFlags = 0;  // OP_REPLY responseFlags
    int64_t replyCursorID = 0;  // OP_REPLY's cursorID field
    // The first document's cursor id as Doc::GetCursorID reads it: an int64 cursor.id (or
    // an int64 getMore, which no member's reply carries).
    bool hasCursorID = false;
    int64_t cursorID = 0;
};

// Checks msg, exactly one whole message as framed (length field included; the field
// itself is not compared with msg.size(), as ParseMessage does not), with every check of
// ParseMessage(raw, OpMsg::Accept): refused exactly when that refuses it, with an error of
// the same kind ("classify.ClassifyRequest.eN: ..."). Accepted, the request's facts.
[[nodiscard]] Result<RequestInfo> ClassifyRequest(std::span<const uint8_t> msg);
// The same checks for a member's reply ("classify.ClassifyReply.eN: ..."), and its facts.
[[nodiscard]] Result<ReplyInfo> ClassifyReply(std::span<const uint8_t> msg);

}  // namespace pellux::internal
