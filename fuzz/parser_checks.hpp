// The properties each parser of outside input keeps on arbitrary bytes: shared by the fuzz
// targets (fuzz_<name>.cpp) and the unit test that replays their saved inputs. Each check
// returns "" when every property holds, else what broke.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/configer.hpp"
#include "config/replset_conf.hpp"
#include "config/user_conf.hpp"
#include "internal/bson.hpp"
#include "internal/protocol.hpp"
#include "internal/protocol_json.hpp"
#include "internal/response.hpp"
#include "internal/scram.hpp"
#include "release/update.hpp"

namespace pellux::fuzzcheck::parsers {

inline std::string_view AsText(std::span<const uint8_t> in) {
    return {reinterpret_cast<const char*>(in.data()), in.size()};
}

inline std::vector<std::string_view> SplitComma(std::string_view s) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        size_t p = s.find(',', start);
        out.push_back(s.substr(start, p == std::string_view::npos ? p : p - start));
        if (p == std::string_view::npos) return out;
        start = p + 1;
    }
}

// A message as the proxy reads it: the bytes must carry their own length.
inline std::optional<internal::Message> DecodeMessage(std::span<const uint8_t> in) {
    auto m = internal::ParseMessage(std::make_shared<const internal::Bytes>(in.begin(), in.end()));
    if (!m) return std::nullopt;
    return std::move(*m);
}

// ---------------------------------------------------------------------------------------
// SCRAM: the input is the server-first message, then optionally a zero byte and the
// server-final message. The conversation runs with a fixed user, password and nonce, once
// with SHA-1 and once with SHA-256; the keys are derived again here from the
// key-derivation definition with OpenSSL directly, so a wrong proof, a wrong accepted
// signature, a refused right one or a SCRAM-SHA-256 count below its floor is caught.

inline constexpr std::string_view kScramUser = "us,e=r";
inline constexpr std::string_view kScramPass = "pencil";
inline constexpr std::string_view kScramNonce = "fyko+d2lbbFgONRv9qkxdawL";
// The key derivation costs one HMAC per iteration and its count is the server's to choose,
// without an upper bound; larger counts are left out so that one input stays fast.
inline constexpr int64_t kScramMaxIterations = 20000;

inline std::string HmacWith(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

inline std::string DigestWith(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

// The iteration count of a server-first message that the client would read, if any.
inline std::optional<int64_t> ScramCount(std::string_view first) {
    auto f = SplitComma(first);
    if (f.size() != 3 || !f[2].starts_with("i=")) return std::nullopt;
    std::string_view s = f[2].substr(2);
    if (s.starts_with("+")) s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

inline std::string CheckScramWith(const EVP_MD* md, std::string_view first,
                                  std::optional<std::string_view> final) {
    using internal::ScramClient;
    const size_t size = static_cast<size_t>(EVP_MD_get_size(md));
    auto newClient = [md] {
        auto c = ScramClient::NewClient(md, std::string(kScramUser), std::string(kScramPass));
        c.SetNonce(std::string(kScramNonce));
        return c;
    };
    // After the end of a conversation every step is refused and changes nothing.
    auto checkEnded = [](ScramClient& c) -> std::string {
        auto err = c.Err();
        int steps = c.StepCount();
        if (c.Step("v=x")) return "a step after the end returned true";
        if (!c.Out().empty()) return "a step after the end produced output";
        if (c.StepCount() != steps) return "a step after the end counted";
        if (err.has_value() != c.Err().has_value() || (err && err->text != c.Err()->text))
            return "a step after the end changed the error";
        return "";
    };

    ScramClient c = newClient();
    if (c.Step("") || c.Err()) return "step 1 ended the conversation";
    const std::string bare = "n=us=2Ce=3Dr,r=" + std::string(kScramNonce);
    if (c.Out() != "n,," + bare) return "client-first message differs: " + std::string(c.Out());

    bool ended = c.Step(first);
    if (c.StepCount() != 2) return "step 2 left the count at " + std::to_string(c.StepCount());
    if (c.Err()) {
        if (!ended) return "failed step 2 did not end the conversation";
        if (!c.Out().empty()) return "failed step 2 produced output";
        return checkEnded(c);
    }
    if (ended) return "step 2 ended the conversation without an error";

    // Accepted: the message has the three fields and the client's nonce in front.
    auto f = SplitComma(first);
    if (f.size() != 3 || !f[0].starts_with("r=") || !f[1].starts_with("s=") ||
        !f[2].starts_with("i="))
        return "step 2 accepted a malformed server-first message";
    std::string_view serverNonce = f[0].substr(2);
    if (!serverNonce.starts_with(kScramNonce)) return "step 2 accepted a foreign nonce";
    auto salt = internal::Base64Decode(f[1].substr(2));
    auto count = ScramCount(first);
    if (!salt || !count) return "step 2 accepted an undecodable salt or count";
    if (EVP_MD_get_type(md) == NID_sha256 && *count < ScramClient::kMinIterationsSha256)
        return "step 2 accepted a SCRAM-SHA-256 count below 4096";

    std::string salted(size, '\0');
    PKCS5_PBKDF2_HMAC(kScramPass.data(), static_cast<int>(kScramPass.size()),
                      reinterpret_cast<const unsigned char*>(salt->data()),
                      static_cast<int>(salt->size()), *count < 1 ? 1 : static_cast<int>(*count), md,
                      static_cast<int>(size), reinterpret_cast<unsigned char*>(salted.data()));
    const std::string withoutProof = "c=biws,r=" + std::string(serverNonce);
    const std::string authMsg = bare + "," + std::string(first) + "," + withoutProof;
    std::string clientKey = HmacWith(md, salted, "Client Key");
    std::string sig = HmacWith(md, DigestWith(md, clientKey), authMsg);
    std::string proof(size, '\0');
    for (size_t i = 0; i < size; ++i) proof[i] = static_cast<char>(clientKey[i] ^ sig[i]);
    if (c.Out() != withoutProof + ",p=" + internal::Base64Encode(proof))
        return "client-final message differs: " + std::string(c.Out());
    const std::string serverSig =
        "v=" + internal::Base64Encode(HmacWith(md, HmacWith(md, salted, "Server Key"), authMsg));

    // The right signature is accepted...
    ScramClient good = newClient();
    (void)good.Step("");
    (void)good.Step(first);
    if (!good.Step(serverSig) || good.Err() || good.StepCount() != 3)
        return "the server's right signature was refused";
    if (auto why = checkEnded(good); !why.empty()) return why;
    if (!final) return "";
    // ...and the fuzzed final message exactly when it is that signature.
    if (!c.Step(*final)) return "step 3 did not end the conversation";
    if (c.StepCount() != 3) return "step 3 left the count at " + std::to_string(c.StepCount());
    if (!c.Out().empty()) return "step 3 produced output";
    if (c.Err().has_value() == (*final == serverSig))
        return c.Err() ? "the right signature was refused" : "a wrong final message was accepted";
    return checkEnded(c);
}

inline std::string CheckScram(std::span<const uint8_t> input) {
    std::string_view text = AsText(input);
    size_t zero = text.find('\0');
    std::string_view first = text.substr(0, zero);
    std::optional<std::string_view> final;
    if (zero != std::string_view::npos) final = text.substr(zero + 1);
    if (auto n = ScramCount(first); n && *n > kScramMaxIterations) return "";
    if (auto why = CheckScramWith(EVP_sha1(), first, final); !why.empty()) return "SHA-1: " + why;
    if (auto why = CheckScramWith(EVP_sha256(), first, final); !why.empty())
        return "SHA-256: " + why;
    return "";
}

// ---------------------------------------------------------------------------------------
// Settings: the input is the JSON text of a settings record. Every value of the decoded
// map, nested ones included, goes through every typed conversion.

inline std::string CheckSettingsValue(const config::Dyn& d, int depth);

inline std::string CheckSettingsMap(const config::DynMap& m, int depth) {
    if (depth > 101) return "a map nested deeper than the decoder allows";
    for (const auto& [k, v] : m)
        if (auto why = CheckSettingsValue(v, depth + 1); !why.empty()) return why;
    return "";
}

inline std::string CheckSettingsValue(const config::Dyn& d, int depth) {
    using config::Config;
    (void)Config::ToBool(&d);
    std::string s = Config::ToString(&d);
    int64_t i = Config::ToInt(&d);
    int32_t i32 = Config::ToInt32(&d);
    uint32_t u32 = Config::ToUint32(&d);
    config::StrList arr = Config::ToStrArr(&d);
    if (u32 != static_cast<uint32_t>(static_cast<uint64_t>(i)))
        return "GetUint32 is not GetInt's low bits";
    auto n = config::convNumber(d);
    if (n) {
        if (std::isinf(*n) || std::isnan(*n)) {
            if (std::get_if<std::string>(&d.v))
                return "a number text converted to " + std::to_string(*n);
        }
        double t = std::trunc(*n);
        if (t >= -2147483648.0 && t <= 2147483647.0) {
            if (i32 != static_cast<int32_t>(t) || i != i32) return "GetInt32/GetInt of " + s;
        } else if (i32 != INT32_MIN) {
            return "GetInt32 outside the int32 range";
        }
    } else if (i != 0 || i32 != 0) {
        return "a value that is no number converted to one";
    }
    if (const auto* x = std::get_if<double>(&d.v)) {
        // Plain notation that reads back to the same double.
        if (std::isfinite(*x)) {
            if (s.find_first_of("eE") != std::string::npos) return "exponent in " + s;
            if (std::strtod(s.c_str(), nullptr) != *x) return "GetString does not read back: " + s;
        }
    }
    if (const auto* l = std::get_if<std::shared_ptr<const config::DynList>>(&d.v)) {
        if (!*l) return "null list";
        size_t k = 0;
        while (k < (*l)->size() && std::get_if<std::string>(&(**l)[k].v)) ++k;
        if (arr.size() != k) return "GetStrArr is not the leading strings";
        for (size_t j = 0; j < k; ++j)
            if (arr[j] != std::get<std::string>((**l)[j].v)) return "GetStrArr changed a string";
        for (const auto& e : **l)
            if (auto why = CheckSettingsValue(e, depth + 1); !why.empty()) return why;
    } else if (const auto* m = std::get_if<std::shared_ptr<const config::DynMap>>(&d.v)) {
        if (!*m) return "null map";
        if (!arr.empty()) return "GetStrArr of a map";
        return CheckSettingsMap(**m, depth);
    } else if (!arr.empty()) {
        return "GetStrArr of a scalar";
    }
    return "";
}

inline std::string CheckSettings(std::span<const uint8_t> input) {
    std::string_view text = AsText(input);
    auto decoded = config::DecodeSettings(text);
    bool isJSON = nlohmann::json::accept(text);
    if (!decoded) {
        // The decoder's message never quotes the record (it may hold a password).
        if (decoded.error().text.find("last read") != std::string::npos)
            return "decoder error quotes the input: " + decoded.error().text;
        if (config::UserConfFromJSON(text)) return "settings built from a text that fails";
        return "";
    }
    if (!isJSON) return "a text that is not JSON decoded";
    if (!*decoded) return "decoded to a null map";
    if (auto why = CheckSettingsMap(**decoded, 0); !why.empty()) return why;
    // The same values through a published settings object and its getters.
    auto conf = config::UserConfFromJSON(text);
    if (!conf) return "settings not built from a text that decodes";
    for (const auto& [k, v] : **decoded) {
        if (conf->GetString(k) != config::Config::ToString(&v)) return "GetString of " + k;
        if (conf->GetInt(k) != config::Config::ToInt(&v)) return "GetInt of " + k;
        if (conf->GetInt32(k) != config::Config::ToInt32(&v)) return "GetInt32 of " + k;
        if (conf->GetUint32(k) != config::Config::ToUint32(&v)) return "GetUint32 of " + k;
        if (conf->GetBool(k) != config::Config::ToBool(&v)) return "GetBool of " + k;
        if (conf->GetStrArr(k) != config::Config::ToStrArr(&v)) return "GetStrArr of " + k;
    }
    std::string statsd = conf->GetStatsdURL();
    std::string env = conf->GetEnv();
    if (conf->GetString("statsdUrl").empty() && !statsd.empty() && !statsd.ends_with(":8125"))
        return "StatsD address without its port: " + statsd;
    (void)conf->GetAPI("config");
    (void)conf->GetAPI("slow_log");
    return "";
}

// ---------------------------------------------------------------------------------------
// Replica-set view: the input is an isMaster reply (an OP_REPLY message) or a bare reply
// document. The view built from it must name only its own hosts, and every address it
// gives out must read back as the same address.

inline std::string CheckSeed(const std::string& addr) {
    auto seeds = config::ParseSeedAddress(addr);
    if (!seeds) return "";
    if (seeds->empty()) return "a seed address parsed to no member: " + addr;
    for (const auto& hp : *seeds) {
        auto again = config::ParseSeedAddress(hp.String());
        if (!again || again->size() != 1 || !(again->front() == hp))
            return "address " + hp.String() + " (from " + addr + ") does not read back";
    }
    return "";
}

inline std::string CheckReplset(std::span<const uint8_t> input) {
    std::optional<internal::Doc> doc;
    if (auto d = internal::Doc::FromBytes(input))
        doc = std::move(*d);
    else if (auto m = DecodeMessage(input); m && !m->Docs.empty())
        doc = m->Docs.front();
    if (!doc) return "";
    auto map = config::DocToDynMap(*doc);
    if (!map) return "null map";
    // A repeated key keeps its last value.
    for (const auto& e : doc->Elements()) {
        auto it = map->find(e.Name);
        if (it == map->end()) return "key lost: " + e.Name;
    }
    for (const auto& [k, v] : *map)
        if (auto why = CheckSettingsValue(v, 0); !why.empty())
            return "view value " + k + ": " + why;

    auto view = config::ReplsetConfFromMap(map);
    std::string primary = view->GetString("primary");
    config::StrList hosts = view->GetStrArr("hosts");
    auto real = view->GetRealSecondary();
    if (!real || real->empty()) return "no secondary list";
    for (const auto& h : *real) {
        bool known = h == primary;
        for (const auto& x : hosts) known = known || x == h;
        if (!known) return "secondary " + h + " is not a host of the reply";
        if (h == primary && real->size() != 1) return "the primary listed among secondaries";
    }
    if (*real != view->getSecondary()) return "published secondaries differ from the view";
    view->updateRealSecondary(hosts);
    auto none = view->GetRealSecondary();
    if (!none || none->size() != 1 || none->front() != primary)
        return "with every host unreachable the primary alone is not left";
    (void)view->GetInt("maxBsonObjectSize");
    (void)view->GetInt32("maxWireVersion");
    (void)view->GetUint32("maxMessageSizeBytes");
    (void)view->GetBool("ismaster");
    if (auto why = CheckSeed(primary); !why.empty()) return why;
    for (const auto& h : hosts)
        if (auto why = CheckSeed(h); !why.empty()) return why;
    for (const auto& h : view->GetStrArr("arbiters"))
        if (auto why = CheckSeed(h); !why.empty()) return why;
    return "";
}

// ---------------------------------------------------------------------------------------
// Release registry document: the input is the document text. The latest version is
// compared with a direct (quadratic) reading of its definition; the digest with what a
// JSON reader finds at its path.

inline std::string LatestByDefinition(const std::string& doc) {
    const std::string prefix = R"("dist-tags":{"latest":")";
    for (size_t at = doc.find(prefix); at != std::string::npos; at = doc.find(prefix, at + 1)) {
        size_t from = at + prefix.size();
        for (size_t end = from + 1; end < doc.size(); ++end) {
            char c = doc[end - 1];
            if (c == '\r' || c == '\n') break;
            if (doc.compare(end, 2, "\"}") == 0) return doc.substr(from, end - from);
        }
    }
    return "";
}

inline bool HasControlBytes(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

inline std::string CheckRegistry(std::span<const uint8_t> input) {
    std::string doc(AsText(input));
    std::string latest = release::LatestFromDocument(doc);
    if (latest != LatestByDefinition(doc))
        return "latest version " + latest + " instead of " + LatestByDefinition(doc);
    bool plain = !latest.empty() && latest.size() <= 64;
    for (char c : latest)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+');
    if (release::UsableVersion(latest) != plain) return "CheckVersion wrong on " + latest;
    std::string shown = release::ShowVersion(latest);
    if (HasControlBytes(shown) || shown.size() > 64 * 4 + 40)
        return "ShowVersion lets through " + shown;

    // The digest of the named version, or of the build's when the text names none.
    std::string version = latest.empty() ? std::string(config::VersionNumber()) : latest;
    auto digest = release::PublishedDigest(doc, version);
    if (!digest) {
        if (HasControlBytes(digest.error().text) && plain)
            return "digest error carries control bytes: " + digest.error().text;
        return "";
    }
    const std::string& d = *digest;
    if (d.size() != 51 || !d.starts_with("sha256-") || !d.ends_with("=") ||
        !internal::Base64Decode(d.substr(7)) || internal::Base64Decode(d.substr(7))->size() != 32)
        return "malformed digest accepted: " + d;
    auto j = nlohmann::json::parse(doc, nullptr, false);
    const auto* at = &j;
    for (const std::string& key : {std::string("versions"), version, std::string("pelluxDigests"),
                                   std::string("pellux-linux")}) {
        if (!at->is_object() || !at->contains(key)) return "digest found where there is none";
        at = &(*at)[key];
    }
    if (!at->is_string() || at->get<std::string>() != d)
        return "digest differs from the document's";
    return "";
}

// ---------------------------------------------------------------------------------------
// isMaster rewrite: the input is a member's reply message. The rewrite keeps the header
// and reply fields, and carries the nine fields read from the member's document.

inline bool SameDouble(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

inline std::string CheckIsMaster(std::span<const uint8_t> input) {
    using internal::ProxyIsMasterRes;
    auto m = DecodeMessage(input);
    if (!m) return "";
    auto r = internal::RewriteProxyIsMasterRes(*m);
    if (m->Docs.empty()) return r ? "a reply without a document was rewritten" : "";
    if (!r) return "rewrite failed: " + r.error().text;
    auto bytes = r->toBytes();
    if (!bytes) return "rewritten reply does not encode: " + bytes.error().text;
    if (r->Header.MessageLength != static_cast<int32_t>(bytes->size())) return "length not set";
    auto again = DecodeMessage(*bytes);
    if (!again) return "rewritten reply does not decode";
    if (again->Header.RequestID != m->Header.RequestID ||
        again->Header.ResponseTo != m->Header.ResponseTo ||
        again->Header.OpCode.v != m->Header.OpCode.v)
        return "header changed";
    const auto* a = std::get_if<internal::Reply>(&m->Op);
    const auto* b = std::get_if<internal::Reply>(&again->Op);
    if ((a == nullptr) != (b == nullptr)) return "reply fields lost";
    if (a && (a->ResponseFlags != b->ResponseFlags || a->CursorID != b->CursorID ||
              a->StartingFrom != b->StartingFrom || a->NumberReturned != b->NumberReturned))
        return "reply fields changed";
    if (again->Docs.size() != 1) return "not one document";
    const internal::Doc& out = again->Docs.front();
    static const char* const kNames[] = {
        "ismaster",          "maxBsonObjectSize", "maxMessageSizeBytes",
        "maxWriteBatchSize", "localTime",         "maxWireVersion",
        "minWireVersion",    "readOnly",          "ok"};
    auto elems = out.Elements();
    if (elems.size() != 9) return "not nine fields";
    for (size_t i = 0; i < 9; ++i) {
        if (elems[i].Name != kNames[i])
            return "field " + std::to_string(i) + " is " + elems[i].Name;
        const internal::Value& v = elems[i].Val;
        if (i >= 1 && i <= 6 && i != 4) {
            // Integers as int32 when they fit.
            bool fits32 = v.Is<int32_t>();
            if (!fits32 && !v.Is<int64_t>()) return std::string(kNames[i]) + " is no integer";
            if (v.Is<int64_t>() && v.As<int64_t>() >= INT32_MIN && v.As<int64_t>() <= INT32_MAX)
                return std::string(kNames[i]) + " fits int32 but is int64";
        }
    }
    ProxyIsMasterRes want = ProxyIsMasterRes::FromDoc(m->Docs.front());
    want.Ismaster = true;
    ProxyIsMasterRes got = ProxyIsMasterRes::FromDoc(out);
    if (!got.Ismaster || got.MaxBsonObjectSize != want.MaxBsonObjectSize ||
        got.MaxMessageSizeBytes != want.MaxMessageSizeBytes ||
        got.MaxWriteBatchSize != want.MaxWriteBatchSize || got.LocalTime != want.LocalTime ||
        got.MaxWireVersion != want.MaxWireVersion || got.MinWireVersion != want.MinWireVersion ||
        got.ReadOnly != want.ReadOnly || !SameDouble(got.Ok, want.Ok))
        return "rewritten fields differ from the member's";
    return "";
}

// ---------------------------------------------------------------------------------------
// Slow-query rendering: the first two input bytes choose a bound, the rest is a request.
// The whole rendering is JSON; a bounded one is the whole one, or a prefix of it followed
// by the marker of what it left out.

inline std::string CheckRenderJSON(std::span<const uint8_t> input) {
    if (input.size() < 2) return "";
    size_t bound = static_cast<size_t>(input[0]) | static_cast<size_t>(input[1]) << 8;
    auto m = DecodeMessage(input.subspan(2));
    if (!m) return "";
    // The one failure a decoded message can cause: a double that JSON cannot carry. A
    // bounded rendering may stop before it.
    static const std::string kFailure = "protocol.(*Message)ToJSON.e1: json: unsupported value: ";
    auto failed = [](const std::string& t) {
        return t == kFailure + "NaN" || t == kFailure + "+Inf" || t == kFailure + "-Inf";
    };
    std::string whole = internal::RenderJSON(*m, size_t{1} << 30);
    if (whole.starts_with("protocol.") && !failed(whole))
        return "a decoded message did not render: " + whole;
    if (!failed(whole) && !nlohmann::json::accept(whole)) return "rendering is not JSON: " + whole;
    std::string json = m->ToJSON();
    if (json.size() > internal::kMaxJSONText) return "ToJSON beyond its bound";
    if (whole.size() <= internal::kMaxJSONText && json != whole) return "ToJSON differs";

    uint64_t total = 0;
    for (const auto& d : m->Docs) total += d.Raw().size();
    if (const auto* msg = std::get_if<internal::Msg>(&m->Op))
        for (const auto& seq : msg->Sequences) total += seq.Raw().size();
    size_t limit = std::max<size_t>(bound, 128);
    std::string cut = internal::RenderJSON(*m, bound);
    if (cut.size() > limit) return "rendering beyond its bound";
    if (failed(whole)) {
        if (cut == whole) return "";
    } else if (whole.size() <= limit) {
        return cut == whole ? "" : "a short rendering was changed";
    }
    const std::string tail = " of " + std::to_string(total) + " document bytes not shown]";
    size_t mark = cut.rfind("...[cut: ");
    if (mark == std::string::npos || !cut.ends_with(tail)) return "cut without its marker: " + cut;
    std::string_view notShown(cut.data() + mark + 9, cut.size() - mark - 9 - tail.size());
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(notShown.data(), notShown.data() + notShown.size(), n);
    if (ec != std::errc() || p != notShown.data() + notShown.size() || n > total)
        return "marker count wrong: " + cut;
    if (!failed(whole) && whole.compare(0, mark, cut, 0, mark) != 0)
        return "cut rendering is not a prefix of the whole";
    return "";
}

}  // namespace pellux::fuzzcheck::parsers
