// The decoder's round-trip properties, checked on arbitrary input: shared by the fuzz
// target and the unit test that replays the saved inputs. An OP_MSG must also be relayed
// as read, and go out without checksum once changed.
#pragma once

#include <algorithm>
#include <span>
#include <string>

#include "internal/bridge.hpp"
#include "internal/bson.hpp"
#include "internal/protocol.hpp"
#include "utils/crc32c.hpp"

namespace pellux::internal::fuzzcheck {

// Every decoded document inside v turned into a built one, so encoding goes through the
// element encoder instead of copying bytes.
inline Value Rebuild(const Value& v);
inline Doc RebuildDoc(const Doc& d) {
    Doc out;
    for (const Element& e : d.Elements()) out.Append(e.Name, Rebuild(e.Val));
    return out;
}
inline Value Rebuild(const Value& v) {
    if (v.Is<Doc>()) return Value(RebuildDoc(v.As<Doc>()));
    if (v.Is<Array>()) {
        std::vector<Value> items;
        for (const Value& x : v.As<Array>().Items()) items.push_back(Rebuild(x));
        return Value::MakeArray(std::move(items));
    }
    if (v.Is<CodeWithScope>())
        return Value(
            CodeWithScope{v.As<CodeWithScope>().code, RebuildDoc(v.As<CodeWithScope>().scope)});
    return v;
}

// Whether every array inside d is keyed "0", "1", ... (only then does a rebuilt copy
// encode to the same bytes).
inline bool CanonicalArrays(const Doc& d) {
    bool ok = true;
    d.ForEachRaw([&](std::string_view, BsonType t, std::span<const uint8_t> bytes) {
        Value v = DecodeValue(t, bytes, nullptr);
        if (v.Is<Array>()) {
            size_t i = 0;
            v.As<Array>().doc.ForEachRaw(
                [&](std::string_view k, BsonType, std::span<const uint8_t>) {
                    ok = k == std::to_string(i++);
                    return ok;
                });
            if (ok) ok = CanonicalArrays(v.As<Array>().doc);
        } else if (v.Is<Doc>()) {
            ok = CanonicalArrays(v.As<Doc>());
        } else if (v.Is<CodeWithScope>()) {
            ok = CanonicalArrays(v.As<CodeWithScope>().scope);
        }
        return ok;
    });
    return ok;
}

inline bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Checks one decoded document; "" when every property holds.
inline std::string CheckDoc(const Doc& d, std::span<const uint8_t> in) {
    auto out = d.toBytes();
    if (!out) return "decoded document failed to encode: " + out.error().text;
    if (!Equal(*out, in)) return "decoded document re-encoded differently";
    // Exercise the lazy readers over every element.
    (void)d.HasKey("ismaster");
    (void)d.GetCursorID();
    (void)d.Size();
    Doc built = RebuildDoc(d);
    auto rebuilt = built.toBytes();
    if (!rebuilt) return "rebuilt document failed to encode: " + rebuilt.error().text;
    if (CanonicalArrays(d) && !Equal(*rebuilt, in)) return "rebuilt document differs";
    auto again = Doc::FromBytes(*rebuilt);
    if (!again) return "rebuilt document does not decode: " + again.error().text;
    return "";
}

// The bytes of the decoded OP_MSG in once changed: no checksum and checksumPresent cleared,
// the length field set to the new size when setLength, left as it was otherwise.
inline Bytes ChangedMsgBytes(std::span<const uint8_t> in, bool setLength) {
    Bytes b(in.begin(), in.end());
    if (b[16] & kMsgChecksumPresent) b.resize(b.size() - 4);
    b[16] &= static_cast<uint8_t>(~kMsgChecksumPresent);
    if (setLength)
        for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(b.size() >> (8 * k));
    return b;
}

// The OP_MSG properties beyond the round trip of every message: relayed as read, the
// checksum that was accepted is right, a changed copy goes out without checksum and
// decodes to the same sections, clearing exhaustAllowed changes that bit alone.
inline std::string CheckMsg(const Message& m, std::span<const uint8_t> in) {
    const Msg& msg = std::get<Msg>(m.Op);
    auto raw = m.UnchangedRaw();
    if (raw.data() != m.rawBuf->data() || !Equal(raw, in)) return "OP_MSG not relayed as read";
    if (msg.Flags & kMsgChecksumPresent) {
        auto sent = static_cast<uint32_t>(ReadLE32(in.data() + in.size() - 4));
        if (utils::Crc32c(in.first(in.size() - 4)) != sent) return "wrong checksum accepted";
    }
    if (m.Docs.size() != 1) return "OP_MSG without exactly one body";
    std::string why;
    for (const DocSequence& seq : msg.Sequences)
        seq.ForEach([&](const Doc& d) {
            why = CheckDoc(d, d.Raw());
            return why.empty();
        });
    if (!why.empty()) return "sequence document: " + why;

    // Every document rebuilt: the message is changed, though it says the same.
    Message changed = m;
    bool canonical = CanonicalArrays(m.Docs[0]);
    changed.Docs[0] = RebuildDoc(m.Docs[0]);
    for (DocSequence& seq : std::get<Msg>(changed.Op).Sequences)
        for (Doc& d : seq.Edit()) {
            canonical = canonical && CanonicalArrays(d);
            d = RebuildDoc(d);
        }
    if (!changed.UnchangedRaw().empty()) return "rebuilt OP_MSG taken as unchanged";
    auto stale = changed.toBytes();
    if (!stale) return "rebuilt OP_MSG failed to encode: " + stale.error().text;
    if (canonical && *stale != ChangedMsgBytes(in, false)) return "rebuilt OP_MSG differs";
    if (auto st = changed.resetHeadLen(); !st) return "rebuilt OP_MSG length: " + st.error().text;
    auto out = changed.toBytes();
    if (!out) return "rebuilt OP_MSG failed to encode: " + out.error().text;
    if (canonical && *out != ChangedMsgBytes(in, true)) return "rebuilt OP_MSG length differs";
    auto back = ParseMessage(std::make_shared<const Bytes>(*out));
    if (!back) return "rebuilt OP_MSG does not decode: " + back.error().text;
    const Msg& again = std::get<Msg>(back->Op);
    if (again.Flags != (msg.Flags & ~kMsgChecksumPresent) || again.BodyAt != msg.BodyAt ||
        again.Sequences.size() != msg.Sequences.size())
        return "rebuilt OP_MSG decodes to other sections";
    for (size_t i = 0; i < msg.Sequences.size(); ++i)
        if (again.Sequences[i].Identifier != msg.Sequences[i].Identifier ||
            again.Sequences[i].Size() != msg.Sequences[i].Size())
            return "rebuilt OP_MSG decodes to another sequence";

    // For a member without OP_MSG: one legacy command on "<db>.$cmd" holding every
    // sequence as an array of its documents and none of the removed fields; or a refusal.
    if (auto q = TranslateRequest(m, size_t{64} << 20)) {
        auto qb = q->toBytes();
        if (!qb || static_cast<size_t>(q->Header.MessageLength) != qb->size())
            return "translated OP_MSG does not encode to its length";
        auto legacy = ParseMessage(std::make_shared<const Bytes>(*qb), OpMsg::Refuse);
        if (!legacy) return "translated OP_MSG does not decode: " + legacy.error().text;
        const auto* query = std::get_if<Query>(&legacy->Op);
        if (query == nullptr || !query->FullCollectionName.ends_with(".$cmd") ||
            legacy->Docs.size() != 1 || legacy->Header.RequestID != m.Header.RequestID)
            return "translated OP_MSG is not one command";
        const Doc& cmd = legacy->Docs[0];
        for (const char* gone : {"$db", "lsid", "$readPreference", "$clusterTime"})
            if (cmd.GetValue(gone)) return std::string("translated command keeps ") + gone;
        for (const DocSequence& seq : msg.Sequences) {
            auto arr = cmd.GetValue(seq.Identifier);
            if (!arr || !arr->Is<Array>() || arr->As<Array>().Items().size() != seq.Size())
                return "translated command lost sequence " + seq.Identifier;
        }
    } else if (q.error().errmsg.empty() || q.error().code == 0) {
        return "translation refused without a reason";
    }

    Message forward = m;
    if (auto st = forward.ClearExhaustAllowed(); !st)
        return "clearing exhaustAllowed failed: " + st.error().text;
    if (msg.Flags & kMsgExhaustAllowed) {
        Bytes want = ChangedMsgBytes(in, true);
        want[18] &= static_cast<uint8_t>(~(kMsgExhaustAllowed >> 16));
        auto fw = forward.toBytes();
        if (!fw || *fw != want) return "clearing exhaustAllowed changed more than the bit";
    } else if (!Equal(forward.UnchangedRaw(), in)) {
        return "clearing an absent exhaustAllowed changed the message";
    }
    return "";
}

// All properties for one input, read both as a message and as a bare document.
inline std::string CheckOne(std::span<const uint8_t> in) {
    if (auto d = Doc::FromBytes(in)) {
        if (auto why = CheckDoc(*d, in); !why.empty()) return "document: " + why;
    }
    auto raw = std::make_shared<const Bytes>(in.begin(), in.end());
    auto m = ParseMessage(raw);
    if (!m) return "";
    Bytes want(in.begin(), in.end());
    // A decoded query goes out with SlaveOk (4) added to its flags.
    if (m->Header.OpCode.v == OpCode::Query) want[16] |= 4;
    auto out = m->toBytes();
    if (!out) return "message failed to encode: " + out.error().text;
    if (*out != want) return "message re-encoded differently";
    (void)m->Is("ismaster");
    for (const Doc& d : m->Docs) {
        auto r = d.Raw();
        if (auto why = CheckDoc(d, r); !why.empty()) return "message document: " + why;
    }
    if (std::holds_alternative<Msg>(m->Op)) return CheckMsg(*m, in);
    if (const auto* r = std::get_if<Reply>(&m->Op)) {
        // A legacy reply to a translated command: one document becomes the OP_MSG body.
        auto t = TranslateReply(*m, 7);
        if (t.has_value() != (m->Docs.size() == 1)) return "reply translation taken wrongly";
        if (t) {
            auto tb = t->toBytes();
            if (!tb) return "translated reply does not encode";
            auto back = ParseMessage(std::make_shared<const Bytes>(*tb));
            if (!back || back->Docs.size() != 1 || back->Header.ResponseTo != 7)
                return "translated reply does not decode";
            if ((r->ResponseFlags & kReplyQueryFailure) == 0 &&
                !SameBytes(back->Docs[0], m->Docs[0]))
                return "translated reply changed the document";
        }
    }
    Message copy = *m;
    for (Doc& d : copy.Docs) d = RebuildDoc(d);
    auto out2 = copy.toBytes();
    if (!out2) return "rebuilt message failed to encode: " + out2.error().text;
    bool canonical = true;
    for (const Doc& d : m->Docs) canonical = canonical && CanonicalArrays(d);
    if (canonical && *out2 != want) return "rebuilt message differs";
    return "";
}

// in with the checksum its bytes need, when it is an OP_MSG flagged as checksummed whose
// last four bytes are not that checksum; empty otherwise.
inline Bytes WithRightChecksum(std::span<const uint8_t> in) {
    if (in.size() < 24 || ReadLE32(in.data() + 12) != OpCode::Msg ||
        (in[16] & kMsgChecksumPresent) == 0)
        return {};
    Bytes b(in.begin(), in.end());
    uint32_t c = utils::Crc32c(std::span<const uint8_t>(b).first(b.size() - 4));
    for (size_t k = 0; k < 4; ++k) b[b.size() - 4 + k] = static_cast<uint8_t>(c >> (8 * k));
    if (Equal(b, in)) return {};
    return b;
}

// CheckOne on the input, and on its copy with the right checksum: a mutated input almost
// never carries one, and would otherwise stop at the checksum comparison.
inline std::string CheckInput(std::span<const uint8_t> in) {
    if (auto why = CheckOne(in); !why.empty()) return why;
    Bytes fixed = WithRightChecksum(in);
    if (fixed.empty()) return "";
    if (auto why = CheckOne(fixed); !why.empty()) return "with its checksum set: " + why;
    return "";
}

}  // namespace pellux::internal::fuzzcheck
