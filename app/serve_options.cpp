/*
 * Turns the argument list after the program name into a TServeOptions in one pass that reads
 * options and at most one folder. A help or version request returns at once, and any malformed
 * argument returns a usage error in place of the options read so far. The port is checked only
 * after the pass, so its default and a given value are tested alike. The address and folder are
 * passed on unchecked.
 */
#include "app/serve_options.h"

namespace {

// Starts from default options, so apart from Action and Error every field keeps its default.
TServeOptions UsageError(std::string message)
{
    TServeOptions result;
    result.Action = TServeAction::saUsageError;
    result.Error = std::move(message);
    return result;
}

// A port as the listening layer takes it: decimal digits only, no sign, no
// blanks, and a value that fits 16 bits.
bool IsPortNumber(std::string_view text)
{
    constexpr unsigned kMaxPort = 65535;
    if (text.empty())
        return false;
    // Checking after each digit keeps value from overflowing, because it never exceeds 65535
    // before the next multiplication. For "65536", value reaches 6553 and then 65536, which fails.
    // Leading zeros pass, so "0080" is accepted as 80.
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > kMaxPort)
            return false;
    }
    return true;
}

} // namespace

TServeOptions ParseServeOptions(std::span<const std::string_view> args)
{
    TServeOptions result;
    bool haveDir = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Anything after "--", an empty argument, one not starting with "-", and a lone "-" are
        // all taken as the folder, so "-" gives Dir "-".
        if (optionsEnded || arg.empty() || arg.front() != '-' || arg == "-") {
            if (haveDir)
                return UsageError("more than one folder given: '" + std::string(arg) + "'");
            result.Dir = std::string(arg);
            haveDir = true;
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            // Returning here skips the later arguments and the port check, so "--help --bogus"
            // still prints help.
            result.Action = TServeAction::saHelp;
            return result;
        }
        if (arg == "--version") {
            result.Action = TServeAction::saVersion;
            return result;
        }
        if (arg == "--hidden") {
            result.ServeHidden = true;
            continue;
        }

        // The two options with a value, as "--name value" or "--name=value".
        const std::size_t eq = arg.find('=');
        // Without "=", eq is npos and name is the whole argument. "--port=" gives an empty value
        // that then fails the port check, while "--addr=" leaves Addr empty.
        const std::string_view name = arg.substr(0, eq);
        std::string* target = nullptr;
        if (name == "--addr")
            target = &result.Addr;
        else if (name == "--port")
            target = &result.Port;
        else
            return UsageError("unknown option '" + std::string(arg) + "'");
        if (eq != std::string_view::npos) {
            *target = std::string(arg.substr(eq + 1));
        } else {
            // Only a missing next argument fails. The next argument is taken as the value even
            // when it starts with "-", so "--addr --hidden" sets Addr to "--hidden".
            if (i + 1 >= args.size())
                return UsageError("option '" + std::string(name) + "' needs a value");
            *target = std::string(args[++i]);
        }
    }
    // A repeated --port keeps its last value, and only that one is checked.
    if (!IsPortNumber(result.Port))
        return UsageError("invalid port '" + result.Port + "': give a number from 0 to 65535");
    return result;
}

std::string ServeUsageText()
{
    std::string text;
    text += "Usage: tamberlux-serve [--addr ADDR] [--port PORT] [--hidden] [DIR]\n";
    text += "Serve the folder DIR (default: the current directory) over HTTP until\n";
    text += "interrupted (Ctrl+C) or terminated.\n";
    text += "\n";
    text += "  --addr ADDR   IPv4 address to listen on (default ";
    text += kServeDefaultAddr;
    text += ")\n";
    text += "  --port PORT   TCP port to listen on (default ";
    text += kServeDefaultPort;
    text += "; 0 picks a free port)\n";
    text += "  --hidden      also serve files and folders whose names begin with \".\"\n";
    text += "  -h, --help    show this help and exit\n";
    text += "      --version show the version and exit\n";
    text += "\n";
    text += "Once listening it prints one line, \"Serving DIR at http://ADDR:PORT/\".\n";
    text += "Folders without an index.html are answered with a listing.\n";
    return text;
}
