// Legacy requests as OP_MSG commands for members that take nothing else, their OP_MSG
// answers as the OP_REPLY or the getLastError outcome a legacy client waits for.
#include "internal/legacy.hpp"

#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <random>
#include <utility>

#include "utils/tools.hpp"

namespace pellux::internal {

namespace {

// OP_QUERY flags that become find options.
constexpr int32_t kQueryTailable = 2;
// These values are bit masks tested one by one against the query's flags word, so 2 + 32 = 34 asks
// for a tailable cursor that also awaits data.
constexpr int32_t kQueryNoCursorTimeout = 16;
constexpr int32_t kQueryAwaitData = 32;
constexpr int32_t kQueryPartial = 128;
// Legacy write flags.
constexpr int32_t kInsertContinueOnError = 1;
// The same bit means something else for each opcode: 1 is continue-on-error for an insert, upsert
// for an update and single for a delete, so a mask must be used with its own opcode's flags word.
constexpr int32_t kUpdateUpsert = 1;
constexpr int32_t kUpdateMulti = 2;
constexpr int32_t kDeleteSingle = 1;
// OP_REPLY: the server could wait for data on a tailable cursor.
constexpr int32_t kReplyAwaitCapable = 8;

// TranslateLegacyReply turns this code into the cursor-not-found flag for a get-more.
// OutcomeOfWrite turns the next one into wtimeout.
constexpr int32_t kCursorNotFoundCode = 43;
constexpr int32_t kWriteConcernFailedCode = 64;

using Refusal = std::unexpected<Untranslatable>;

// Returns a bare std::unexpected, which converts to any std::expected with the same error type, so
// translators with different success types can all return it directly.
Refusal malformed(std::string what) {
    return Refusal(
        Untranslatable{"malformed legacy request: " + std::move(what), 9, "FailedToParse"});
}

Refusal badValue(std::string what) {
    return Refusal(Untranslatable{std::move(what), 2, "BadValue"});
}

// At most 128 bytes of the namespace are quoted, which bounds the error text however long the
// client's string is.
Refusal badNamespace(std::string_view ns) {
    return Refusal(Untranslatable{"Invalid namespace '" + std::string(ns.substr(0, 128)) + "'", 73,
                                  "InvalidNamespace"});
}

using utils::EqualFold;

// As splitNamespace builds it, neither part is empty.
struct Namespace {
    std::string db;
    std::string collection;
};

// "<db>.<collection>", split at the first dot (collection names may hold more).
std::optional<Namespace> splitNamespace(std::string_view ns) {
    // "a.b.c" gives db "a" and collection "b.c". A text without a dot, one that starts with it
    // (".x") and one whose first dot is the last byte ("a.") give nullopt.
    size_t dot = ns.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == ns.size()) return std::nullopt;
    return Namespace{std::string(ns.substr(0, dot)), std::string(ns.substr(dot + 1))};
}

// The value a legacy server would have taken as true: anything but false, a zero number,
// null and undefined.
bool truthy(const Value& v) {
    // The order matters little for the typed cases, but the final return is the catch-all:
    // whatever NumberOf yields no number for counts as true.
    if (v.Is<bool>()) return v.As<bool>();
    if (v.Is<Null>() || v.Is<Undefined>()) return false;
    if (auto n = NumberOf(v)) return *n != 0;
    return true;
}

// An absent value and a value of any other type both give nullopt, so callers cannot tell the two
// apart. A double loses its fraction towards zero: 2.9 becomes 2.
std::optional<int64_t> integerOf(const std::optional<Value>& v) {
    if (!v) return std::nullopt;
    if (v->Is<int32_t>()) return v->As<int32_t>();
    if (v->Is<int64_t>()) return v->As<int64_t>();
    if (v->Is<double>()) {
        double d = v->As<double>();
        // The limits lie just inside the int64 range (2^63 is about 9.223e18), so the cast is
        // defined. NaN fails both comparisons and falls through to nullopt.
        if (d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::string> stringOf(const std::optional<Value>& v) {
    if (v && v->Is<std::string>()) return v->As<std::string>();
    return std::nullopt;
}

// A legacy body read field by field from the message's bytes; the first field that does
// not fit is remembered and every read after it yields nothing.
class BodyReader {
  public:
    // Reading starts at 16, past the message header. undecodedBody has to run first: it ensures
    // the buffer holds those 16 bytes, without which Left() would wrap around. The reader keeps a
    // reference to buf, so buf must outlive it.
    explicit BodyReader(const SharedBytes& buf) : buf_(buf), pos_(16) {}

    // A failed read returns 0, which looks like a real zero, so callers must ask Failed() or
    // Verdict() before they act on a value.
    int32_t Int32(const char* field) {
        if (!need(4, field)) return 0;
        int32_t v = ReadLE32(buf_->data() + pos_);
        pos_ += 4;
        return v;
    }
    int64_t Int64(const char* field) {
        if (!need(8, field)) return 0;
        // Both halves pass through uint32_t so that neither is sign-extended. With low half FF FF
        // FF FF and high half 0 the result is 4294967295; widened as a signed number the low half
        // would set all the upper bits and give -1.
        uint64_t lo = static_cast<uint32_t>(ReadLE32(buf_->data() + pos_));
        uint64_t hi = static_cast<uint32_t>(ReadLE32(buf_->data() + pos_ + 4));
        pos_ += 8;
        return static_cast<int64_t>(lo | hi << 32);
    }
    std::string CString(const char* field) {
        // Even an empty string needs one byte, its terminator.
        if (!need(1, field)) return {};
        const uint8_t* at = buf_->data() + pos_;
        // The search is limited to the bytes left, so an unterminated string is reported instead
        // of being read past the end of the buffer.
        const void* z = std::memchr(at, 0, Left());
        if (z == nullptr) {
            err_ = std::string(field) + " is not terminated";
            return {};
        }
        size_t n = static_cast<size_t>(static_cast<const uint8_t*>(z) - at);
        std::string s(reinterpret_cast<const char*>(at), n);
        // The extra one steps over the terminating zero, which is not part of the returned string.
        pos_ += n + 1;
        return s;
    }
    // The next document's (offset, length) after checking it completely.
    std::optional<std::pair<size_t, size_t>> Checked(const char* field) {
        if (!need(4, field)) return std::nullopt;
        int32_t n = ReadLE32(buf_->data() + pos_);
        // Five bytes is the smallest BSON document: a four-byte length and a closing zero. Testing
        // n < 5 first also stops negative lengths before the cast to size_t, where they would turn
        // into huge numbers.
        if (n < 5 || static_cast<size_t>(n) > Left()) {
            err_ = std::string(field) + " length " + std::to_string(n) + " does not fit the " +
                   std::to_string(Left()) + " bytes left";
            return std::nullopt;
        }
        // The position advances only once the check has passed. translateInsert relies on this
        // method to validate and count documents without building a Doc for them.
        if (auto st = Doc::Check(*buf_, pos_, static_cast<size_t>(n)); !st) {
            err_ = std::string(field) + ": " + st.error().text;
            return std::nullopt;
        }
        std::pair<size_t, size_t> at{pos_, static_cast<size_t>(n)};
        pos_ += static_cast<size_t>(n);
        return at;
    }
    // Checked has already moved past the document when Parse runs. If Parse fails, err_ is set, so
    // later reads still yield nothing and Verdict() reports the failure.
    std::optional<Doc> Document(const char* field) {
        auto at = Checked(field);
        if (!at) return std::nullopt;
        auto d = Doc::Parse(buf_, at->first, at->second);
        if (!d) {
            err_ = std::string(field) + ": " + d.error().text;
            return std::nullopt;
        }
        return std::move(*d);
    }

    // The subtraction cannot wrap once reading has begun at a valid place, because pos_ moves only
    // after the bytes it skips were found to be there.
    size_t Left() const { return buf_->size() - pos_; }
    size_t Pos() const { return pos_; }
    // An empty err_ stands for success, so an error text stored there must not be empty.
    bool Failed() const { return !err_.empty(); }
    // The failure so far, or bytes left over when everything was read.
    std::optional<std::string> Verdict() const {
        // The stored failure comes first, because after a failed read there are usually unread
        // bytes too and their count would hide the real cause.
        if (Failed()) return err_;
        if (Left() != 0) return std::to_string(Left()) + " bytes after the last field";
        return std::nullopt;
    }

  private:
    bool need(size_t n, const char* field) {
        // Returning before err_ is touched keeps the first failure: if the namespace was
        // unterminated, the reads after it do not replace that message with their own.
        if (Failed()) return false;
        if (Left() < n) {
            err_ = std::string(field) + " cut short";
            return false;
        }
        return true;
    }

    const SharedBytes& buf_;
    size_t pos_;
    std::string err_;
};

// The bytes of an opcode that the decoder leaves undecoded, checked to be one whole
// message of that opcode.
std::expected<const SharedBytes*, Untranslatable> undecodedBody(const Message& request) {
    // Run before a BodyReader is made: it establishes that the header is present and that the
    // buffer is one message, neither cut short nor followed by another.
    const SharedBytes& raw = request.rawBuf;
    if (!raw || raw->size() < 16) return malformed("no message bytes");
    // The cast through uint32_t turns a negative length into a value above 2^31, which then fails
    // to match, where a direct widening to size_t would sign-extend it.
    if (static_cast<size_t>(static_cast<uint32_t>(ReadLE32(raw->data()))) != raw->size())
        return malformed("message length does not match its bytes");
    if (ReadLE32(raw->data() + 12) != request.Header.OpCode.v)
        return malformed("opcode does not match its bytes");
    // The result points into request, so request must outlive it and every BodyReader built on it.
    return &raw;
}

// The command or filter of a legacy query document and the wrapper around it: $query
// wherever it stands, or a leading `query` holding a document.
struct Unwrapped {
    Doc inner;
    // The view refers to a string literal, so it stays valid when the structure is copied or
    // moved.
    std::string_view wrapperKey;  // empty: not wrapped, inner is the whole document
};

// For {$query: {a: 1}, $orderby: {b: 1}} inner is {a: 1} and wrapperKey is "$query"; the remaining
// keys are left for translateCommand and readModifiers to pick out of the original document.
std::expected<Unwrapped, Untranslatable> unwrap(const Doc& q) {
    if (auto v = q.GetValue("$query")) {
        if (!v->Is<Doc>()) return badValue("$query must be a document");
        return Unwrapped{v->As<Doc>(), "$query"};
    }
    // A plain `query` may also be an ordinary field, so it wraps only as the first key and with a
    // document as its value. {query: 5} and {a: 1, query: {}} are returned whole.
    if (q.FirstKey() == "query") {
        if (auto v = q.GetValue("query"); v && v->Is<Doc>())
            return Unwrapped{v->As<Doc>(), "query"};
    }
    return Unwrapped{q, {}};
}

Doc secondaryPreferred() {
    Doc d;
    d.Append("mode", std::string("secondaryPreferred"));
    return d;
}

// Turns an encoding failure into an Untranslatable, so that the translators have a single error
// type to pass on.
std::expected<Message, Untranslatable> buildMsg(int32_t requestID, Doc body) {
    auto m = BuildMsg(requestID, 0, 0, std::move(body));
    if (!m) return badValue("the translated command cannot be encoded: " + m.error().text);
    return std::move(*m);
}

// Copies the command's elements in their order, so the command name stays the first key, and
// appends the generic arguments behind them. {$query: {count: "c"}, $maxTimeMS: 5} on database d
// becomes {count: "c", maxTimeMS: 5, $db: "d"}.
std::expected<LegacyRequest, Untranslatable> translateCommand(const Message& request,
                                                              const Doc& query,
                                                              const LegacyOptions& opt,
                                                              std::string db) {
    auto u = unwrap(query);
    if (!u) return std::unexpected(std::move(u.error()));
    std::optional<Value> readPref, maxTime;
    // Without a wrapper these keys are part of the command itself and the loop below copies them
    // like the rest. Looking them up here as well would add them a second time.
    if (!u->wrapperKey.empty()) {
        readPref = query.GetValue("$readPreference");
        maxTime = query.GetValue("$maxTimeMS");
    }
    Doc body;
    bool hasMaxTime = false, hasReadPref = false;
    for (auto& e : u->inner.Elements()) {
        // The namespace names the database; the wrapper's read preference is the one a
        // legacy server honoured.
        if (e.Name == "$db" || (readPref && e.Name == "$readPreference")) continue;
        // The names must be compared before the Append below, which moves e.Name away.
        hasMaxTime = hasMaxTime || e.Name == "maxTimeMS";
        hasReadPref = hasReadPref || e.Name == "$readPreference";
        body.Append(std::move(e.Name), std::move(e.Val));
    }
    // This has to be tested before anything is appended, since $db would make any body non-empty.
    // A command made up of $db alone is refused here too.
    if (body.Empty()) return badValue("empty command");
    // A maxTimeMS inside the command wins over the wrapper's $maxTimeMS, the reverse of the rule
    // for the read preference.
    if (maxTime && !hasMaxTime) body.Append("maxTimeMS", std::move(*maxTime));
    // The precedence is the wrapper's read preference, then the command's own, which the loop has
    // already copied, then secondaryPreferred when opt.secondaryOk is set. At most one of the two
    // branches appends.
    if (readPref) {
        body.Append("$readPreference", std::move(*readPref));
    } else if (!hasReadPref && opt.secondaryOk) {
        body.Append("$readPreference", secondaryPreferred());
    }
    // db is copied here because it is moved into the result further down.
    body.Append("$db", db);
    auto m = buildMsg(request.Header.RequestID, std::move(body));
    if (!m) return std::unexpected(std::move(m.error()));
    // The collection is left unset for a command, which makes LegacyGetMore refuse to continue
    // one.
    LegacyRequest r;
    r.kind = LegacyKind::Command;
    r.msg = std::move(*m);
    r.db = std::move(db);
    r.requestID = request.Header.RequestID;
    return r;
}

// The find options a wrapped query's modifiers stand for, each taken once (the first of a
// repeated key).
struct Modifiers {
    // An empty optional means the modifier was not given, so translateQuery leaves the option out
    // of the find command. The values are passed on as the client wrote them, without a type
    // check.
    std::optional<Value> sort, hint, comment, maxTimeMS, max, min, readPref;
    bool returnKey = false, showRecordId = false, explain = false;
};

std::expected<Modifiers, Untranslatable> readModifiers(const Doc& query,
                                                       std::string_view wrapperKey) {
    Modifiers m;
    // In an unwrapped query all keys belong to the filter, so a field named $orderby there is not
    // read as a sort.
    if (wrapperKey.empty()) return m;
    // Keeps the first value and ignores later ones: with both $orderby and orderby present, the
    // one that stands first becomes the sort, as they share a slot.
    const auto once = [](std::optional<Value>& slot, Value& v) {
        if (!slot) slot = std::move(v);
    };
    for (auto& e : query.Elements()) {
        const std::string& k = e.Name;
        if (k == wrapperKey) continue;
        if (k == "$orderby" || k == "orderby") {
            once(m.sort, e.Val);
        } else if (k == "$hint") {
            once(m.hint, e.Val);
        } else if (k == "$comment") {
            once(m.comment, e.Val);
        } else if (k == "$maxTimeMS") {
            once(m.maxTimeMS, e.Val);
        } else if (k == "$max") {
            once(m.max, e.Val);
        } else if (k == "$min") {
            once(m.min, e.Val);
        } else if (k == "$readPreference") {
            once(m.readPref, e.Val);
        } else if (k == "$returnKey") {
            // The three flags combine their occurrences instead of keeping the first: {$returnKey:
            // 0, $returnKey: 1} sets the flag.
            m.returnKey = m.returnKey || truthy(e.Val);
        } else if (k == "$showDiskLoc") {
            m.showRecordId = m.showRecordId || truthy(e.Val);
        } else if (k == "$explain") {
            m.explain = m.explain || truthy(e.Val);
        } else if (k == "$snapshot") {
            // A false $snapshot asks for nothing and is dropped; a true one is refused, so that
            // the client does not get results without the guarantee it asked for.
            if (truthy(e.Val))
                return badValue("the $snapshot query option is not supported by the replica set");
        }
        // Other keys ($maxScan, $natural, ...) have no find option left to carry them: dropped.
    }
    return m;
}

std::expected<LegacyRequest, Untranslatable> translateQuery(const Message& request, const Query& q,
                                                            const LegacyOptions& opt,
                                                            Namespace ns) {
    // translateOpQuery has made sure that Docs holds one or two documents: the query and, if
    // present, the field selector.
    const Doc& query = request.Docs[0];
    auto u = unwrap(query);
    if (!u) return std::unexpected(std::move(u.error()));
    auto mods = readModifiers(query, u->wrapperKey);
    if (!mods) return std::unexpected(std::move(mods.error()));
    if (q.ToSkip < 0) return badValue("negative numberToSkip " + std::to_string(q.ToSkip));

    Doc find;
    // The command name must be the first key of the body, so this Append has to stay ahead of the
    // others.
    find.Append("find", ns.collection);
    find.Append("filter", u->inner);
    if (mods->sort) find.Append("sort", std::move(*mods->sort));
    // An empty field selector selects all fields, the same as none, and is left out.
    if (request.Docs.size() > 1 && !request.Docs[1].Empty())
        find.Append("projection", request.Docs[1]);
    if (mods->hint) find.Append("hint", std::move(*mods->hint));
    if (q.ToSkip > 0) find.Append("skip", q.ToSkip);
    // Zero stands for "no size asked for". The value is stored in the result so that LegacyGetMore
    // can repeat it for later batches.
    int32_t batchSize = 0;
    // Widened to 64 bits so that the negation below cannot overflow: for -2147483648 it yields
    // 2147483648, which does not fit an int32_t.
    const int64_t n = q.ToReturn;
    // A negative count and 1 both mean one batch and no cursor kept open. Traced: -5 gives limit 5
    // with singleBatch, 1 gives limit 1 with singleBatch, 20 gives batchSize 20, and 0 adds
    // nothing, which leaves the size to the member.
    if (n < 0 || n == 1) {
        find.Append("limit", Value::Int(n < 0 ? -n : n));
        find.Append("singleBatch", true);
    } else if (n > 1) {
        batchSize = q.ToReturn;
        find.Append("batchSize", q.ToReturn);
    }
    if (mods->comment) find.Append("comment", std::move(*mods->comment));
    if (mods->maxTimeMS) find.Append("maxTimeMS", std::move(*mods->maxTimeMS));
    if (mods->max) find.Append("max", std::move(*mods->max));
    if (mods->min) find.Append("min", std::move(*mods->min));
    if (mods->returnKey) find.Append("returnKey", true);
    if (mods->showRecordId) find.Append("showRecordId", true);
    if (q.Flags & kQueryTailable) find.Append("tailable", true);
    if (q.Flags & kQueryAwaitData) find.Append("awaitData", true);
    if (q.Flags & kQueryNoCursorTimeout) find.Append("noCursorTimeout", true);
    if (q.Flags & kQueryPartial) find.Append("allowPartialResults", true);

    Doc body;
    // explain takes the whole find command as its value, so the read preference and $db are
    // appended afterwards, to the outer document, in both cases.
    if (mods->explain) {
        body.Append("explain", std::move(find));
    } else {
        body = std::move(find);
    }
    if (mods->readPref) {
        body.Append("$readPreference", std::move(*mods->readPref));
    } else if (opt.secondaryOk) {
        body.Append("$readPreference", secondaryPreferred());
    }
    // ns.db is copied here and moved into the result below; the two must not change places.
    body.Append("$db", ns.db);
    auto m = buildMsg(request.Header.RequestID, std::move(body));
    if (!m) return std::unexpected(std::move(m.error()));
    LegacyRequest r;
    r.kind = mods->explain ? LegacyKind::Explain : LegacyKind::Query;
    r.msg = std::move(*m);
    r.db = std::move(ns.db);
    r.collection = std::move(ns.collection);
    r.requestID = request.Header.RequestID;
    // An explain is answered by one document and cursor id 0, so there is no stream of batches for
    // the exhaust flag to ask for.
    r.exhaust = !mods->explain && (q.Flags & kQueryExhaust) != 0;
    r.batchSize = batchSize;
    return r;
}

std::expected<LegacyRequest, Untranslatable> translateOpQuery(const Message& request,
                                                              const LegacyOptions& opt) {
    // get_if gives null when the message holds some other operation, for instance because the
    // query's body was not decoded.
    const auto* q = std::get_if<Query>(&request.Op);
    if (q == nullptr) return malformed("OP_QUERY body not decoded");
    if (request.Docs.empty()) return malformed("OP_QUERY without a query document");
    if (request.Docs.size() > 2) return malformed("bytes after the OP_QUERY field selector");
    auto ns = splitNamespace(q->FullCollectionName);
    if (!ns) return badNamespace(q->FullCollectionName);
    // The whole collection part must match: "a.$cmd" is a command, while "a.$cmd.x" has the
    // collection "$cmd.x" and is translated as a find.
    if (ns->collection == "$cmd") return translateCommand(request, request.Docs[0], opt, ns->db);
    return translateQuery(request, *q, opt, std::move(*ns));
}

// Fills in all but msg, which the caller sets once the command is built. ns is consumed, so
// callers read the names back from the result. translateGetMore uses it as well.
LegacyRequest writeRequest(LegacyKind kind, const Message& request, Namespace ns) {
    LegacyRequest r;
    r.kind = kind;
    r.db = std::move(ns.db);
    r.collection = std::move(ns.collection);
    r.requestID = request.Header.RequestID;
    return r;
}

void appendConcern(Doc& body, const LegacyOptions& opt) {
    // Without a configured concern nothing is appended, and the member applies its own default.
    if (opt.writeConcern) body.Append("writeConcern", *opt.writeConcern);
}

std::expected<LegacyRequest, Untranslatable> translateGetMore(const Message& request) {
    auto raw = undecodedBody(request);
    if (!raw) return std::unexpected(std::move(raw.error()));
    BodyReader rd(**raw);
    (void)rd.Int32("reserved field");
    // The reads follow the order of the fields on the wire and must not be rearranged, as each one
    // starts where the one before it ended.
    std::string nsText = rd.CString("namespace");
    int32_t toReturn = rd.Int32("numberToReturn");
    int64_t cursorID = rd.Int64("cursorID");
    // This must come before any value is used, since a failed read left zeros and empty strings
    // behind. It also refuses bytes after the cursor id.
    if (auto bad = rd.Verdict()) return malformed("OP_GET_MORE: " + *bad);
    auto ns = splitNamespace(nsText);
    if (!ns) return badNamespace(nsText);
    LegacyRequest r = writeRequest(LegacyKind::GetMore, request, std::move(*ns));
    // Zero and negative counts carry no usable batch size: 50 stays 50, -3 becomes 0 and the
    // option is left out.
    r.batchSize = toReturn > 0 ? toReturn : 0;
    Doc body;
    body.Append("getMore", cursorID);
    body.Append("collection", r.collection);
    if (r.batchSize > 0) body.Append("batchSize", r.batchSize);
    body.Append("$db", r.db);
    auto m = buildMsg(request.Header.RequestID, std::move(body));
    if (!m) return std::unexpected(std::move(m.error()));
    r.msg = std::move(*m);
    return r;
}

// Serves two limits: too many documents, and a message whose length would not fit its int32 field.
// Smaller batches help with both.
Refusal tooManyDocuments() {
    return Refusal(Untranslatable{"Write batch sizes must be between 1 and " +
                                      std::to_string(kMaxSequenceDocs) +
                                      " documents; send smaller batches",
                                  16, "InvalidLength"});
}

// Index descriptions inserted into "<db>.system.indexes", each naming the collection
// it indexes in its ns field.
std::expected<LegacyRequest, Untranslatable> translateIndexInsert(const Message& request,
                                                                  BodyReader& rd,
                                                                  const LegacyOptions& opt,
                                                                  const std::string& db) {
    // The caller has already read the flags and the namespace, so rd stands at the first index
    // description.
    std::vector<Value> indexes;
    std::string target;
    while (rd.Left() > 0) {
        auto d = rd.Document("index description");
        // A bad document ends the loop without an error of its own; the Verdict() call after the
        // loop reports it.
        if (!d) break;
        // Tested before the new entry is added, so a batch of exactly kMaxSequenceDocs
        // descriptions is accepted and the next one is refused.
        if (indexes.size() == kMaxSequenceDocs) return tooManyDocuments();
        auto named = stringOf(d->GetValue("ns"));
        if (!named) return badValue("index description without an ns string");
        // The first description fixes the collection and the others must name the same one,
        // because a createIndexes command addresses a single collection.
        if (indexes.empty()) {
            target = *named;
        } else if (*named != target) {
            return badValue("index descriptions for more than one collection: " +
                            target.substr(0, 128) + ", " + named->substr(0, 128));
        }
        // The ns field is left out because the command itself names the collection; the other
        // fields keep their order.
        Doc without;
        for (auto& e : d->Elements())
            if (e.Name != "ns") without.Append(std::move(e.Name), std::move(e.Val));
        indexes.emplace_back(std::move(without));
    }
    // Comes before the test for an empty list, so that a damaged first document is reported as
    // such and not as a missing one.
    if (auto bad = rd.Verdict()) return malformed("OP_INSERT: " + *bad);
    if (indexes.empty()) return malformed("OP_INSERT without a document");
    auto ns = splitNamespace(target);
    // The description must stay in the database whose system.indexes was addressed. An insert into
    // "a.system.indexes" with ns "a.c" creates indexes on c; with ns "b.c" it is refused.
    if (!ns || ns->db != db) return badNamespace(target);
    LegacyRequest r = writeRequest(LegacyKind::CreateIndexes, request, std::move(*ns));
    Doc body;
    body.Append("createIndexes", r.collection);
    body.Append("indexes", Value::MakeArray(std::move(indexes)));
    appendConcern(body, opt);
    body.Append("$db", r.db);
    auto m = buildMsg(request.Header.RequestID, std::move(body));
    if (!m) return std::unexpected(std::move(m.error()));
    r.msg = std::move(*m);
    return r;
}

std::expected<LegacyRequest, Untranslatable> translateInsert(const Message& request,
                                                             const LegacyOptions& opt) {
    auto raw = undecodedBody(request);
    if (!raw) return std::unexpected(std::move(raw.error()));
    const SharedBytes& buf = **raw;
    BodyReader rd(buf);
    int32_t flags = rd.Int32("flags");
    std::string nsText = rd.CString("namespace");
    // Failed() is asked here and not Verdict() alone, because the documents are still unread and
    // Verdict() would report them as surplus bytes.
    if (rd.Failed()) return malformed("OP_INSERT: " + rd.Verdict().value_or(""));
    auto ns = splitNamespace(nsText);
    if (!ns) return badNamespace(nsText);
    if (ns->collection == "system.indexes") return translateIndexInsert(request, rd, opt, ns->db);

    // The documents stay where they lie: the sequence is a view of the request's bytes.
    const size_t first = rd.Pos();
    // The loop only validates and counts. Its result, together with first, describes the sequence
    // handed on below, so the three have to stay in step.
    size_t count = 0;
    while (rd.Left() > 0) {
        if (!rd.Checked("document")) break;
        if (++count > kMaxSequenceDocs) return tooManyDocuments();
    }
    // Once this passes, nothing is left unread, so the documents reach from first to the end of
    // the buffer. docsLen below depends on that.
    if (auto bad = rd.Verdict()) return malformed("OP_INSERT: " + *bad);
    if (count == 0) return malformed("OP_INSERT without a document");

    LegacyRequest r = writeRequest(LegacyKind::Insert, request, std::move(*ns));
    Doc body;
    body.Append("insert", r.collection);
    // The legacy flag is the opposite of ordered: a set continue-on-error bit gives ordered:
    // false.
    body.Append("ordered", (flags & kInsertContinueOnError) == 0);
    appendConcern(body, opt);
    body.Append("$db", r.db);
    // Encoded ahead of the message because the length calculation needs the body's exact size.
    // Parsing these same bytes below gives the Doc that the message carries, so nothing may be
    // appended to body after this line.
    auto bodyBytes = body.toBytes();
    if (!bodyBytes) return badValue("the translated insert cannot be encoded");
    const size_t docsLen = buf->size() - first;
    static constexpr std::string_view kIdentifier = "documents";
    // Header, flagBits, the body section, the sequence section: worked out rather than
    // encoded, since the documents may be many megabytes.
    const size_t length = 16 + 4 + 1 + bodyBytes->size() + 1 + 4 + kIdentifier.size() + 1 + docsLen;
    // A 60-byte body and 1000 bytes of documents give 16 + 4 + 1 + 60 + 1 + 4 + 9 + 1 + 1000 =
    // 1096: a kind byte before each section, a four-byte size for the sequence, and its 9-letter
    // name with a closing zero. The sum is made in size_t and tested before it is narrowed to the
    // header's int32_t.
    if (length > static_cast<size_t>(INT32_MAX)) return tooManyDocuments();
    auto parsedBody = Doc::FromBytes(*bodyBytes);
    if (!parsedBody) return badValue("the translated insert cannot be encoded");

    Message& m = r.msg;
    m.Header.MessageLength = static_cast<int32_t>(length);
    m.Header.RequestID = request.Header.RequestID;
    m.Header.ResponseTo = 0;
    m.Header.OpCode = OpCode{OpCode::Msg};
    Msg msg;
    // The count and the range come from the loop above, which has checked every document in it, so
    // they are passed on without another pass over the bytes.
    msg.Sequences.push_back(
        DocSequence::Checked(std::string(kIdentifier), buf, first, docsLen, count));
    msg.BodyAt = 0;
    m.Op = std::move(msg);
    m.Docs.push_back(std::move(*parsedBody));
    return r;
}

// The write command of one statement (an OP_UPDATE's or OP_DELETE's), ordered, as r's OP_MSG.
std::expected<LegacyRequest, Untranslatable> oneStatement(LegacyRequest r, const char* command,
                                                          const char* list, Doc stmt,
                                                          const LegacyOptions& opt,
                                                          int32_t requestID) {
    // Takes r by value and returns it with msg filled in. For a delete the body reads {delete:
    // collection, deletes: [stmt], ordered: true, writeConcern, $db}, the concern only when one is
    // configured.
    Doc body;
    body.Append(command, r.collection);
    body.Append(list, Value::MakeArray({Value(std::move(stmt))}));
    body.Append("ordered", true);
    appendConcern(body, opt);
    body.Append("$db", r.db);
    auto m = buildMsg(requestID, std::move(body));
    if (!m) return std::unexpected(std::move(m.error()));
    r.msg = std::move(*m);
    return r;
}

std::expected<LegacyRequest, Untranslatable> translateUpdate(const Message& request,
                                                             const LegacyOptions& opt) {
    auto raw = undecodedBody(request);
    if (!raw) return std::unexpected(std::move(raw.error()));
    BodyReader rd(**raw);
    (void)rd.Int32("reserved field");
    std::string nsText = rd.CString("namespace");
    int32_t flags = rd.Int32("flags");
    auto selector = rd.Document("selector");
    auto update = rd.Document("update");
    // Guards the dereferences below: selector and update are empty only after a failed read, and
    // Verdict() then returns that failure.
    if (auto bad = rd.Verdict()) return malformed("OP_UPDATE: " + *bad);
    auto ns = splitNamespace(nsText);
    if (!ns) return badNamespace(nsText);
    LegacyRequest r = writeRequest(LegacyKind::Update, request, std::move(*ns));
    Doc stmt;
    stmt.Append("q", std::move(*selector));
    stmt.Append("u", std::move(*update));
    // The two bits are independent, so flags 3 sets both upsert and multi. Other bits are ignored.
    stmt.Append("upsert", (flags & kUpdateUpsert) != 0);
    stmt.Append("multi", (flags & kUpdateMulti) != 0);
    return oneStatement(std::move(r), "update", "updates", std::move(stmt), opt,
                        request.Header.RequestID);
}

std::expected<LegacyRequest, Untranslatable> translateDelete(const Message& request,
                                                             const LegacyOptions& opt) {
    auto raw = undecodedBody(request);
    if (!raw) return std::unexpected(std::move(raw.error()));
    BodyReader rd(**raw);
    (void)rd.Int32("reserved field");
    std::string nsText = rd.CString("namespace");
    int32_t flags = rd.Int32("flags");
    auto selector = rd.Document("selector");
    if (auto bad = rd.Verdict()) return malformed("OP_DELETE: " + *bad);
    auto ns = splitNamespace(nsText);
    if (!ns) return badNamespace(nsText);
    LegacyRequest r = writeRequest(LegacyKind::Delete, request, std::move(*ns));
    Doc stmt;
    stmt.Append("q", std::move(*selector));
    // A limit of 1 removes at most one match, 0 removes all of them.
    stmt.Append("limit", (flags & kDeleteSingle) != 0 ? 1 : 0);
    return oneStatement(std::move(r), "delete", "deletes", std::move(stmt), opt,
                        request.Header.RequestID);
}

// An OP_REPLY; its length is summed from the documents' bytes when they all are decoded
// views (a batch can be large), else worked out by encoding.
Result<Message> buildReply(int32_t requestID, int32_t responseTo, int32_t flags, int64_t cursorID,
                           std::vector<Doc> docs) {
    Message m;
    m.Header.RequestID = requestID;
    m.Header.ResponseTo = responseTo;
    m.Header.OpCode = OpCode{OpCode::Reply};
    m.Op = Reply{.ResponseFlags = flags,
                 .CursorID = cursorID,
                 .StartingFrom = 0,
                 .NumberReturned = static_cast<int32_t>(docs.size())};
    // The fixed part is the 16-byte header and 20 bytes of reply fields: flags 4, cursor id 8,
    // starting position 4, count 4. A reply without documents is therefore 36 bytes long.
    size_t length = 16 + 20;
    bool allRaw = true;
    for (const Doc& d : docs) {
        allRaw = allRaw && d.IsRaw();
        length += d.Raw().size();
    }
    // The documents are measured first, since this move leaves docs without them.
    m.Docs = std::move(docs);
    // The sum holds only if every document was raw. Otherwise, or when it exceeds the int32 range,
    // resetHeadLen works out the length and can fail.
    if (allRaw && length <= static_cast<size_t>(INT32_MAX)) {
        m.Header.MessageLength = static_cast<int32_t>(length);
    } else if (auto st = m.resetHeadLen(); !st) {
        return std::unexpected(st.error());
    }
    return m;
}

// Goes with the query-failure flag; a legacy client looks for the text under $err, not under
// errmsg.
Doc queryFailureDoc(std::string errmsg, std::optional<Value> code) {
    Doc d;
    d.Append("$err", std::move(errmsg));
    if (code) d.Append("code", std::move(*code));
    return d;
}

std::optional<Value> codeOf(const Doc& d) {
    // A code outside the int32 range is treated as absent instead of being cut down to some other
    // number. A double such as 43.0 is accepted as 43.
    if (auto c = integerOf(d.GetValue("code")); c && *c >= INT32_MIN && *c <= INT32_MAX)
        return Value(static_cast<int32_t>(*c));
    return std::nullopt;
}

bool isCommandNamespace(const Query& q) {
    auto ns = splitNamespace(q.FullCollectionName);
    return ns && ns->collection == "$cmd";
}

}  // namespace

std::expected<LegacyRequest, Untranslatable> TranslateLegacyRequest(const Message& request,
                                                                    const LegacyOptions& opt) {
    // A get-more is translated without the options, as it carries neither a write concern nor a
    // read preference.
    switch (request.Header.OpCode.v) {
        case OpCode::Query:
            return translateOpQuery(request, opt);
        case OpCode::GetMore:
            return translateGetMore(request);
        case OpCode::Insert:
            return translateInsert(request, opt);
        case OpCode::Update:
            return translateUpdate(request, opt);
        case OpCode::Delete:
            return translateDelete(request, opt);
        default:
            return badValue("opcode " + request.Header.OpCode.String() +
                            " is not a legacy request that can be translated");
    }
}

LegacyLocal LegacyLocalCommand(const Message& request) {
    const auto* q = std::get_if<Query>(&request.Op);
    // The null test has to precede isCommandNamespace, which dereferences q, and the test for
    // empty Docs protects the index below.
    if (request.Header.OpCode.v != OpCode::Query || q == nullptr || request.Docs.empty() ||
        !isCommandNamespace(*q))
        return LegacyLocal::None;
    auto u = unwrap(request.Docs[0]);
    // Not an answerable local command. translateCommand runs the same unwrap and gives the reason
    // for the refusal.
    if (!u) return LegacyLocal::None;
    // The name is taken after unwrapping, so {$query: {getLastError: 1}} is recognised just as
    // {getLastError: 1} is. The view points into u, which must stay alive while it is used.
    const std::string_view name = u->inner.FirstKey();
    if (EqualFold(name, "getLastError")) return LegacyLocal::GetLastError;
    if (EqualFold(name, "getPrevError")) return LegacyLocal::GetPrevError;
    if (EqualFold(name, "resetError")) return LegacyLocal::ResetError;
    if (EqualFold(name, "getnonce")) return LegacyLocal::GetNonce;
    return LegacyLocal::None;
}

std::optional<Doc> LastErrorWriteConcern(std::span<const uint8_t> message, std::string_view db) {
    // These tests read only the header, so the message is copied for parsing only if it is one
    // complete OP_QUERY.
    if (message.size() < 16 ||
        static_cast<size_t>(static_cast<uint32_t>(ReadLE32(message.data()))) != message.size() ||
        ReadLE32(message.data() + 12) != OpCode::Query)
        return std::nullopt;
    auto m = ParseMessage(std::make_shared<const Bytes>(message.begin(), message.end()));
    if (!m || LegacyLocalCommand(*m) != LegacyLocal::GetLastError) return std::nullopt;
    // The getLastError must address the given database; one sent to another database supplies no
    // concern.
    if (std::get<Query>(m->Op).FullCollectionName != std::string(db) + ".$cmd") return std::nullopt;
    auto u = unwrap(m->Docs[0]);
    if (!u) return std::nullopt;
    const Doc& cmd = u->inner;
    Doc wc;
    if (auto w = cmd.GetValue("w")) {
        // A numeric w is normalised to an integer, so 2.0 becomes 2, while a string such as
        // "majority" is passed on as it is.
        auto n = integerOf(w);
        wc.Append("w", n ? Value::Int(*n) : std::move(*w));
    }
    if (auto t = integerOf(cmd.GetValue("wtimeout"))) wc.Append("wtimeout", Value::Int(*t));
    auto j = cmd.GetValue("j");
    auto fsync = cmd.GetValue("fsync");
    // Either field asks for the journal: {fsync: 1} gives j: true. An explicit {j: false} is kept
    // as j: false, so the result is not empty in that case.
    if (j || fsync) wc.Append("j", (j && truthy(*j)) || (fsync && truthy(*fsync)));
    // A plain getLastError without any of these fields gives nullopt, which lets the caller tell
    // "nothing asked" from a concern.
    if (wc.Empty()) return std::nullopt;
    return wc;
}

Result<LegacyReply> TranslateLegacyReply(const Message& answer, const LegacyRequest& request,
                                         int32_t replyID, int32_t responseTo) {
    if (!std::holds_alternative<Msg>(answer.Op) || answer.Docs.size() != 1)
        return Fail(
            "legacy.TranslateLegacyReply.e1: the member's answer is not an OP_MSG with "
            "a body");
    const Doc& body = answer.Docs[0];
    LegacyReply out;
    // Completes out and moves it into the result, so it may be called once at most; each use below
    // is a return.
    const auto reply = [&](int32_t flags, int64_t cursorID,
                           std::vector<Doc> docs) -> Result<LegacyReply> {
        auto m = buildReply(replyID, responseTo, flags, cursorID, std::move(docs));
        if (!m) return Wrap("legacy.TranslateLegacyReply.e2: ", m.error());
        out.reply = std::move(*m);
        out.cursorID = cursorID;
        return std::move(out);
    };
    switch (request.kind) {
        case LegacyKind::Command:
        case LegacyKind::Explain:
            // The body goes back whole, even when its ok field is 0, because the client reads the
            // outcome of a command from the document itself and not from the reply's flags.
            return reply(0, 0, {body});
        case LegacyKind::Query:
        case LegacyKind::GetMore:
            break;
        default:
            return Fail("legacy.TranslateLegacyReply.e3: a write is answered by no reply");
    }
    // OkOf yields an optional, and an empty one compares unequal to 1.0, so an answer without an
    // ok field counts as a failure too.
    if (OkOf(body) != 1.0) {
        auto code = codeOf(body);
        // A lost cursor has its own reply flag and no document. The same code in answer to a query
        // takes the general path and becomes a $err document.
        if (request.kind == LegacyKind::GetMore && code &&
            code->As<int32_t>() == kCursorNotFoundCode)
            return reply(kReplyCursorNotFound, 0, {});
        std::string errmsg = stringOf(body.GetValue("errmsg")).value_or("query failed");
        return reply(kReplyQueryFailure, 0, {queryFailureDoc(std::move(errmsg), std::move(code))});
    }
    auto cursor = body.GetValue("cursor");
    if (!cursor || !cursor->Is<Doc>())
        return Fail("legacy.TranslateLegacyReply.e4: the cursor answer has no cursor document");
    const Doc& c = cursor->As<Doc>();
    auto id = c.GetValue("id");
    // Both integer widths are accepted here and widened to 64 bits below; any other type is an
    // error.
    if (!id || !(id->Is<int64_t>() || id->Is<int32_t>()))
        return Fail("legacy.TranslateLegacyReply.e5: the cursor answer has no cursor id");
    const int64_t cursorID = id->Is<int64_t>() ? id->As<int64_t>() : id->As<int32_t>();
    const char* batchKey = request.kind == LegacyKind::Query ? "firstBatch" : "nextBatch";
    auto batch = c.GetValue(batchKey);
    if (!batch || !batch->Is<Array>())
        return Fail(std::string("legacy.TranslateLegacyReply.e6: the cursor answer has no ") +
                    batchKey + " array");
    std::vector<Doc> docs;
    for (auto& v : batch->As<Array>().Items()) {
        if (!v.Is<Doc>())
            return Fail(
                "legacy.TranslateLegacyReply.e7: the batch holds a value that is not "
                "a document");
        docs.push_back(std::move(std::get<Doc>(v)));
    }
    // The flag is set on each successful batch. A cursorID of 0 is passed on as it is and tells
    // the client that there is nothing more to fetch.
    return reply(kReplyAwaitCapable, cursorID, std::move(docs));
}

Message LegacyErrorReply(const Message& request, const Untranslatable& why, int32_t replyID) {
    const auto* q = std::get_if<Query>(&request.Op);
    const bool queryLike =
        request.Header.OpCode.v == OpCode::GetMore ||
        (request.Header.OpCode.v == OpCode::Query && (q == nullptr || !isCommandNamespace(*q)));
    auto m = queryLike ? buildReply(replyID, request.Header.RequestID, kReplyQueryFailure, 0,
                                    {queryFailureDoc(why.errmsg, Value(why.code))})
                       : buildReply(replyID, request.Header.RequestID, 0, 0, {why.ToDoc()});
    if (m) return std::move(*m);
    // Only an errmsg that cannot be encoded gets here; the code alone still tells it.
    Untranslatable plain{"the request cannot be translated", why.code, why.codeName};
    auto fallback = buildReply(replyID, request.Header.RequestID, 0, 0, {plain.ToDoc()});
    // If even the fixed text cannot be encoded, the caller receives a default-constructed Message.
    return fallback ? std::move(*fallback) : Message{};
}

Result<Message> LegacyGetMore(int32_t requestID, const LegacyRequest& query, int64_t cursorID) {
    // This turns away requests that translateCommand made, since they have no collection to
    // continue on.
    if (query.db.empty() || query.collection.empty())
        return Fail("legacy.LegacyGetMore.e1: the query names no collection");
    Doc body;
    body.Append("getMore", cursorID);
    body.Append("collection", query.collection);
    // Repeats the size of the first request. A query with numberToReturn 0 stored 0, so the option
    // is left out and the member chooses.
    if (query.batchSize > 0) body.Append("batchSize", query.batchSize);
    body.Append("$db", query.db);
    auto m = BuildMsg(requestID, 0, 0, std::move(body));
    if (!m) return Wrap("legacy.LegacyGetMore.e2: ", m.error());
    return m;
}

Result<Message> KillCursorsMsg(int32_t requestID, std::string_view ns,
                               std::span<const int64_t> ids) {
    // The command addresses one collection, whereas a legacy kill request lists bare cursor ids,
    // so the caller must know the namespace and pass only ids that belong to it.
    auto parts = splitNamespace(ns);
    if (!parts)
        return Fail("legacy.KillCursorsMsg.e1: invalid namespace '" +
                    std::string(ns.substr(0, 128)) + "'");
    std::vector<Value> cursors;
    cursors.reserve(ids.size());
    for (int64_t id : ids) cursors.emplace_back(id);
    Doc body;
    body.Append("killCursors", parts->collection);
    body.Append("cursors", Value::MakeArray(std::move(cursors)));
    body.Append("$db", parts->db);
    auto m = BuildMsg(requestID, 0, 0, std::move(body));
    if (!m) return Wrap("legacy.KillCursorsMsg.e2: ", m.error());
    return m;
}

WriteOutcome OutcomeOfWrite(const LegacyRequest& request, const Message& answer) {
    WriteOutcome o;
    o.kind = request.kind;
    // Returns a copy of o as filled in so far, with err and code replaced, so a count read earlier
    // is still in it.
    const auto unreadable = [&](std::string why) {
        o.err = "the member's answer to the write cannot be read: " + std::move(why);
        o.code = 1;  // InternalError
        return o;
    };
    if (!std::holds_alternative<Msg>(answer.Op) || answer.Docs.size() != 1)
        return unreadable("not an OP_MSG with a body");
    const Doc& r = answer.Docs[0];
    auto ok = OkOf(r);
    // A missing ok field means the outcome is unknown and gets its own message; an ok other than 1
    // is a failure that the member reported itself.
    if (!ok) return unreadable("no ok field");
    if (*ok != 1.0) {
        o.err = stringOf(r.GetValue("errmsg")).value_or("the write failed");
        auto code = codeOf(r);
        o.code = code ? code->As<int32_t>() : 0;
        return o;
    }
    // A missing or non-numeric n counts as 0. It is stored for updates and deletes only; an
    // insert's outcome keeps its default count.
    const int64_t n = integerOf(r.GetValue("n")).value_or(0);
    if (request.kind == LegacyKind::Update) {
        // The request carried a single update statement, so the first entry is the only one of
        // interest. Its _id is what the client receives as upserted.
        if (auto up = r.GetValue("upserted"); up && up->Is<Array>()) {
            auto items = up->As<Array>().Items();
            if (!items.empty() && items[0].Is<Doc>())
                o.upserted = items[0].As<Doc>().GetValue("_id");
        }
        o.n = n;
        // n also counts a document that the upsert created, so that one is taken off: n 1 with an
        // upserted id gives false, n 3 without one gives true.
        o.updatedExisting = n - (o.upserted ? 1 : 0) > 0;
    } else if (request.kind == LegacyKind::Delete) {
        o.n = n;
    }
    // Write errors arrive in an answer whose ok is 1, which is why they are looked for after the
    // test above.
    if (auto we = r.GetValue("writeErrors")) {
        if (!we->Is<Array>()) return unreadable("writeErrors is not an array");
        auto items = we->As<Array>().Items();
        bool ordered = true;
        // The setting is read back from the translated command. Ordered is assumed when the
        // request holds no body or no boolean there.
        if (!request.msg.Docs.empty())
            if (auto v = request.msg.Docs[0].GetValue("ordered"); v && v->Is<bool>())
                ordered = v->As<bool>();
        if (!items.empty()) {
            // An ordered batch stops at its first error. An unordered one goes on, and the latest
            // error is reported: with failures at documents 2 and 5 the client hears of 5.
            const Value& pick = ordered ? items.front() : items.back();
            if (!pick.Is<Doc>()) return unreadable("a write error is not a document");
            const Doc& e = pick.As<Doc>();
            o.err = stringOf(e.GetValue("errmsg")).value_or("write error");
            auto code = codeOf(e);
            o.code = code ? code->As<int32_t>() : 0;
        }
    }
    if (auto wce = r.GetValue("writeConcernError")) {
        if (!wce->Is<Doc>()) return unreadable("writeConcernError is not a document");
        const Doc& e = wce->As<Doc>();
        auto code = codeOf(e);
        const int32_t c = code ? code->As<int32_t>() : 0;
        // A write error found above takes precedence over the concern's error, but wtimeout below
        // is set from the concern's code either way.
        if (!o.err) {
            o.err = stringOf(e.GetValue("errmsg")).value_or("write concern error");
            o.code = c;
        }
        o.wtimeout = c == kWriteConcernFailedCode;
    }
    return o;
}

// For a write that failed without an answer to read; the fields not set here keep their defaults.
WriteOutcome OutcomeOfFailure(LegacyKind kind, std::string errmsg, int32_t code) {
    WriteOutcome o;
    o.kind = kind;
    o.err = std::move(errmsg);
    o.code = code;
    return o;
}

Doc LastErrorDoc(const std::optional<WriteOutcome>& last, bool prev) {
    Doc d;
    // No write is remembered, so the client gets a successful, empty outcome: n 0 and a null err.
    if (!last) {
        d.Append("n", int32_t{0});
        d.Append("err", Null{});
        d.Append("ok", 1.0);
        return d;
    }
    const WriteOutcome& o = *last;
    // The ok at the end is 1 even when err is set, because it speaks of the getLastError command
    // itself; the write's failure shows in err and code.
    d.Append("n", Value::Int(o.n));
    if (o.err) {
        d.Append("err", *o.err);
    } else {
        // err is present in both cases, as null after a success, since clients test its value.
        d.Append("err", Null{});
    }
    if (prev) d.Append("nPrev", int32_t{1});
    if (o.err) d.Append("code", o.code);
    // Given for updates even when false; the other kinds have no such field.
    if (o.kind == LegacyKind::Update) d.Append("updatedExisting", o.updatedExisting);
    if (o.upserted) d.Append("upserted", *o.upserted);
    if (o.wtimeout) d.Append("wtimeout", true);
    d.Append("ok", 1.0);
    return d;
}

Doc NonceDoc() {
    uint8_t bytes[8];
    // RAND_bytes reports success with 1 and failure with other values, so the comparison must be
    // with 1 and not with 0.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The nonce authenticates nothing any longer; any unpredictable value serves.
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<uint8_t>(rd());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // Each byte becomes two digits, high half first: 0xA7 gives "a7", and the 8 bytes give 16
    // digits.
    for (uint8_t b : bytes) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
    }
    Doc d;
    d.Append("nonce", std::move(hex));
    d.Append("ok", 1.0);
    return d;
}

// Goes by the opcode alone, so an insert into system.indexes is reported as Insert here although
// translateInsert turns it into a CreateIndexes request.
std::optional<LegacyKind> LegacyWriteKind(int32_t opCode) {
    switch (opCode) {
        case OpCode::Insert:
            return LegacyKind::Insert;
        case OpCode::Update:
            return LegacyKind::Update;
        case OpCode::Delete:
            return LegacyKind::Delete;
        default:
            return std::nullopt;
    }
}

}  // namespace pellux::internal
