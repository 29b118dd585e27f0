/*
 * Provides the raw loopback client and the gtest fixture behind the HTTP integration tests. The
 * fixture creates a temporary document root, builds the server as the program configures it,
 * starts it on a port the system picks, and after the test destroys it and drains the loop before
 * removing the directory. A TRawClient connects in blocking mode and then switches to
 * non-blocking. Write sends and, while the kernel buffer is full, drains the loop so the server
 * can read. Pump appends whatever arrived to FReceived, and ReadAnswer cuts one answer (header
 * lines, then a Content-Length body) off the front of that buffer. Connect needs StartServer to
 * have run first, because that is where the port is read.
 */
#include "integration/support/http_server_fixture.h"

#include "util/http_date.h"

#include "net/message_loop.h"
#include "util/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

// The result is negative once the deadline has passed. Write compares it with 0ms to give up.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
}

} // namespace

// --- THttpAnswer ---------------------------------------------------------------------

std::string THttpAnswer::Field(std::string_view name) const
{
    // Index 0 is the status line and is skipped. The name matches without regard to case, and the
    // first match wins. Leading spaces are stripped but trailing ones are kept. A missing field
    // gives an empty string, the same as a present empty field, which is why HasField exists.
    for (std::size_t i = 1; i < Lines.size(); ++i) {
        const std::string_view line = Lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !AsciiEqualNoCase(line.substr(0, colon), name))
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        return std::string(value);
    }
    return {};
}

bool THttpAnswer::HasField(std::string_view name) const
{
    for (std::size_t i = 1; i < Lines.size(); ++i) {
        const std::string_view line = Lines[i];
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && AsciiEqualNoCase(line.substr(0, colon), name))
            return true;
    }
    return false;
}

// --- TRawClient ----------------------------------------------------------------------

TRawClient::TRawClient(std::uint16_t port)
{
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listener's backlog completes the handshake by itself, so a
    // blocking connect returns without the loop running.
    if (::connect(FFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(FFd);
        throw std::runtime_error("connect failed");
    }
    // These options are set after the connect, so the connect itself stays blocking. With
    // O_NONBLOCK, Pump's recv returns EAGAIN instead of waiting when nothing has arrived.
    const int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(FFd, F_SETFL, ::fcntl(FFd, F_GETFL) | O_NONBLOCK);
}

TRawClient::~TRawClient()
{
    if (FFd >= 0)
        ::close(FFd);
}

bool TRawClient::Write(std::string_view bytes, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send on a connection the server has closed fail with an error
        // instead of raising SIGPIPE.
        const ssize_t sent = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // The kernel's buffer is full: let the server read (and answer).
        Pump();
        if (Left(deadline) <= 0ms)
            return false;
        // Waits until a zero-timeout poll reports the socket writable again, or until the time
        // left runs out.
        DrainLoopUntil(
            [this] {
                pollfd pfd{FFd, POLLOUT, 0};
                return ::poll(&pfd, 1, 0) > 0;
            },
            Left(deadline), {FFd}, {FFd});
    }
    return true;
}

void TRawClient::Pump()
{
    char buffer[65536];
    for (;;) {
        // The loop reads until recv stops giving data. A return of 0 means the peer closed, and
        // ECONNRESET marks both reset and EOF. EAGAIN and other errors return with no flag set.
        const ssize_t got = ::recv(FFd, buffer, sizeof buffer, 0);
        if (got > 0) {
            FReceived.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            FEof = true;
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET) {
            FReset = true;
            FEof = true;
        }
        return;
    }
}

bool TRawClient::WaitFor(const std::function<bool(const std::string&)>& predicate,
                         std::chrono::milliseconds timeout)
{
    // The predicate is checked once more after the wait, because the wait also stops at EOF. A
    // connection that closes before the answer is complete therefore returns false.
    return DrainLoopUntil(
               [&] {
                   Pump();
                   return predicate(FReceived) || FEof;
               },
               timeout, {FFd}) &&
           predicate(FReceived);
}

bool TRawClient::ReadAnswer(THttpAnswer& answer, bool headOnly, std::chrono::milliseconds timeout)
{
    answer = THttpAnswer{};
    if (!WaitFor([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; },
                 timeout))
        return false;
    // With "HTTP/1.1 200 OK\r\n\r\n", the blank line is found at 15, so end is 19. The loop takes
    // the line from 0 to 15, moves pos to 17, and stops because 19 is not below 19, so the blank
    // line never becomes a line.
    const std::size_t end = FReceived.find("\r\n\r\n") + 4;
    answer.HeaderBlock = FReceived.substr(0, end);
    std::size_t pos = 0;
    while (pos + 2 < end) {
        const std::size_t eol = FReceived.find("\r\n", pos);
        answer.Lines.push_back(FReceived.substr(pos, eol - pos));
        pos = eol + 2;
    }
    // For HEAD the Content-Length describes a body that is not sent, so it is ignored. Without the
    // field, the body is taken as empty.
    std::size_t bodyLength = 0;
    if (!headOnly && answer.HasField("Content-Length"))
        bodyLength = std::stoull(answer.Field("Content-Length"));
    if (!WaitFor([&](const std::string& r) { return r.size() >= end + bodyLength; }, timeout))
        return false;
    answer.Body = FReceived.substr(end, bodyLength);
    // Only this answer's bytes are removed, so a pipelined answer that has already arrived stays
    // at the front for the next call.
    FReceived.erase(0, end + bodyLength);
    return true;
}

bool TRawClient::WaitClosed(std::chrono::milliseconds timeout)
{
    return DrainLoopUntil(
        [this] {
            Pump();
            return FEof;
        },
        timeout, {FFd});
}

// Half-closes the connection, so the server sees EOF while the client can still read.
void TRawClient::ShutdownWrite()
{
    ::shutdown(FFd, SHUT_WR);
}

// --- HttpServerTest ------------------------------------------------------------------

void HttpServerTest::SetUp()
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tamberlux-http-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place. A failed ASSERT returns from SetUp.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FDocRoot = pattern;
    // The server as the program configures it, listening on a free port of
    // the loopback address; a test changes what it tests on top.
    FMimeTypes = std::make_unique<TMimeTypesList>();
    ConfigureMimeTypes(*FMimeTypes);
    FServer = std::make_unique<THttpServer>();
    ConfigureHttpServer(*FServer, *FMimeTypes);
    FServer->SetAddr("127.0.0.1");
    // Port "0" lets the system choose a port. StartServer reads the chosen one back from BindPort.
    FServer->SetPort("0");
    FServer->SetDocDir(FDocRoot);
    FServer->SetPersistentHeader(kTamberluxPersistentHeader);
}

void HttpServerTest::TearDown()
{
    // Objects are destroyed in the reverse order of their creation.
    FServer.reset();
    FMimeTypes.reset();
    // Let what the server posted before it went away be dropped.
    while (TMessageLoop::ForCurrentThread().ProcessPending()) {
    }
    // The error_code overload keeps remove_all from throwing. A failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(FDocRoot, ec);
}

void HttpServerTest::StartServer()
{
    FServer->Start(false);
    FPort = static_cast<std::uint16_t>(std::stoi(FServer->BindPort()));
    ASSERT_NE(FPort, 0);
}

std::string HttpServerTest::WriteFile(std::string_view relativeName, std::string_view content)
{
    const std::filesystem::path path = std::filesystem::path(FDocRoot) / relativeName;
    std::filesystem::create_directories(path.parent_path());
    // An existing file is overwritten. The full path is returned.
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path.string();
}

std::string HttpServerTest::MakeDir(std::string_view relativeName)
{
    const std::filesystem::path path = std::filesystem::path(FDocRoot) / relativeName;
    std::filesystem::create_directories(path);
    return path.string();
}

std::unique_ptr<TRawClient> HttpServerTest::Connect()
{
    return std::make_unique<TRawClient>(FPort);
}

// EXPECT rather than ASSERT lets the test go on, with whatever part of the answer was read.
THttpAnswer HttpServerTest::Exchange(TRawClient& client, std::string_view request, bool headOnly)
{
    THttpAnswer answer;
    EXPECT_TRUE(client.Write(request));
    EXPECT_TRUE(client.ReadAnswer(answer, headOnly)) << "no complete answer to: " << request;
    return answer;
}

// Requires exactly one Date line whose value parses as an HTTP date. It returns the block with
// that whole line, including its CRLF, removed.
std::string UndatedHeaderBlock(const THttpAnswer& answer)
{
    std::string block = answer.HeaderBlock;
    const std::size_t date = block.find("\r\nDate: ");
    EXPECT_NE(date, std::string::npos) << block;
    if (date == std::string::npos)
        return block;
    EXPECT_EQ(block.find("\r\nDate: ", date + 2), std::string::npos) << block;
    const std::size_t end = block.find("\r\n", date + 2);
    std::int64_t seconds = 0;
    // date + 8 skips "\r\nDate: ".
    EXPECT_TRUE(ParseHttpDate(block.substr(date + 8, end - date - 8), seconds)) << block;
    // This erases from the D up to and including the CRLF at end.
    block.erase(date + 2, end - date);
    return block;
}
