/*
 * Builds test files. TempFileWith writes content into an unlinked mkstemp file, and FilePattern
 * builds bytes that depend on their offset.
 */
#include "net/support/temp_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

TUniqueFd TempFileWith(std::string_view content)
{
    char name[] = "/tmp/tmbx-file-XXXXXX";
    TUniqueFd fd(::mkstemp(name));
    EXPECT_TRUE(fd.Valid());
    ::unlink(name);
    // The write leaves the file offset at the end of the content.
    EXPECT_EQ(::write(fd.Get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    return fd;
}

std::string FilePattern(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
    return s;
}
