// libFuzzer target: arbitrary bytes as the DNS answer to the SRV query of fixed
// mongodb+srv:// names (one of three labels, one of one label) and as the answer to a TXT
// query; then the bytes after the first six again, behind a well-formed header (flags and
// counts taken from those six) and the matching question, so that the records' parser is
// reached whatever the question bytes are. Nothing may crash, and whatever is accepted
// must keep the promises: 1..64 distinct targets, every one a valid host name under the
// name's domain with a port; TXT text within its bound; short one-line error texts.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/srv.hpp"

namespace {

using pellux::config::CheckSrvName;
using pellux::config::SrvTargetsOf;
using pellux::config::TxtOf;

[[noreturn]] void broken(const std::string& why) {
    std::fprintf(stderr, "srv parser property broken: %s\n", why.c_str());
    std::abort();
}

void checkError(const pellux::Error& e) {
    if (e.text.empty() || e.text.size() > 1024)
        broken("error text of " + std::to_string(e.text.size()) + " bytes");
    for (char c : e.text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) broken("control byte in: " + e.text);
}

void checkSrv(std::span<const uint8_t> answer, std::string_view name, std::string_view suffix) {
    auto got = SrvTargetsOf(answer, name);
    if (!got) return checkError(got.error());
    if (got->empty() || got->size() > pellux::config::kSrvMaxRecords)
        broken(std::to_string(got->size()) + " targets");
    for (size_t i = 0; i < got->size(); ++i) {
        const auto& hp = (*got)[i];
        if (!hp.host.ends_with(suffix)) broken("target outside the domain: " + hp.host);
        if (!CheckSrvName(hp.host)) broken("invalid target: " + hp.host);
        for (char c : hp.host)
            if (c >= 'A' && c <= 'Z') broken("upper-case target: " + hp.host);
        if (hp.port == 0) broken("port 0 for " + hp.host);
        for (size_t j = 0; j < i; ++j)
            if ((*got)[j] == hp) broken("repeated target " + hp.String());
    }
}

void checkTxt(std::span<const uint8_t> answer) {
    auto got = TxtOf(answer);
    if (!got) return checkError(got.error());
    if (got->size() > pellux::config::kSrvMaxTxtBytes)
        broken("TXT text of " + std::to_string(got->size()) + " bytes");
}

void appendName(std::vector<uint8_t>& out, std::string_view dotted) {
    while (!dotted.empty()) {
        size_t dot = dotted.find('.');
        std::string_view label = dotted.substr(0, dot);
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    out.push_back(0);
}

// A response header with the given flags (a response to a standard query, not truncated)
// and answer and additional counts, one question, then the records' bytes.
std::vector<uint8_t> behindQuestion(std::span<const uint8_t> six, std::span<const uint8_t> rest,
                                    std::string_view qname, uint16_t qtype) {
    const uint8_t flagsHi = static_cast<uint8_t>((six[0] | 0x80) & ~0x7a);  // QR; no opcode, TC
    std::vector<uint8_t> m = {0x12,   0x34,   flagsHi, six[1], 0,      1,
                              six[2], six[3], 0,       0,      six[4], six[5]};
    appendName(m, qname);
    m.insert(m.end(), {static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1});
    m.insert(m.end(), rest.begin(), rest.end());
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    checkSrv(in, "cluster0.example.com", ".example.com");
    checkSrv(in, "localhost", ".localhost");
    checkTxt(in);
    if (size < 6) return 0;
    const auto six = in.first(6);
    const auto rest = in.subspan(6);
    checkSrv(behindQuestion(six, rest, "_mongodb._tcp.cluster0.example.com", 33),
             "cluster0.example.com", ".example.com");
    checkSrv(behindQuestion(six, rest, "_mongodb._tcp.localhost", 33), "localhost", ".localhost");
    checkTxt(behindQuestion(six, rest, "cluster0.example.com", 16));
    return 0;
}
