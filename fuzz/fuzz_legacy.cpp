// libFuzzer target: arbitrary bytes as a legacy request translated to OP_MSG, and as a
// member's answer translated back for fixed translated requests. Nothing may crash, and
// whatever is translated must encode to bytes that decode again as the promised message.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/legacy.hpp"

namespace {

using namespace pellux::internal;

[[noreturn]] void broken(const std::string& why) {
    std::fprintf(stderr, "legacy translation property broken: %s\n", why.c_str());
    std::abort();
}

// Encodes m and decodes the bytes again; the length field must be the encoding's.
Message reDecoded(const Message& m, const char* what) {
    // Encoding comes first, because its size is what the length field is held against. A negative
    // length turns into a large unsigned value, so it can't match by accident.
    auto b = m.toBytes();
    if (!b) broken(std::string(what) + " does not encode: " + b.error().text);
    if (static_cast<size_t>(static_cast<uint32_t>(m.Header.MessageLength)) != b->size())
        broken(std::string(what) + ": length field " + std::to_string(m.Header.MessageLength) +
               " for " + std::to_string(b->size()) + " bytes");
    // The size is read above, since the move here empties the buffer that b holds.
    auto back = ParseMessage(std::make_shared<const Bytes>(std::move(*b)));
    if (!back) broken(std::string(what) + " does not decode: " + back.error().text);
    return std::move(*back);
}

// Refusing a request is a valid outcome, but the refusal must carry a nonzero code and a text, and
// must itself encode as a legacy reply. The opt argument decides which variant of the translation
// is tested.
void checkRequest(const Message& request, const LegacyOptions& opt) {
    auto t = TranslateLegacyRequest(request, opt);
    if (!t) {
        if (t.error().code == 0 || t.error().errmsg.empty()) broken("refusal without a reason");
        Message back = reDecoded(LegacyErrorReply(request, t.error(), 7), "error reply");
        if (!std::holds_alternative<Reply>(back.Op) || back.Docs.size() != 1)
            broken("error reply is not an OP_REPLY of one document");
        return;
    }
    Message back = reDecoded(t->msg, "translated request");
    const auto* msg = std::get_if<Msg>(&back.Op);
    if (msg == nullptr || msg->Flags != 0 || back.Docs.size() != 1)
        broken("translated request is not a plain OP_MSG");
    if (back.Header.RequestID != request.Header.RequestID) broken("requestID not kept");
    auto db = back.Docs[0].GetValue("$db");
    // The type test precedes As, so a $db of another type is reported as broken and not read as a
    // string. An empty name fails even when both sides agree.
    if (!db || !db->Is<std::string>() || db->As<std::string>() != t->db || t->db.empty())
        broken("$db does not name the request's database");
    // Only an insert carries a sequence: exactly one, holding between 1 and kMaxSequenceDocs
    // documents.
    if (t->kind == LegacyKind::Insert) {
        if (msg->Sequences.size() != 1 || msg->Sequences[0].Identifier != "documents" ||
            msg->Sequences[0].Empty() || msg->Sequences[0].Size() > kMaxSequenceDocs)
            broken("insert without its documents sequence");
    } else if (!msg->Sequences.empty()) {
        broken("a sequence outside an insert");
    }
    // A query may leave a cursor open, so its translated request must also serve to build a
    // getMore that encodes and decodes.
    if (t->kind == LegacyKind::Query) {
        auto more = LegacyGetMore(9, *t, 12345);
        if (!more) broken("no getMore for a translated query: " + more.error().text);
        (void)reDecoded(*more, "getMore");
    }
}

// Fields not set here keep the defaults of LegacyRequest, so the outcome in checkAnswer varies
// only with the answer and the kind.
LegacyRequest fixedRequest(LegacyKind kind) {
    LegacyRequest r;
    r.kind = kind;
    r.db = "db";
    r.collection = "c";
    r.requestID = 5;
    return r;
}

void checkAnswer(const Message& answer) {
    for (LegacyKind kind :
         {LegacyKind::Command, LegacyKind::Query, LegacyKind::Explain, LegacyKind::GetMore}) {
        auto r = TranslateLegacyReply(answer, fixedRequest(kind), 11, 5);
        // An answer that can't be translated for this kind is no failure; the other kinds are
        // still tried.
        if (!r) continue;
        Message back = reDecoded(r->reply, "translated reply");
        const auto* rep = std::get_if<Reply>(&back.Op);
        if (rep == nullptr || rep->NumberReturned != static_cast<int32_t>(back.Docs.size()) ||
            rep->CursorID != r->cursorID)
            broken("translated reply does not describe its documents");
    }
    // Write kinds have no direct reply, so the answer is reduced to an outcome and then to a
    // getLastError document. That document must encode for whatever answer came in.
    for (LegacyKind kind : {LegacyKind::Insert, LegacyKind::Update, LegacyKind::Delete}) {
        Doc d =
            LastErrorDoc(OutcomeOfWrite(fixedRequest(kind), answer), kind == LegacyKind::Delete);
        if (!d.toBytes()) broken("getLastError answer does not encode");
    }
}

void checkBytes(const uint8_t* data, size_t size) {
    (void)LastErrorWriteConcern(std::span<const uint8_t>(data, size), "db");
    // The bytes are copied into a buffer of their own, so the message doesn't depend on the
    // caller's memory.
    auto m = ParseMessage(std::make_shared<const Bytes>(data, data + size));
    if (!m) return;
    (void)LegacyLocalCommand(*m);
    Doc concern;
    concern.Append("w", int32_t{2});
    // The same message goes through twice, first without a write concern and then with w: 2 and
    // secondaryOk, so both settings of each option are reached.
    checkRequest(*m, LegacyOptions{.secondaryOk = false, .writeConcern = std::nullopt});
    checkRequest(*m, LegacyOptions{.secondaryOk = true, .writeConcern = concern});
    checkAnswer(*m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkBytes(data, size);
    // Again with the length field made to match, so that the bodies behind it are reached
    // whatever the first four bytes say.
    if (size >= 16) {
        // The fuzzer's input must not be modified, so the length is patched in a copy.
        Bytes fixed(data, data + size);
        const auto n = static_cast<uint32_t>(size);
        // Least significant byte first, as the wire format has it: a size of 300 (0x12C) gives 2C
        // 01 00 00.
        for (int k = 0; k < 4; ++k) fixed[k] = static_cast<uint8_t>(n >> (8 * k));
        // When the length already matched, the first run covered these exact bytes.
        if (!std::equal(fixed.begin(), fixed.begin() + 4, data)) checkBytes(fixed.data(), size);
    }
    return 0;
}
