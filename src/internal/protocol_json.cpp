// Message::ToJSON: a message's header and documents as one JSON text, the documents in
// MongoDB extended JSON, for the slow-query records. JavaScript code, code with scope,
// DBPointer and decimal128 take the usual extended-JSON forms ({"$code":…},
// {"$code":…,"$scope":<document>}, {"$dbPointer":{"$ref":…,"$id":{"$oid":…}}},
// {"$numberDecimal":"<exact decimal text>"}) so that readers of the records know them.
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>

#include "internal/json_writer.hpp"
#include "internal/protocol.hpp"

namespace pellux::internal {

namespace {

// 2^53: the largest int64 a JSON reader holding numbers as doubles reads back exactly
// (together with everything below it); larger values travel as quoted text.
constexpr int64_t kMaxExactInt = int64_t{1} << 53;

Status appendValue(std::string& out, const Value& v);

Status appendDoc(std::string& out, const Doc& d) {
    out.push_back('[');
    bool first = true;
    for (const Element& e : d.Elements()) {
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"Name\":");
        json::AppendString(out, e.Name);
        out.append(",\"Value\":");
        if (auto st = appendValue(out, e.Val); !st) return st;
        out.push_back('}');
    }
    out.push_back(']');
    return {};
}

void appendOid(std::string& out, const ObjectId& id) {
    out.append("{\"$oid\":\"");
    json::AppendHex(out, id.bytes);
    out.append("\"}");
}

Status appendValue(std::string& out, const Value& v) {
    return std::visit(
        [&out](const auto& x) -> Status {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, double>) {
                return json::AppendDouble(out, x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                json::AppendString(out, x);
            } else if constexpr (std::is_same_v<T, Doc>) {
                return appendDoc(out, x);
            } else if constexpr (std::is_same_v<T, Array>) {
                out.push_back('[');
                bool first = true;
                for (const Value& item : x.Items()) {
                    if (!first) out.push_back(',');
                    first = false;
                    if (auto st = appendValue(out, item); !st) return st;
                }
                out.push_back(']');
            } else if constexpr (std::is_same_v<T, Binary>) {
                out.append("{\"$binary\":\"");
                json::AppendBase64(out, x.data);
                char type[32];
                std::snprintf(type, sizeof type, "\",\"$type\":\"0x%x\"}",
                              static_cast<unsigned>(x.subtype));
                out.append(type);
            } else if constexpr (std::is_same_v<T, Undefined>) {
                out.append("{\"$undefined\":true}");
            } else if constexpr (std::is_same_v<T, ObjectId>) {
                appendOid(out, x);
            } else if constexpr (std::is_same_v<T, bool>) {
                out.append(x ? "true" : "false");
            } else if constexpr (std::is_same_v<T, DateTime>) {
                out.append("{\"$date\":\"");
                out.append(json::FormatDate(x.ms));
                out.append("\"}");
            } else if constexpr (std::is_same_v<T, Null>) {
                out.append("null");
            } else if constexpr (std::is_same_v<T, Regex>) {
                out.append("{\"$regex\":");
                json::AppendString(out, x.pattern);
                out.append(",\"$options\":");
                json::AppendString(out, x.options);
                out.push_back('}');
            } else if constexpr (std::is_same_v<T, DBPointer>) {
                out.append("{\"$dbPointer\":{\"$ref\":");
                json::AppendString(out, x.ns);
                out.append(",\"$id\":");
                appendOid(out, x.id);
                out.append("}}");
            } else if constexpr (std::is_same_v<T, Code>) {
                out.append("{\"$code\":");
                json::AppendString(out, x.code);
                out.push_back('}');
            } else if constexpr (std::is_same_v<T, Symbol>) {
                json::AppendString(out, x.symbol);
            } else if constexpr (std::is_same_v<T, CodeWithScope>) {
                out.append("{\"$code\":");
                json::AppendString(out, x.code);
                out.append(",\"$scope\":");
                if (auto st = appendDoc(out, x.scope); !st) return st;
                out.push_back('}');
            } else if constexpr (std::is_same_v<T, int32_t>) {
                out.append(std::to_string(x));
            } else if constexpr (std::is_same_v<T, Timestamp>) {
                out.append("{\"$timestamp\":{\"t\":");
                out.append(std::to_string(x.t));
                out.append(",\"i\":");
                out.append(std::to_string(x.i));
                out.append("}}");
            } else if constexpr (std::is_same_v<T, int64_t>) {
                if (x > kMaxExactInt) {
                    out.append("{\"$numberLong\":\"");
                    out.append(std::to_string(x));
                    out.append("\"}");
                } else {
                    out.append("{\"$numberLong\":");
                    out.append(std::to_string(x));
                    out.push_back('}');
                }
            } else if constexpr (std::is_same_v<T, Decimal128>) {
                out.append("{\"$numberDecimal\":\"");
                out.append(json::FormatDecimal128(x.bytes));
                out.append("\"}");
            } else if constexpr (std::is_same_v<T, MinKey>) {
                out.append("{\"$minKey\":1}");
            } else if constexpr (std::is_same_v<T, MaxKey>) {
                out.append("{\"$maxKey\":1}");
            } else {
                static_assert(sizeof(T) == 0, "every kind of the value model has a form");
            }
            return {};
        },
        static_cast<const ValueVariant&>(v));
}

}  // namespace

std::string Message::ToJSON() const {
    std::string out;
    out.append("{\"body\":");
    if (Docs.empty()) {
        out.append("null");
    } else {
        out.push_back('[');
        for (size_t k = 0; k < Docs.size(); ++k) {
            if (k != 0) out.push_back(',');
            if (auto st = appendDoc(out, Docs[k]); !st)
                return "protocol.(*Message)ToJSON.e1: " + st.error().text;
        }
        out.push_back(']');
    }
    out.append(",\"header\":{\"MessageLength\":");
    out.append(std::to_string(Header.MessageLength));
    out.append(",\"RequestID\":");
    out.append(std::to_string(Header.RequestID));
    out.append(",\"ResponseTo\":");
    out.append(std::to_string(Header.ResponseTo));
    out.append(",\"OpCode\":");
    out.append(std::to_string(Header.OpCode.v));
    out.append("}}\n");
    return out;
}

}  // namespace pellux::internal
