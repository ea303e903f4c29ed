// Seed lists from DNS for mongodb+srv:// names: the name's check, the parsers of the SRV
// and TXT answers (pure, for any bytes a name server sends), and the lookup through the C
// library's resolver.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/hostport.hpp"

namespace pellux::config {

// What a mongodb+srv:// name resolves to: the seed list from its SRV records, and the
// text of its TXT record ("" when it has none).
struct SrvSeeds {
    std::vector<utils::HostPort> hosts;
    std::string txt;
};

// The most SRV records one answer may hold, and the most text its TXT record may hold.
inline constexpr size_t kSrvMaxRecords = 64;
inline constexpr size_t kSrvMaxTxtBytes = 64 * 1024;

// Checks a mongodb+srv:// host name: one DNS name (no ',' list, no ':' port, no '/'), not
// an IPv4 or IPv6 literal, one or more labels separated by single dots (no leading or
// trailing dot), each label 1..63 letters, digits or hyphens, the whole name at most 253
// characters. One- and two-label names ("localhost", "mongo.local") are valid; their
// targets are held to a stricter domain (see SrvTargetsOf). The error text quotes the name.
[[nodiscard]] Status CheckSrvName(std::string_view name);

// Parses one DNS answer message to the SRV query for "_mongodb._tcp." + name (name as
// CheckSrvName accepts it, in any letter case). Returns the targets, lower-cased and
// without their trailing dot, with their ports, in the order of the answer, a repeated
// target:port kept once; priorities and weights are ignored. Records of other types or
// classes (a CNAME, an A record) are skipped. Every target must lie under name's domain:
// for a name of three labels or more the domain is name without its first label, else
// name itself; a target must end with "." + domain (so the domain itself is refused; for
// three labels or more name itself is allowed). A target outside it, one that is not a
// valid host name, or one with port 0 fails the whole answer with a text naming it. Also
// failures: a malformed or truncated (TC) message, a message that is not a response to
// that one question, rcode NXDOMAIN ("no SRV records") or any other rcode but NOERROR, no
// SRV record, more than kSrvMaxRecords SRV records. Any input bytes are safe.
[[nodiscard]] Result<std::vector<utils::HostPort>> SrvTargetsOf(std::span<const uint8_t> answer,
                                                                std::string_view name);

// Parses one DNS answer message to a TXT query: "" when it holds no TXT record (NXDOMAIN
// or a NOERROR answer without one), the character-strings of its one TXT record joined in
// order when there is one. Fails on more than one TXT record, a malformed or truncated (TC)
// message, a message that is not a response to a TXT question, any other rcode, and text of
// more than kSrvMaxTxtBytes. The text is returned as its bytes: it is outside input.
[[nodiscard]] Result<std::string> TxtOf(std::span<const uint8_t> answer);

// Resolves name: CheckSrvName, then the SRV query for "_mongodb._tcp." + name and the TXT
// query for name, through res_nquery on a res_state of this call only (thread safe) and the
// name servers of /etc/resolv.conf; answers of up to 64 KiB are read (glibc repeats a query
// over TCP when the UDP answer comes back truncated). The resolver's time-out and tries are
// set from `timeout` (whole seconds, at least one per query and name server), and the call
// returns after `timeout` at the latest (a positive time): the queries run on a thread of
// their own, which a stalled name server may keep a while after the call gave up; while 8
// such threads remain, lookups fail at once. Failures read "srv lookup " + name + ": " +
// reason: "no SRV records for _mongodb._tcp.<name>" when the name does not exist or has
// none; a TXT query that finds no name or no record is no failure. The kind is Timeout
// when no answer came in time, Network for another failure to get an answer, Other for a
// bad name or answer.
[[nodiscard]] Result<SrvSeeds> LookupSrv(std::string_view name, std::chrono::milliseconds timeout);

// The same through one name server given as an IPv4 literal and port (such as a test's
// stub server on loopback) instead of those of /etc/resolv.conf.
[[nodiscard]] Result<SrvSeeds> LookupSrv(std::string_view name, std::chrono::milliseconds timeout,
                                         const utils::HostPort& nameServer);

}  // namespace pellux::config
