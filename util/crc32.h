#pragma once
// CRC-32 in its BZIP2 form: polynomial 04C11DB7, initial value FFFFFFFF, bits
// taken most significant first (no reflection), final complement. The check
// value of the nine bytes "123456789" is FC891918.
//
// The entity tags of served documents hash their date and size text with it,
// so the value must stay the same across releases: clients keep tags between
// visits.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr std::uint32_t kCrc32Bzip2Init = 0xFFFFFFFFu;

// Feeds more bytes into a running register. Start from kCrc32Bzip2Init and
// complement the register at the end (Crc32Bzip2 does both).
[[nodiscard]] std::uint32_t Crc32Bzip2Update(std::uint32_t crc, std::span<const std::byte> data);

[[nodiscard]] std::uint32_t Crc32Bzip2(std::span<const std::byte> data);
[[nodiscard]] std::uint32_t Crc32Bzip2(std::string_view text);
