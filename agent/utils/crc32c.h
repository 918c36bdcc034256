// CRC-32C (Castagnoli, reflected, as used by iSCSI and ext4): the checksum
// of the agent's on-disk records.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vestro {

uint32_t Crc32c(const unsigned char* data, size_t size);
inline uint32_t Crc32c(std::string_view data) {
  return Crc32c(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace vestro
