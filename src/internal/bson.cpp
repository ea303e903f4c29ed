// BSON validation, lazy element access over shared bytes, and encoding of built documents.
#include "internal/bson.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include "utils/utf8.hpp"

namespace pellux::internal {

namespace {

uint32_t LoadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
int32_t LoadI32(const uint8_t* p) {
    return static_cast<int32_t>(LoadU32(p));
}
uint64_t LoadU64(const uint8_t* p) {
    return static_cast<uint64_t>(LoadU32(p)) | static_cast<uint64_t>(LoadU32(p + 4)) << 32;
}

void PutU32(Bytes& out, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    out.insert(out.end(), b, b + 4);
}
void PutU64(Bytes& out, uint64_t v) {
    PutU32(out, static_cast<uint32_t>(v));
    PutU32(out, static_cast<uint32_t>(v >> 32));
}
void StoreU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

bool KnownType(uint8_t t) {
    return (t >= 0x01 && t <= 0x13) || t == 0x7F || t == 0xFF;
}

// Size of a value whose bytes were validated already; only lengths are read.
size_t TrustedValueSize(uint8_t t, const uint8_t* p) {
    switch (t) {
        case 0x01:
        case 0x09:
        case 0x11:
        case 0x12:
            return 8;
        case 0x02:
        case 0x0D:
        case 0x0E:
            return 4 + LoadU32(p);
        case 0x03:
        case 0x04:
        case 0x0F:
            return LoadU32(p);
        case 0x05:
            return 5 + LoadU32(p);
        case 0x07:
            return 12;
        case 0x08:
            return 1;
        case 0x0B: {
            size_t a = std::strlen(reinterpret_cast<const char*>(p)) + 1;
            return a + std::strlen(reinterpret_cast<const char*>(p + a)) + 1;
        }
        case 0x0C:
            return 4 + LoadU32(p) + 12;
        case 0x10:
            return 4;
        case 0x13:
            return 16;
        default:  // undefined, null, min key, max key
            return 0;
    }
}

// Walks the elements of a validated document: fn(key, type, value bytes) -> keep going.
template <class F>
void EachRaw(const uint8_t* doc, size_t len, F&& fn) {
    size_t pos = 4;
    while (pos + 1 < len) {
        uint8_t t = doc[pos++];
        const char* key = reinterpret_cast<const char*>(doc + pos);
        size_t klen = std::strlen(key);
        pos += klen + 1;
        size_t vs = TrustedValueSize(t, doc + pos);
        if (!fn(std::string_view(key, klen), static_cast<BsonType>(t),
                std::span<const uint8_t>(doc + pos, vs)))
            return;
        pos += vs;
    }
}

// Where and why validation failed; formatted only on failure so success never allocates.
struct Fault {
    const char* why = nullptr;
    size_t at = 0;
};

bool CheckDoc(const uint8_t* base, size_t off, size_t len, int depth, Fault& f);

// A length-prefixed string (int32 n >= 1, n bytes, the last one zero) inside avail bytes.
bool CheckString(const uint8_t* base, size_t off, size_t avail, size_t& size, Fault& f) {
    if (avail < 4) return f = {"string length cut short", off}, false;
    int32_t n = LoadI32(base + off);
    if (n < 1) return f = {"string length below 1", off}, false;
    if (static_cast<size_t>(n) > avail - 4)
        return f = {"string runs past the end of its document", off}, false;
    if (base[off + 4 + static_cast<size_t>(n) - 1] != 0)
        return f = {"string is not terminated by a zero byte", off}, false;
    size = 4 + static_cast<size_t>(n);
    return true;
}

bool CheckCString(const uint8_t* base, size_t off, size_t avail, size_t& size, Fault& f) {
    const void* z = std::memchr(base + off, 0, avail);
    if (!z) return f = {"unterminated cstring", off}, false;
    size = static_cast<size_t>(static_cast<const uint8_t*>(z) - (base + off)) + 1;
    return true;
}

// An embedded document inside avail bytes, one nesting level below depth.
bool CheckSubDoc(const uint8_t* base, size_t off, size_t avail, int depth, size_t& size, Fault& f) {
    if (avail < 4) return f = {"document length cut short", off}, false;
    int32_t n = LoadI32(base + off);
    if (n < 5) return f = {"document length below 5", off}, false;
    if (static_cast<size_t>(n) > avail)
        return f = {"document runs past the end of its parent", off}, false;
    if (!CheckDoc(base, off, static_cast<size_t>(n), depth + 1, f)) return false;
    size = static_cast<size_t>(n);
    return true;
}

bool CheckValue(uint8_t t, const uint8_t* base, size_t off, size_t avail, int depth, size_t& size,
                Fault& f) {
    auto fixed = [&](size_t n) {
        if (avail < n) return f = {"value cut short", off}, false;
        size = n;
        return true;
    };
    switch (t) {
        case 0x01:
        case 0x09:
        case 0x11:
        case 0x12:
            return fixed(8);
        case 0x02:
        case 0x0D:
        case 0x0E:
            return CheckString(base, off, avail, size, f);
        case 0x03:
        case 0x04:
            return CheckSubDoc(base, off, avail, depth, size, f);
        case 0x05: {
            if (avail < 5) return f = {"binary header cut short", off}, false;
            int32_t n = LoadI32(base + off);
            if (n < 0) return f = {"negative binary length", off}, false;
            if (static_cast<size_t>(n) > avail - 5)
                return f = {"binary runs past the end of its document", off}, false;
            if (base[off + 4] == 0x02) {
                // The old binary subtype repeats the length inside its data.
                if (n < 4 || LoadI32(base + off + 5) != n - 4)
                    return f = {"old binary inner length disagrees", off}, false;
            }
            size = 5 + static_cast<size_t>(n);
            return true;
        }
        case 0x06:
        case 0x0A:
        case 0x7F:
        case 0xFF:
            size = 0;
            return true;
        case 0x07:
            return fixed(12);
        case 0x08:
            if (!fixed(1)) return false;
            if (base[off] > 1) return f = {"boolean byte other than 0 or 1", off}, false;
            return true;
        case 0x0B: {
            size_t a = 0, b = 0;
            if (!CheckCString(base, off, avail, a, f)) return false;
            if (!CheckCString(base, off + a, avail - a, b, f)) return false;
            size = a + b;
            return true;
        }
        case 0x0C: {
            size_t s = 0;
            if (!CheckString(base, off, avail, s, f)) return false;
            if (avail - s < 12) return f = {"dbpointer id cut short", off}, false;
            size = s + 12;
            return true;
        }
        case 0x0F: {
            if (avail < 4) return f = {"code with scope length cut short", off}, false;
            int32_t total = LoadI32(base + off);
            if (total < 14) return f = {"code with scope length below 14", off}, false;
            if (static_cast<size_t>(total) > avail)
                return f = {"code with scope runs past the end of its document", off}, false;
            size_t inner = static_cast<size_t>(total) - 4;
            size_t s = 0, d = 0;
            if (!CheckString(base, off + 4, inner, s, f)) return false;
            if (!CheckSubDoc(base, off + 4 + s, inner - s, depth, d, f)) return false;
            if (s + d != inner) return f = {"code with scope length disagrees", off}, false;
            size = static_cast<size_t>(total);
            return true;
        }
        case 0x10:
            return fixed(4);
        case 0x13:
            return fixed(16);
        default:
            return f = {"unknown element type", off}, false;
    }
}

// base[off, off+len) is a document whose length prefix equals len (>= 5).
bool CheckDoc(const uint8_t* base, size_t off, size_t len, int depth, Fault& f) {
    if (depth > kMaxDepth) return f = {"documents nested too deeply", off}, false;
    size_t end = off + len - 1;  // the terminating zero
    if (base[end] != 0) return f = {"document does not end with a zero byte", end}, false;
    size_t pos = off + 4;
    while (pos < end) {
        uint8_t t = base[pos];
        if (t == 0) return f = {"zero byte before the end of the document", pos}, false;
        if (!KnownType(t)) return f = {"unknown element type", pos}, false;
        ++pos;
        size_t klen = 0;
        if (!CheckCString(base, pos, end - pos, klen, f)) {
            f.why = "element key is not terminated inside its document";
            return false;
        }
        pos += klen;
        size_t vs = 0;
        if (!CheckValue(t, base, pos, end - pos, depth, vs, f)) return false;
        pos += vs;
    }
    return true;
}

std::unexpected<Error> ParseFault(const Fault& f, size_t docOff) {
    std::string text = "bson.Parse: ";
    text += f.why;
    text += " (offset ";
    text += std::to_string(f.at - docOff);
    text += ")";
    return Fail(std::move(text));
}

// Simple lower-casing of one code point. The C.UTF-8 locale carries the full Unicode
// table; without it the common alphabets are folded by hand.
locale_t Utf8Locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

char32_t LowerCp(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if (c > 0x10FFFF) return c;  // an invalid byte, compared as itself
    if (locale_t loc = Utf8Locale())
        return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F))
        return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

// Decodes one multi-byte UTF-8 sequence at s[i]; any other byte, an ASCII one included,
// becomes a value above the Unicode range so that it only equals the same byte (HasKey's
// quick rejections rely on an ASCII byte never matching a multi-byte character).
char32_t NextCp(std::string_view s, size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    auto [c, n] = utils::Utf8Decode(s, i);
    if (b0 < 0x80 || n == 0) {
        ++i;
        return static_cast<char32_t>(0x110000 + b0);
    }
    i += n;
    return c;
}

unsigned char AsciiLower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool IsAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool FoldEqual(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[j]);
        if (x < 0x80 && y < 0x80) {
            if (x != y && LowerCp(x) != LowerCp(y)) return false;
            ++i;
            ++j;
            continue;
        }
        char32_t cx = NextCp(a, i);
        char32_t cy = NextCp(b, j);
        if (cx != cy && LowerCp(cx) != LowerCp(cy)) return false;
    }
    return i == a.size() && j == b.size();
}

// Encoding of built values.

Status PutCString(Bytes& out, std::string_view s, const char* what) {
    if (s.find('\0') != std::string_view::npos)
        return Fail(std::string("bson.Encode: ") + what + " contains a zero byte");
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    return {};
}

Status PutString(Bytes& out, std::string_view s) {
    if (s.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        return Fail("bson.Encode: string too long");
    PutU32(out, static_cast<uint32_t>(s.size() + 1));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    return {};
}

Status EncodeElems(Bytes& out, const std::vector<Element>* elems, bool asArray, int depth);

// A document value: its raw bytes when decoded, its elements otherwise.
Status EncodeDoc(Bytes& out, const Doc& d, bool asArray, int depth);

Status EncodeValue(Bytes& out, const Value& v, int depth) {
    switch (v.Type()) {
        case BsonType::Double: {
            uint64_t bits;
            double d = v.As<double>();
            std::memcpy(&bits, &d, 8);
            PutU64(out, bits);
            return {};
        }
        case BsonType::String:
            return PutString(out, v.As<std::string>());
        case BsonType::Document:
            return EncodeDoc(out, v.As<Doc>(), false, depth + 1);
        case BsonType::Array:
            return EncodeDoc(out, v.As<Array>().doc, true, depth + 1);
        case BsonType::Binary: {
            const Binary& b = v.As<Binary>();
            if (b.data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 5)
                return Fail("bson.Encode: binary too long");
            PutU32(out, static_cast<uint32_t>(b.data.size()));
            out.push_back(b.subtype);
            out.insert(out.end(), b.data.begin(), b.data.end());
            return {};
        }
        case BsonType::ObjectId: {
            const auto& id = v.As<ObjectId>().bytes;
            out.insert(out.end(), id.begin(), id.end());
            return {};
        }
        case BsonType::Bool:
            out.push_back(v.As<bool>() ? 1 : 0);
            return {};
        case BsonType::DateTime:
            PutU64(out, static_cast<uint64_t>(v.As<DateTime>().ms));
            return {};
        case BsonType::Regex: {
            const Regex& r = v.As<Regex>();
            if (auto st = PutCString(out, r.pattern, "regex pattern"); !st) return st;
            return PutCString(out, r.options, "regex options");
        }
        case BsonType::DBPointer: {
            const DBPointer& p = v.As<DBPointer>();
            if (auto st = PutString(out, p.ns); !st) return st;
            out.insert(out.end(), p.id.bytes.begin(), p.id.bytes.end());
            return {};
        }
        case BsonType::Code:
            return PutString(out, v.As<Code>().code);
        case BsonType::Symbol:
            return PutString(out, v.As<Symbol>().symbol);
        case BsonType::CodeWithScope: {
            const CodeWithScope& c = v.As<CodeWithScope>();
            size_t start = out.size();
            PutU32(out, 0);
            if (auto st = PutString(out, c.code); !st) return st;
            if (auto st = EncodeDoc(out, c.scope, false, depth + 1); !st) return st;
            size_t total = out.size() - start;
            if (total > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
                return Fail("bson.Encode: code with scope too long");
            StoreU32(out.data() + start, static_cast<uint32_t>(total));
            return {};
        }
        case BsonType::Int32:
            PutU32(out, static_cast<uint32_t>(v.As<int32_t>()));
            return {};
        case BsonType::Timestamp: {
            const Timestamp& ts = v.As<Timestamp>();
            PutU32(out, ts.i);
            PutU32(out, ts.t);
            return {};
        }
        case BsonType::Int64:
            PutU64(out, static_cast<uint64_t>(v.As<int64_t>()));
            return {};
        case BsonType::Decimal128: {
            const auto& d = v.As<Decimal128>().bytes;
            out.insert(out.end(), d.begin(), d.end());
            return {};
        }
        case BsonType::Undefined:
        case BsonType::Null:
        case BsonType::MinKey:
        case BsonType::MaxKey:
            return {};
    }
    return Fail("bson.Encode: unknown value kind");
}

Status EncodeElems(Bytes& out, const std::vector<Element>* elems, bool asArray, int depth) {
    if (depth > kMaxDepth) return Fail("bson.Encode: documents nested too deeply");
    size_t start = out.size();
    PutU32(out, 0);
    if (elems) {
        char idx[24];
        for (size_t i = 0; i < elems->size(); ++i) {
            const Element& e = (*elems)[i];
            out.push_back(static_cast<uint8_t>(e.Val.Type()));
            if (asArray) {
                int n = std::snprintf(idx, sizeof idx, "%zu", i);
                out.insert(out.end(), idx, idx + n + 1);
            } else if (auto st = PutCString(out, e.Name, "key"); !st) {
                return st;
            }
            if (auto st = EncodeValue(out, e.Val, depth); !st) return st;
        }
    }
    out.push_back(0);
    size_t len = out.size() - start;
    if (len > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        return Fail("bson.Encode: document larger than 2 GiB");
    StoreU32(out.data() + start, static_cast<uint32_t>(len));
    return {};
}

}  // namespace

// The private state of Doc is reached through this helper so the free functions of this
// file can build lazy views without widening the public interface.
struct DocAccess {
    static Doc View(SharedBytes buf, size_t off, size_t len) {
        Doc d;
        d.buf_ = std::move(buf);
        d.off_ = static_cast<uint32_t>(off);
        d.len_ = static_cast<uint32_t>(len);
        return d;
    }
    static const std::vector<Element>* Elems(const Doc& d) { return d.elems_.get(); }
    static const SharedBytes& Buf(const Doc& d) { return d.buf_; }
};

namespace {

Status EncodeDoc(Bytes& out, const Doc& d, bool asArray, int depth) {
    if (d.IsRaw()) {
        auto raw = d.Raw();
        out.insert(out.end(), raw.begin(), raw.end());
        return {};
    }
    return EncodeElems(out, DocAccess::Elems(d), asArray, depth);
}

Doc SubDoc(std::span<const uint8_t> bytes, const SharedBytes& buf) {
    if (buf && !buf->empty()) {
        auto b = reinterpret_cast<uintptr_t>(buf->data());
        auto p = reinterpret_cast<uintptr_t>(bytes.data());
        if (p >= b && p + bytes.size() <= b + buf->size())
            return DocAccess::View(buf, p - b, bytes.size());
    }
    return DocAccess::View(std::make_shared<const Bytes>(bytes.begin(), bytes.end()), 0,
                           bytes.size());
}

std::string StrValue(const uint8_t* p) {
    return std::string(reinterpret_cast<const char*>(p + 4), LoadU32(p) - 1);
}

}  // namespace

Status Doc::Check(const Bytes& buf, size_t off, size_t len) {
    if (len < 5) return Fail("bson.Parse: document length " + std::to_string(len) + " below 5");
    if (off > buf.size() || len > buf.size() - off)
        return Fail("bson.Parse: document runs past the end of its buffer");
    if (len > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        return Fail("bson.Parse: document larger than 2 GiB");
    if (off > std::numeric_limits<uint32_t>::max() - len)
        return Fail("bson.Parse: document offset beyond 4 GiB");
    const uint8_t* base = buf.data();
    if (LoadU32(base + off) != len)
        return Fail("bson.Parse: length prefix " + std::to_string(LoadI32(base + off)) +
                    " disagrees with document size " + std::to_string(len));
    Fault f;
    if (!CheckDoc(base, off, len, 0, f)) return ParseFault(f, off);
    return {};
}

Result<Doc> Doc::Parse(SharedBytes buf, size_t off, size_t len) {
    if (!buf) return Fail("bson.Parse: no buffer");
    if (auto st = Check(*buf, off, len); !st) return std::unexpected(st.error());
    return DocAccess::View(std::move(buf), off, len);
}

Doc Doc::checkedView(SharedBytes buf, size_t off, size_t len) {
    return DocAccess::View(std::move(buf), off, len);
}

Result<Doc> Doc::FromBytes(std::span<const uint8_t> bytes) {
    auto buf = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    return Parse(std::move(buf), 0, bytes.size());
}

Doc& Doc::Append(std::string name, Value value) {
    if (buf_) {
        elems_ = std::make_shared<std::vector<Element>>(Elements());
        buf_.reset();
        off_ = len_ = 0;
    } else if (!elems_) {
        elems_ = std::make_shared<std::vector<Element>>();
    } else if (elems_.use_count() > 1) {
        elems_ = std::make_shared<std::vector<Element>>(*elems_);
    }
    elems_->push_back(Element{std::move(name), std::move(value)});
    return *this;
}

std::vector<Element> Doc::Elements() const {
    if (!buf_) return elems_ ? *elems_ : std::vector<Element>{};
    std::vector<Element> out;
    EachRaw(buf_->data() + off_, len_,
            [&](std::string_view k, BsonType t, std::span<const uint8_t> v) {
                out.push_back(Element{std::string(k), DecodeValue(t, v, buf_)});
                return true;
            });
    return out;
}

size_t Doc::Size() const {
    if (!buf_) return elems_ ? elems_->size() : 0;
    size_t n = 0;
    EachRaw(buf_->data() + off_, len_, [&](std::string_view, BsonType, std::span<const uint8_t>) {
        ++n;
        return true;
    });
    return n;
}

std::string_view Doc::FirstKey() const {
    if (!buf_) return elems_ && !elems_->empty() ? std::string_view(elems_->front().Name) : "";
    // Validated at decode: a non-empty document has a type byte, then its key up to a zero.
    if (len_ <= 5) return {};
    const char* k = reinterpret_cast<const char*>(buf_->data() + off_ + 5);
    return std::string_view(k, std::strlen(k));
}

bool Doc::HasKey(std::string_view name) const {
    return HasKeys(std::span<const std::string_view>(&name, 1)) != 0;
}

uint32_t Doc::HasKeys(std::span<const std::string_view> names) const {
    const size_t n = std::min<size_t>(names.size(), 32);
    const uint32_t all = n == 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1;
    // HasKey's early rejections, prepared once per name: against an ASCII first character
    // only the same letter in either case matches, and an all-ASCII name only a key of
    // its length.
    struct Name {
        bool asciiHead = false;  // the name starts with an ASCII byte
        unsigned char head = 0;  // that byte in lower case
        bool ascii = false;      // the whole name is ASCII
    };
    std::array<Name, 32> prep{};
    for (size_t i = 0; i < n; ++i) {
        std::string_view name = names[i];
        if (!name.empty() && static_cast<unsigned char>(name[0]) < 0x80) {
            prep[i].asciiHead = true;
            prep[i].head = AsciiLower(static_cast<unsigned char>(name[0]));
            prep[i].ascii = IsAscii(name);
        }
    }
    uint32_t found = 0;
    auto test = [&](std::string_view k) {
        const bool keyAsciiHead = !k.empty() && static_cast<unsigned char>(k[0]) < 0x80;
        const unsigned char lower = keyAsciiHead ? AsciiLower(static_cast<unsigned char>(k[0])) : 0;
        for (size_t i = 0; i < n; ++i) {
            if (found & (uint32_t{1} << i)) continue;
            if (prep[i].asciiHead) {
                if (!keyAsciiHead || lower != prep[i].head) continue;
                if (prep[i].ascii && k.size() != names[i].size()) continue;
            }
            if (FoldEqual(k, names[i])) found |= uint32_t{1} << i;
        }
        return found != all;
    };
    if (buf_) {
        EachRaw(buf_->data() + off_, len_,
                [&](std::string_view k, BsonType, std::span<const uint8_t>) { return test(k); });
    } else if (elems_) {
        for (const Element& e : *elems_)
            if (!test(e.Name)) break;
    }
    return found;
}

std::optional<Value> Doc::GetValue(std::string_view name) const {
    std::optional<Value> out;
    if (buf_) {
        EachRaw(buf_->data() + off_, len_,
                [&](std::string_view k, BsonType t, std::span<const uint8_t> v) {
                    if (k != name) return true;
                    out = DecodeValue(t, v, buf_);
                    return false;
                });
    } else if (elems_) {
        for (const Element& e : *elems_)
            if (e.Name == name) return e.Val;
    }
    return out;
}

std::pair<int64_t, bool> Doc::GetCursorID() const {
    // One pass for both keys: a "cursor" key decides, else a "getMore" key.
    static constexpr std::string_view kKeys[] = {"cursor", "getMore"};
    const uint32_t keys = HasKeys(kKeys);
    const bool hasCursor = (keys & 1) != 0, hasGetMore = (keys & 2) != 0;
    if (buf_) {
        // The same answers as below, read from the bytes without building values.
        auto find = [](const uint8_t* doc, size_t len, std::string_view name) {
            std::pair<BsonType, std::span<const uint8_t>> out{BsonType::Null, {}};
            bool found = false;
            EachRaw(doc, len, [&](std::string_view k, BsonType t, std::span<const uint8_t> v) {
                if (k != name) return true;
                out = {t, v};
                found = true;
                return false;
            });
            return std::make_pair(found, out);
        };
        const uint8_t* doc = buf_->data() + off_;
        if (hasCursor) {
            auto [found, c] = find(doc, len_, "cursor");
            if (!found || c.first != BsonType::Document) return {0, false};
            auto [hasId, id] = find(c.second.data(), c.second.size(), "id");
            if (hasId && id.first == BsonType::Int64)
                return {static_cast<int64_t>(LoadU64(id.second.data())), true};
            return {0, false};
        }
        if (hasGetMore) {
            auto [found, g] = find(doc, len_, "getMore");
            if (found && g.first == BsonType::Int64)
                return {static_cast<int64_t>(LoadU64(g.second.data())), true};
            return {0, false};
        }
        return {0, false};
    }
    if (hasCursor) {
        auto c = GetValue("cursor");
        if (!c || !c->Is<Doc>()) return {0, false};
        auto id = c->As<Doc>().GetValue("id");
        if (id && id->Is<int64_t>()) return {id->As<int64_t>(), true};
        return {0, false};
    }
    if (hasGetMore) {
        auto g = GetValue("getMore");
        if (g && g->Is<int64_t>()) return {g->As<int64_t>(), true};
        return {0, false};
    }
    return {0, false};
}

Status Doc::AppendTo(Bytes& out) const {
    size_t start = out.size();
    auto st = EncodeDoc(out, *this, false, 0);
    if (!st) out.resize(start);
    return st;
}

Result<Bytes> Doc::toBytes() const {
    Bytes out;
    if (buf_) out.reserve(len_);
    if (auto st = AppendTo(out); !st) return std::unexpected(st.error());
    return out;
}

std::span<const uint8_t> Doc::Raw() const {
    if (!buf_) return {};
    return std::span<const uint8_t>(buf_->data() + off_, len_);
}

void Doc::ForEachRaw(
    const std::function<bool(std::string_view, BsonType, std::span<const uint8_t>)>& fn) const {
    if (buf_) {
        EachRaw(buf_->data() + off_, len_, fn);
        return;
    }
    if (!elems_) return;
    Bytes scratch;
    for (const Element& e : *elems_) {
        scratch.clear();
        if (!EncodeValue(scratch, e.Val, 1)) continue;
        if (!fn(e.Name, e.Val.Type(), std::span<const uint8_t>(scratch))) return;
    }
}

Value Value::Int(int64_t v) {
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
        return Value(std::in_place_type<int32_t>, static_cast<int32_t>(v));
    return Value(std::in_place_type<int64_t>, v);
}

Value Value::MakeArray(std::vector<Value> items) {
    Doc d;
    for (size_t i = 0; i < items.size(); ++i) d.Append(std::to_string(i), std::move(items[i]));
    return Value(Array{std::move(d)});
}

BsonType Value::Type() const {
    static constexpr BsonType kTypes[] = {
        BsonType::Double,    BsonType::String,    BsonType::Document,      BsonType::Array,
        BsonType::Binary,    BsonType::Undefined, BsonType::ObjectId,      BsonType::Bool,
        BsonType::DateTime,  BsonType::Null,      BsonType::Regex,         BsonType::DBPointer,
        BsonType::Code,      BsonType::Symbol,    BsonType::CodeWithScope, BsonType::Int32,
        BsonType::Timestamp, BsonType::Int64,     BsonType::Decimal128,    BsonType::MinKey,
        BsonType::MaxKey,
    };
    static_assert(std::size(kTypes) == std::variant_size_v<ValueVariant>);
    return kTypes[index()];
}

std::vector<Value> Array::Items() const {
    std::vector<Value> out;
    if (doc.IsRaw()) {
        auto raw = doc.Raw();
        const SharedBytes& buf = DocAccess::Buf(doc);
        EachRaw(raw.data(), raw.size(),
                [&](std::string_view, BsonType t, std::span<const uint8_t> v) {
                    out.push_back(DecodeValue(t, v, buf));
                    return true;
                });
        return out;
    }
    for (Element& e : doc.Elements()) out.push_back(std::move(e.Val));
    return out;
}

Value DecodeValue(BsonType type, std::span<const uint8_t> bytes, const SharedBytes& buf) {
    const uint8_t* p = bytes.data();
    switch (type) {
        case BsonType::Double: {
            uint64_t bits = LoadU64(p);
            double d;
            std::memcpy(&d, &bits, 8);
            return Value(d);
        }
        case BsonType::String:
            return Value(StrValue(p));
        case BsonType::Document:
            return Value(SubDoc(bytes, buf));
        case BsonType::Array:
            return Value(Array{SubDoc(bytes, buf)});
        case BsonType::Binary:
            return Value(
                Binary{p[4], std::string(reinterpret_cast<const char*>(p + 5), LoadU32(p))});
        case BsonType::Undefined:
            return Value(Undefined{});
        case BsonType::ObjectId: {
            ObjectId id;
            std::memcpy(id.bytes.data(), p, 12);
            return Value(id);
        }
        case BsonType::Bool:
            return Value(std::in_place_type<bool>, p[0] != 0);
        case BsonType::DateTime:
            return Value(DateTime{static_cast<int64_t>(LoadU64(p))});
        case BsonType::Null:
            return Value(Null{});
        case BsonType::Regex: {
            std::string pat(reinterpret_cast<const char*>(p));
            std::string opt(reinterpret_cast<const char*>(p + pat.size() + 1));
            return Value(Regex{std::move(pat), std::move(opt)});
        }
        case BsonType::DBPointer: {
            DBPointer d;
            d.ns = StrValue(p);
            std::memcpy(d.id.bytes.data(), p + 4 + LoadU32(p), 12);
            return Value(std::move(d));
        }
        case BsonType::Code:
            return Value(Code{StrValue(p)});
        case BsonType::Symbol:
            return Value(Symbol{StrValue(p)});
        case BsonType::CodeWithScope: {
            CodeWithScope c;
            c.code = StrValue(p + 4);
            size_t s = 4 + LoadU32(p + 4);
            c.scope = SubDoc(bytes.subspan(4 + s), buf);
            return Value(std::move(c));
        }
        case BsonType::Int32:
            return Value(std::in_place_type<int32_t>, LoadI32(p));
        case BsonType::Timestamp:
            return Value(Timestamp{LoadU32(p + 4), LoadU32(p)});
        case BsonType::Int64:
            return Value(std::in_place_type<int64_t>, static_cast<int64_t>(LoadU64(p)));
        case BsonType::Decimal128: {
            Decimal128 d;
            std::memcpy(d.bytes.data(), p, 16);
            return Value(d);
        }
        case BsonType::MinKey:
            return Value(MinKey{});
        case BsonType::MaxKey:
            return Value(MaxKey{});
    }
    return Value(Null{});
}

std::optional<double> NumberOf(const std::optional<Value>& v) {
    if (!v) return std::nullopt;
    if (v->Is<double>()) return v->As<double>();
    if (v->Is<int32_t>()) return v->As<int32_t>();
    if (v->Is<int64_t>()) return static_cast<double>(v->As<int64_t>());
    if (v->Is<bool>()) return v->As<bool>() ? 1.0 : 0.0;
    return std::nullopt;
}

bool SameBytes(const Doc& a, const Doc& b) {
    if (a.IsRaw() && b.IsRaw()) {
        auto x = a.Raw(), y = b.Raw();
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0;
    }
    auto x = a.toBytes();
    auto y = b.toBytes();
    return x && y && *x == *y;
}

}  // namespace pellux::internal
