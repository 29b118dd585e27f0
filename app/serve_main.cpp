// tamberlux-serve: the Tamberlux server without a window.
//
// It serves one folder with the settings the window uses, prints one line
// once it listens, and runs the engine's message loop until SIGINT or
// SIGTERM. The signals are taken through a signalfd that the loop watches
// like any socket, so stopping happens from the loop, between two events,
// and nothing has to be done inside a signal handler.

#include "app/serve_options.h"
#include "http/http_program_settings.h"
#include "http/http_server.h"
#include "mime/mime_types.h"
#include "net/fd_limit.h"
#include "net/message_loop.h"
#include "net/socket_platform.h"
#include "net/unique_fd.h"

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void PrintError(std::string_view text)
{
    std::cerr << kServeProgramName << ": " << text << '\n';
}

// The folder as an absolute name without links or dot segments, so the
// server's outside-root test compares against the folder that is really
// served. Empty (after reporting why) when it is not a folder.
std::string CanonicalFolder(const std::string& dir)
{
    struct TFree
    {
        void operator()(char* p) const { std::free(p); }
    };
    const std::unique_ptr<char, TFree> real(::realpath(dir.c_str(), nullptr));
    if (!real) {
        PrintError("cannot serve '" + dir + "': " + std::strerror(errno));
        return {};
    }
    struct stat st
    {
    };
    if (::stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        PrintError("cannot serve '" + dir + "': " + std::strerror(ENOTDIR));
        return {};
    }
    return real.get();
}

// A signalfd for SIGINT and SIGTERM. The signals are blocked first, for the
// whole process, before any thread exists, so that they can only arrive
// through the descriptor.
TUniqueFd OpenStopSignalFd()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return TUniqueFd();
    return TUniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

int Serve(const TServeOptions& options)
{
    const std::string folder = CanonicalFolder(options.Dir.empty() ? "." : options.Dir);
    if (folder.empty())
        return kExitFailure;

    const TUniqueFd stopSignals = OpenStopSignalFd();
    if (!stopSignals) {
        PrintError(std::string("cannot watch signals: ") + std::strerror(errno));
        return kExitFailure;
    }
    RaiseOpenFileLimit();

    // A handler's failure costs its connection, never the process, and is
    // never silent.
    ReportBackgroundExceptions(
        [](const std::exception& e) { PrintError(std::string("background exception: ") + e.what()); });

    TMimeTypesList mimeTypes;
    ConfigureMimeTypes(mimeTypes);
    THttpServer server;
    ConfigureHttpServer(server, mimeTypes);
    server.SetServeHidden(options.ServeHidden);
    try {
        StartHttpServer(server, folder, options.Port, options.Addr);
    } catch (const std::exception& e) {
        PrintError(e.what());
        return kExitFailure;
    }
    std::cout << "Serving " << folder << " at http://" << server.Addr() << ':' << server.BindPort()
              << '/' << std::endl;

    TMessageLoop& loop = TMessageLoop::ForCurrentThread();
    const int signalFd = stopSignals.Get();
    loop.WatchFd(signalFd, EPOLLIN, [&server, signalFd](std::uint32_t) {
        signalfd_siginfo info{};
        bool stop = false;
        while (::read(signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
            stop = true;
        if (stop) {
            server.Stop();
            server.PostQuitMessage();
        }
    });
    server.MessageLoop();
    loop.UnwatchFd(signalFd);
    server.Stop();
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    // Standard output may be a pipe whose reader is gone: the line it could
    // not print must not end the server.
    IgnoreBrokenPipeSignal();
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const TServeOptions options = ParseServeOptions(args);
    switch (options.Action) {
    case TServeAction::saHelp:
        std::cout << ServeUsageText();
        return kExitOk;
    case TServeAction::saVersion:
        std::cout << kServeVersionText << '\n';
        return kExitOk;
    case TServeAction::saUsageError:
        PrintError(options.Error);
        std::cerr << "Try '" << kServeProgramName << " --help' for more information.\n";
        return kExitUsage;
    case TServeAction::saServe:
        break;
    }
    try {
        return Serve(options);
    } catch (const std::exception& e) {
        PrintError(e.what());
        return kExitFailure;
    }
}
