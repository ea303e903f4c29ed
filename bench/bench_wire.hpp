// Minimal wire-protocol and BSON writing for the benchmark tools. Independent of the
// proxy's own codec on purpose, so that a fault in the codec cannot hide in the tools
// that measure it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace benchwire {

using Bytes = std::vector<uint8_t>;

inline void PutI32(Bytes& b, int32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
inline void PutI64(Bytes& b, int64_t v) {
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}
inline void SetI32(uint8_t* p, int32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}
inline int32_t GetI32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                uint32_t(p[3]) << 24);
}
inline void PutCStr(Bytes& b, std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

// Builds one BSON document by appending elements; Sub/Arr open a nested document that
// End closes (the length is patched in then).
class Doc {
  public:
    Doc() { open(); }
    Doc& I32(std::string_view k, int32_t v) {
        key(0x10, k);
        PutI32(b_, v);
        return *this;
    }
    Doc& I64(std::string_view k, int64_t v) {
        key(0x12, k);
        PutI64(b_, v);
        return *this;
    }
    Doc& Dbl(std::string_view k, double v) {
        key(0x01, k);
        uint64_t u;
        std::memcpy(&u, &v, 8);
        PutI64(b_, static_cast<int64_t>(u));
        return *this;
    }
    Doc& Bool(std::string_view k, bool v) {
        key(0x08, k);
        b_.push_back(v ? 1 : 0);
        return *this;
    }
    Doc& Date(std::string_view k, int64_t ms) {
        key(0x09, k);
        PutI64(b_, ms);
        return *this;
    }
    Doc& Str(std::string_view k, std::string_view v) {
        key(0x02, k);
        PutI32(b_, static_cast<int32_t>(v.size() + 1));
        PutCStr(b_, v);
        return *this;
    }
    Doc& Sub(std::string_view k) {
        key(0x03, k);
        open();
        return *this;
    }
    Doc& Arr(std::string_view k) {
        key(0x04, k);
        open();
        return *this;
    }
    Doc& End() {
        close();
        return *this;
    }
    // Closes the outermost document and returns its bytes.
    Bytes Done() {
        close();
        return std::move(b_);
    }

  private:
    void key(uint8_t t, std::string_view k) {
        b_.push_back(t);
        PutCStr(b_, k);
    }
    void open() {
        starts_.push_back(b_.size());
        PutI32(b_, 0);
    }
    void close() {
        b_.push_back(0);
        size_t s = starts_.back();
        starts_.pop_back();
        SetI32(b_.data() + s, static_cast<int32_t>(b_.size() - s));
    }
    Bytes b_;
    std::vector<size_t> starts_;
};

// OP_QUERY with one document.
inline Bytes OpQuery(int32_t requestId, int32_t flags, std::string_view ns, const Bytes& doc,
                     int32_t toReturn = -1) {
    Bytes b;
    PutI32(b, 0);
    PutI32(b, requestId);
    PutI32(b, 0);
    PutI32(b, 2004);
    PutI32(b, flags);
    PutCStr(b, ns);
    PutI32(b, 0);
    PutI32(b, toReturn);
    b.insert(b.end(), doc.begin(), doc.end());
    SetI32(b.data(), static_cast<int32_t>(b.size()));
    return b;
}

// OP_REPLY carrying the given documents back to back; responseTo is patched per request.
inline Bytes OpReply(const std::vector<Bytes>& docs) {
    Bytes b;
    PutI32(b, 0);
    PutI32(b, 0);
    PutI32(b, 0);
    PutI32(b, 1);
    PutI32(b, 8);  // AwaitCapable, as servers set it
    PutI64(b, 0);
    PutI32(b, 0);
    PutI32(b, static_cast<int32_t>(docs.size()));
    for (const auto& d : docs) b.insert(b.end(), d.begin(), d.end());
    SetI32(b.data(), static_cast<int32_t>(b.size()));
    return b;
}

// OP_MSG with flagBits 0 and one kind-0 section holding `doc`; used both for requests
// (requestId set, responseTo 0) and for replies (responseTo patched per request).
inline Bytes OpMsg(int32_t requestId, const Bytes& doc) {
    Bytes b;
    PutI32(b, 0);
    PutI32(b, requestId);
    PutI32(b, 0);
    PutI32(b, 2013);
    PutI32(b, 0);    // flagBits
    b.push_back(0);  // section kind 0: the body
    b.insert(b.end(), doc.begin(), doc.end());
    SetI32(b.data(), static_cast<int32_t>(b.size()));
    return b;
}

// The documents of a complete OP_REPLY, as byte vectors (for building the OP_MSG form of a
// canned reply).
inline std::vector<Bytes> ReplyDocs(const Bytes& reply) {
    std::vector<Bytes> docs;
    size_t p = 36;
    while (p + 4 <= reply.size()) {
        size_t n = static_cast<size_t>(GetI32(reply.data() + p));
        if (n < 5 || p + n > reply.size()) break;
        docs.emplace_back(reply.begin() + static_cast<long>(p),
                          reply.begin() + static_cast<long>(p + n));
        p += n;
    }
    return docs;
}

// A top-level field of a BSON document: its type byte and where its value starts.
struct Field {
    uint8_t type = 0;
    const uint8_t* value = nullptr;
};

// Looks up `key` among the top-level fields of the BSON document at d (n bytes available).
// Returns false when the document is not well framed at the top level (nested documents
// and arrays are skipped by their length, not looked into) or has a type this reader does
// not know; otherwise true, with *found set to the field (type 0 when it is absent).
inline bool FindField(const uint8_t* d, size_t n, std::string_view key, Field* found) {
    *found = {};
    if (n < 5) return false;
    size_t len = static_cast<size_t>(static_cast<uint32_t>(GetI32(d)));
    if (len < 5 || len > n || d[len - 1] != 0) return false;
    size_t p = 4;
    while (p < len - 1) {
        uint8_t t = d[p++];
        size_t k = p;
        while (p < len && d[p] != 0) ++p;
        if (p >= len - 1) return false;
        bool match = std::string_view(reinterpret_cast<const char*>(d + k), p - k) == key;
        ++p;
        const uint8_t* v = d + p;
        size_t room = len - 1 - p;
        size_t prefix = room >= 4 ? static_cast<size_t>(static_cast<uint32_t>(GetI32(v))) : 0;
        size_t size = 0;
        switch (t) {
            case 0x01:  // double
            case 0x09:  // date
            case 0x11:  // timestamp
            case 0x12:  // int64
                size = 8;
                break;
            case 0x10:  // int32
                size = 4;
                break;
            case 0x08:  // bool
                size = 1;
                break;
            case 0x07:  // ObjectId
                size = 12;
                break;
            case 0x13:  // decimal128
                size = 16;
                break;
            case 0x02:  // string, code, symbol
            case 0x0D:
            case 0x0E:
                if (room < 4) return false;
                size = 4 + prefix;
                break;
            case 0x03:  // document, array
            case 0x04:
                if (room < 4) return false;
                size = prefix;
                break;
            case 0x05:  // binary
                if (room < 4) return false;
                size = 5 + prefix;
                break;
            case 0x06:  // undefined, null, min and max key
            case 0x0A:
            case 0x7F:
            case 0xFF:
                size = 0;
                break;
            default:
                return false;
        }
        if (size > room) return false;
        if (match && found->type == 0) *found = {t, v};
        p += size;
    }
    return true;
}

// The numeric value of a field as an integer when it is a whole double, an int32, an
// int64 or a bool; false otherwise.
inline bool FieldInt(const Field& f, int64_t* out) {
    switch (f.type) {
        case 0x01: {
            double x;
            std::memcpy(&x, f.value, 8);
            if (!(x > -9e18 && x < 9e18) || x != static_cast<double>(static_cast<int64_t>(x)))
                return false;
            *out = static_cast<int64_t>(x);
            return true;
        }
        case 0x10:
            *out = GetI32(f.value);
            return true;
        case 0x12:
            *out = static_cast<int64_t>(static_cast<uint32_t>(GetI32(f.value))) |
                   static_cast<int64_t>(GetI32(f.value + 4)) * (int64_t{1} << 32);
            return true;
        case 0x08:
            *out = f.value[0] ? 1 : 0;
            return true;
        default:
            return false;
    }
}

// True when the document at d (n bytes available) is well framed and has ok equal to 1.
inline bool OkIsOne(const uint8_t* d, size_t n) {
    Field f;
    int64_t v = 0;
    return FindField(d, n, "ok", &f) && FieldInt(f, &v) && v == 1;
}

}  // namespace benchwire
