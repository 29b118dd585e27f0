#include "util/crc32.h"

#include <array>

namespace {

constexpr std::uint32_t kPolynomial = 0x04C11DB7u;

// One entry per value of the register's top byte: the remainder that byte
// leaves after eight shifts, so the loop below handles a byte per step.
constexpr std::array<std::uint32_t, 256> MakeTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t reg = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ kPolynomial : reg << 1;
        table[i] = reg;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

} // namespace

std::uint32_t Crc32Bzip2Update(std::uint32_t crc, std::span<const std::byte> data)
{
    for (const std::byte b : data)
        crc = (crc << 8) ^ kTable[((crc >> 24) ^ std::to_integer<std::uint32_t>(b)) & 0xFFu];
    return crc;
}

std::uint32_t Crc32Bzip2(std::span<const std::byte> data)
{
    return ~Crc32Bzip2Update(kCrc32Bzip2Init, data);
}

std::uint32_t Crc32Bzip2(std::string_view text)
{
    return Crc32Bzip2(std::as_bytes(std::span<const char>(text.data(), text.size())));
}
