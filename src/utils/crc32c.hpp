// CRC-32C (the Castagnoli polynomial), the checksum that ends a wire message when its
// sender asks for one.
#pragma once

#include <cstdint>
#include <span>

namespace pellux::utils {

// The CRC-32C of data, continuing from crc: the value returned for the bytes before data
// (0 for none), so Crc32c(b, Crc32c(a)) is the CRC-32C of a followed by b.
uint32_t Crc32c(std::span<const uint8_t> data, uint32_t crc = 0);

}  // namespace pellux::utils
