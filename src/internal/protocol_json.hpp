// The bounded JSON rendering of a message (Message::ToJSON) for the slow-query records.
#pragma once

#include <cstddef>
#include <string>

#include "internal/protocol.hpp"

namespace pellux::internal {

// The most bytes Message::ToJSON returns.
inline constexpr size_t kMaxJSONText = 64 * 1024;

// The JSON text of m (see Message::ToJSON) when it is at most maxBytes long. A longer text
// is cut between two characters and ends with a marker instead:
//   "...[cut: N of M document bytes not shown]"
// where M is the size of the message's BSON documents (an OP_MSG's sequences included)
// and N the part of them whose rendering the cut left out; marker included, the result is
// at most maxBytes long (and never shorter than needed for the marker: maxBytes below 128
// counts as 128). Rendering stops at the bound, so its work does not grow with the size
// of the message.
std::string RenderJSON(const Message& m, size_t maxBytes);

}  // namespace pellux::internal
