// The login of a new member connection: the choice between SCRAM-SHA-1 and SCRAM-SHA-256,
// the password each salts (MongoDB's password digest, or the prepared password), the SASL
// command documents and the reading of their replies. The conversation itself (Login) is in
// auth_io.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/bson.hpp"
#include "internal/protocol.hpp"
#include "internal/scram.hpp"
#include "utils/error.hpp"

namespace pellux::internal {

// The mechanisms Pellux logs in to members with.
enum class Mechanism { ScramSha1, ScramSha256 };

// How the login's commands travel to a member: as OP_QUERY on "<db>.$cmd", answered by an
// OP_REPLY, or as OP_MSG with the database in "$db", answered by an OP_MSG.
enum class CommandWire { Query, Msg };

// From this maxWireVersion on (MongoDB 5.0) a member gets Pellux's own commands as OP_MSG:
// 5.1 and later refuse commands sent as OP_QUERY (all but the handshake), and 5.0 takes
// both forms. Older members keep getting OP_QUERY.
inline constexpr int64_t kOwnCommandsMsgWireVersion = 13;

// CommandWire::Msg for a member whose handshake reported maxWireVersion >= 13,
// CommandWire::Query below (a missing maxWireVersion reads as 0).
CommandWire CommandWireFor(int64_t maxWireVersion);

// The name saslStart and saslSupportedMechs use: "SCRAM-SHA-1" or "SCRAM-SHA-256".
std::string_view MechanismName(Mechanism m);

// The mechanism for a member, from its handshake reply: SCRAM-SHA-256 when the reply's
// saslSupportedMechs is an array holding the string "SCRAM-SHA-256", SCRAM-SHA-1 in every
// other case (no such field, a field of another type, a list without it). Elements of
// other types are skipped; nothing else in the reply is looked at.
Mechanism ChooseMechanism(const Doc& hello);

// MongoDB's password digest: md5(user + ":mongo:" + pwd) as 32 lower-case hex digits.
std::string MongoPasswordDigest(std::string_view user, std::string_view pwd);

// SASLprep of a password, for the passwords it can be computed for without the Unicode
// tables. Printable ASCII (0x20 to 0x7E) comes back unchanged, as full SASLprep leaves it.
// Refused: a byte above 0x7F, "the password has non-ASCII characters, which SCRAM-SHA-256
// would need SASLprep for; use an ASCII password or a SCRAM-SHA-1 user" (checked first),
// and an ASCII control character (SASLprep prohibits them), "the password has ASCII
// control characters, which SASLprep refuses for SCRAM-SHA-256; use printable characters
// or a SCRAM-SHA-1 user". The texts never carry the password or where the character is.
[[nodiscard]] Result<std::string> SaslPrep(std::string_view pwd);

// The client for a login as user: SCRAM-SHA-1 with the password digest of (user, pwd) as
// its password, or SCRAM-SHA-256 with SaslPrep(pwd). Error: SaslPrep's refusal.
[[nodiscard]] Result<ScramClient> NewLoginClient(Mechanism m, const std::string& user,
                                                 const std::string& pwd);

// {saslStart: int32 1, mechanism: MechanismName(m), payload: binary 0, autoAuthorize: int32 1}
Doc FirstAuthReq(Mechanism m, std::string_view payload);
// {saslContinue: int32 1, conversationId: int32 1, payload: binary 0}
Doc AuthReq(std::string_view payload);

// One reply of the conversation as the login reads it.
struct AuthRes {
    int32_t ConversationID = 0;
    std::string Payload;  // the server's SCRAM message
    bool Done = false;
    double Ok = 0;       // 0 when missing: a step counts as refused
    std::string ErrMsg;  // the server's reason for a refusal, when it gives one
};

// The command message, length set. CommandWire::Query: the OP_QUERY (flags 0,
// dbName + ".$cmd", skip 0, return 1) carrying the record as its only document.
// CommandWire::Msg: the OP_MSG (flagBits 0, one body section) whose body is the record
// followed by "$db": dbName. Both have requestID reqID and responseTo 0. Errors
// "auth.sendAuthMsg.e1: " (encoding the record), ".e2: " (reading it back as a document),
// ".e3: " (building the message and setting its length).
[[nodiscard]] Result<Message> buildAuthMsg(int32_t reqID, const std::string& dbName,
                                           const Doc& record, CommandWire wire);

// Whether reply can be the answer to the command sent with request id reqID. An OP_MSG
// command needs an OP_MSG answer to that very request that announces no further replies:
// "auth.checkAuthReply.e1: " (another opcode), ".e2: " (responseTo is another request's),
// ".e3: " (moreToCome set). An OP_QUERY command's answer is taken as it comes.
[[nodiscard]] Status checkAuthReply(const Message& reply, CommandWire wire, int32_t reqID);

// Resets result and fills it from a reply document. Error "auth.parseAuthRes.e1: " when
// the document cannot be encoded; the decoder's error unchanged when it cannot be read.
[[nodiscard]] Status parseAuthRes(const Doc& reply, AuthRes& result);

}  // namespace pellux::internal
