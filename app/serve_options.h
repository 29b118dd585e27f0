#pragma once
// The command line of tamberlux-serve:
//
//     tamberlux-serve [--addr ADDR] [--port PORT] [--hidden] [DIR]
//
// Options take their value as the next argument or after "=" (--port=8080);
// "--" ends the options, so a folder whose name starts with "-" can be given.
// PORT must be a decimal number from 0 to 65535. Whether ADDR and DIR are
// usable is found out when the folder is opened and the server listens, and
// reported with the system's own messages.

#include <span>
#include <string>
#include <string_view>

#include "util/version.h"

inline constexpr std::string_view kServeProgramName = "tamberlux-serve";
inline constexpr std::string_view kServeVersionText = kTamberluxNameVersion;
inline constexpr std::string_view kServeDefaultAddr = "127.0.0.1";
inline constexpr std::string_view kServeDefaultPort = "16010";

enum class TServeAction {
    saServe,      // serve Dir at Addr:Port
    saHelp,       // print the usage text, status 0
    saVersion,    // print the version line, status 0
    saUsageError, // print Error and a hint to standard error, status 2
};

struct TServeOptions
{
    TServeAction Action = TServeAction::saServe;
    std::string Addr{kServeDefaultAddr};
    std::string Port{kServeDefaultPort};
    std::string Dir;          // empty = the current directory
    bool ServeHidden = false; // also serve names beginning with "."
    std::string Error;
};

// Reads the arguments after the program name.
[[nodiscard]] TServeOptions ParseServeOptions(std::span<const std::string_view> args);

// The text --help prints, ending in a line feed.
[[nodiscard]] std::string ServeUsageText();
