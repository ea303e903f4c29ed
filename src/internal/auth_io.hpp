// The SCRAM login conversation over a member connection. Include only from files
// that run coroutines; it pulls in Asio.
#pragma once

#include <string>

#include "internal/auth.hpp"
#include "internal/wire_io.hpp"

namespace pellux::internal {

// Threads that compute the salted password of a login, whatever the mechanism. Its cost is
// the member's iteration count, so it never runs on a thread that serves clients.
asio::thread_pool& LoginWorkers();

// Builds the command message in the form wire says and writes it; the write's error
// unchanged.
template <class Sink>
[[nodiscard]] asio::awaitable<Status> sendAuthMsg(Sink& w, int32_t reqID, const std::string& dbName,
                                                  const Doc& record, CommandWire wire) {
    auto m = buildAuthMsg(reqID, dbName, record, wire);
    if (!m) co_return std::unexpected(m.error());
    co_return co_await WriteTo(*m, w);
}

// Logs user in to dbName on conn with mechanism m (see NewLoginClient for the password
// each salts): saslStart (request id 3), then two saslContinue (4 and 5), each answered by
// one reply, the commands in the form wire says (CommandWireFor the member's
// maxWireVersion). Stops at the first failure and sends nothing more. Errors:
// "auth.Login.e1: " (sending saslStart), ".e2: " (sending saslContinue), ".e3: " (reading a
// reply), ".e4: " + the server's errmsg (a refused step), ".e5: " (a reply without a
// document), ".e6: " + SaslPrep's refusal (nothing is sent), ".e7: " + checkAuthReply's
// error (an OP_MSG command's reply that does not answer it), parseAuthRes's error, or the
// SCRAM client's error text unchanged. e4, e6 and the SCRAM client's errors (a server
// message it refuses: a bad signature, too few or too many iterations) are of kind
// ErrKind::Auth; the others keep the kind of their cause (network, timeout, ...). No text
// carries the password or digest.
template <class Stream>
[[nodiscard]] asio::awaitable<Status> Login(const std::string& user, const std::string& pwd,
                                            const std::string& dbName, Mechanism m,
                                            CommandWire wire, Stream& conn) {
    BufReader<Stream> reader(conn);
    // The member's refusals, and credentials the mechanism cannot use, are of kind Auth:
    // no other connection would fare better.
    auto refusal = [](std::string_view tag, Error e) {
        e.kind = ErrKind::Auth;
        return Wrap(tag, std::move(e));
    };
    auto made = NewLoginClient(m, user, pwd);
    if (!made) co_return refusal("auth.Login.e6: ", made.error());
    ScramClient client = std::move(*made);
    AuthRes res;
    for (int i = 1; i <= 3; ++i) {
        if (i == 2) {
            co_await asio::co_spawn(
                LoginWorkers(),
                [&]() -> asio::awaitable<void> {
                    client.Step(res.Payload);
                    co_return;
                },
                asio::use_awaitable);
        } else {
            client.Step(res.Payload);
        }
        if (client.Err()) co_return refusal("", *client.Err());
        std::string payload(client.Out());
        const int32_t reqID = i + 2;
        if (i == 1) {
            if (auto st = co_await sendAuthMsg(conn, reqID, dbName, FirstAuthReq(m, payload), wire);
                !st)
                co_return Wrap("auth.Login.e1: ", st.error());
        } else {
            if (auto st = co_await sendAuthMsg(conn, reqID, dbName, AuthReq(payload), wire); !st)
                co_return Wrap("auth.Login.e2: ", st.error());
        }
        // An OP_QUERY command's answer is an OP_REPLY, to which an OP_MSG is as foreign as
        // any other opcode.
        auto reply = co_await Decode(reader, SIZE_MAX,
                                     wire == CommandWire::Msg ? OpMsg::Accept : OpMsg::Refuse);
        if (!reply) co_return Wrap("auth.Login.e3: ", reply.error());
        if (auto st = checkAuthReply(*reply, wire, reqID); !st)
            co_return Wrap("auth.Login.e7: ", st.error());
        if (reply->Docs.empty())
            co_return Fail("auth.Login.e5: server reply to authentication step " +
                           std::to_string(i) + " carries no document");
        if (auto st = parseAuthRes(reply->Docs.front(), res); !st)
            co_return std::unexpected(st.error());
        if (res.Ok == 0) {
            std::string why = res.ErrMsg.empty()
                                  ? "server refused authentication step " + std::to_string(i)
                                  : res.ErrMsg;
            co_return Fail("auth.Login.e4: " + why, ErrKind::Auth);
        }
    }
    co_return Status{};
}

}  // namespace pellux::internal
