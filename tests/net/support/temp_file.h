#pragma once
// Files for tests that send a file's bytes through a socket.

#include "net/unique_fd.h"

#include <cstddef>
#include <string>
#include <string_view>

// An unnamed file holding `content`: its name is removed at once, so the
// file lives only as long as the returned descriptor.
TUniqueFd TempFileWith(std::string_view content);

// Bytes whose value depends on the offset, so a misplaced slice shows.
std::string FilePattern(std::size_t size);
