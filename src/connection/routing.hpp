// Routing decisions as plain functions of the request and what the proxy knows: which
// pool serves a request and which member it prefers, and what a failed request write
// means for the request. No I/O and no Asio here; the proxy acts on the answers.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/protocol.hpp"
#include "utils/error.hpp"

namespace pellux::connection {

enum class PoolKind { Read, Write };

struct Route {
    PoolKind pool = PoolKind::Write;
    // The member that must serve the request (the one holding its cursor), if any.
    std::optional<std::string> preferred;
    // When the chosen pool cannot provide a connection, the other one may serve instead.
    bool otherPoolMayServe = false;

    static Route To(PoolKind p, std::optional<std::string> member = std::nullopt,
                    bool other = false) {
        Route r;
        r.pool = p;
        r.preferred = std::move(member);
        r.otherPoolMayServe = other;
        return r;
    }
    bool operator==(const Route&) const = default;
};

// Where request goes. cursorMember answers the member recorded for a cursor id; primary
// is the current primary's address; coin is a fair random draw that splits handshakes
// between the pools.
Route Decide(const internal::Message& request,
             const std::function<std::optional<std::string>(int64_t)>& cursorMember,
             const std::string& primary, bool coin);

// What to do after writing a request to a member connection failed.
enum class WriteFailure {
    NotNetwork,    // the message could not be encoded: the request fails (e4)
    Network,       // reset, refused, ...: the request fails (e6)
    FreshTimeout,  // a new connection timed out: another one would not help (e5)
    Retry,         // a stale idle connection: drop it and route again
};
WriteFailure ClassifyWriteFailure(const Error& e, bool freshConnection);

}  // namespace pellux::connection
