// The wire message model: header, the OP_QUERY, OP_REPLY and OP_MSG bodies, framing
// checks, decoding from one complete message buffer and serialisation. No I/O lives here;
// the stream side is in wire_io.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/bson.hpp"
#include "utils/error.hpp"

namespace pellux::internal {

// Message opcodes. Any int32 may arrive on the wire; only the named ones are accepted.
struct OpCode {
    int32_t v = 0;

    static constexpr int32_t Reply = 1;
    static constexpr int32_t Message = 1000;
    static constexpr int32_t Update = 2001;
    static constexpr int32_t Insert = 2002;
    static constexpr int32_t Reserved = 2003;
    static constexpr int32_t Query = 2004;
    static constexpr int32_t GetMore = 2005;
    static constexpr int32_t Delete = 2006;
    static constexpr int32_t KillCursors = 2007;
    static constexpr int32_t Command = 2010;
    static constexpr int32_t CommandReply = 2011;
    static constexpr int32_t Msg = 2013;

    // "REPLY", "QUERY", "MSG", ... for accepted codes; the decimal number otherwise.
    std::string String() const;
    bool operator==(const OpCode&) const = default;
};

// OP_QUERY flags and OP_REPLY response flags the proxy looks at.
inline constexpr int32_t kQuerySlaveOk = 4;
inline constexpr int32_t kQueryExhaust = 64;
inline constexpr int32_t kReplyCursorNotFound = 1;
inline constexpr int32_t kReplyQueryFailure = 2;

// OP_MSG flagBits. A receiver must understand every set bit of the low half (only the first
// two are defined) and may ignore the high half.
inline constexpr uint32_t kMsgChecksumPresent = 1u << 0;
inline constexpr uint32_t kMsgMoreToCome = 1u << 1;
inline constexpr uint32_t kMsgExhaustAllowed = 1u << 16;
inline constexpr uint32_t kMsgRequiredBits = 0xffffu;

struct MessageHeader {
    int32_t MessageLength = 0;
    int32_t RequestID = 0;
    int32_t ResponseTo = 0;
    internal::OpCode OpCode;  // qualified: the member reuses the type's name

    std::array<uint8_t, 16> toBytes() const;
};

struct Query {
    int32_t Flags = 0;
    std::string FullCollectionName;
    int32_t ToSkip = 0;
    int32_t ToReturn = 0;

    Bytes toBytes() const;  // 13 + name length bytes
};

struct Reply {
    int32_t ResponseFlags = 0;
    int64_t CursorID = 0;
    int32_t StartingFrom = 0;
    int32_t NumberReturned = 0;

    std::array<uint8_t, 20> toBytes() const;
};

// The most documents an OP_MSG may carry in its document sequences, all together: the
// largest write batch a server takes (its maxWriteBatchSize).
inline constexpr size_t kMaxSequenceDocs = 100000;
// The most document sequences an OP_MSG may carry, as servers allow.
inline constexpr size_t kMaxSequences = 2;

// A document-sequence section of OP_MSG: documents that stand for the body's argument named
// Identifier ("documents" of an insert, "updates", ...). A decoded sequence is the bytes of
// its documents where they lie in the message, checked and counted once: it costs the same
// few words whatever its length, and a document becomes a Doc only while it is visited. A
// sequence built or changed in memory holds its documents.
class DocSequence {
  public:
    std::string Identifier;

    DocSequence() = default;
    // A sequence built in memory.
    DocSequence(std::string identifier, std::vector<Doc> docs)
        : Identifier(std::move(identifier)), docs_(std::move(docs)) {}

    // The number of documents.
    size_t Size() const { return buf_ ? count_ : docs_.size(); }
    bool Empty() const { return Size() == 0; }
    // The documents' bytes, back to back, inside the message they were decoded from; an
    // empty span for a built sequence.
    std::span<const uint8_t> Raw() const;
    bool IsRaw() const { return static_cast<bool>(buf_); }

    // Calls fn for each document in order until it returns false; false then. Decoded
    // documents are lazy views made one at a time.
    bool ForEach(const std::function<bool(const Doc&)>& fn) const;
    // Every document's bytes in order (a built document is encoded into a scratch buffer
    // for the call) until fn returns false; false then, or the encoder's error.
    [[nodiscard]] Result<bool> ForEachRaw(
        const std::function<bool(std::span<const uint8_t>)>& fn) const;
    // The documents as a list: one Doc each, so only for sequences known to be short.
    std::vector<Doc> Documents() const;
    // The documents to change in place; a decoded sequence becomes a built one first.
    std::vector<Doc>& Edit();

    // A decoded sequence: count documents that Doc::Check accepted, lying back to back in
    // buf[off, off + len).
    static DocSequence Checked(std::string identifier, SharedBytes buf, size_t off, size_t len,
                               size_t count);

  private:
    SharedBytes buf_;  // set for a decoded sequence
    size_t off_ = 0;
    size_t len_ = 0;
    size_t count_ = 0;
    std::vector<Doc> docs_;  // a built sequence's documents
};

// OP_MSG besides its body document, which is Message::Docs[0].
struct Msg {
    // flagBits as received. Encoding a message that was changed or built clears
    // kMsgChecksumPresent and writes no checksum.
    uint32_t Flags = 0;
    std::vector<DocSequence> Sequences;  // in wire order
    // How many sequences precede the body section on the wire (a value past the last
    // sequence puts the body last).
    size_t BodyAt = 0;
};

using OpBody = std::variant<std::monostate, Query, Reply, Msg>;

struct Message {
    MessageHeader Header;
    // The documents of an OP_QUERY or OP_REPLY; the body document alone for OP_MSG (its
    // sequences are in Msg); empty when the body is not decoded or carries no document.
    std::vector<Doc> Docs;
    OpBody Op;           // Query for OP_QUERY, Reply for OP_REPLY, Msg for OP_MSG, empty otherwise
    SharedBytes rawBuf;  // the whole message as read; null for a message built in memory

    // Wire bytes: rawBuf itself when the message carries no documents, no Op and a raw
    // buffer (bodies that are never decoded); otherwise header + Op + documents, with the
    // length field as Header.MessageLength stands. An OP_MSG is its flagBits and sections;
    // it keeps its checksum only while UnchangedRaw holds, and otherwise goes out without
    // one (kMsgChecksumPresent cleared), so a changed one needs resetHeadLen. Fails for an
    // OP_MSG whose Docs is not exactly one body document, or with a sequence identifier
    // holding a zero byte.
    [[nodiscard]] Result<Bytes> toBytes() const;
    [[nodiscard]] Result<Bytes> Encode() const { return toBytes(); }
    // Appends the wire bytes to out (the allocation-free form of toBytes).
    [[nodiscard]] Status AppendTo(Bytes& out) const;
    // Sets Header.MessageLength to the length of the current serialisation.
    [[nodiscard]] Status resetHeadLen();
    // rawBuf when it still is exactly what AppendTo would write (nothing changed since
    // decoding); an empty span otherwise. Lets an unchanged message be relayed uncopied.
    std::span<const uint8_t> UnchangedRaw() const;
    // Clears exhaustAllowed on an OP_MSG that has it (a request forwarded so that exactly
    // one reply answers it); the message then has no checksum and its length is reset.
    // Anything else is left as it is.
    [[nodiscard]] Status ClearExhaustAllowed();

    bool IsValidOp() const;
    bool canParseBody() const;
    // Whether the first document (an OP_MSG's body) has the key t, ignoring letter case.
    bool Is(std::string_view t) const;

    // The command keys the proxy routes by. Has(k) is Is(name of k), answered from one
    // pass over the first document's keys made at the first Has and kept: routing asks
    // about these keys several times per request. The pass describes the documents as
    // they are then; a message whose first document later gains or loses one of these
    // keys must not be asked again.
    enum class Key : uint32_t { IsMaster, Find, FindOne, Count, GetMore, KillCursors };
    bool Has(Key k) const { return (keyMask() >> static_cast<uint32_t>(k)) & 1u; }

  private:
    uint32_t keyMask() const;
    static constexpr uint32_t kKeysUnread = ~uint32_t{0};
    mutable uint32_t keyMask_ = kKeysUnread;

  public:
    // The JSON rendering used by the slow-query log; never fails (a failure becomes the text).
    std::string ToJSON() const;
};

// The framing test on the first four bytes of a message: accepts 0 <= n <= maxSize and
// logs "protocol.IsValidMsg.e2: invalid msg len(n)" otherwise.
[[nodiscard]] bool CheckMsgLen(std::span<const uint8_t, 4> lenBytes, int32_t maxSize);

// Reads a little-endian int32 from four bytes.
inline int32_t ReadLE32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}

// A buffer of n bytes for one message. It is one of the calling thread's spare buffers
// when one is referenced by nothing else (then nothing is zero-filled up to its previous
// size and the old bytes are still there), a new one otherwise. Buffers larger than
// kSpareBufferMax are never kept as spares.
inline constexpr size_t kSpareBufferMax = 64 * 1024;
std::shared_ptr<Bytes> MessageBuffer(size_t n);

// Whether a decoder takes OP_MSG. Refused, it is an unknown opcode, as for a codec that
// never heard of it.
enum class OpMsg { Accept, Refuse };

// Decodes one complete message (raw holds exactly the announced number of bytes, length
// field included): header, opcode check, and for OP_QUERY/OP_REPLY/OP_MSG the body and
// every document. An OP_MSG is checked whole: no unknown required flag bit, exactly one
// body section, sequences that their documents fill exactly, the checksum when flagged.
// No partial message is returned.
[[nodiscard]] Result<Message> ParseMessage(SharedBytes raw, OpMsg opMsg = OpMsg::Accept);

// An OP_MSG with body as its only section: the given requestID, responseTo and flagBits
// (kMsgChecksumPresent dropped: a built message carries no checksum), length set. Fails
// for a required flag bit other than moreToCome, or a body that cannot be encoded.
[[nodiscard]] Result<Message> BuildMsg(int32_t requestID, int32_t responseTo, uint32_t flagBits,
                                       Doc body);

}  // namespace pellux::internal
