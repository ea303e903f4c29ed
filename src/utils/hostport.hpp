// Member and service addresses: "host", "host:port", "[v6]" or "[v6]:port".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace pellux::utils {

struct HostPort {
    std::string host;  // name, IPv4 literal, or IPv6 literal without brackets
    uint16_t port = 27017;
    // "host:port", with brackets around an IPv6 literal.
    std::string String() const;
    bool operator==(const HostPort&) const = default;
};

// Parses one address. Without a port, defaultPort is used, or the address is refused when
// there is none. Refused: an empty host, a host holding any of "/?#% \t", a colon-separated
// host without brackets, brackets around anything but an IPv6 literal, a port that is not a
// decimal number in 1..65535. Error texts quote the address, so it must hold no secret.
[[nodiscard]] Result<HostPort> ParseHostPort(std::string_view text,
                                             std::optional<uint16_t> defaultPort = 27017);

}  // namespace pellux::utils
