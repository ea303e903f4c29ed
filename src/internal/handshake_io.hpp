// The first isMaster handshake on a freshly dialled member connection. Include only from
// files that run coroutines; it pulls in Asio.
#pragma once

#include <string>

#include "internal/request.hpp"
#include "internal/wire_io.hpp"

namespace pellux::internal {

// Sends the handshake (request id 1, HandshakeDoc(saslUser)) on conn and returns the
// member's decoded reply, unexamined. Errors: "request.FirstIsMaster.e1: " when the
// request cannot be built, "request.FirstIsMaster.e2: " when the write fails, the
// decoder's error unchanged when the reply cannot be read or decoded. Nothing read ahead
// is kept: the member sends nothing more until it is asked again.
template <class Stream>
[[nodiscard]] asio::awaitable<Result<Message>> FirstIsMaster(Stream& conn, std::string saslUser) {
    auto req = BuildIsMasterReq(1, HandshakeDoc(saslUser));
    if (!req) co_return Wrap("request.FirstIsMaster.e1: ", req.error());
    if (auto st = co_await WriteTo(*req, conn); !st)
        co_return Wrap("request.FirstIsMaster.e2: ", st.error());
    BufReader<Stream> reader(conn);
    co_return co_await Decode(reader);
}

}  // namespace pellux::internal
