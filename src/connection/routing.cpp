// Routing decisions and the write-failure classification.
#include "connection/routing.hpp"

namespace pellux::connection {

Route Decide(const internal::Message& request,
             const std::function<std::optional<std::string>(int64_t)>& cursorMember,
             const std::string& primary, bool coin) {
    using internal::OpCode;
    switch (request.Header.OpCode.v) {
        case OpCode::Update:
        case OpCode::Insert:
        case OpCode::Reserved:
        case OpCode::GetMore:
        case OpCode::Delete:
        case OpCode::KillCursors:
        case OpCode::Command:
            return {};
        default:
            break;
    }
    if (request.Docs.empty()) return {};
    const internal::Doc& d = request.Docs.front();
    if (d.HasKey("ismaster"))
        return Route::To(coin ? PoolKind::Read : PoolKind::Write, std::nullopt, true);
    if (d.HasKey("find") || d.HasKey("findOne") || d.HasKey("count") || d.HasKey("getMore")) {
        Route r = Route::To(PoolKind::Read);
        if (d.HasKey("getMore")) {
            auto [id, ok] = d.GetCursorID();
            if (ok) r.preferred = cursorMember(id);
            // A cursor opened on the primary (an aggregate, say) is continued there.
            if (r.preferred && *r.preferred == primary) return {};
        }
        return r;
    }
    return {};
}

WriteFailure ClassifyWriteFailure(const Error& e, bool freshConnection) {
    if (e.kind == ErrKind::Other) return WriteFailure::NotNetwork;
    if (e.kind != ErrKind::Timeout) return WriteFailure::Network;
    // Each retry removes one stale idle connection, so retrying ends; a timeout on a new
    // connection is not cured by opening another.
    return freshConnection ? WriteFailure::FreshTimeout : WriteFailure::Retry;
}

}  // namespace pellux::connection
