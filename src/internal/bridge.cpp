// OP_MSG requests as legacy commands and legacy replies as OP_MSG replies.
#include "internal/bridge.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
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

std::expected<Message, Untranslatable> TranslateRequest(const Message& request,
                                                        size_t maxCommandSize) {
    const auto* msg = std::get_if<Msg>(&request.Op);
    if (msg == nullptr || request.Docs.empty())
        return std::unexpected(refuse("not an OP_MSG request", 2, "BadValue"));
    const Doc& body = request.Docs.front();
    const std::string_view name = body.FirstKey();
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
    Doc cmd;
    for (auto& e : body.Elements()) {
        if (dropped(e.Name)) continue;
        if (noReply && e.Name == "writeConcern") continue;
        for (const DocSequence& s : msg->Sequences)
            if (s.Identifier == e.Name)
                return std::unexpected(refuse("field " + e.Name +
                                                  " appears both in the command and as a "
                                                  "document sequence",
                                              40, "ConflictingUpdateOperators"));
        cmd.Append(std::move(e.Name), std::move(e.Val));
    }
    for (size_t i = 0; i < msg->Sequences.size(); ++i) {
        const DocSequence& s = msg->Sequences[i];
        for (size_t j = 0; j < i; ++j)
            if (msg->Sequences[j].Identifier == s.Identifier)
                return std::unexpected(
                    refuse("document sequence " + s.Identifier + " appears more than once", 40,
                           "ConflictingUpdateOperators"));
        if (dropped(s.Identifier))
            return std::unexpected(
                refuse("document sequence " + s.Identifier + " is not allowed", 2, "BadValue"));
        std::vector<Value> items;
        items.reserve(s.Docs.size());
        for (const Doc& d : s.Docs) items.emplace_back(d);
        cmd.Append(s.Identifier, Value::MakeArray(std::move(items)));
    }
    if (noReply) {
        // Unacknowledged, as the client asked: the member's answer is read and dropped.
        Doc wc;
        wc.Append("w", int32_t{0});
        cmd.Append("writeConcern", std::move(wc));
    }

    // Encoded once, straight into the message's bytes: header, the query's fields, the
    // command document; the length is set once the document is written.
    const Query query{.Flags = kQuerySlaveOk,
                      .FullCollectionName = dbName + ".$cmd",
                      .ToSkip = 0,
                      .ToReturn = -1};
    const Bytes fields = query.toBytes();
    auto raw = std::make_shared<Bytes>();
    raw->resize(16);
    raw->insert(raw->end(), fields.begin(), fields.end());
    const size_t fixed = raw->size();
    auto st = cmd.AppendTo(*raw);
    if (!st || raw->size() - fixed > maxCommandSize || raw->size() > static_cast<size_t>(INT32_MAX))
        return std::unexpected(
            refuse("command " + std::string(name) + " is larger than the " +
                       std::to_string(maxCommandSize) +
                       " bytes the replica set accepts for a command; send smaller batches",
                   10334, "BSONObjectTooLarge"));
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
