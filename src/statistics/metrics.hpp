// The process-wide StatsD client: timing and counter samples written as StatsD lines and
// batched into UDP datagrams of whole lines. Sending never blocks and never fails towards
// the caller; a client whose address did not work at creation stays silent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "config/configer.hpp"

namespace pellux::statistics::metrics {

// Largest datagram the client sends (a single longer line still travels alone).
inline constexpr size_t kMaxDatagram = 1440;

// Creates a client for conf.GetStatsdURL() and makes it the process-wide client, whether
// or not its address works. May block up to 5 s while resolving a host name: call it at
// start-up or from a background task, never from an I/O thread. Lines still buffered in
// the previous client are sent when the last caller using it lets go of it.
void InitStatsd(const config::UserConf& conf);

// The same for an address text "host:port" ("[v6addr]:port" for IPv6 literals). The new
// client is silent (drops every sample for the rest of its life) when the address is
// empty, has no port, cannot be resolved within 5 s, or when the two empty probe
// datagrams sent after connecting report an error (a port that refuses datagrams).
void InitStatsdAddr(const std::string& addr);

// The metric name of the parts: in each part every ":" becomes "-" and every "." becomes
// "_"; the parts are joined with ".". Empty parts stay (two dots in a row).
std::string Bucket(std::initializer_list<std::string_view> parts);
std::string Bucket(const std::vector<std::string>& parts);

// Sends "bucket:ms|ms" with ms = nanos / 1000000 truncated toward zero. No-op without
// a client.
void Timing(std::string_view bucket, int64_t nanos);

// Sends "bucket:1|c". No-op without a client.
void Increment(std::string_view bucket);

// Sends the process-wide client's buffered lines now instead of within 100 ms.
void Flush();

// Whether the process-wide client exists and is not silent.
bool IsLive();

}  // namespace pellux::statistics::metrics
