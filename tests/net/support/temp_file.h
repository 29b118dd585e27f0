#pragma once
// Files for tests that send a file's bytes through a socket.

#include "net/unique_fd.h"

#include <string_view>

// An unnamed file holding `content`: its name is removed at once, so the
// file lives only as long as the returned descriptor.
TUniqueFd TempFileWith(std::string_view content);
