#pragma once
// Test support for the HTTP server over real loopback sockets.
//
// HttpServerTest gives a test a temporary document folder and a THttpServer
// configured as the window configures it (127.0.0.1, port 0 so the kernel
// picks a free one, directory listings on), started by StartServer. Tests
// talk to it through TRawClient, a plain socket that writes exact bytes and
// collects what comes back. Everything runs on the test's thread: the
// client's socket is non-blocking, and every wait drives the message loop
// until the bytes it waits for have arrived, so server and client take turns
// without threads or sleeps.

#include "http/http_program_settings.h"
#include "http/http_server.h"
#include "mime/mime_types.h"
#include "net/support/loop_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;

// One HTTP answer as it arrived: the header block split into lines (CR LF
// removed, the empty line not included) and the body.
struct THttpAnswer
{
    std::string HeaderBlock; // the raw bytes up to and including the empty line
    std::vector<std::string> Lines;
    std::string Body;

    const std::string& StatusLine() const { return Lines.at(0); }
    // The value of the first field of that name (ASCII case ignored); empty
    // when absent.
    std::string Field(std::string_view name) const;
    bool HasField(std::string_view name) const;
};

// The header block without its Date line, after checking that the answer
// carries exactly one, holding an HTTP date: for comparing whole blocks.
std::string UndatedHeaderBlock(const THttpAnswer& answer);

// A client socket on 127.0.0.1 that writes exact bytes.
class TRawClient
{
public:
    explicit TRawClient(std::uint16_t port);
    ~TRawClient();
    TRawClient(const TRawClient&) = delete;
    TRawClient& operator=(const TRawClient&) = delete;

    int Fd() const { return FFd; }

    // Writes all bytes, driving the loop while the kernel's buffer is full.
    // False when the server closed or reset the connection meanwhile.
    bool Write(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
    // Takes what is readable now into Received(); notes the end of the
    // stream and a reset.
    void Pump();
    // Drives the loop until predicate(Received()) holds (or the stream ends
    // and it still does not).
    bool WaitFor(const std::function<bool(const std::string&)>& predicate,
                 std::chrono::milliseconds timeout = 5s);
    // Reads one complete answer off the front of what arrived: the header
    // block, then Content-Length bytes of body unless headOnly. False on
    // timeout or when the stream ended first.
    bool ReadAnswer(THttpAnswer& answer, bool headOnly = false,
                    std::chrono::milliseconds timeout = 5s);
    // Drives the loop until the server has closed the connection (end of
    // stream or reset).
    bool WaitClosed(std::chrono::milliseconds timeout = 5s);
    // Half-closes the sending side.
    void ShutdownWrite();

    const std::string& Received() const { return FReceived; }
    bool Eof() const { return FEof; }
    bool Reset() const { return FReset; }

private:
    int FFd = -1;
    std::string FReceived;
    bool FEof = false;
    bool FReset = false;
};

class HttpServerTest : public ::testing::Test
{
protected:
    // What the program adds to every answer.
    static constexpr std::string_view kCorsHeader = kTamberluxPersistentHeader;

    void SetUp() override;
    void TearDown() override;

    // Starts listening (port 0) and records the bound port.
    void StartServer();
    std::uint16_t Port() const { return FPort; }
    THttpServer& Server() { return *FServer; }

    // The temporary document folder (absolute, no trailing "/").
    const std::string& DocRoot() const { return FDocRoot; }
    // Creates a file below the document folder (folders made as needed);
    // returns its full name.
    std::string WriteFile(std::string_view relativeName, std::string_view content);
    std::string MakeDir(std::string_view relativeName);

    std::unique_ptr<TRawClient> Connect();
    // Sends request and reads one answer.
    THttpAnswer Exchange(TRawClient& client, std::string_view request, bool headOnly = false);

    bool RunUntil(const std::function<bool()>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return DrainLoopUntil(predicate, timeout);
    }

private:
    std::string FDocRoot;
    // The program's table; destroyed after the server that looks types up
    // in it.
    std::unique_ptr<TMimeTypesList> FMimeTypes;
    std::unique_ptr<THttpServer> FServer;
    std::uint16_t FPort = 0;
};
