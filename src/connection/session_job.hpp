// What a client session keeps of the request it serves: shared by the files that make up
// the session's state machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/routing.hpp"
#include "connection/worker.hpp"
#include "internal/classify.hpp"
#include "internal/legacy.hpp"
#include "internal/protocol.hpp"
#include "internal/response.hpp"

namespace pellux::connection {

struct Session::Job {
    // A request served from its own bytes (fast) keeps them at the front of the session's
    // buffer (reqLen) until it is done; req is decoded from them only when needed.
    internal::RequestInfo info;
    Plan plan;
    bool fast = false;
    size_t reqLen = 0;
    // What only the decoded path needs, made when it is taken.
    struct Cold {
        internal::Message req;
        internal::Message rewritten;
        std::shared_ptr<internal::Bytes> out;
        std::vector<std::pair<std::string, std::vector<int64_t>>> groups;
        // The namespace of each group's cursors, where replies told it (a killCursors
        // command needs it), else empty.
        std::vector<std::string> groupNs;
        internal::Message partMsg;
        std::vector<internal::KillCursorsPart> parts;
        // A legacy request translated for a member that takes only OP_MSG.
        std::optional<internal::LegacyRequest> legacy;
    };
    std::unique_ptr<Cold> cold;
    Cold& c() {
        if (!cold) cold = std::make_unique<Cold>();
        return *cold;
    }
    const internal::Message* toSend = nullptr;
    bool handshake = false;
    bool noReply = false;
    bool exhaust = false;
    bool streaming = false;
    Route route;
    bool toPrimary = false;
    bool retry = false;
    bool translated = false;
    // Sent as an OP_MSG translated from a legacy request (cold->legacy); an exhaust
    // query's stream of getMores under way on conn, with the cursor they continue.
    bool legacyTranslated = false;
    bool legacyStream = false;
    int64_t streamCursor = 0;
    MemberConn* conn = nullptr;
    std::chrono::steady_clock::time_point start;
    time_t wallStart = 0;
    int32_t lastReplyID = 0;
    // A kill request: the members holding its cursors, served one after the other.
    bool kill = false;
    bool killCommand = false;
    bool answered = false;
    size_t part = 0;
};

// "127.0.0.1:27017" or "[::1]:27017" of a socket's peer ("?" when it has none).
std::string peerText(int fd);

// A legacy write that no member was asked to do: the error the proxy would have answered
// (a reply of the request's form) kept as its outcome, so that getLastError reports it.
// Anything but a legacy write opcode leaves last as it is.
void keepUnsentWrite(int32_t opCode, const internal::Message& answer,
                     std::optional<internal::WriteOutcome>& last);

}  // namespace pellux::connection
