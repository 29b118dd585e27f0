// The server set-up both programs share: a failing handler is reported
// through the callback the program installed, and costs only its own
// connection.

#include "app/server_setup.h"
#include "http/http_server.h"
#include "integration/support/http_server_fixture.h"
#include "mime/mime_types.h"
#include "net/bg_report.h"

#include <stdexcept>
#include <string>
#include <vector>

// Fixture on top of HttpServerTest whose TearDown puts the process-wide report settings back, so
// whatever a test installed is not left in place for the next one.
class ServerSetupTest : public HttpServerTest
{
protected:
    void TearDown() override
    {
        // Both settings are cleared before the base fixture's TearDown, while the server fixture
        // still exists.
        SetReportUnhandledMode(0);
        SetApplicationExceptionHandler({});
        HttpServerTest::TearDown();
    }
};

TEST_F(ServerSetupTest, HandlerExceptionIsReportedAndEndsOnlyItsConnection)
{
    std::vector<std::string> reports;
    // The lambda holds reports by reference and appends each what() text, so the size checks below
    // count reports one for one.
    ReportBackgroundExceptions([&](const std::exception& e) { reports.emplace_back(e.what()); });
    TMimeTypesList mimeTypes;
    ConfigureMimeTypes(mimeTypes);
    ConfigureHttpServer(Server(), mimeTypes);
    WriteFile("a.txt", "a");
    // Only the path /fail throws; any other path falls through to the normal document handling,
    // which serves a.txt from the document root.
    Server().OnGetDocument = [](THttpServer&, THttpConnection& client, THttpGetFlag&) {
        if (client.Path() == "/fail")
            throw std::runtime_error("handler failed");
    };
    // Port "0" lets the system choose; BindPort then gives the chosen port as text, converted on
    // the next line.
    StartHttpServer(Server(), DocRoot(), "0", "127.0.0.1");
    const auto port = static_cast<std::uint16_t>(std::stoi(Server().BindPort()));

    TRawClient failing(port);
    ASSERT_TRUE(failing.Write("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The failing request gets no answer: the server is expected to close that connection.
    EXPECT_TRUE(failing.WaitClosed());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.front(), "handler failed");

    // A fresh connection after the failure must still be served, and the count staying at 1 shows
    // a good request adds no report.
    TRawClient next(port);
    ASSERT_TRUE(next.Write("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    THttpAnswer answer;
    ASSERT_TRUE(next.ReadAnswer(answer));
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(reports.size(), 1u);
}
