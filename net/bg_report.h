#pragma once
// The last stop of a background exception.
//
// An exception that escapes an event handler is caught by the message
// routing and goes to the component's OnBgException. One that no handler
// takes, and one that a step of that handling raises in turn, ends here. A
// program decides, per thread, what happens to it: mode 0 (every thread
// starts with it) drops it, mode 1 passes it to the application handler when
// one is installed, mode 2 writes "Exception: " and its message to stderr.

#include <cstdint>
#include <exception>
#include <functional>

void ReportUnhandled(const std::exception& e);
// For a throw of something that is not a std::exception.
void ReportUnhandledUnknown();
void SetReportUnhandledMode(std::uint8_t mode);
void SetApplicationExceptionHandler(std::function<void(const std::exception& e)> handler);
