// CRC-32 with the IEEE polynomial (the checksum of zip, gzip and PNG), for
// short fingerprints of content such as cache keys and change detection.
#pragma once

#include <cstdint>
#include <string_view>

namespace tw::security {

uint32_t Crc32(std::string_view data);
// Continues a checksum: Crc32Update(Crc32(a), b) == Crc32(a + b).
uint32_t Crc32Update(uint32_t crc, std::string_view data);

}  // namespace tw::security
