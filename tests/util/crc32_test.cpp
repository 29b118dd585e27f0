/*
 * Checks the BZIP2-form CRC-32 against fixed expected values, including empty input and high-bit
 * bytes, and checks that updating in two pieces matches one whole call.
 */
#include "util/crc32.h"

#include <gtest/gtest.h>

#include <string>

TEST(Crc32Bzip2, KnownValues)
{
    struct Case
    {
        const char* name;
        std::string_view text;
        std::uint32_t crc;
    };
    const Case kCases[] = {
        {"check value", "123456789", 0xFC891918u},
        {"empty input", "", 0x00000000u},
        {"one byte", "a", 0x19939B6Bu},
        {"entity tag text", "2024-01-15T10:30:0012345", 0x6BCC7DD0u},
        // A signed char would sign-extend into the table index.
        {"bytes with the high bit", "\xFF\x80\xE9", 0x9A5B956Cu},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Crc32Bzip2(c.text), c.crc);
    }
}

TEST(Crc32Bzip2, UpdateInPiecesMatchesWholeInput)
{
    const std::string text = "The quick brown fox jumps over the lazy dog";
    const auto bytes = std::as_bytes(std::span<const char>(text.data(), text.size()));
    const std::uint32_t whole = Crc32Bzip2(bytes);
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        SCOPED_TRACE(split);
        // Every split from 0 to the full length is tried, so either piece may be empty.
        std::uint32_t reg = Crc32Bzip2Update(kCrc32Bzip2Init, bytes.first(split));
        reg = Crc32Bzip2Update(reg, bytes.subspan(split));
        // The update form leaves the final complement off, so the register is inverted before
        // comparing.
        EXPECT_EQ(~reg, whole);
    }
}
