// Message::ToJSON: a message's header and documents as one JSON text, the documents in
// MongoDB extended JSON, for the slow-query records. JavaScript code, code with scope,
// DBPointer and decimal128 take the usual extended-JSON forms ({"$code":…},
// {"$code":…,"$scope":<document>}, {"$dbPointer":{"$ref":…,"$id":{"$oid":…}}},
// {"$numberDecimal":"<exact decimal text>"}) so that readers of the records know them.
// An OP_MSG adds its flagBits and its document sequences, each with its identifier, after
// the body. The text is bounded: a large request is rendered only as far as the bound.
#include "internal/protocol_json.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json_writer.hpp"
#include "internal/protocol.hpp"

namespace pellux::internal {

namespace {

// 2^53: the largest int64 a JSON reader holding numbers as doubles reads back exactly
// (together with everything below it); larger values travel as quoted text.
constexpr int64_t kMaxExactInt = int64_t{1} << 53;
constexpr size_t kBad = SIZE_MAX;
// The smallest bound RenderJSON accepts: room for the start of the text and the marker.
constexpr size_t kMinBound = 128;

// The documents are walked in their BSON bytes rather than through Doc::Elements, which
// would materialise every element of a level (and copy every string) before the first
// byte is written. The decoder validated them; the walk still checks every length it
// reads, and ends a document early at anything inconsistent.

// The length of a value of BSON type t starting at p, with avail bytes left in its
// document; kBad when it does not fit.
size_t valueLen(uint8_t t, const uint8_t* p, size_t avail) {
    auto fixed = [&](size_t n) { return n <= avail ? n : kBad; };
    auto sized = [&](size_t extra) -> size_t {  // an int32 length, extra bytes, the data
        if (avail < 4) return kBad;
        int32_t l = ReadLE32(p);
        if (l < 0) return kBad;
        return fixed(4 + extra + static_cast<size_t>(l));
    };
    auto cstrEnd = [&](size_t from) -> size_t {  // just past the zero byte
        if (from >= avail) return kBad;
        const void* z = std::memchr(p + from, 0, avail - from);
        return z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) + 1 : kBad;
    };
    switch (static_cast<BsonType>(t)) {
        case BsonType::Double:
        case BsonType::DateTime:
        case BsonType::Timestamp:
        case BsonType::Int64:
            return fixed(8);
        case BsonType::String:
        case BsonType::Code:
        case BsonType::Symbol: {
            size_t n = sized(0);
            return (n != kBad && n >= 5) ? n : kBad;
        }
        case BsonType::Document:
        case BsonType::Array:
        case BsonType::CodeWithScope: {
            if (avail < 4) return kBad;
            int32_t l = ReadLE32(p);
            return l >= 5 ? fixed(static_cast<size_t>(l)) : kBad;
        }
        case BsonType::Binary:
            return sized(1);
        case BsonType::Undefined:
        case BsonType::Null:
        case BsonType::MinKey:
        case BsonType::MaxKey:
            return 0;
        case BsonType::ObjectId:
            return fixed(12);
        case BsonType::Bool:
            return fixed(1);
        case BsonType::Regex: {
            size_t a = cstrEnd(0);
            return a == kBad ? kBad : cstrEnd(a);
        }
        case BsonType::DBPointer: {
            size_t n = sized(0);
            return n == kBad ? kBad : fixed(n + 12);
        }
        case BsonType::Int32:
            return fixed(4);
        case BsonType::Decimal128:
            return fixed(16);
    }
    return kBad;
}

// A BSON string value (int32 length, bytes, zero byte) as text.
std::string_view strOf(std::span<const uint8_t> v) {
    size_t l = static_cast<size_t>(ReadLE32(v.data()));
    return std::string_view(reinterpret_cast<const char*>(v.data()) + 4, l - 1);
}

// Writes the JSON text into out without ever letting it grow beyond limit; the first
// piece that does not fit stops the rendering for good. Each rendering function returns
// how many bytes of its BSON input the text covers: all of them when it completed.
class Renderer {
  public:
    explicit Renderer(size_t limit) : limit_(limit) {}

    std::string out;
    bool stopped = false;
    Status status;  // fails for a value without a JSON form (NaN, infinities)

    bool put(std::string_view t) {
        if (stopped) return false;
        if (t.size() > limit_ - out.size()) {
            stopped = true;
            return false;
        }
        out.append(t);
        return true;
    }

    // A string value; *taken is how many of its bytes made it into the text.
    bool putString(std::string_view s, size_t* taken) {
        *taken = 0;
        if (stopped) return false;
        bool complete = false;
        *taken = json::AppendStringPrefix(out, s, limit_, &complete);
        if (!complete) stopped = true;
        return complete;
    }

    // A document as [{"Name":…,"Value":…},…], or an array as […].
    size_t doc(std::span<const uint8_t> d, bool asArray) {
        if (!put("[")) return 0;
        size_t shown = 4;
        size_t pos = 4;
        bool first = true;
        while (pos < d.size() && d[pos] != 0) {
            uint8_t type = d[pos];
            const void* z = std::memchr(d.data() + pos + 1, 0, d.size() - pos - 1);
            if (z == nullptr) break;
            size_t keyEnd = static_cast<size_t>(static_cast<const uint8_t*>(z) - d.data());
            std::string_view key(reinterpret_cast<const char*>(d.data()) + pos + 1,
                                 keyEnd - pos - 1);
            size_t head = 1 + key.size() + 1;
            size_t vlen = valueLen(type, d.data() + keyEnd + 1, d.size() - keyEnd - 1);
            if (vlen == kBad) break;
            std::span<const uint8_t> v = d.subspan(keyEnd + 1, vlen);

            if (!first && !put(",")) return shown;
            first = false;
            if (!asArray) {
                size_t taken = 0;
                if (!put("{\"Name\":")) return shown;
                if (!putString(key, &taken)) return shown + 1 + taken;
                if (!put(",\"Value\":")) return shown + head;
            }
            size_t vShown = value(type, v);
            if (stopped) return shown + head + vShown;
            shown += head + vlen;
            if (!asArray && !put("}")) return shown;
            pos = keyEnd + 1 + vlen;
        }
        if (!put("]")) return shown;
        return d.size();
    }

    size_t value(uint8_t type, std::span<const uint8_t> v) {
        const uint8_t* p = v.data();
        size_t taken = 0;
        switch (static_cast<BsonType>(type)) {
            case BsonType::Double: {
                std::string t;
                if (auto st = json::AppendDouble(
                        t, DecodeValue(BsonType::Double, v, nullptr).As<double>());
                    !st) {
                    status = st;
                    stopped = true;
                    return 0;
                }
                return put(t) ? v.size() : 0;
            }
            case BsonType::String:
            case BsonType::Symbol:
                return putString(strOf(v), &taken) ? v.size() : 4 + taken;
            case BsonType::Document:
                return doc(v, false);
            case BsonType::Array:
                return doc(v, true);
            case BsonType::Binary:
                return binary(v);
            case BsonType::Undefined:
                put("{\"$undefined\":true}");
                return 0;
            case BsonType::ObjectId:
                return put(oidText(p)) ? v.size() : 0;
            case BsonType::Bool:
                return put(p[0] != 0 ? "true" : "false") ? v.size() : 0;
            case BsonType::DateTime: {
                auto ms = DecodeValue(BsonType::DateTime, v, nullptr).As<DateTime>().ms;
                return put("{\"$date\":\"" + json::FormatDate(ms) + "\"}") ? v.size() : 0;
            }
            case BsonType::Null:
            case BsonType::MinKey:
            case BsonType::MaxKey: {
                auto t = static_cast<BsonType>(type);
                put(t == BsonType::Null
                        ? "null"
                        : (t == BsonType::MinKey ? "{\"$minKey\":1}" : "{\"$maxKey\":1}"));
                return 0;
            }
            case BsonType::Regex: {
                std::string_view pat(reinterpret_cast<const char*>(p));
                std::string_view opt(reinterpret_cast<const char*>(p) + pat.size() + 1);
                if (!put("{\"$regex\":")) return 0;
                if (!putString(pat, &taken)) return taken;
                if (!put(",\"$options\":")) return pat.size() + 1;
                if (!putString(opt, &taken)) return pat.size() + 1 + taken;
                put("}");
                return v.size();
            }
            case BsonType::DBPointer: {
                std::string_view ns = strOf(v);
                if (!put("{\"$dbPointer\":{\"$ref\":")) return 0;
                if (!putString(ns, &taken)) return 4 + taken;
                if (!put(",\"$id\":")) return 4 + ns.size() + 1;
                if (!put(oidText(p + 4 + ns.size() + 1))) return 4 + ns.size() + 1;
                put("}}");
                return v.size();
            }
            case BsonType::Code:
                if (!put("{\"$code\":")) return 0;
                if (!putString(strOf(v), &taken)) return 4 + taken;
                put("}");
                return v.size();
            case BsonType::CodeWithScope: {
                // int32 total, the code as a string, the scope document
                std::span<const uint8_t> code = v.subspan(4);
                size_t codeLen =
                    valueLen(static_cast<uint8_t>(BsonType::String), code.data(), code.size());
                if (codeLen == kBad) return 0;
                std::span<const uint8_t> scope = code.subspan(codeLen);
                size_t scopeLen =
                    valueLen(static_cast<uint8_t>(BsonType::Document), scope.data(), scope.size());
                if (scopeLen == kBad) return 0;
                if (!put("{\"$code\":")) return 0;
                if (!putString(strOf(code), &taken)) return 8 + taken;
                if (!put(",\"$scope\":")) return 4 + codeLen;
                size_t sShown = doc(scope.first(scopeLen), false);
                if (stopped) return 4 + codeLen + sShown;
                put("}");
                return v.size();
            }
            case BsonType::Int32:
                return put(std::to_string(ReadLE32(p))) ? v.size() : 0;
            case BsonType::Timestamp: {
                auto ts = DecodeValue(BsonType::Timestamp, v, nullptr).As<Timestamp>();
                return put("{\"$timestamp\":{\"t\":" + std::to_string(ts.t) +
                           ",\"i\":" + std::to_string(ts.i) + "}}")
                           ? v.size()
                           : 0;
            }
            case BsonType::Int64: {
                int64_t x = DecodeValue(BsonType::Int64, v, nullptr).As<int64_t>();
                std::string t = x > kMaxExactInt ? "{\"$numberLong\":\"" + std::to_string(x) + "\"}"
                                                 : "{\"$numberLong\":" + std::to_string(x) + "}";
                return put(t) ? v.size() : 0;
            }
            case BsonType::Decimal128: {
                auto d = DecodeValue(BsonType::Decimal128, v, nullptr).As<Decimal128>();
                return put("{\"$numberDecimal\":\"" + json::FormatDecimal128(d.bytes) + "\"}")
                           ? v.size()
                           : 0;
            }
        }
        return 0;
    }

  private:
    static std::string oidText(const uint8_t* p) {
        std::string t = "{\"$oid\":\"";
        json::AppendHex(t, std::span<const uint8_t>(p, 12));
        t.append("\"}");
        return t;
    }

    // {"$binary":"<Base64>","$type":"0x<subtype>"}, the Base64 cut at whole groups.
    size_t binary(std::span<const uint8_t> v) {
        size_t n = static_cast<size_t>(ReadLE32(v.data()));
        uint8_t subtype = v[4];
        std::string_view data(reinterpret_cast<const char*>(v.data()) + 5, n);
        if (!put("{\"$binary\":\"")) return 0;
        size_t room = limit_ - out.size();
        size_t fits = room / 4 * 3;  // input bytes whose Base64 text fits
        if (fits < n) {
            json::AppendBase64(out, data.substr(0, fits));
            stopped = true;
            return 5 + fits;
        }
        json::AppendBase64(out, data);
        char type[32];
        std::snprintf(type, sizeof type, "\",\"$type\":\"0x%x\"}", static_cast<unsigned>(subtype));
        if (!put(type)) return 5 + n;
        return v.size();
    }

    size_t limit_;
};

struct Rendered {
    std::string text;
    bool stopped = false;
    uint64_t shown = 0;  // document bytes the text covers
    Status status;
};

// The bytes of one document: a decoded one's own, a built one (made in memory, never
// large) encoded into scratch.
std::span<const uint8_t> docBytes(const Doc& d, Bytes& scratch, Status& status) {
    if (d.IsRaw()) return d.Raw();
    scratch.clear();
    if (auto st = d.AppendTo(scratch); !st) {
        status = std::unexpected(st.error());
        return {};
    }
    return scratch;
}

// The documents as [doc,…], each read where it lies (a sequence's one at a time, so a
// long one costs nothing until it is reached); adds the document bytes the text covers
// to res.shown.
void renderDocs(Renderer& r, const std::vector<Doc>& docs, Rendered& res) {
    Bytes scratch;
    r.put("[");
    for (size_t k = 0; k < docs.size() && !r.stopped; ++k) {
        if (k != 0 && !r.put(",")) break;
        auto b = docBytes(docs[k], scratch, res.status);
        if (!res.status) return;
        res.shown += r.doc(b, false);
    }
    r.put("]");
}

void renderSequence(Renderer& r, const DocSequence& seq, Rendered& res) {
    r.put("[");
    bool first = true;
    auto done = seq.ForEachRaw([&](std::span<const uint8_t> b) {
        if (r.stopped) return false;
        if (!first && !r.put(",")) return false;
        first = false;
        res.shown += r.doc(b, false);
        return true;
    });
    if (!done) {
        res.status = std::unexpected(done.error());
        return;
    }
    r.put("]");
}

Rendered renderWithin(const Message& m, size_t limit) {
    Renderer r(limit);
    Rendered res;
    r.put("{\"body\":");
    if (m.Docs.empty()) {
        r.put("null");
    } else {
        renderDocs(r, m.Docs, res);
    }
    if (const auto* msg = std::get_if<Msg>(&m.Op)) {
        r.put(",\"flagBits\":" + std::to_string(msg->Flags) + ",\"sequences\":[");
        for (size_t i = 0; i < msg->Sequences.size() && !r.stopped && res.status; ++i) {
            const DocSequence& seq = msg->Sequences[i];
            size_t taken = 0;
            if (i != 0 && !r.put(",")) break;
            if (!r.put("{\"identifier\":") || !r.putString(seq.Identifier, &taken)) break;
            if (!r.put(",\"documents\":")) break;
            renderSequence(r, seq, res);
            r.put("}");
        }
        r.put("]");
    }
    r.put(",\"header\":{\"MessageLength\":" + std::to_string(m.Header.MessageLength) +
          ",\"RequestID\":" + std::to_string(m.Header.RequestID) +
          ",\"ResponseTo\":" + std::to_string(m.Header.ResponseTo) +
          ",\"OpCode\":" + std::to_string(m.Header.OpCode.v) + "}}\n");
    res.text = std::move(r.out);
    res.stopped = r.stopped;
    if (res.status) res.status = std::move(r.status);
    return res;
}

// The size of the message's documents, sequences included; fails when a built document
// does not encode.
Result<uint64_t> documentBytes(const Message& m) {
    uint64_t total = 0;
    Bytes scratch;
    Status status;
    for (const Doc& d : m.Docs) {
        total += docBytes(d, scratch, status).size();
        if (!status) return std::unexpected(status.error());
    }
    if (const auto* msg = std::get_if<Msg>(&m.Op))
        for (const DocSequence& seq : msg->Sequences) {
            if (seq.IsRaw()) {
                total += seq.Raw().size();
                continue;
            }
            auto done = seq.ForEachRaw([&](std::span<const uint8_t> b) {
                total += b.size();
                return true;
            });
            if (!done) return std::unexpected(done.error());
        }
    return total;
}

std::string cutMarker(uint64_t notShown, uint64_t total) {
    return "...[cut: " + std::to_string(notShown) + " of " + std::to_string(total) +
           " document bytes not shown]";
}

}  // namespace

std::string RenderJSON(const Message& m, size_t maxBytes) {
    maxBytes = std::max(maxBytes, kMinBound);
    auto total = documentBytes(m);
    if (!total) return "protocol.(*Message)ToJSON.e1: " + total.error().text;

    Rendered whole = renderWithin(m, maxBytes);
    if (!whole.status) return "protocol.(*Message)ToJSON.e1: " + whole.status.error().text;
    if (!whole.stopped) return std::move(whole.text);
    // Too long: render again, leaving room for the marker, and say what is missing. Both
    // passes stop at the bound, so this costs at most twice the bound.
    Rendered cut = renderWithin(m, maxBytes - cutMarker(*total, *total).size());
    if (!cut.status) return "protocol.(*Message)ToJSON.e1: " + cut.status.error().text;
    return cut.text + cutMarker(*total - std::min(*total, cut.shown), *total);
}

std::string Message::ToJSON() const {
    return RenderJSON(*this, kMaxJSONText);
}

}  // namespace pellux::internal
