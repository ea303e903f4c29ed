// The request path's look at a message: one pass over its bytes that makes every check of
// ParseMessage and, on the way through the first document's top level, notes what routing
// reads. The routing facts are derived here from those notes by the same rules the
// Message-based predicates apply, which the tests hold them to.
#include "internal/classify.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "internal/bson_scan.hpp"
#include "internal/protocol.hpp"
#include "utils/crc32c.hpp"

namespace pellux::internal {

namespace {

using bsonscan::LoadI32;
using bsonscan::LoadU64;

// Case-insensitive equality of a key with a name written in lower-case ASCII letters. A
// letter's upper- and lower-case forms differ only in bit 5, and no other byte sets that
// bit to reach a lower-case letter. The names are literals, so the loops unroll.
template <size_t N>
bool LettersEqualFold(const uint8_t* key, size_t n, const char (&lower)[N]) {
    if (n != N - 1) return false;
    for (size_t i = 0; i + 1 < N; ++i)
        if ((key[i] | 0x20) != static_cast<uint8_t>(lower[i])) return false;
    return true;
}
template <size_t N>
bool LettersEqualFold(std::string_view key, const char (&lower)[N]) {
    return LettersEqualFold(reinterpret_cast<const uint8_t*>(key.data()), key.size(), lower);
}
template <size_t N>
bool Same(const uint8_t* key, size_t n, const char (&name)[N]) {
    return n == N - 1 && std::memcmp(key, name, N - 1) == 0;
}

// Bits of Top::keys beyond those of Message::Key.
constexpr uint32_t KeyBit(Message::Key k) {
    return uint32_t{1} << static_cast<uint32_t>(k);
}
constexpr uint32_t kRoutingKeys = (uint32_t{1} << 6) - 1;
constexpr uint32_t kCursorKey = uint32_t{1} << 6;  // "cursor" in any letter case

// A top-level element found by its exact key: its type (0 when absent) and where its value
// starts in the message.
struct Found {
    uint8_t type = 0;
    size_t at = 0;
};

// What the request path reads of the first document's top level, noted element by element
// (while a request's document is checked, after a reply's is).
struct Top {
    bool any = false;  // the document has an element
    const uint8_t* firstKey = nullptr;
    size_t firstKeyLen = 0;
    uint8_t firstType = 0;
    size_t firstAt = 0;
    uint32_t keys = 0;  // keys present in any letter case: Message::Key bits and kCursorKey
    bool txn = false;   // an autocommit or startTransaction key
    Found cursor;       // "cursor"
    Found getMore;      // "getMore"
    Found readPref;     // "$readPreference"
    Found query;        // "$query"
    Found helloOk;      // "helloOk"
    Found cursors;      // "cursors"

    static void Note(Found& f, uint8_t t, size_t at) {
        if (f.type == 0) f = {t, at};
    }

    [[gnu::always_inline]] void operator()(const uint8_t* k, size_t n, uint8_t t, size_t at) {
        if (!any) {
            any = true;
            firstKey = k;
            firstKeyLen = n;
            firstType = t;
            firstAt = at;
        }
        using Key = Message::Key;
        switch (n) {
            case 4:
                if (LettersEqualFold(k, n, "find")) keys |= KeyBit(Key::Find);
                break;
            case 5:
                if (LettersEqualFold(k, n, "count")) keys |= KeyBit(Key::Count);
                break;
            case 6:
                if (LettersEqualFold(k, n, "cursor")) {
                    keys |= kCursorKey;
                    if (Same(k, n, "cursor")) Note(cursor, t, at);
                } else if (Same(k, n, "$query")) {
                    Note(query, t, at);
                }
                break;
            case 7:
                if (LettersEqualFold(k, n, "getmore")) {
                    keys |= KeyBit(Key::GetMore);
                    if (Same(k, n, "getMore")) Note(getMore, t, at);
                } else if (LettersEqualFold(k, n, "findone")) {
                    keys |= KeyBit(Key::FindOne);
                } else if (Same(k, n, "helloOk")) {
                    Note(helloOk, t, at);
                } else if (Same(k, n, "cursors")) {
                    Note(cursors, t, at);
                }
                break;
            case 8:
                if (LettersEqualFold(k, n, "ismaster")) keys |= KeyBit(Key::IsMaster);
                break;
            case 10:
                if (Same(k, n, "autocommit")) txn = true;
                break;
            case 11:
                if (LettersEqualFold(k, n, "killcursors")) keys |= KeyBit(Key::KillCursors);
                break;
            case 15:
                if (Same(k, n, "$readPreference")) Note(readPref, t, at);
                break;
            case 16:
                if (Same(k, n, "startTransaction")) txn = true;
                break;
            default:
                break;
        }
    }
};

// Why a message was refused; the failure site numbers of the error texts follow this order.
enum class Why : uint8_t {
    None,
    Header,        // fewer than 16 bytes
    OpCode,        // an opcode no decoder takes
    Fields,        // the fixed fields of OP_QUERY or OP_REPLY cut short
    DocLength,     // 1 to 3 bytes left where a document starts
    DocSmall,      // a document length below 5
    DocPast,       // a document longer than the bytes left
    Bson,          // a document that is not well-formed BSON
    MsgFlags,      // OP_MSG flagBits cut short
    RequiredBits,  // an OP_MSG required flag bit nobody knows
    ChecksumCut,   // checksumPresent without room for the checksum
    Checksum,      // the checksum disagrees with the bytes
    SectionKind,   // a section kind other than 0 and 1
    TwoBodies,     // a second body section
    SectionDoc,    // a section's document cut short, too small or past its section
    Sequences,     // more document sequences than a server takes
    SequenceSize,  // a sequence size cut short, too small or past the sections
    Identifier,    // a sequence identifier without its zero byte
    SequenceDocs,  // more sequence documents than a server takes
    NoBody,        // no body section
};

constexpr const char* kWhyText[] = {
    "",
    "header cut short",
    "unknown opCode",
    "fixed fields cut short",
    "document length cut short",
    "invalid document length",
    "document runs past the message",
    "invalid BSON document",
    "flagBits cut short",
    "unknown required flag bits",
    "checksum cut short",
    "checksum mismatch",
    "unknown section kind",
    "more than one body section",
    "section document cut short or past its section",
    "too many document sequences",
    "invalid sequence size",
    "sequence identifier unterminated",
    "too many documents in the document sequences",
    "no body section",
};

// The message as the walk leaves it: the header, the fixed fields of its body, and the
// notes on its first document (an OP_MSG's body).
struct Walk {
    Why why = Why::None;
    ErrKind kind = ErrKind::Other;
    size_t at = 0;        // where the refused item starts
    size_t size = 0;      // the message's bytes
    bool request = true;  // a request's walk, else a reply's

    int32_t length = 0, requestID = 0, responseTo = 0, opCode = 0;
    uint32_t msgFlags = 0;
    int32_t queryFlags = 0;
    std::string_view collection;
    int32_t responseFlags = 0;
    int64_t replyCursorID = 0;
    bool hasDoc = false;
    Top top;

    bool Refuse(Why w, size_t where, ErrKind k = ErrKind::Other) {
        why = w;
        at = where;
        kind = k;
        return false;
    }
};

bool AcceptedOpCode(int32_t op) {
    switch (op) {
        case OpCode::Reply:
        case OpCode::Message:
        case OpCode::Update:
        case OpCode::Insert:
        case OpCode::Reserved:
        case OpCode::Query:
        case OpCode::GetMore:
        case OpCode::Delete:
        case OpCode::KillCursors:
        case OpCode::Command:
        case OpCode::CommandReply:
        case OpCode::Msg:
            return true;
        default:
            return false;
    }
}

// Checks the document of n bytes at off (its length already read from its first four
// bytes, n >= 5, inside the message), noting its top level when it is the first one.
bool Document(const uint8_t* b, size_t off, size_t n, Walk& w, bool first) {
    // A decoded document is addressed by 32-bit offsets.
    if (off > std::numeric_limits<uint32_t>::max() - n) return w.Refuse(Why::Bson, off);
    if (!first) {
        if (!bsonscan::WellFormed(b, off, n, w.size)) return w.Refuse(Why::Bson, off);
        return true;
    }
    // A request's first document is small and its top level is most of it: its keys are
    // noted as the check passes them. A reply's first document can be a whole batch
    // ({cursor: {firstBatch: [...]}, ok: 1}) whose top level is two elements: its keys are
    // looked at once it is found well formed, sparing the check a test per element.
    if (w.request) {
        if (!bsonscan::WellFormed(b, off, n, w.size, w.top)) return w.Refuse(Why::Bson, off);
    } else {
        if (!bsonscan::WellFormed(b, off, n, w.size)) return w.Refuse(Why::Bson, off);
        bsonscan::EachTrusted(b, off, n, w.size,
                              [&](const uint8_t* k, size_t kn, uint8_t t, size_t at) {
                                  w.top(k, kn, t, at);
                                  return true;
                              });
    }
    w.hasDoc = true;
    return true;
}

// The documents of an OP_QUERY or OP_REPLY from pos to the end, back to back.
bool Documents(const uint8_t* b, size_t pos, size_t end, Walk& w) {
    for (bool first = true; pos < end; first = false) {
        size_t left = end - pos;
        if (left < 4) return w.Refuse(Why::DocLength, pos, ErrKind::ShortRead);
        int32_t n = LoadI32(b + pos);
        if (n < 5) return w.Refuse(Why::DocSmall, pos);
        if (static_cast<size_t>(n) > left) return w.Refuse(Why::DocPast, pos, ErrKind::ShortRead);
        if (!Document(b, pos, static_cast<size_t>(n), w, first)) return false;
        pos += static_cast<size_t>(n);
    }
    return true;
}

// Fixed fields of widths[] from pos: the reader's kinds, nothing left at a field's start
// being the end of data and part of a field a short read.
template <size_t N>
bool Fields(size_t& pos, size_t end, const size_t (&widths)[N], Walk& w) {
    for (size_t width : widths) {
        if (end - pos < width)
            return w.Refuse(Why::Fields, pos, end == pos ? ErrKind::Eof : ErrKind::ShortRead);
        pos += width;
    }
    return true;
}

bool WalkQuery(const uint8_t* b, size_t end, Walk& w) {
    size_t pos = 16;
    if (!Fields(pos, end, {4}, w)) return false;
    w.queryFlags = LoadI32(b + 16);
    if (pos == end) return w.Refuse(Why::Fields, pos, ErrKind::Eof);
    const void* z = std::memchr(b + pos, 0, end - pos);
    if (z == nullptr) return w.Refuse(Why::Fields, pos, ErrKind::ShortRead);
    size_t nameLen = static_cast<size_t>(static_cast<const uint8_t*>(z) - (b + pos));
    w.collection = std::string_view(reinterpret_cast<const char*>(b + pos), nameLen);
    pos += nameLen + 1;
    if (!Fields(pos, end, {4, 4}, w)) return false;
    return Documents(b, pos, end, w);
}

bool WalkReply(const uint8_t* b, size_t end, Walk& w) {
    size_t pos = 16;
    if (!Fields(pos, end, {4, 8, 4, 4}, w)) return false;
    w.responseFlags = LoadI32(b + 16);
    w.replyCursorID = static_cast<int64_t>(LoadU64(b + 20));
    return Documents(b, pos, end, w);
}

// A section's document inside [pos, end).
bool SectionDoc(const uint8_t* b, size_t pos, size_t end, Walk& w, bool body, size_t& n) {
    size_t left = end - pos;
    if (left < 4) return w.Refuse(Why::SectionDoc, pos);
    int32_t len = LoadI32(b + pos);
    if (len < 5 || static_cast<size_t>(len) > left) return w.Refuse(Why::SectionDoc, pos);
    n = static_cast<size_t>(len);
    return Document(b, pos, n, w, body);
}

bool WalkMsg(const uint8_t* b, size_t end, Walk& w) {
    size_t pos = 16;
    if (end - pos < 4) return w.Refuse(Why::MsgFlags, pos);
    const auto flags = static_cast<uint32_t>(LoadI32(b + pos));
    w.msgFlags = flags;
    pos += 4;
    if (flags & kMsgRequiredBits & ~(kMsgChecksumPresent | kMsgMoreToCome))
        return w.Refuse(Why::RequiredBits, 16);
    if (flags & kMsgChecksumPresent) {
        if (end - pos < 4) return w.Refuse(Why::ChecksumCut, pos);
        end -= 4;
        auto sent = static_cast<uint32_t>(LoadI32(b + end));
        if (sent != utils::Crc32c(std::span<const uint8_t>(b, end)))
            return w.Refuse(Why::Checksum, end);
    }
    bool body = false;
    size_t sequences = 0;
    size_t docsLeft = kMaxSequenceDocs;
    while (pos < end) {
        const uint8_t kind = b[pos++];
        if (kind == 0) {
            if (body) return w.Refuse(Why::TwoBodies, pos - 1);
            size_t n = 0;
            if (!SectionDoc(b, pos, end, w, true, n)) return false;
            pos += n;
            body = true;
        } else if (kind == 1) {
            if (sequences == kMaxSequences) return w.Refuse(Why::Sequences, pos - 1);
            size_t left = end - pos;
            if (left < 4) return w.Refuse(Why::SequenceSize, pos);
            int32_t size = LoadI32(b + pos);
            // The smallest sequence is its size and the empty identifier's zero byte.
            if (size < 5 || static_cast<size_t>(size) > left)
                return w.Refuse(Why::SequenceSize, pos);
            const size_t seqEnd = pos + static_cast<size_t>(size);
            const void* z = std::memchr(b + pos + 4, 0, seqEnd - pos - 4);
            if (z == nullptr) return w.Refuse(Why::Identifier, pos);
            size_t p = static_cast<size_t>(static_cast<const uint8_t*>(z) - b) + 1;
            while (p < seqEnd) {
                if (docsLeft == 0) return w.Refuse(Why::SequenceDocs, p);
                size_t n = 0;
                if (!SectionDoc(b, p, seqEnd, w, false, n)) return false;
                --docsLeft;
                p += n;
            }
            pos = seqEnd;
            ++sequences;
        } else {
            return w.Refuse(Why::SectionKind, pos - 1);
        }
    }
    if (!body) return w.Refuse(Why::NoBody, pos);
    return true;
}

bool WalkMessage(std::span<const uint8_t> msg, Walk& w) {
    const uint8_t* b = msg.data();
    const size_t size = msg.size();
    w.size = size;
    if (size < 16) return w.Refuse(Why::Header, 0, size == 0 ? ErrKind::Eof : ErrKind::ShortRead);
    w.length = LoadI32(b);
    w.requestID = LoadI32(b + 4);
    w.responseTo = LoadI32(b + 8);
    w.opCode = LoadI32(b + 12);
    switch (w.opCode) {
        case OpCode::Query:
            return WalkQuery(b, size, w);
        case OpCode::Reply:
            return WalkReply(b, size, w);
        case OpCode::Msg:
            return WalkMsg(b, size, w);
        default:
            // Opcodes that are accepted stay raw bytes: nothing past the header is read.
            if (!AcceptedOpCode(w.opCode)) return w.Refuse(Why::OpCode, 12);
            return true;
    }
}

std::unexpected<Error> Refusal(const char* tag, const Walk& w) {
    std::string text = tag;
    text += std::to_string(static_cast<int>(w.why));
    text += ": ";
    text += kWhyText[static_cast<size_t>(w.why)];
    if (w.why == Why::OpCode) {
        text += "(" + std::to_string(w.opCode) + ")";
    } else {
        text += " (offset " + std::to_string(w.at) + ")";
    }
    return Fail(std::move(text), w.kind);
}

// The first element with exactly this key in the well-formed document whose bytes start at
// off (its length is its first four bytes).
Found FindIn(const uint8_t* b, size_t size, size_t off, std::string_view key) {
    Found f;
    bsonscan::EachTrusted(b, off, static_cast<uint32_t>(LoadI32(b + off)), size,
                          [&](const uint8_t* k, size_t n, uint8_t t, size_t at) {
                              if (n != key.size() || std::memcmp(k, key.data(), n) != 0)
                                  return true;
                              f = {t, at};
                              return false;
                          });
    return f;
}

// Doc::GetCursorID on the first document: a "cursor" key in any case decides (its exact
// "cursor" element must be a document with an int64 "id"), else a "getMore" key (its exact
// element an int64).
void CursorOf(const uint8_t* b, const Walk& w, bool& has, int64_t& id) {
    has = false;
    id = 0;
    if (!w.hasDoc) return;
    const Top& top = w.top;
    Found f;
    if (top.keys & kCursorKey) {
        if (top.cursor.type != 0x03) return;
        f = FindIn(b, w.size, top.cursor.at, "id");
    } else if (top.keys & KeyBit(Message::Key::GetMore)) {
        f = top.getMore;
    } else {
        return;
    }
    if (f.type != 0x12) return;
    has = true;
    id = static_cast<int64_t>(LoadU64(b + f.at));
}

std::string_view KeyView(const uint8_t* k, size_t n) {
    return std::string_view(reinterpret_cast<const char*>(k), n);
}

// The first key of the well-formed document at off; empty for an empty document.
std::string_view FirstKeyOf(const uint8_t* b, size_t off) {
    if (static_cast<uint32_t>(LoadI32(b + off)) <= 5) return {};
    const uint8_t* k = b + off + 5;
    return KeyView(k, std::strlen(reinterpret_cast<const char*>(k)));
}

// The command name routing reads (see RequestInfo::command).
std::string_view CommandOf(const uint8_t* b, const Walk& w) {
    if (!w.hasDoc || !w.top.any) return {};
    const Top& top = w.top;
    std::string_view first = KeyView(top.firstKey, top.firstKeyLen);
    if (w.opCode == OpCode::Msg) return first;
    if (w.opCode != OpCode::Query || !w.collection.ends_with(".$cmd")) return {};
    if (first != "$query" && first != "query") return first;
    if (top.firstType != 0x03) return {};
    return FirstKeyOf(b, top.firstAt);
}

// A command that must run on the primary whatever its name: part of a transaction, or with
// a read preference whose mode is "primary".
bool PinnedToPrimary(const uint8_t* b, size_t size, const Top& top) {
    if (top.txn) return true;
    if (top.readPref.type != 0x03) return false;
    Found mode = FindIn(b, size, top.readPref.at, "mode");
    if (mode.type != 0x02) return false;
    const auto n = static_cast<uint32_t>(LoadI32(b + mode.at));  // counts the zero byte
    return n == 8 && std::memcmp(b + mode.at + 4, "primary", 7) == 0;
}

// helloOk: true in the command, inside its $query wrapper when it has one.
bool HelloOk(const uint8_t* b, const Walk& w) {
    if (!w.hasDoc) return false;
    Found f =
        w.top.query.type == 0x03 ? FindIn(b, w.size, w.top.query.at, "helloOk") : w.top.helloOk;
    return f.type == 0x08 && b[f.at] != 0;
}

// Whether the request names cursors to kill: an OP_KILL_CURSORS with at least one id in its
// body, or a request with a killCursors key whose "cursors" array holds an int64.
bool Kills(std::span<const uint8_t> msg, const Walk& w) {
    const uint8_t* b = msg.data();
    if (w.opCode == OpCode::KillCursors) {
        // Body: int32 zero, int32 count, then count int64 ids; ids the bytes lack are none.
        return msg.size() >= 32 && LoadI32(b + 20) > 0;
    }
    if (!w.hasDoc || !(w.top.keys & KeyBit(Message::Key::KillCursors))) return false;
    if (w.top.cursors.type != 0x04) return false;
    bool any = false;
    bsonscan::EachTrusted(b, w.top.cursors.at, static_cast<uint32_t>(LoadI32(b + w.top.cursors.at)),
                          w.size, [&](const uint8_t*, size_t, uint8_t t, size_t) {
                              any = t == 0x12;
                              return !any;
                          });
    return any;
}

SessionCmd SessionOf(std::string_view name) {
    if (name.empty()) return SessionCmd::None;
    if (LettersEqualFold(name, "logout")) return SessionCmd::Logout;
    if (LettersEqualFold(name, "authenticate") || LettersEqualFold(name, "saslstart") ||
        LettersEqualFold(name, "saslcontinue"))
        return SessionCmd::Authenticate;
    return SessionCmd::None;
}

bool NoReplyOpCode(int32_t op) {
    return op == OpCode::Update || op == OpCode::Insert || op == OpCode::Delete ||
           op == OpCode::KillCursors;
}

}  // namespace

Result<RequestInfo> ClassifyRequest(std::span<const uint8_t> msg) {
    Walk w;
    if (!WalkMessage(msg, w)) return Refusal("classify.ClassifyRequest.e", w);
    const uint8_t* b = msg.data();
    RequestInfo r;
    r.length = w.length;
    r.requestID = w.requestID;
    r.responseTo = w.responseTo;
    r.opCode = w.opCode;
    const bool isMsg = w.opCode == OpCode::Msg;
    const bool isQuery = w.opCode == OpCode::Query;
    r.msgFlags = w.msgFlags;
    r.queryFlags = w.queryFlags;
    r.collection = w.collection;
    r.onCommandCollection = isQuery && w.collection.ends_with(".$cmd");

    r.command = CommandOf(b, w);
    r.keys = w.hasDoc ? (w.top.keys & kRoutingKeys) : 0;
    const bool namedIsMaster = LettersEqualFold(r.command, "ismaster");
    r.hello = r.command == "hello";
    r.handshake =
        namedIsMaster || r.hello || (!isMsg && (r.keys & KeyBit(Message::Key::IsMaster)) != 0);
    r.helloOk = HelloOk(b, w);
    r.session = SessionOf(r.command);

    r.moreToCome = isMsg && (w.msgFlags & kMsgMoreToCome) != 0;
    r.noReply = isMsg ? r.moreToCome : NoReplyOpCode(w.opCode);
    r.exhaustQuery = isQuery && (w.queryFlags & kQueryExhaust) != 0;
    r.exhaustAllowed = isMsg && (w.msgFlags & kMsgExhaustAllowed) != 0;
    r.readsFromSecondaries =
        isMsg && w.hasDoc && !r.moreToCome &&
        (r.command == "find" || r.command == "count" || r.command == "getMore") &&
        !PinnedToPrimary(b, w.size, w.top);
    r.kill = Kills(msg, w);
    CursorOf(b, w, r.hasCursorID, r.cursorID);
    return r;
}

Result<ReplyInfo> ClassifyReply(std::span<const uint8_t> msg) {
    Walk w;
    w.request = false;
    if (!WalkMessage(msg, w)) return Refusal("classify.ClassifyReply.e", w);
    ReplyInfo r;
    r.length = w.length;
    r.requestID = w.requestID;
    r.responseTo = w.responseTo;
    r.opCode = w.opCode;
    r.msgFlags = w.msgFlags;
    r.responseFlags = w.responseFlags;
    r.replyCursorID = w.replyCursorID;
    CursorOf(msg.data(), w, r.hasCursorID, r.cursorID);
    return r;
}

}  // namespace pellux::internal
