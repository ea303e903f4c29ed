// The one-pass classifier held to the decoder and the routing predicates on arbitrary
// bytes: shared by the fuzz target (fuzz_classify.cpp) and the unit tests. The reference
// facts are computed from the decoded Message exactly as the request path computes them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "connection/routing.hpp"
#include "internal/bson.hpp"
#include "internal/bson_scan.hpp"
#include "internal/classify.hpp"
#include "internal/protocol.hpp"
#include "utils/crc32c.hpp"

namespace pellux::fuzzcheck::classify {

using internal::Message;
using internal::ReplyInfo;
using internal::RequestInfo;

// The request's facts from the decoded message and the routing predicates. The names in
// info are views into the strings beside it, so an Expected stays where it is made.
struct Expected {
    RequestInfo info;
    std::string command;
    std::string collection;

    explicit Expected(const Message& m);
    Expected(const Expected&) = delete;
    Expected& operator=(const Expected&) = delete;
};

inline Expected::Expected(const Message& m) {
    namespace conn = connection;
    RequestInfo& r = info;
    r.length = m.Header.MessageLength;
    r.requestID = m.Header.RequestID;
    r.responseTo = m.Header.ResponseTo;
    r.opCode = m.Header.OpCode.v;
    if (const auto* msg = std::get_if<internal::Msg>(&m.Op)) r.msgFlags = msg->Flags;
    if (const auto* q = std::get_if<internal::Query>(&m.Op)) {
        // The decoded flags have SlaveOk added; the ones received are in the bytes.
        r.queryFlags = internal::ReadLE32(m.rawBuf->data() + 16);
        collection = q->FullCollectionName;
        r.collection = collection;
        r.onCommandCollection = q->FullCollectionName.ends_with(".$cmd");
        r.exhaustQuery = (q->Flags & internal::kQueryExhaust) != 0;
    }
    for (uint32_t k = 0; k < 6; ++k)
        if (m.Has(static_cast<Message::Key>(k))) r.keys |= uint32_t{1} << k;
    command = conn::CommandName(m);
    r.command = command;
    r.handshake = conn::IsHandshake(m);
    r.hello = command == "hello";
    if (!m.Docs.empty()) {
        // As the handshake reply reads it.
        const internal::Doc& d = m.Docs.front();
        auto inner = d.GetValue("$query");
        const internal::Doc& cmd =
            inner && inner->Is<internal::Doc>() ? inner->As<internal::Doc>() : d;
        auto ok = cmd.GetValue("helloOk");
        r.helloOk = ok && ok->Is<bool>() && ok->As<bool>();
        std::tie(r.cursorID, r.hasCursorID) = d.GetCursorID();
    }
    switch (conn::sessionCommand(m)) {
        case conn::SessionCommand::None:
            r.session = internal::SessionCmd::None;
            break;
        case conn::SessionCommand::Logout:
            r.session = internal::SessionCmd::Logout;
            break;
        case conn::SessionCommand::Authenticate:
            r.session = internal::SessionCmd::Authenticate;
            break;
    }
    r.noReply = conn::NoReply(m);
    r.moreToCome = conn::MoreToCome(m);
    if (const auto* msg = std::get_if<internal::Msg>(&m.Op))
        r.exhaustAllowed = (msg->Flags & internal::kMsgExhaustAllowed) != 0;
    r.readsFromSecondaries = conn::ReadsFromSecondaries(m);
    r.kill = !conn::KilledCursors(m).empty();
}

// The reply's facts from the decoded message.
inline ReplyInfo ReferenceReply(const Message& m) {
    ReplyInfo r;
    r.length = m.Header.MessageLength;
    r.requestID = m.Header.RequestID;
    r.responseTo = m.Header.ResponseTo;
    r.opCode = m.Header.OpCode.v;
    if (const auto* msg = std::get_if<internal::Msg>(&m.Op)) r.msgFlags = msg->Flags;
    if (const auto* rep = std::get_if<internal::Reply>(&m.Op)) {
        r.responseFlags = rep->ResponseFlags;
        r.replyCursorID = rep->CursorID;
    }
    if (!m.Docs.empty()) std::tie(r.cursorID, r.hasCursorID) = m.Docs.front().GetCursorID();
    return r;
}

// The fields on which two sets of facts differ, by name; "" when they agree.
inline std::string Diff(const RequestInfo& want, const RequestInfo& got) {
    std::string out;
    auto field = [&](const char* name, bool same) {
        if (!same) out += std::string(out.empty() ? "" : ", ") + name;
    };
#define PELLUX_FIELD(f) field(#f, want.f == got.f)
    PELLUX_FIELD(length);
    PELLUX_FIELD(requestID);
    PELLUX_FIELD(responseTo);
    PELLUX_FIELD(opCode);
    PELLUX_FIELD(msgFlags);
    PELLUX_FIELD(queryFlags);
    PELLUX_FIELD(collection);
    PELLUX_FIELD(onCommandCollection);
    PELLUX_FIELD(command);
    PELLUX_FIELD(keys);
    PELLUX_FIELD(handshake);
    PELLUX_FIELD(hello);
    PELLUX_FIELD(helloOk);
    PELLUX_FIELD(session);
    PELLUX_FIELD(noReply);
    PELLUX_FIELD(moreToCome);
    PELLUX_FIELD(exhaustQuery);
    PELLUX_FIELD(exhaustAllowed);
    PELLUX_FIELD(readsFromSecondaries);
    PELLUX_FIELD(kill);
    PELLUX_FIELD(hasCursorID);
    PELLUX_FIELD(cursorID);
    return out;
}

inline std::string Diff(const ReplyInfo& want, const ReplyInfo& got) {
    std::string out;
    auto field = [&](const char* name, bool same) {
        if (!same) out += std::string(out.empty() ? "" : ", ") + name;
    };
    PELLUX_FIELD(length);
    PELLUX_FIELD(requestID);
    PELLUX_FIELD(responseTo);
    PELLUX_FIELD(opCode);
    PELLUX_FIELD(msgFlags);
    PELLUX_FIELD(responseFlags);
    PELLUX_FIELD(replyCursorID);
    PELLUX_FIELD(hasCursorID);
    PELLUX_FIELD(cursorID);
#undef PELLUX_FIELD
    return out;
}

inline bool Inside(std::string_view v, std::span<const uint8_t> in) {
    if (v.empty()) return true;
    auto p = reinterpret_cast<const uint8_t*>(v.data());
    return p >= in.data() && p + v.size() <= in.data() + in.size();
}

// Classifier against decoder for one input taken as a whole message; "" when they agree
// on the verdict, the error kind and every fact.
inline std::string CheckMessage(std::span<const uint8_t> in) {
    auto ref = internal::ParseMessage(std::make_shared<const internal::Bytes>(in.begin(), in.end()),
                                      internal::OpMsg::Accept);
    auto req = internal::ClassifyRequest(in);
    auto rep = internal::ClassifyReply(in);
    if (!ref) {
        if (req) return "request accepted, decoder refused: " + ref.error().text;
        if (rep) return "reply accepted, decoder refused: " + ref.error().text;
        if (req.error().kind != ref.error().kind || rep.error().kind != ref.error().kind)
            return "refused with another error kind than the decoder's: " + ref.error().text +
                   " / " + req.error().text;
        if (!req.error().text.starts_with("classify.ClassifyRequest.e") ||
            !rep.error().text.starts_with("classify.ClassifyReply.e"))
            return "refusal without its tag: " + req.error().text + " / " + rep.error().text;
        return "";
    }
    if (!req) return "request refused, decoder accepted: " + req.error().text;
    if (!rep) return "reply refused, decoder accepted: " + rep.error().text;
    if (auto d = Diff(Expected(*ref).info, *req); !d.empty()) return "request differs in " + d;
    if (auto d = Diff(ReferenceReply(*ref), *rep); !d.empty()) return "reply differs in " + d;
    if (!Inside(req->command, in) || !Inside(req->collection, in))
        return "names are not views into the message";
    return "";
}

// The validator against Doc::Check for the input taken as one document.
inline std::string CheckDocument(std::span<const uint8_t> in) {
    if (in.size() < 5 || static_cast<uint32_t>(internal::ReadLE32(in.data())) != in.size())
        return "";
    const internal::Bytes buf(in.begin(), in.end());
    const bool ref = internal::Doc::Check(buf, 0, buf.size()).has_value();
    if (internal::bsonscan::WellFormed(buf.data(), 0, buf.size(), buf.size()) != ref)
        return ref ? "document refused, Doc::Check accepted"
                   : "document accepted, Doc::Check refused";
    return "";
}

// in as an OP_MSG whose checksum, when flagged, is right; empty when it is no such message
// or its checksum was right already. Mutated inputs almost never carry the right one.
inline internal::Bytes WithRightChecksum(std::span<const uint8_t> in) {
    if (in.size() < 24 || internal::ReadLE32(in.data() + 12) != internal::OpCode::Msg ||
        (in[16] & internal::kMsgChecksumPresent) == 0)
        return {};
    internal::Bytes b(in.begin(), in.end());
    uint32_t c = utils::Crc32c(std::span<const uint8_t>(b).first(b.size() - 4));
    for (size_t k = 0; k < 4; ++k) b[b.size() - 4 + k] = static_cast<uint8_t>(c >> (8 * k));
    if (std::equal(b.begin(), b.end(), in.begin())) return {};
    return b;
}

// Every property for one input: as a message, as a message with its checksum set right,
// and as a bare document.
inline std::string CheckInput(std::span<const uint8_t> in) {
    if (auto why = CheckMessage(in); !why.empty()) return why;
    if (auto fixed = WithRightChecksum(in); !fixed.empty())
        if (auto why = CheckMessage(fixed); !why.empty()) return "with its checksum set: " + why;
    return CheckDocument(in);
}

}  // namespace pellux::fuzzcheck::classify
