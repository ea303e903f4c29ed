// Serving clients that speak the legacy protocol from members that take only OP_MSG
// (MongoDB 5.1 and later): a legacy request (OP_QUERY command or query, OP_GET_MORE, the
// write opcodes) becomes the OP_MSG command such a member runs, and its OP_MSG answer
// becomes what the legacy client waits for (an OP_REPLY, or for a write nothing but an
// outcome that the client's getLastError reads later). Pure functions of the messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bridge.hpp"
#include "internal/bson.hpp"
#include "internal/protocol.hpp"

namespace pellux::internal {

// The first wire version whose members refuse the legacy opcodes and every OP_QUERY
// command but the handshake (MongoDB 5.1).
inline constexpr int64_t kFirstOpMsgOnlyWireVersion = 14;

// What a translated legacy request is, as its answer must be shaped for the client.
enum class LegacyKind : uint8_t {
    Command,        // OP_QUERY on "<db>.$cmd": the answer's body as one OP_REPLY document
    Query,          // OP_QUERY on a collection, sent as find: the first batch as documents
    Explain,        // OP_QUERY with $explain, sent as explain of that find: one document
    GetMore,        // OP_GET_MORE, sent as getMore: the next batch as documents
    Insert,         // OP_INSERT, sent as insert: no reply, an outcome for getLastError
    Update,         // OP_UPDATE, sent as update (one statement)
    Delete,         // OP_DELETE, sent as delete (one statement)
    CreateIndexes,  // OP_INSERT into "<db>.system.indexes", sent as createIndexes
};

// Commands a legacy client may send that an OP_MSG-only member no longer has and that
// the proxy answers itself (names matched ignoring letter case).
enum class LegacyLocal : uint8_t {
    None,
    GetLastError,  // from the outcome of the client's last write (see LastErrorDoc)
    GetPrevError,  // the same outcome, with nPrev
    ResetError,    // forgets the outcome; {ok: 1}
    GetNonce,      // {nonce: <16 hex digits>, ok: 1}, as a 3.4 server answered
};

// A translated request: the OP_MSG to send and what the answer's translation needs.
struct LegacyRequest {
    LegacyKind kind = LegacyKind::Command;
    // The OP_MSG: flagBits 0, one body section (plus a "documents" sequence for an
    // insert), $db set, the client's requestID, length set.
    Message msg;
    std::string db;
    std::string collection;  // Query, Explain, GetMore, writes: the collection named
    int32_t requestID = 0;   // the client's
    // Query: the client asked for an exhaust stream (the proxy then sends the getMores).
    bool exhaust = false;
    // Query and GetMore: the batch size the getMores of an exhaust stream ask for (0: the
    // server's default).
    int32_t batchSize = 0;
};

// What a translation may add besides the request itself.
struct LegacyOptions {
    // The member serving it is a secondary: a command or query without a $readPreference
    // of its own gets {mode: "secondaryPreferred"}, as the SlaveOk flag said for OP_QUERY.
    bool secondaryOk = false;
    // A write's writeConcern (from the getLastError that follows it); none: the server's
    // default.
    std::optional<Doc> writeConcern;
};

// The legacy request as an OP_MSG command:
// - OP_QUERY on "<db>.$cmd": the query document, unwrapped from $query (or a leading
//   `query` holding a document), with the wrapper's $readPreference kept, as the body.
// - OP_QUERY on a collection: a find (an explain of one with $explain): filter (the
//   document or its $query), sort ($orderby), hint, comment, maxTimeMS, max, min,
//   returnKey, showRecordId ($showDiskLoc), projection (returnFieldsSelector, when not
//   empty), skip, and numberToReturn by the legacy rules (negative or 1: that many in one
//   batch, then closed; 0: the server's batch size; otherwise the batch size); the
//   tailable, awaitData, noCursorTimeout and partial flags as their options. $snapshot has
//   no equivalent and is refused.
// - OP_GET_MORE: getMore on the message's collection, batchSize from numberToReturn when
//   positive.
// - OP_INSERT (ContinueOnError: ordered false), OP_UPDATE (Upsert, MultiUpdate), OP_DELETE
//   (SingleRemove: limit 1): the write commands, with opt.writeConcern when given. An
//   insert into "<db>.system.indexes" becomes createIndexes of the collection its
//   documents' ns names (all the same one; the ns field removed).
// Every body is checked here (legacy write bodies are not decoded elsewhere): a body that
// is cut short, a document that does not validate, bytes left over, a namespace without
// a dot or with an empty part are refused as malformed (Untranslatable code 9,
// FailedToParse, or 73 InvalidNamespace for the namespace). OP_KILL_CURSORS and the
// handshake are not translated here.
std::expected<LegacyRequest, Untranslatable> TranslateLegacyRequest(const Message& request,
                                                                    const LegacyOptions& opt);

// The command among those of LegacyLocal that an OP_QUERY on "<db>.$cmd" carries (its
// first key, unwrapped as above), None for anything else.
LegacyLocal LegacyLocalCommand(const Message& request);

// The write concern a getLastError command asks for, read from one complete message's
// bytes: {w, wtimeout, j, fsync (as j)} as far as given, for an OP_QUERY on "<db>.$cmd"
// whose command is getLastError (any letter case); nullopt for anything else, for a
// getLastError that asks for nothing beyond the default, and for bytes that do not
// validate.
std::optional<Doc> LastErrorWriteConcern(std::span<const uint8_t> message, std::string_view db);

// The client's answer for an OP_MSG answer (body in Docs[0]) to a translated request of
// kind Command, Query, Explain or GetMore, as an OP_REPLY with requestID replyID and
// responseTo:
// - Command, Explain: the body as the one document (flags 0, cursor id 0).
// - Query, GetMore: ok 1 with a cursor {id, firstBatch|nextBatch}: the batch's documents
//   as they lie, the cursor id, the AwaitCapable flag; ok not 1: a QueryFailure reply of
//   one document {$err: errmsg, code}; for GetMore, CursorNotFound (43) instead becomes
//   the CursorNotFound flag with no documents.
// Fails for an answer that is not an OP_MSG with a body, or a cursor answer that lacks its
// cursor document, id or batch array.
struct LegacyReply {
    Message reply;
    int64_t cursorID = 0;  // the cursor the reply leaves open (0: none)
};
[[nodiscard]] Result<LegacyReply> TranslateLegacyReply(const Message& answer,
                                                       const LegacyRequest& request,
                                                       int32_t replyID, int32_t responseTo);

// An OP_REPLY in the form a legacy client expects for an error: a QueryFailure reply
// {$err, code} for a query or getMore, a command reply {ok: 0, errmsg, code, codeName}
// for a command.
Message LegacyErrorReply(const Message& request, const Untranslatable& why, int32_t replyID);

// The getMore an exhaust stream sends next, on the same member connection.
[[nodiscard]] Result<Message> LegacyGetMore(int32_t requestID, const LegacyRequest& query,
                                            int64_t cursorID);

// killCursors of ids on "<db>.<collection>" (ns), as an OP_MSG; fails for a namespace
// without a dot or with an empty part.
[[nodiscard]] Result<Message> KillCursorsMsg(int32_t requestID, std::string_view ns,
                                             std::span<const int64_t> ids);

// The outcome of a client's last write, as getLastError reports it.
struct WriteOutcome {
    LegacyKind kind = LegacyKind::Insert;
    int64_t n = 0;                 // updated or removed (an insert reports 0, as of old)
    bool updatedExisting = false;  // an update that matched a document
    std::optional<Value> upserted;
    std::optional<std::string> err;  // the last write error (or the write concern's)
    int32_t code = 0;
    bool wtimeout = false;  // the write concern timed out
};
// From the member's answer to a translated write; an answer that is not a well-formed
// command reply becomes an err naming that.
WriteOutcome OutcomeOfWrite(const LegacyRequest& request, const Message& answer);
// A write that never reached a member, or that could not be translated.
WriteOutcome OutcomeOfFailure(LegacyKind kind, std::string errmsg, int32_t code);
// The getLastError answer: {n, err (null when none), code when an error, updatedExisting
// (updates), upserted (when one was), wtimeout when it timed out, ok: 1}; for no write
// yet {n: 0, err: null, ok: 1}. With prev (getPrevError), nPrev: 1 follows err.
Doc LastErrorDoc(const std::optional<WriteOutcome>& last, bool prev = false);
// The getnonce answer.
Doc NonceDoc();

// The kind of a legacy write opcode (Insert for OP_INSERT, ...); nullopt otherwise.
std::optional<LegacyKind> LegacyWriteKind(int32_t opCode);

}  // namespace pellux::internal
