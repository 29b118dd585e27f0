/*
 * Ends the path of an unhandled exception by a mode chosen per thread: mode 1 calls the
 * process-wide application handler, mode 2 prints the message to stderr, and any other value drops
 * it. The mode is thread_local, while the handler is shared by all threads and guarded by a mutex.
 */
#include "net/bg_report.h"

#include <iostream>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace {

constexpr const char* kTextUnknownException = "Exception of unknown type";

thread_local std::uint8_t tReportMode = 0;

std::mutex gAppHandlerLock;
std::function<void(const std::exception&)> gAppHandler;

} // namespace

void ReportUnhandled(const std::exception& e)
{
    switch (tReportMode) {
    case 1: {
        // The handler is copied out under the lock and called after the lock is released. A
        // handler that installs another handler, or one that blocks, therefore cannot deadlock
        // with SetApplicationExceptionHandler.
        std::function<void(const std::exception&)> handler;
        {
            std::scoped_lock lock(gAppHandlerLock);
            handler = gAppHandler;
        }
        if (!handler)
            break;
        // The report is the end of the road: a failing handler must not
        // send the exception back into the loop.
        try {
            handler(e);
        } catch (const std::exception& inner) {
            std::cerr << "Exception: " << e.what() << '\n'
                      << "Exception in the exception handler: " << inner.what() << '\n';
        }
        break;
    }
    case 2:
        std::cerr << "Exception: " << e.what() << '\n';
        break;
    default:
        break;
    }
}

void ReportUnhandledUnknown()
{
    ReportUnhandled(std::runtime_error(kTextUnknownException));
}

void SetReportUnhandledMode(std::uint8_t mode)
{
    tReportMode = mode;
}

void SetApplicationExceptionHandler(std::function<void(const std::exception& e)> handler)
{
    std::scoped_lock lock(gAppHandlerLock);
    gAppHandler = std::move(handler);
}
