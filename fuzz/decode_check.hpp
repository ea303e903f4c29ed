// The decoder's round-trip properties, checked on arbitrary input: shared by the fuzz
// target and the unit test that replays the saved inputs.
#pragma once

#include <algorithm>
#include <span>
#include <string>

#include "internal/bson.hpp"
#include "internal/protocol.hpp"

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

// All properties for one input, read both as a message and as a bare document.
inline std::string CheckInput(std::span<const uint8_t> in) {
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
    Message copy = *m;
    for (Doc& d : copy.Docs) d = RebuildDoc(d);
    auto out2 = copy.toBytes();
    if (!out2) return "rebuilt message failed to encode: " + out2.error().text;
    bool canonical = true;
    for (const Doc& d : m->Docs) canonical = canonical && CanonicalArrays(d);
    if (canonical && *out2 != want) return "rebuilt message differs";
    return "";
}

}  // namespace pellux::internal::fuzzcheck
