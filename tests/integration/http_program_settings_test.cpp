// The server set-up both programs share, which the integration tests run
// too: a failing handler is reported through the callback the program
// installed and costs only its own connection, and content types come from
// the shipped table.

#include "http/http_program_settings.h"
#include "http/http_server.h"
#include "integration/support/http_server_fixture.h"
#include "mime/mime_types.h"
#include "net/bg_report.h"

#include <stdexcept>
#include <string>
#include <vector>

class ServerSetupTest : public HttpServerTest
{
protected:
    void TearDown() override
    {
        SetReportUnhandledMode(0);
        SetApplicationExceptionHandler({});
        HttpServerTest::TearDown();
    }
};

TEST_F(ServerSetupTest, HandlerExceptionIsReportedAndEndsOnlyItsConnection)
{
    std::vector<std::string> reports;
    ReportBackgroundExceptions([&](const std::exception& e) { reports.emplace_back(e.what()); });
    TMimeTypesList mimeTypes;
    ConfigureMimeTypes(mimeTypes);
    ConfigureHttpServer(Server(), mimeTypes);
    WriteFile("a.txt", "a");
    Server().OnGetDocument = [](THttpServer&, THttpConnection& client, THttpGetFlag&) {
        if (client.Path() == "/fail")
            throw std::runtime_error("handler failed");
    };
    StartHttpServer(Server(), DocRoot(), "0", "127.0.0.1");
    const auto port = static_cast<std::uint16_t>(std::stoi(Server().BindPort()));

    TRawClient failing(port);
    ASSERT_TRUE(failing.Write("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(failing.WaitClosed());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.front(), "handler failed");

    TRawClient next(port);
    ASSERT_TRUE(next.Write("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    THttpAnswer answer;
    ASSERT_TRUE(next.ReadAnswer(answer));
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ServerSetupTest, TestServerAnswersWithTheShippedContentTypes)
{
    // The fixture's server is configured as the programs configure theirs:
    // known types from the built-in table, the rest as octet-stream.
    struct Case
    {
        const char* file;
        const char* contentType;
    };
    const Case cases[] = {
        {"page.html", "text/html"},
        {"notes.txt", "text/plain"},
        {"photo.png", "image/png"},
        {"data.unknownext", "application/octet-stream"},
        {"noextension", "application/octet-stream"},
    };
    for (const Case& c : cases)
        WriteFile(c.file, "x");
    StartServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto client = Connect();
        const THttpAnswer answer =
            Exchange(*client, std::string("GET /") + c.file + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.Field("Content-Type"), c.contentType);
    }
}
