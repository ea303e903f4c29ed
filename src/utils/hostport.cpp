/*
 * Turns an address text into a host and a port, and back. ParseHostPort separates the bracketed
 * form from the plain one, checks the host and hands what follows it to readPort, which takes the
 * default port or has parsePort read the digits. The result is built in a local value and returned
 * on success alone, so a caller sees no half-parsed address.
 */
#include "utils/hostport.hpp"

namespace pellux::utils {

namespace {

Result<uint16_t> parsePort(std::string_view s) {
    // At most five digits keep v at 99999 or less, far from overflow. Leading zeros count: "00080"
    // is 80, "000080" is refused.
    if (s.empty() || s.size() > 5) return Fail("invalid port \"" + std::string(s) + "\"");
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return Fail("invalid port \"" + std::string(s) + "\"");
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v == 0 || v > 65535) return Fail("invalid port \"" + std::string(s) + "\"");
    return static_cast<uint16_t>(v);
}

// The port after the host: rest is empty or ":port".
Status readPort(std::string_view whole, std::string_view rest, std::optional<uint16_t> def,
                HostPort& hp) {
    if (rest.empty()) {
        if (!def) return Fail("no port in \"" + std::string(whole) + "\"");
        hp.port = *def;
        return {};
    }
    if (rest.front() != ':') return Fail("invalid host \"" + std::string(whole) + "\"");
    auto p = parsePort(rest.substr(1));
    if (!p) return std::unexpected(std::move(p.error()));
    hp.port = *p;
    return {};
}

}  // namespace

std::string HostPort::String() const {
    // Without brackets "::1" and port 80 would print as "::1:80", which ParseHostPort refuses.
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

Result<HostPort> ParseHostPort(std::string_view e, std::optional<uint16_t> defaultPort) {
    HostPort hp;
    if (e.empty()) return Fail("empty host");
    if (e.front() == '[') {
        auto close = e.find(']');
        // close is 1 for "[]", an empty literal.
        if (close == std::string_view::npos || close == 1)
            return Fail("invalid IPv6 literal \"" + std::string(e) + "\"");
        hp.host = std::string(e.substr(1, close - 1));
        // Only an IPv6 literal goes between brackets: any other text there would slip past
        // the checks of a plain host name, and String() would not give it back.
        if (hp.host.find(':') == std::string::npos ||
            hp.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            return Fail("invalid IPv6 literal \"" + std::string(e) + "\"");
        // "[::1]:80" passes on ":80" and "[::1]" an empty rest; "[::1]x" fails in readPort for
        // lack of a colon.
        if (auto st = readPort(e, e.substr(close + 1), defaultPort, hp); !st)
            return std::unexpected(std::move(st.error()));
        return hp;
    }
    auto colon = e.find(':');
    // A second colon, as in "::1", leaves no way to tell host from port.
    if (colon != std::string_view::npos && e.find(':', colon + 1) != std::string_view::npos)
        return Fail("IPv6 literal without brackets \"" + std::string(e) + "\"");
    hp.host = std::string(e.substr(0, colon));
    if (hp.host.empty()) return Fail("empty host in \"" + std::string(e) + "\"");
    if (hp.host.find_first_of("/?#% \t") != std::string::npos)
        return Fail("invalid host \"" + std::string(e) + "\"");
    // The colon stays in rest, so "db1:" is refused for its empty port instead of getting the
    // default.
    auto rest = colon == std::string_view::npos ? std::string_view() : e.substr(colon);
    if (auto st = readPort(e, rest, defaultPort, hp); !st)
        return std::unexpected(std::move(st.error()));
    return hp;
}

}  // namespace pellux::utils
