// The login of a new member connection: MongoDB's password digest, the SASL command
// documents of a SCRAM-SHA-1 conversation and the reading of their replies. The
// conversation itself (Login) is in auth_io.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/bson.hpp"
#include "internal/protocol.hpp"
#include "internal/scram.hpp"
#include "utils/error.hpp"

namespace pellux::internal {

// MongoDB's password digest: md5(user + ":mongo:" + pwd) as 32 lower-case hex digits.
std::string MongoPasswordDigest(std::string_view user, std::string_view pwd);

// A SCRAM-SHA-1 client for user with the password digest of (user, pwd) as its password.
ScramClient NewLoginClient(const std::string& user, const std::string& pwd);

// {saslStart: int32 1, mechanism: "SCRAM-SHA-1", payload: binary 0, autoAuthorize: int32 1}
Doc FirstAuthReq(std::string_view payload);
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

// The OP_QUERY (flags 0, dbName + ".$cmd", skip 0, return 1) carrying the command record
// as its only document, length set. Errors "auth.sendAuthMsg.e1: " (encoding the record),
// ".e2: " (reading it back as a document), ".e3: " (setting the length).
[[nodiscard]] Result<Message> buildAuthMsg(int32_t reqID, const std::string& dbName,
                                           const Doc& record);

// Resets result and fills it from a reply document. Error "auth.parseAuthRes.e1: " when
// the document cannot be encoded; the decoder's error unchanged when it cannot be read.
[[nodiscard]] Status parseAuthRes(const Doc& reply, AuthRes& result);

}  // namespace pellux::internal
