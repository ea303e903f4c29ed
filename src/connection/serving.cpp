// The start-up report line.
#include "connection/serving.hpp"

#include "utils/logger.hpp"

namespace pellux::connection {

namespace {

std::string addressText(const ServingReport::Address& a) {
    if (a.host.empty()) return "port " + std::to_string(a.port) + " (all addresses)";
    // A colon inside the host means an IPv6 literal, and the brackets keep its own colons apart
    // from the port's: host ::1 with port 27017 gives [::1]:27017.
    if (a.host.find(':') != std::string::npos) return "[" + a.host + "]:" + std::to_string(a.port);
    return a.host + ":" + std::to_string(a.port);
}

// A path from the settings as it stands when it reads unambiguously, quoted otherwise.
std::string shown(const std::string& s) {
    for (unsigned char c : s) {
        // One space, control character or byte from 0x7F up is enough, so a path with UTF-8
        // accents is quoted too.
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\') return utils::Quote(s);
    }
    return s;
}

}  // namespace

std::string ServingLine(const ServingReport& r) {
    std::string out = "serving on ";
    for (size_t i = 0; i < r.listening.size(); ++i) {
        if (i != 0) out += ", ";
        out += addressText(r.listening[i]);
    }
    out += "; primary " + r.primary + ", secondaries";
    bool any = false;
    for (const auto& s : r.secondaries) {
        // The match is on the exact string; a list holding just the primary leaves any false and
        // reads "secondaries none".
        if (s == r.primary) continue;
        out += " " + s;
        any = true;
    }
    if (!any) out += " none";
    out += "; settings from " + r.settingsSource;
    if (!r.slowLogFile.empty()) out += "; slow queries to " + shown(r.slowLogFile);
    return out;
}

}  // namespace pellux::connection
