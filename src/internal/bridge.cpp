// OP_MSG requests as legacy commands and legacy replies as OP_MSG replies.
#include "internal/bridge.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace pellux::internal {

namespace {

// Fields of an OP_MSG body that a legacy member rejects or that only concern the hop to
// Pellux: the database moves into the namespace, sessions and cluster time do not exist
// before 3.6, API versioning before 5.0, and the read preference has done its work once
// the request is routed.
constexpr std::array<std::string_view, 8> kDropped = {
    "$db",        "lsid",      "$clusterTime",         "txnNumber",
    "apiVersion", "apiStrict", "apiDeprecationErrors", "$readPreference"};

bool dropped(std::string_view name) {
    return std::find(kDropped.begin(), kDropped.end(), name) != kDropped.end();
}

Untranslatable refuse(std::string errmsg, int32_t code, std::string codeName) {
    return Untranslatable{std::move(errmsg), code, std::move(codeName)};
}

}  // namespace

Doc Untranslatable::ToDoc() const {
    Doc d;
    d.Append("ok", 0.0);
    d.Append("errmsg", errmsg);
    d.Append("code", code);
    d.Append("codeName", codeName);
    return d;
}

namespace {

// The decimal digits of all indexes 0 .. n-1 together: the keys of an array of n items.
size_t indexDigits(size_t n) {
    size_t total = 0;
    for (size_t from = 0, width = 1, below = 10; from < n; from = below, ++width, below *= 10)
        total += (std::min(n, below) - from) * width;
    return total;
}

void putLE32(Bytes& out, size_t at, size_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// One element as BSON: type, key and its zero byte, value.
void putElement(Bytes& out, BsonType t, std::string_view key, std::span<const uint8_t> value) {
    out.push_back(static_cast<uint8_t>(t));
    out.insert(out.end(), key.begin(), key.end());
    out.push_back(0);
    out.insert(out.end(), value.begin(), value.end());
}

// writeConcern {w: 0}: what an unacknowledged write carries instead of its own.
constexpr uint8_t kNoAckConcern[] = {12, 0, 0, 0, 0x10, 'w', 0, 0, 0, 0, 0, 0};

}  // namespace

std::expected<Message, Untranslatable> TranslateRequest(const Message& request,
                                                        size_t maxCommandSize) {
    const auto* msg = std::get_if<Msg>(&request.Op);
    if (msg == nullptr || request.Docs.empty())
        return std::unexpected(refuse("not an OP_MSG request", 2, "BadValue"));
    const Doc& body = request.Docs.front();
    const std::string_view name = body.FirstKey();
    // A legacy member runs the command inside a $query (or query) wrapper, while an OP_MSG
    // server knows no command of that name: folded as it stands, the wrapped command would
    // pass every check made here by its first key.
    if (name == "$query" || name == "query")
        return std::unexpected(
            refuse("no such command: '" + std::string(name) + "'", 59, "CommandNotFound"));
    if (name == "commitTransaction" || name == "abortTransaction" || body.HasKey("autocommit") ||
        body.HasKey("startTransaction"))
        return std::unexpected(
            refuse("transactions need MongoDB 4.0 or later; the replica set behind Pellux runs an "
                   "older version",
                   20, "IllegalOperation"));

    auto db = body.GetValue("$db");
    if (!db || !db->Is<std::string>())
        return std::unexpected(refuse("OP_MSG command " + std::string(name) + " has no $db string",
                                      40571, "Location40571"));
    const std::string& dbName = db->As<std::string>();
    // The namespace is a C string split at its first dot: a name with either would run
    // the command somewhere else.
    if (dbName.empty() || dbName.find('.') != std::string::npos ||
        dbName.find('\0') != std::string::npos)
        return std::unexpected(refuse("Invalid database name: '" + dbName.substr(0, 64) + "'", 73,
                                      "InvalidNamespace"));

    const bool noReply = (msg->Flags & kMsgMoreToCome) != 0;
    for (size_t i = 0; i < msg->Sequences.size(); ++i) {
        const DocSequence& s = msg->Sequences[i];
        for (size_t j = 0; j < i; ++j)
            if (msg->Sequences[j].Identifier == s.Identifier)
                return std::unexpected(
                    refuse("document sequence " + s.Identifier + " appears more than once", 40,
                           "ConflictingUpdateOperators"));
        // Removed on the way, or (for an unacknowledged write) replaced by Pellux's own.
        if (dropped(s.Identifier) || (noReply && s.Identifier == "writeConcern"))
            return std::unexpected(
                refuse("document sequence " + s.Identifier + " is not allowed", 2, "BadValue"));
    }

    // The body's elements as bytes: a decoded body's own, a changed one's encoding.
    Doc encoded;
    if (!body.IsRaw()) {
        auto b = body.toBytes();
        auto d = b ? Doc::FromBytes(*b) : Result<Doc>(std::unexpected(b.error()));
        if (!d)
            return std::unexpected(
                refuse("command " + std::string(name) + " cannot be encoded: " + d.error().text, 2,
                       "BadValue"));
        encoded = std::move(*d);
    }
    const Doc& fields = body.IsRaw() ? body : encoded;

    // The folded command's size, from the sizes of its parts, before anything is built: a
    // sequence adds its documents and, per document, an element header with its index.
    size_t size = 4 + 1;
    std::optional<Untranslatable> conflict;
    fields.ForEachRaw([&](std::string_view key, BsonType, std::span<const uint8_t> v) {
        if (dropped(key) || (noReply && key == "writeConcern")) return true;
        for (const DocSequence& s : msg->Sequences)
            if (s.Identifier == key) {
                conflict = refuse("field " + std::string(key) +
                                      " appears both in the command and as a document sequence",
                                  40, "ConflictingUpdateOperators");
                return false;
            }
        size += 1 + key.size() + 1 + v.size();
        return true;
    });
    if (conflict) return std::unexpected(std::move(*conflict));
    for (const DocSequence& s : msg->Sequences) {
        size_t docs = 0;
        if (s.IsRaw()) {
            docs = s.Raw().size();
        } else {
            auto summed = s.ForEachRaw([&](std::span<const uint8_t> d) {
                docs += d.size();
                return true;
            });
            if (!summed)
                return std::unexpected(refuse("document sequence " + s.Identifier +
                                                  " cannot be encoded: " + summed.error().text,
                                              2, "BadValue"));
        }
        size += 1 + s.Identifier.size() + 1 + 4 + 2 * s.Size() + indexDigits(s.Size()) + docs + 1;
    }
    if (noReply) size += 1 + std::string_view("writeConcern").size() + 1 + sizeof kNoAckConcern;

    const Query query{.Flags = kQuerySlaveOk,
                      .FullCollectionName = dbName + ".$cmd",
                      .ToSkip = 0,
                      .ToReturn = -1};
    const Bytes queryFields = query.toBytes();
    const size_t fixed = 16 + queryFields.size();
    if (size > maxCommandSize || size > static_cast<size_t>(INT32_MAX) - fixed)
        return std::unexpected(
            refuse("command " + std::string(name) + " is larger than the " +
                       std::to_string(maxCommandSize) +
                       " bytes the replica set accepts for a command; send smaller batches",
                   10334, "BSONObjectTooLarge"));

    // Written once, straight into the message's bytes: header, the query's fields, then the
    // command document element by element, each sequence's documents copied as they are.
    auto raw = std::make_shared<Bytes>();
    raw->reserve(fixed + size);
    raw->resize(16);
    raw->insert(raw->end(), queryFields.begin(), queryFields.end());
    raw->resize(fixed + 4);
    putLE32(*raw, fixed, size);
    fields.ForEachRaw([&](std::string_view key, BsonType t, std::span<const uint8_t> v) {
        if (!dropped(key) && !(noReply && key == "writeConcern")) putElement(*raw, t, key, v);
        return true;
    });
    for (const DocSequence& s : msg->Sequences) {
        raw->push_back(static_cast<uint8_t>(BsonType::Array));
        raw->insert(raw->end(), s.Identifier.begin(), s.Identifier.end());
        raw->push_back(0);
        const size_t arrayAt = raw->size();
        raw->resize(arrayAt + 4);
        size_t index = 0;
        // Built sequences encoded without failure above; decoded ones cannot fail.
        (void)s.ForEachRaw([&](std::span<const uint8_t> d) {
            char key[24];
            auto end = std::to_chars(key, key + sizeof key, index++).ptr;
            putElement(*raw, BsonType::Document, std::string_view(key, end - key), d);
            return true;
        });
        raw->push_back(0);
        putLE32(*raw, arrayAt, raw->size() - arrayAt);
    }
    if (noReply) {
        // Unacknowledged, as the client asked: the member's answer is read and dropped.
        putElement(*raw, BsonType::Document, "writeConcern", kNoAckConcern);
    }
    raw->push_back(0);

    Message m;
    m.Header.MessageLength = static_cast<int32_t>(raw->size());
    m.Header.RequestID = request.Header.RequestID;
    m.Header.ResponseTo = 0;
    m.Header.OpCode = OpCode{OpCode::Query};
    auto head = m.Header.toBytes();
    std::copy(head.begin(), head.end(), raw->begin());
    m.rawBuf = std::move(raw);
    return m;
}

Result<Message> TranslateReply(const Message& reply, int32_t responseTo) {
    const auto* r = std::get_if<Reply>(&reply.Op);
    if (r == nullptr || reply.Docs.size() != 1)
        return Fail("bridge.TranslateReply.e1: a command reply from a legacy member carries " +
                    std::to_string(reply.Docs.size()) + " documents, not one");
    const Doc& doc = reply.Docs.front();
    Doc body;
    if (r->ResponseFlags & kReplyQueryFailure) {
        // A failed command, in the form OP_MSG replies carry failures.
        body.Append("ok", 0.0);
        auto err = doc.GetValue("$err");
        body.Append("errmsg", err && err->Is<std::string>() ? err->As<std::string>()
                                                            : std::string("query failure"));
        if (auto code = doc.GetValue("code");
            code && (code->Is<int32_t>() || code->Is<int64_t>() || code->Is<double>()))
            body.Append("code", *code);
    } else {
        body = doc;
    }
    auto m = BuildMsg(reply.Header.RequestID, responseTo, 0, std::move(body));
    if (!m) return Wrap("bridge.TranslateReply.e2: ", m.error());
    return m;
}

}  // namespace pellux::internal
