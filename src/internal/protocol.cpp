// Wire message decoding from one complete buffer, serialisation, the opcode table and the
// framing length check.
#include "internal/protocol.hpp"

#include <cstdio>
#include <cstring>
#include <limits>

#include "utils/crc32c.hpp"
#include "utils/logger.hpp"

namespace pellux::internal {

namespace {

// Stores s at p in little-endian order; p needs four writable bytes. The cast to unsigned keeps
// the bit pattern of a negative value, so -2 is stored as FE FF FF FF.
void StoreI32(uint8_t* p, int32_t s) {
    auto v = static_cast<uint32_t>(s);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
// Low half first, then the high half four bytes on, which makes the eight bytes little-endian as a
// whole: 0x0000000100000002 is stored as 02 00 00 00 01 00 00 00.
void StoreI64(uint8_t* p, int64_t s) {
    auto v = static_cast<uint64_t>(s);
    StoreI32(p, static_cast<int32_t>(static_cast<uint32_t>(v)));
    StoreI32(p + 4, static_cast<int32_t>(static_cast<uint32_t>(v >> 32)));
}

// Writes s and a zero byte at b[pos]; the name's bytes are copied as they are.
void setCString(uint8_t* b, size_t pos, std::string_view s) {
    // The caller has already sized b to hold pos + s.size() + 1 bytes; no bound is checked here.
    std::memcpy(b + pos, s.data(), s.size());
    b[pos + s.size()] = 0;
}

// A read cursor over the message buffer with the stream-ending kinds of a byte reader:
// nothing left is end of data, some but not enough is a short read.
struct Cursor {
    // The start of the whole message and not the read position, so pos is an absolute offset that
    // can be handed on to Doc and DocSequence.
    const uint8_t* p;
    size_t pos;
    // Exclusive limit, not necessarily the buffer's end: readMsg lowers it to leave out the
    // checksum, and readSequence makes a second cursor that ends with its sequence.
    size_t end;

    // Relies on pos <= end; the subtraction is unsigned and would wrap to a huge count otherwise.
    size_t Left() const { return end - pos; }

    // Checks without consuming. The two failure kinds matter to readBody, which takes end of data
    // between documents as the normal finish but passes a short read on as an error.
    Status need(size_t n) const {
        if (Left() == 0) return FailEof();
        if (Left() < n) return FailShort();
        return {};
    }
    Result<int32_t> readInt32() {
        if (auto st = need(4); !st) return std::unexpected(st.error());
        int32_t v = ReadLE32(p + pos);
        pos += 4;
        return v;
    }
    // Both halves pass through uint32_t so that a low half with its top bit set is not
    // sign-extended over the high half: FF FF FF FF 00 00 00 00 reads as 4294967295, not -1.
    Result<int64_t> readInt64() {
        if (auto st = need(8); !st) return std::unexpected(st.error());
        uint64_t lo = static_cast<uint32_t>(ReadLE32(p + pos));
        uint64_t hi = static_cast<uint32_t>(ReadLE32(p + pos + 4));
        pos += 8;
        return static_cast<int64_t>(lo | hi << 32);
    }
    // Copies the bytes up to the next zero and steps past that zero. An empty string is valid;
    // when no zero is left the rest is consumed and the result is a short read.
    Result<std::string> readCString() {
        if (Left() == 0) return FailEof();
        const void* z = std::memchr(p + pos, 0, Left());
        if (!z) {
            pos = end;
            return FailShort();
        }
        size_t n = static_cast<size_t>(static_cast<const uint8_t*>(z) - (p + pos));
        std::string s(reinterpret_cast<const char*>(p + pos), n);
        pos += n + 1;
        return s;
    }
};

// Asks for the 16 bytes at once, so h is filled completely or left untouched. MessageLength is
// stored as it came, without comparing it with the buffer's size.
Status readHeader(Cursor& c, MessageHeader& h) {
    if (auto st = c.need(16); !st) return st;
    h.MessageLength = ReadLE32(c.p + c.pos);
    h.RequestID = ReadLE32(c.p + c.pos + 4);
    h.ResponseTo = ReadLE32(c.p + c.pos + 8);
    h.OpCode.v = ReadLE32(c.p + c.pos + 12);
    c.pos += 16;
    return {};
}

// Takes the 20 fixed bytes in wire order (4 + 8 + 4 + 4); the first read that fails decides the
// error.
Result<Reply> readReply(Cursor& c) {
    Reply r;
    auto flags = c.readInt32();
    if (!flags) return std::unexpected(flags.error());
    auto cursor = c.readInt64();
    if (!cursor) return std::unexpected(cursor.error());
    auto from = c.readInt32();
    if (!from) return std::unexpected(from.error());
    auto num = c.readInt32();
    if (!num) return std::unexpected(num.error());
    r.ResponseFlags = *flags;
    r.CursorID = *cursor;
    r.StartingFrom = *from;
    r.NumberReturned = *num;
    return r;
}

// Reads flags, name, skip and return count in wire order. Because a flag bit is added to what was
// received, a query that came without it no longer equals its own bytes, and UnchangedRaw then
// makes the caller re-encode it.
Result<Query> readQuery(Cursor& c) {
    Query q;
    auto flags = c.readInt32();
    if (!flags) return std::unexpected(flags.error());
    auto name = c.readCString();
    if (!name) return std::unexpected(name.error());
    auto skip = c.readInt32();
    if (!skip) return std::unexpected(skip.error());
    auto ret = c.readInt32();
    if (!ret) return std::unexpected(ret.error());
    // A forwarded query keeps the client's flags (tailable, exhaust, ...) and always
    // allows a secondary to answer.
    q.Flags = *flags | kQuerySlaveOk;
    q.FullCollectionName = std::move(*name);
    q.ToSkip = *skip;
    q.ToReturn = *ret;
    return q;
}

// One length-prefixed document as a view into the message buffer: (offset, length).
Result<std::pair<size_t, size_t>> readDocument(Cursor& c) {
    // With nothing left this yields the end-of-data kind, by which readBody knows that the
    // documents are finished; one to three stray bytes give a short read instead.
    if (auto st = c.need(4); !st) return std::unexpected(st.error());
    int32_t n = ReadLE32(c.p + c.pos);
    // Five bytes is the smallest BSON document: its int32 length and the closing zero. The test
    // also stops negative lengths before the cast to size_t below turns them into huge ones.
    if (n < 5)
        return Fail("protocol.(*Message).readDocument.e1: invalid document length(" +
                    std::to_string(n) + ")");
    // n counts its own four length bytes and pos still stands before them, so it is compared with
    // everything left.
    if (static_cast<size_t>(n) > c.Left()) {
        c.pos = c.end;
        return FailShort();
    }
    size_t off = c.pos;
    c.pos += static_cast<size_t>(n);
    return std::pair<size_t, size_t>(off, static_cast<size_t>(n));
}

// An OP_MSG section's document, which must lie within the c.end - c.pos bytes left of its
// section: (offset, length).
Result<std::pair<size_t, size_t>> readSectionDoc(Cursor& c) {
    // Running out of bytes is a described failure here, even with nothing left at all: a section
    // that has begun must hold its document, so the end-of-data kind readDocument uses would be
    // misleading.
    if (c.Left() < 4)
        return Fail("protocol.(*Message).readSection.e1: document length cut short(" +
                    std::to_string(c.Left()) + " of 4 bytes)");
    int32_t n = ReadLE32(c.p + c.pos);
    if (n < 5)
        return Fail("protocol.(*Message).readDocument.e1: invalid document length(" +
                    std::to_string(n) + ")");
    // The limit is the cursor's end. With 12 bytes left in a sequence, a document announcing 20 is
    // refused even if more sections follow it in the message.
    if (static_cast<size_t>(n) > c.Left())
        return Fail("protocol.(*Message).readSection.e2: document length(" + std::to_string(n) +
                    ") runs past its section(" + std::to_string(c.Left()) + " bytes left)");
    size_t off = c.pos;
    c.pos += static_cast<size_t>(n);
    return std::pair<size_t, size_t>(off, static_cast<size_t>(n));
}

// A document-sequence section after its kind byte: int32 size (counting itself), the
// identifier, then documents up to exactly the announced size. Each document is checked
// where it lies and counted against docsLeft, the documents the message may still carry;
// none becomes an object of its own.
Result<DocSequence> readSequence(Cursor& c, const SharedBytes& buf, size_t& docsLeft) {
    if (c.Left() < 4)
        return Fail("protocol.(*Message).readSequence.e1: sequence size cut short(" +
                    std::to_string(c.Left()) + " of 4 bytes)");
    int32_t size = ReadLE32(c.p + c.pos);
    // The smallest sequence is its size and the empty identifier's zero byte.
    if (size < 5)
        return Fail("protocol.(*Message).readSequence.e2: invalid sequence size(" +
                    std::to_string(size) + ")");
    // Checked before the inner cursor is built, since that cursor's end is computed from size and
    // is trusted from then on.
    if (static_cast<size_t>(size) > c.Left())
        return Fail("protocol.(*Message).readSequence.e3: sequence size(" + std::to_string(size) +
                    ") runs past the sections(" + std::to_string(c.Left()) + " bytes left)");
    // A cursor confined to this sequence, while c jumps straight to the next section. With c.pos
    // at 21 and a size of 30, s covers offsets 25 to 51 and c goes on at 51.
    Cursor s{c.p, c.pos + 4, c.pos + static_cast<size_t>(size)};
    c.pos = s.end;
    // The search stays inside the sequence, so a zero byte in a later section cannot end this
    // identifier.
    const void* z = std::memchr(s.p + s.pos, 0, s.Left());
    if (z == nullptr)
        return Fail("protocol.(*Message).readSequence.e4: sequence identifier unterminated");
    size_t idLen = static_cast<size_t>(static_cast<const uint8_t*>(z) - (s.p + s.pos));
    std::string identifier(reinterpret_cast<const char*>(s.p + s.pos), idLen);
    s.pos += idLen + 1;
    // Offset of the first document; from here to s.end is the run of bytes the result will refer
    // to.
    const size_t first = s.pos;
    size_t count = 0;
    // A sequence without documents is accepted and leaves count at 0. Each successful pass
    // consumes at least five bytes, so the loop ends.
    while (s.Left() > 0) {
        // Tested before the next document is read, so a message may use its full allowance and is
        // refused at the first document beyond it. docsLeft is a reference shared by the message's
        // sequences, which makes the limit one for the message.
        if (docsLeft == 0)
            return Fail("protocol.(*Message).readSequence.e5: more than " +
                        std::to_string(kMaxSequenceDocs) + " documents in the document sequences");
        auto d = readSectionDoc(s);
        if (!d) return std::unexpected(d.error());
        // The check is made once, here; DocSequence::ForEach and ForEachRaw later step from length
        // to length without testing anything.
        if (auto st = Doc::Check(*buf, d->first, d->second); !st)
            return std::unexpected(st.error());
        --docsLeft;
        ++count;
    }
    // The result shares ownership of buf and stores offsets into it, so no document bytes are
    // copied.
    return DocSequence::Checked(std::move(identifier), buf, first, s.end - first, count);
}

// Eight digits with leading zeros, so 2 becomes 0x00000002 and flag words line up in error texts.
std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(v));
    return b;
}

// flagBits, the checksum when flagged, then the sections up to the checksum (or the end).
Status readMsg(Cursor& c, Message& m) {
    if (c.Left() < 4)
        return Fail("protocol.(*Message).readMsg.e1: flagBits cut short(" +
                    std::to_string(c.Left()) + " of 4 bytes)");
    auto flags = static_cast<uint32_t>(ReadLE32(c.p + c.pos));
    c.pos += 4;
    // Among the required bits just these two are understood, and any other refuses the message.
    // Bits outside kMsgRequiredBits pass and stay in Flags, so they are written out again on
    // re-encoding.
    if (uint32_t unknown = flags & kMsgRequiredBits & ~(kMsgChecksumPresent | kMsgMoreToCome))
        return Fail("protocol.(*Message).readMsg.e2: unknown required flag bits(" + hex32(unknown) +
                    ")");
    // The checksum lies at the very end but is handled before the sections, because the section
    // loop must know where to stop.
    if (flags & kMsgChecksumPresent) {
        if (c.Left() < 4)
            return Fail("protocol.(*Message).readMsg.e3: checksum cut short(" +
                        std::to_string(c.Left()) + " of 4 bytes)");
        // Lowering the end serves both the CRC and the loop below. In a 100-byte message the
        // checksum is at offsets 96 to 99, the CRC covers 0 to 95, header included, and the
        // sections end at 96.
        c.end -= 4;
        auto sent = static_cast<uint32_t>(ReadLE32(c.p + c.end));
        uint32_t computed = utils::Crc32c(std::span<const uint8_t>(c.p, c.end));
        if (sent != computed)
            return Fail("protocol.(*Message).readMsg.e4: checksum mismatch(" + hex32(sent) +
                        " sent, " + hex32(computed) + " computed)");
    }
    Msg msg;
    msg.Flags = flags;
    bool body = false;
    size_t docsLeft = kMaxSequenceDocs;
    // Sections may come in any order and number within the limits. Each pass takes at least the
    // kind byte, so the loop makes progress.
    while (c.Left() > 0) {
        uint8_t kind = c.p[c.pos++];
        if (kind == 0) {
            if (body) return Fail("protocol.(*Message).readMsg.e6: more than one body section");
            auto d = readSectionDoc(c);
            if (!d) return std::unexpected(d.error());
            auto doc = Doc::Parse(m.rawBuf, d->first, d->second);
            if (!doc) return std::unexpected(doc.error());
            m.Docs.push_back(std::move(*doc));
            // The number of sequences that came before the body. For sequence, body, sequence this
            // is 1, and appendMsgBody and msgUnchanged use it to restore the same order.
            msg.BodyAt = msg.Sequences.size();
            body = true;
        } else if (kind == 1) {
            // Tested before the sequence is read, so exactly kMaxSequences are accepted.
            if (msg.Sequences.size() == kMaxSequences)
                return Fail("protocol.(*Message).readMsg.e8: more than " +
                            std::to_string(kMaxSequences) + " document sequences");
            auto seq = readSequence(c, m.rawBuf, docsLeft);
            if (!seq) return std::unexpected(seq.error());
            msg.Sequences.push_back(std::move(*seq));
        } else {
            return Fail("protocol.(*Message).readMsg.e5: unknown section kind(" +
                        std::to_string(kind) + ")");
        }
    }
    // Can be decided only after the loop, since the body may be the last section.
    if (!body) return Fail("protocol.(*Message).readMsg.e7: no body section");
    m.Op = std::move(msg);
    return {};
}

// Called for the opcodes canParseBody admits, which is why the last branch can take whatever is
// neither OP_MSG nor OP_REPLY for a query. Admitting another opcode there needs a branch of its
// own here.
Status readBody(Cursor& c, Message& m) {
    if (m.Header.OpCode.v == OpCode::Msg) return readMsg(c, m);
    if (m.Header.OpCode.v == OpCode::Reply) {
        auto r = readReply(c);
        if (!r) return std::unexpected(r.error());
        // The announced count is a hint only; every document needs at least 5 bytes.
        size_t hint = r->NumberReturned > 0 ? static_cast<size_t>(r->NumberReturned) : 0;
        // Bounds the allocation by what the bytes could hold: a reply announcing a million
        // documents with 100 bytes left reserves room for 20.
        m.Docs.reserve(std::min(hint, c.Left() / 5));
        m.Op = std::move(*r);
    } else {
        auto q = readQuery(c);
        if (!q) return std::unexpected(q.error());
        m.Op = std::move(*q);
        // An OP_QUERY carries its query document and, optionally, a field selector.
        m.Docs.reserve(2);
    }
    while (true) {
        auto d = readDocument(c);
        if (!d) {
            // Reached when the previous document ended exactly at the buffer's end, or when there
            // was none, so zero documents is a valid body.
            if (d.error().kind == ErrKind::Eof) return {};
            return std::unexpected(d.error());
        }
        auto doc = Doc::Parse(m.rawBuf, d->first, d->second);
        if (!doc) return std::unexpected(doc.error());
        m.Docs.push_back(std::move(*doc));
    }
}

// Encoded size of the fixed part after the header, used to reserve space. A query's 13 bytes are
// flags, skip and return count at 4 each plus the name's zero byte; a reply's 20 are 4 + 8 + 4 +
// 4.
size_t OpSize(const OpBody& op) {
    if (auto* q = std::get_if<Query>(&op)) return 13 + q->FullCollectionName.size();
    if (std::holds_alternative<Reply>(op)) return 20;
    return 0;
}

// Appends docs with one copy when they are decoded documents lying back to back inside
// buf, as the documents decoded from one message or one of its sequences do; false (and
// nothing appended) otherwise.
bool appendContiguous(const std::vector<Doc>& docs, const SharedBytes& buf, Bytes& out) {
    if (docs.empty() || !buf || !docs.front().IsRaw()) return false;
    // Addresses are compared as integers because a document may lie in some other buffer, and
    // ordering pointers into different arrays has no defined meaning.
    auto lo = reinterpret_cast<uintptr_t>(buf->data());
    auto hi = lo + buf->size();
    auto first = reinterpret_cast<uintptr_t>(docs.front().Raw().data());
    uintptr_t next = first;
    for (const Doc& d : docs) {
        auto raw = d.Raw();
        auto p = reinterpret_cast<uintptr_t>(raw.data());
        // Each document must start where the one before it ended and lie within buf. After the
        // middle one of three is removed, the third no longer starts at next and the single copy
        // is given up.
        if (!d.IsRaw() || p != next || p < lo || p + raw.size() > hi) return false;
        next = p + raw.size();
    }
    const uint8_t* from = docs.front().Raw().data();
    out.insert(out.end(), from, from + (next - first));
    return true;
}

// Tries the single copy first and falls back to one document at a time. A failure in the fallback
// can leave earlier documents in out; AppendTo cuts them off.
Status appendDocs(const std::vector<Doc>& docs, const SharedBytes& buf, Bytes& out) {
    if (appendContiguous(docs, buf, out)) return {};
    for (const Doc& d : docs)
        if (auto st = d.AppendTo(out); !st) return st;
    return {};
}

// OP_MSG after the header: flagBits without kMsgChecksumPresent, then the sections, the
// body among the sequences where BodyAt puts it. On failure out may end in a half-written
// section.
Status appendMsgBody(const Message& m, const Msg& msg, Bytes& out) {
    if (m.Docs.size() != 1)
        return Fail("protocol.(*Message)AppendTo.e1: OP_MSG needs exactly one body document(" +
                    std::to_string(m.Docs.size()) + ")");
    // An index is kept rather than a pointer, as growing out may move its storage.
    size_t at = out.size();
    out.resize(at + 4);
    // No checksum is computed when encoding, so the flag has to go too; a reader would otherwise
    // take the last four section bytes for one.
    StoreI32(out.data() + at, static_cast<int32_t>(msg.Flags & ~kMsgChecksumPresent));
    // Sequences may have been removed since decoding. With BodyAt at 3 and one sequence left, the
    // body is written last instead of being skipped.
    size_t bodyAt = std::min(msg.BodyAt, msg.Sequences.size());
    // Runs one step past the last sequence to give a trailing body its turn: with one sequence and
    // BodyAt 1, step 0 writes the sequence and step 1 the body.
    for (size_t i = 0; i <= msg.Sequences.size(); ++i) {
        if (i == bodyAt) {
            out.push_back(0);
            if (auto st = m.Docs.front().AppendTo(out); !st) return st;
        }
        if (i == msg.Sequences.size()) break;
        const DocSequence& seq = msg.Sequences[i];
        // A reader would end the identifier at that zero and take the remainder for documents.
        if (seq.Identifier.find('\0') != std::string::npos)
            return Fail("protocol.(*Message)AppendTo.e2: sequence identifier holds a zero byte");
        out.push_back(1);
        // Taken after the kind byte, because the size field counts itself but not the kind.
        size_t start = out.size();
        // Leaves four bytes for the size, which is filled in once the documents are written and
        // their total is known.
        out.resize(start + 4 + seq.Identifier.size() + 1);
        setCString(out.data(), start + 4, seq.Identifier);
        if (seq.IsRaw()) {
            auto raw = seq.Raw();
            out.insert(out.end(), raw.begin(), raw.end());
        } else if (auto st = seq.ForEachRaw([&](std::span<const uint8_t> d) {
                       // The callback never stops the walk, so a failed encoding is the one
                       // outcome that needs handling afterwards.
                       out.insert(out.end(), d.begin(), d.end());
                       return true;
                   });
                   !st) {
            return std::unexpected(st.error());
        }
        size_t size = out.size() - start;
        // The size field is a signed int32; a larger value would turn negative in the cast.
        if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            return Fail("protocol.(*Message)AppendTo.e3: sequence larger than 2 GiB");
        StoreI32(out.data() + start, static_cast<int32_t>(size));
    }
    return {};
}

// Whether raw[pos, end) holds exactly the OP_MSG sections m would encode to, each document
// being the very bytes in the buffer.
bool msgUnchanged(const Message& m, const Msg& msg, const Bytes& raw, size_t pos, size_t end) {
    // Compares addresses, not contents, and moves pos past the document on a match. A rebuilt
    // document with equal contents does not count as in place; it just costs a re-encoding.
    auto inPlace = [&](const Doc& d) {
        auto dr = d.Raw();
        if (!d.IsRaw() || dr.data() != raw.data() + pos || dr.size() > end - pos) return false;
        pos += dr.size();
        return true;
    };
    if (m.Docs.size() != 1) return false;
    // The same clamp and loop as in appendMsgBody. The two must stay in step, or bytes would pass
    // as unchanged that the encoder would order differently.
    size_t bodyAt = std::min(msg.BodyAt, msg.Sequences.size());
    for (size_t i = 0; i <= msg.Sequences.size(); ++i) {
        if (i == bodyAt) {
            // The end test comes first so that raw[pos] is not read past the sections.
            if (pos == end || raw[pos] != 0) return false;
            ++pos;
            if (!inPlace(m.Docs.front())) return false;
        }
        if (i == msg.Sequences.size()) break;
        const DocSequence& seq = msg.Sequences[i];
        size_t n = seq.Identifier.size();
        // Makes sure that kind, size, identifier and its zero byte are all there before the
        // comparisons below read them.
        if (end - pos < 1 + 4 + n + 1 || raw[pos] != 1) return false;
        size_t start = pos + 1;
        if (std::memcmp(raw.data() + start + 4, seq.Identifier.data(), n) != 0 ||
            raw[start + 4 + n] != 0)
            return false;
        pos = start + 4 + n + 1;
        // A sequence still in raw form is matched by one address and length; one turned into a
        // list by Edit() can still match if its documents are untouched and in their old places.
        if (seq.IsRaw()) {
            auto sr = seq.Raw();
            if (sr.data() != raw.data() + pos || sr.size() > end - pos) return false;
            pos += sr.size();
        } else if (!seq.ForEach(inPlace)) {
            return false;
        }
        // Catches a document dropped from the end of an edited sequence: those before it still
        // match, but the size received is larger than what they span.
        if (static_cast<size_t>(ReadLE32(raw.data() + start)) != pos - start) return false;
    }
    // Bytes left over mean that a section present in the buffer is gone from the message.
    return pos == end;
}

}  // namespace

// Empty for an edited sequence, but also for a raw one without documents, so callers ask IsRaw()
// to tell them apart.
std::span<const uint8_t> DocSequence::Raw() const {
    if (!buf_) return {};
    return std::span<const uint8_t>(buf_->data() + off_, len_);
}

// True when fn accepted every document, which includes there being none; false as soon as fn
// returns false, with the rest not visited.
bool DocSequence::ForEach(const std::function<bool(const Doc&)>& fn) const {
    if (!buf_) {
        for (const Doc& d : docs_)
            if (!fn(d)) return false;
        return true;
    }
    // The decoder checked every length: each document ends inside the sequence.
    for (size_t pos = off_, end = off_ + len_; pos < end;) {
        auto n = static_cast<size_t>(ReadLE32(buf_->data() + pos));
        if (!fn(Doc::checkedView(buf_, pos, n))) return false;
        pos += n;
    }
    return true;
}

// Three outcomes: true when all documents were visited, false when fn stopped the walk, an error
// when a document could not be encoded.
Result<bool> DocSequence::ForEachRaw(
    const std::function<bool(std::span<const uint8_t>)>& fn) const {
    if (buf_) {
        for (size_t pos = off_, end = off_ + len_; pos < end;) {
            auto n = static_cast<size_t>(ReadLE32(buf_->data() + pos));
            if (!fn(std::span<const uint8_t>(buf_->data() + pos, n))) return false;
            pos += n;
        }
        return true;
    }
    // Reused from one encoded document to the next, so the span given to fn holds good only during
    // that call.
    Bytes scratch;
    for (const Doc& d : docs_) {
        if (d.IsRaw()) {
            if (!fn(d.Raw())) return false;
            continue;
        }
        scratch.clear();
        if (auto st = d.AppendTo(scratch); !st) return std::unexpected(st.error());
        if (!fn(scratch)) return false;
    }
    return true;
}

// Builds a new list on each call while the sequence is raw; changing that list does not change the
// sequence.
std::vector<Doc> DocSequence::Documents() const {
    if (!buf_) return docs_;
    std::vector<Doc> out;
    out.reserve(count_);
    ForEach([&](const Doc& d) {
        out.push_back(d);
        return true;
    });
    return out;
}

// Switches the sequence from buffer form to list form for good and returns the list to modify.
// Later calls return the same list with its changes kept.
std::vector<Doc>& DocSequence::Edit() {
    if (buf_) {
        // The list must be built before buf_ is released, because Documents() reads the buffer
        // through it.
        docs_ = Documents();
        buf_.reset();
        off_ = len_ = count_ = 0;
    }
    return docs_;
}

// Takes offsets and count on trust. The caller must have checked every document and made sure that
// their lengths add up to exactly len, as readSequence does; ForEach reads past the range
// otherwise.
DocSequence DocSequence::Checked(std::string identifier, SharedBytes buf, size_t off, size_t len,
                                 size_t count) {
    DocSequence s;
    s.Identifier = std::move(identifier);
    s.buf_ = std::move(buf);
    s.off_ = off;
    s.len_ = len;
    s.count_ = count;
    return s;
}

// An opcode outside the table is shown as its decimal number, so 7 gives "7".
std::string OpCode::String() const {
    switch (v) {
        case Reply:
            return "REPLY";
        case Message:
            return "MESSAGE";
        case Update:
            return "UPDATE";
        case Insert:
            return "INSERT";
        case Reserved:
            return "RESERVED";
        case Query:
            return "QUERY";
        case GetMore:
            return "GET_MORE";
        case Delete:
            return "DELETE";
        case KillCursors:
            return "KILL_CURSORS";
        case Command:
            return "COMMAND";
        case CommandReply:
            return "COMMANDREP";
        case Msg:
            return "MSG";
        default:
            return std::to_string(v);
    }
}

std::array<uint8_t, 16> MessageHeader::toBytes() const {
    std::array<uint8_t, 16> b{};
    StoreI32(b.data(), MessageLength);
    StoreI32(b.data() + 4, RequestID);
    StoreI32(b.data() + 8, ResponseTo);
    StoreI32(b.data() + 12, OpCode.v);
    return b;
}

// The fields after the name shift with its length n. For "db.c" (n = 4) the result has 17 bytes:
// flags at 0, name at 4, its zero at 8, skip at 9, return count at 13.
Bytes Query::toBytes() const {
    size_t n = FullCollectionName.size();
    Bytes b(13 + n);
    StoreI32(b.data(), Flags);
    setCString(b.data(), 4, FullCollectionName);
    StoreI32(b.data() + n + 5, ToSkip);
    StoreI32(b.data() + n + 9, ToReturn);
    return b;
}

std::array<uint8_t, 20> Reply::toBytes() const {
    std::array<uint8_t, 20> b{};
    StoreI32(b.data(), ResponseFlags);
    StoreI64(b.data() + 4, CursorID);
    StoreI32(b.data() + 12, StartingFrom);
    StoreI32(b.data() + 16, NumberReturned);
    return b;
}

// Appends the message's encoding by one of three routes: an undecoded message as its received
// bytes, an OP_MSG as received if unchanged and section by section otherwise, the rest as header,
// fixed fields and documents. On failure out is cut back to its length on entry.
Status Message::AppendTo(Bytes& out) const {
    // No document and no decoded fields means that the body was never parsed, so the buffer is the
    // sole source of its contents and is copied whole, header included.
    if (Docs.empty() && std::holds_alternative<std::monostate>(Op) && rawBuf && !rawBuf->empty()) {
        out.insert(out.end(), rawBuf->begin(), rawBuf->end());
        return {};
    }
    size_t start = out.size();
    if (auto* msg = std::get_if<internal::Msg>(&Op)) {
        // Only the bytes as received still match their checksum.
        if (auto raw = UnchangedRaw(); !raw.empty()) {
            out.insert(out.end(), raw.begin(), raw.end());
            return {};
        }
        // A size estimate from the received message, to spare reallocations; the encoding may turn
        // out larger or smaller.
        if (rawBuf) out.reserve(start + rawBuf->size());
        auto h = Header.toBytes();
        out.insert(out.end(), h.begin(), h.end());
        if (auto st = appendMsgBody(*this, *msg, out); !st) {
            out.resize(start);
            return st;
        }
        return {};
    }
    size_t rawTotal = 0;
    // Feeds the reservation and nothing else; out still grows if the documents need more.
    for (const Doc& d : Docs) rawTotal += d.Raw().size();
    out.reserve(start + 16 + OpSize(Op) + rawTotal);

    auto h = Header.toBytes();
    out.insert(out.end(), h.begin(), h.end());
    if (auto* q = std::get_if<internal::Query>(&Op)) {
        // The layout of Query::toBytes written directly into out, without a temporary buffer. A
        // change to one must be made in the other.
        size_t at = out.size();
        out.resize(at + 13 + q->FullCollectionName.size());
        uint8_t* b = out.data() + at;
        size_t n = q->FullCollectionName.size();
        StoreI32(b, q->Flags);
        setCString(b, 4, q->FullCollectionName);
        StoreI32(b + n + 5, q->ToSkip);
        StoreI32(b + n + 9, q->ToReturn);
    } else if (auto* r = std::get_if<internal::Reply>(&Op)) {
        auto rb = r->toBytes();
        out.insert(out.end(), rb.begin(), rb.end());
    }

    // Documents decoded from one message lie back to back in its buffer: one copy serves.
    if (auto st = appendDocs(Docs, rawBuf, out); !st) {
        out.resize(start);
        return st;
    }
    return {};
}

// Returns the received bytes when encoding the message again could not differ from them, and an
// empty span otherwise. It works forward through the buffer with pos: header, opcode fields, then
// documents by address.
std::span<const uint8_t> Message::UnchangedRaw() const {
    if (!rawBuf || rawBuf->empty()) return {};
    const Bytes& raw = *rawBuf;
    if (Docs.empty() && std::holds_alternative<std::monostate>(Op)) return raw;
    // Any changed header field, such as a new RequestID, makes the 16 bytes differ and forces a
    // fresh encoding.
    auto h = Header.toBytes();
    if (raw.size() < h.size() || std::memcmp(raw.data(), h.data(), h.size()) != 0) return {};
    size_t pos = h.size();
    if (auto* q = std::get_if<internal::Query>(&Op)) {
        size_t n = q->FullCollectionName.size();
        // Guards the reads below: the name may have been replaced by a longer one than the buffer
        // has room for.
        if (raw.size() - pos < 13 + n) return {};
        const uint8_t* b = raw.data() + pos;
        if (ReadLE32(b) != q->Flags || std::memcmp(b + 4, q->FullCollectionName.data(), n) != 0 ||
            b[4 + n] != 0 || ReadLE32(b + n + 5) != q->ToSkip || ReadLE32(b + n + 9) != q->ToReturn)
            return {};
        pos += 13 + n;
    } else if (auto* r = std::get_if<internal::Reply>(&Op)) {
        auto rb = r->toBytes();
        if (raw.size() - pos < rb.size() ||
            std::memcmp(raw.data() + pos, rb.data(), rb.size()) != 0)
            return {};
        pos += rb.size();
    } else if (auto* msg = std::get_if<internal::Msg>(&Op)) {
        // Flags are compared with the checksum bit included, so after ClearExhaustAllowed has
        // cleared bits the received bytes no longer qualify.
        if (raw.size() - pos < 4 || static_cast<uint32_t>(ReadLE32(raw.data() + pos)) != msg->Flags)
            return {};
        pos += 4;
        // The decoder verified the trailing checksum; the buffer has not changed since.
        size_t end = raw.size();
        if (msg->Flags & kMsgChecksumPresent) {
            if (end - pos < 4) return {};
            end -= 4;
        }
        if (!msgUnchanged(*this, *msg, raw, pos, end)) return {};
        return raw;
    }
    // Each document must be the very bytes that follow in the buffer, up to its end.
    for (const Doc& d : Docs) {
        auto dr = d.Raw();
        if (!d.IsRaw() || dr.data() != raw.data() + pos || dr.size() > raw.size() - pos) return {};
        pos += dr.size();
    }
    // Stopping short of the end means that trailing documents were removed from Docs.
    if (pos != raw.size()) return {};
    return raw;
}

// Hands out a buffer of n bytes, reusing one of this thread's spares when nobody else holds it. A
// reused buffer keeps old contents in the part that was already there, so the caller must
// overwrite all n bytes.
std::shared_ptr<Bytes> MessageBuffer(size_t n) {
    // A session holds its request while the reply is decoded, so one thread needs a few.
    thread_local std::array<std::shared_ptr<Bytes>, 4> spares;
    thread_local size_t next = 0;
    if (n > kSpareBufferMax) return std::make_shared<Bytes>(n);
    for (auto& s : spares) {
        // A count of 1 means that the spare list is the last owner; a higher one means that some
        // message still refers to the bytes.
        if (!s || s.use_count() != 1) continue;
        // The last other holder released it on some thread; its writes must be seen before
        // the bytes are reused. use_count() is a relaxed load, so take a reference and
        // drop it: both are acquire-release operations on the count the other thread
        // released, which orders its writes before ours (where an acquire fence after the
        // load would too, ThreadSanitizer models only operations on the count itself).
        { [[maybe_unused]] auto sync = s; }
        if (s->capacity() > kSpareBufferMax) {
            s.reset();  // grown past the limit by an encoder
            continue;
        }
        s->resize(n);
        return s;
    }
    auto b = std::make_shared<Bytes>(n);
    std::shared_ptr<Bytes>* slot = nullptr;
    for (auto& s : spares)
        if (!s) {
            slot = &s;
            break;
        }
    // With all four spares held elsewhere, slots are replaced in turn (0, 1, 2, 3, 0, ...). The
    // buffer pushed out lives on until its other holders release it.
    if (!slot) slot = &spares[next++ % spares.size()];
    *slot = b;
    return b;
}

// Succeeds without touching anything when the message is not an OP_MSG or the flag is already
// clear.
Status Message::ClearExhaustAllowed() {
    auto* msg = std::get_if<internal::Msg>(&Op);
    if (msg == nullptr || (msg->Flags & kMsgExhaustAllowed) == 0) return {};
    // The checksum flag goes as well: the bytes received no longer apply, and the new encoding
    // carries no checksum.
    msg->Flags &= ~(kMsgExhaustAllowed | kMsgChecksumPresent);
    // The length must follow the change, as a message that had a checksum becomes four bytes
    // shorter.
    return resetHeadLen();
}

Result<Bytes> Message::toBytes() const {
    Bytes out;
    if (auto st = AppendTo(out); !st) return std::unexpected(st.error());
    return out;
}

// Measures the message by encoding it in full. The length field has a fixed width, so its old
// value does not affect the result; on failure it is left as it was.
Status Message::resetHeadLen() {
    auto b = toBytes();
    if (!b) return std::unexpected(b.error());
    if (b->size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        return Fail("protocol.(*Message)resetHeadLen.e1: message larger than 2 GiB");
    Header.MessageLength = static_cast<int32_t>(b->size());
    return {};
}

// Gatekeeper for ParseMessage, which refuses any opcode not listed. It names the same opcodes as
// OpCode::String, so a new one belongs in both.
bool Message::IsValidOp() const {
    switch (Header.OpCode.v) {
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

// The other valid opcodes keep their header and raw buffer with no documents, and AppendTo passes
// them on as received.
bool Message::canParseBody() const {
    return Header.OpCode.v == OpCode::Reply || Header.OpCode.v == OpCode::Query ||
           Header.OpCode.v == OpCode::Msg;
}

// Looks at the first document alone, which for an OP_MSG is its body; a message without documents
// gives false.
bool Message::Is(std::string_view t) const {
    if (Docs.empty()) return false;
    return Docs.front().HasKey(t);
}

// Reads the first document's keys on the first call and answers from the stored mask afterwards.
// Bits follow the order of kNames, so a document with find (bit 1) and getMore (bit 4) gives 2 +
// 16 = 18.
uint32_t Message::keyMask() const {
    if (keyMask_ == kKeysUnread) {
        // In the order of Key.
        static constexpr std::string_view kNames[] = {"ismaster", "find",    "findOne",
                                                      "count",    "getMore", "killCursors"};
        keyMask_ = Docs.empty() ? 0 : Docs.front().HasKeys(kNames);
    }
    return keyMask_;
}

// Accepts 0 to maxSize inclusive. The length is signed, so FF FF FF FF reads as -1 and is refused;
// a refusal is also logged.
bool CheckMsgLen(std::span<const uint8_t, 4> lenBytes, int32_t maxSize) {
    int32_t n = ReadLE32(lenBytes.data());
    if (n >= 0 && n <= maxSize) return true;
    utils::Log("protocol.IsValidMsg.e2: invalid msg len(" + std::to_string(n) + ")");
    return false;
}

// Reads the header, checks the opcode and decodes the body where canParseBody allows it. The
// message keeps a reference to raw, since its documents and sequences are views into those bytes.
Result<Message> ParseMessage(SharedBytes raw, OpMsg opMsg) {
    // A null buffer is treated as an empty one, so it ends in readHeader's end-of-data error.
    if (!raw) raw = std::make_shared<const Bytes>();
    Message m;
    m.rawBuf = raw;
    Cursor c{raw->data(), 0, raw->size()};
    if (auto st = readHeader(c, m.Header); !st) return std::unexpected(st.error());
    if (!m.IsValidOp() || (opMsg == OpMsg::Refuse && m.Header.OpCode.v == OpCode::Msg))
        return Fail("protocol.(*Message).parse.e1: unknow opCode(" +
                    std::to_string(m.Header.OpCode.v) + ")");
    if (m.canParseBody()) {
        if (auto st = readBody(c, m); !st) return std::unexpected(st.error());
    }
    return m;
}

// Builds an OP_MSG with one body and no sequences. The checksum flag is accepted but dropped,
// since encoding writes no checksum.
Result<Message> BuildMsg(int32_t requestID, int32_t responseTo, uint32_t flagBits, Doc body) {
    if (uint32_t unknown = flagBits & kMsgRequiredBits & ~(kMsgChecksumPresent | kMsgMoreToCome))
        return Fail("protocol.BuildMsg.e1: unknown required flag bits(" + hex32(unknown) + ")");
    Message m;
    m.Header.RequestID = requestID;
    m.Header.ResponseTo = responseTo;
    m.Header.OpCode = OpCode{OpCode::Msg};
    m.Op = Msg{.Flags = flagBits & ~kMsgChecksumPresent, .Sequences = {}, .BodyAt = 0};
    m.Docs.push_back(std::move(body));
    // Comes last because the length is found by encoding the finished message, so a body that
    // cannot be encoded is reported here and not when the message is sent.
    if (auto st = m.resetHeadLen(); !st) return Wrap("protocol.BuildMsg.e2: ", st.error());
    return m;
}

}  // namespace pellux::internal
