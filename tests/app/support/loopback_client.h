#pragma once
// Blocking loopback clients for the window's tests. The server runs in the
// test thread inside Qt's event loop, so every client runs in a thread of
// its own while the test thread spins Qt's loop (WhileQtRuns).

#include "net/unique_fd.h"

#include <QTest>
#include <QtGlobal>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tamberlux_test {

// Client sockets give up after this long instead of hanging a failed test;
// no assertion depends on it.
inline constexpr int kClientTimeoutSec = 20;
inline constexpr int kWaitMs = 20000;

// A socket that closes itself.
using TTestFd = TUniqueFd;

// A listening socket on 127.0.0.1; port 0 lets the kernel choose.
TTestFd ListenOn(quint16 port);
quint16 PortOf(const TTestFd& fd);
// Distinct ports that nobody listened on a moment ago.
std::vector<quint16> FreePorts(int count);
// A connected client socket (IPv4 address text), or an invalid one with
// errno set.
TTestFd Connect(quint16 port, const char* address = "127.0.0.1");
bool SendAll(const TTestFd& fd, const std::string& bytes);
// Everything until the peer closes (or the safety timeout ends the wait).
std::string ReceiveAll(const TTestFd& fd);
bool RefusesConnections(quint16 port);
bool Contains(const std::string& text, const std::string& part);

// Runs a blocking client in a thread while Qt's loop, and with it the server,
// keeps running in the test thread.
template <class TWork> auto WhileQtRuns(TWork work)
{
    std::atomic<bool> done{false};
    decltype(work()) result{};
    std::thread client([&] {
        result = work();
        done = true;
    });
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, kWaitMs);
    client.join();
    if (!finished)
        qWarning("client did not finish while the window's loop ran");
    return result;
}

// An HTTP/1.1 GET of path on a new connection, read until the answer holds
// until; the connection is returned open (kept alive), or invalid when any
// step fails.
TTestFd GetAndKeepOpen(quint16 port, const std::string& path, const std::string& until);

// One HTTP/1.0 GET; the server closes the connection after the answer.
std::string HttpGet(quint16 port, const std::string& path, const char* address = "127.0.0.1");

struct THttpAnswer
{
    std::string StatusLine;
    std::string Header; // the lines after the status line, through the empty line
    std::string Body;
};

THttpAnswer Split(const std::string& answer);

} // namespace tamberlux_test
