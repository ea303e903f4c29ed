// BSON value model and codec. A decoded document keeps the bytes it was read from and
// reads its elements lazily, so relaying a document costs one validation pass and one
// copy; a document built in memory keeps its elements and encodes from them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace pellux::internal {

using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// Deepest nesting of documents and arrays accepted by the decoder.
inline constexpr int kMaxDepth = 100;

enum class BsonType : uint8_t {
    Double = 0x01,
    String = 0x02,
    Document = 0x03,
    Array = 0x04,
    Binary = 0x05,
    Undefined = 0x06,
    ObjectId = 0x07,
    Bool = 0x08,
    DateTime = 0x09,
    Null = 0x0A,
    Regex = 0x0B,
    DBPointer = 0x0C,
    Code = 0x0D,
    Symbol = 0x0E,
    CodeWithScope = 0x0F,
    Int32 = 0x10,
    Timestamp = 0x11,
    Int64 = 0x12,
    Decimal128 = 0x13,
    MinKey = 0xFF,
    MaxKey = 0x7F,
};

struct Element;
struct Value;
class Doc;
class DocSequence;

// One BSON document: an ordered list of elements, duplicates kept.
class Doc {
  public:
    Doc() = default;

    // Validates the document held in buf[off, off+len) completely (lengths, terminators,
    // element types, nesting up to kMaxDepth) and returns a document that reads it lazily.
    // len must be the exact document length (its first four bytes).
    [[nodiscard]] static Result<Doc> Parse(SharedBytes buf, size_t off, size_t len);
    // Copies the bytes, then Parse.
    [[nodiscard]] static Result<Doc> FromBytes(std::span<const uint8_t> bytes);
    // The checks of Parse, with its errors, without making a document: for documents that
    // are kept as bytes and read later, if at all.
    [[nodiscard]] static Status Check(const Bytes& buf, size_t off, size_t len);

    // Appends an element (turns a decoded document into a built one first).
    Doc& Append(std::string name, Value value);

    // All elements in order (materialised; decoded sub-documents stay lazy).
    std::vector<Element> Elements() const;
    size_t Size() const;
    bool Empty() const { return Size() == 0; }

    // Any element whose key equals name ignoring letter case.
    bool HasKey(std::string_view name) const;
    // HasKey for up to 32 names in one pass over the document: bit i is set when some key
    // equals names[i] ignoring letter case.
    uint32_t HasKeys(std::span<const std::string_view> names) const;
    // The key of the first element (a command's name); empty for an empty document. A view
    // into the document, valid while it lives unchanged.
    std::string_view FirstKey() const;
    // The value of the first element whose key equals name exactly.
    std::optional<Value> GetValue(std::string_view name) const;
    // The cursor id of a find-style reply ({cursor: {id: int64}}) or of a getMore command
    // ({getMore: int64}); (0, false) otherwise.
    std::pair<int64_t, bool> GetCursorID() const;

    // Appends the document's BSON bytes to out. A decoded, unchanged document copies its
    // bytes. Fails only for a built document that cannot be encoded (a key with a zero
    // byte, a document over 2 GiB).
    [[nodiscard]] Status AppendTo(Bytes& out) const;
    [[nodiscard]] Result<Bytes> toBytes() const;

    // Raw bytes of a decoded document; empty span for a built one.
    std::span<const uint8_t> Raw() const;
    bool IsRaw() const { return static_cast<bool>(buf_); }

    // Calls fn(key, type, valueBytes) for every element without materialising values.
    // valueBytes spans exactly the element's value. Returns early when fn returns false.
    void ForEachRaw(
        const std::function<bool(std::string_view, BsonType, std::span<const uint8_t>)>& fn) const;

  private:
    friend struct DocAccess;   // the codec's own helpers in bson.cpp
    friend class DocSequence;  // views of the documents it holds, which Check accepted
    static Doc checkedView(SharedBytes buf, size_t off, size_t len);
    SharedBytes buf_;  // set for a decoded document
    uint32_t off_ = 0;
    uint32_t len_ = 0;
    // Set for a built document; shared between copies and copied before a change.
    std::shared_ptr<std::vector<Element>> elems_;
};

struct Undefined {
    bool operator==(const Undefined&) const = default;
};
struct Null {
    bool operator==(const Null&) const = default;
};
struct MinKey {
    bool operator==(const MinKey&) const = default;
};
struct MaxKey {
    bool operator==(const MaxKey&) const = default;
};
struct ObjectId {
    std::array<uint8_t, 12> bytes{};
    bool operator==(const ObjectId&) const = default;
};
struct DateTime {
    int64_t ms = 0;  // milliseconds since the Unix epoch, UTC
    bool operator==(const DateTime&) const = default;
};
struct Binary {
    uint8_t subtype = 0;
    std::string data;
    bool operator==(const Binary&) const = default;
};
struct Regex {
    std::string pattern;
    std::string options;
    bool operator==(const Regex&) const = default;
};
struct DBPointer {
    std::string ns;
    ObjectId id;
    bool operator==(const DBPointer&) const = default;
};
struct Code {
    std::string code;
    bool operator==(const Code&) const = default;
};
struct Symbol {
    std::string symbol;
    bool operator==(const Symbol&) const = default;
};
struct CodeWithScope {
    std::string code;
    Doc scope;
};
struct Timestamp {
    uint32_t t = 0;  // seconds (high half on the wire)
    uint32_t i = 0;  // increment (low half on the wire)
    bool operator==(const Timestamp&) const = default;
};
struct Decimal128 {
    std::array<uint8_t, 16> bytes{};  // as on the wire, little-endian
    bool operator==(const Decimal128&) const = default;
};
// An array: its elements are stored as a document keyed "0", "1", ...
struct Array {
    Doc doc;
    std::vector<Value> Items() const;
};

using ValueVariant =
    std::variant<double, std::string, Doc, Array, Binary, Undefined, ObjectId, bool, DateTime, Null,
                 Regex, DBPointer, Code, Symbol, CodeWithScope, int32_t, Timestamp, int64_t,
                 Decimal128, MinKey, MaxKey>;

// A decoded or built value: exactly one of the kinds of the value model.
struct Value : ValueVariant {
    using ValueVariant::ValueVariant;
    using ValueVariant::operator=;

    // A plain integer built in memory: int32 when it fits, int64 otherwise.
    static Value Int(int64_t v);
    // An array built from values.
    static Value MakeArray(std::vector<Value> items);

    BsonType Type() const;
    template <class T>
    bool Is() const {
        return std::holds_alternative<T>(*this);
    }
    template <class T>
    const T& As() const {
        return std::get<T>(*this);
    }
};

struct Element {
    std::string Name;
    Value Val;
};

// Decodes one value of the given type from exactly its bytes (as ForEachRaw yields them,
// already validated). Sub-documents share buf when given.
Value DecodeValue(BsonType type, std::span<const uint8_t> bytes, const SharedBytes& buf);

// The number a value holds: a double, an int32, an int64, or a boolean as 1 or 0; nullopt
// for anything else or no value.
std::optional<double> NumberOf(const std::optional<Value>& v);
// A command reply's "ok" as a number (see NumberOf); nullopt when it has none.
inline std::optional<double> OkOf(const Doc& reply) {
    return NumberOf(reply.GetValue("ok"));
}

// Structural equality of two documents by their encoded bytes.
bool SameBytes(const Doc& a, const Doc& b);

}  // namespace pellux::internal
