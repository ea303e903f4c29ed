// What the request path needs to know of a message, read in one pass over its bytes:
// whether it is well formed (the same verdict as ParseMessage) and, for a request, what
// routing and the session act on; for a reply, what the cursor map and the relay act on.
// Nothing here allocates: names are views into the message's own bytes, which must
// outlive the result.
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
    // The header as received.
    int32_t length = 0;
    int32_t requestID = 0;
    int32_t responseTo = 0;
    int32_t opCode = 0;

    // OP_MSG: flagBits as received.
    uint32_t msgFlags = 0;
    // OP_QUERY: flags as received, and whether the collection is "<db>.$cmd".
    int32_t queryFlags = 0;
    bool onCommandCollection = false;

    // The command name as routing reads it: an OP_MSG body's first key; an OP_QUERY on
    // "<db>.$cmd" its document's first key, or that of the document inside a $query or
    // query wrapper; empty otherwise.
    std::string_view command;
    // Which of the keys routing looks for the first document has at its top level
    // (isMaster in any letter case, find, findOne, count, getMore, killCursors): bit i
    // for the i-th of these, as Message::Key numbers them.
    uint32_t keys = 0;

    bool handshake = false;  // a client's isMaster/hello, as the handshake rewrite takes it
    bool hello = false;      // the command is named hello
    bool helloOk = false;    // the command (unwrapped) carries helloOk: true
    SessionCmd session = SessionCmd::None;
    bool noReply = false;         // members never answer it (fire-and-forget opcode, moreToCome)
    bool moreToCome = false;      // an OP_MSG with moreToCome
    bool exhaustQuery = false;    // an OP_QUERY with the exhaust flag
    bool exhaustAllowed = false;  // an OP_MSG with exhaustAllowed
    bool readsFromSecondaries = false;  // an OP_MSG find/count/getMore the read pool serves
    bool kill = false;                  // OP_KILL_CURSORS, or a request carrying a killCursors key
    // A getMore's cursor id (the command's getMore field when it is an int64).
    bool hasCursorID = false;
    int64_t cursorID = 0;
};

struct ReplyInfo {
    int32_t length = 0;
    int32_t requestID = 0;
    int32_t responseTo = 0;
    int32_t opCode = 0;
    uint32_t msgFlags = 0;      // OP_MSG flagBits
    int32_t responseFlags = 0;  // OP_REPLY responseFlags
    int64_t replyCursorID = 0;  // OP_REPLY's cursorID field
    // The cursor id of the first document's cursor.id, as Doc::GetCursorID reads it.
    bool hasCursorID = false;
    int64_t cursorID = 0;
};

}  // namespace pellux::internal
