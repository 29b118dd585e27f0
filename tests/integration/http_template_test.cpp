// Template pages end to end: an OnGetDocument handler answers with
// AnswerPage, its tags and table rows filled in, through the stream answer.

#include "integration/support/http_server_fixture.h"

#include <string>

namespace {

// The TABLE_ROWS block is named items here, while the row handler below matches ITEMS, and the
// expected page still has its three rows, so the name reaches the handler in upper case.
const std::string kTemplate = "<html><body><h1><#TITLE></h1><ul>"
                              "<#TABLE_ROWS items><li><#ITEM></li><#/TABLE_ROWS>"
                              "</ul></body></html>\r\n";

// The header block with the Date line's value blanked.
std::string WithoutDate(const THttpAnswer& answer)
{
    std::string block;
    // Lines holds the status line and header lines without the blank line, so each one gets its
    // CRLF back and the final CRLF closes the block. Only the Date value is replaced, because it
    // changes between answers.
    for (const std::string& line : answer.Lines)
        block += (line.starts_with("Date: ") ? std::string("Date: *") : line) + "\r\n";
    return block + "\r\n";
}

} // namespace

class HttpTemplateTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        WriteFile("templates/page.html", kTemplate);
        Server().SetTemplateDir(DocRoot() + "/templates");
        // The row handler is set on the connection before AnswerPage is called, since the rows of
        // the table are filled in through it.
        Server().OnGetDocument = [](THttpServer&, THttpConnection& client, THttpGetFlag& flags) {
            client.OnGetRowData = [](THttpConnection&, std::string_view tableName, int row,
                                     TStringIndex& tagData, bool& more, void*) {
                // Rows 1 to 3 each add an ITEM tag and set more. At row 4 nothing is added and
                // more is left as it came in, and the expected page shows that this ends the table
                // after three items.
                if (tableName == "ITEMS" && row <= 3) {
                    tagData.Add("ITEM", "item " + std::to_string(row));
                    more = true;
                }
            };
            if (client.Path() == "/page")
                client.AnswerPage(flags, "", "X-Page: yes\r\n", "page.html", nullptr,
                                  {"TITLE", "Hello & welcome"});
            else if (client.Path() == "/missing")
                client.AnswerPage(flags, "404 Not Found", "", "nowhere.html", nullptr, {});
        };
        // HEAD runs the same handler, so its header can be compared line for line with the GET
        // answer.
        Server().OnHeadDocument = Server().OnGetDocument;
        StartServer();
    }
};

TEST_F(HttpTemplateTest, HandlerAnswersWithFilledPage)
{
    const std::string page = "<html><body><h1>Hello & welcome</h1><ul>"
                             "<li>item 1</li><li>item 2</li><li>item 3</li>"
                             "</ul></body></html>\r\n";
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET /page HTTP/1.1\r\nHost: t\r\n\r\n");
    // The length is that of the filled page, with the tag value inserted unescaped. The handler's
    // X-Page header comes after Date and before kCorsHeader.
    EXPECT_EQ(WithoutDate(answer), "HTTP/1.1 200 OK\r\n"
                                   "Content-Type: text/html\r\n"
                                   "Content-Length: " +
                                       std::to_string(page.size()) +
                                       "\r\n"
                                       "Accept-Ranges: bytes\r\n"
                                       "Date: *\r\n"
                                       "X-Page: yes\r\n" +
                                       std::string(kCorsHeader) + "\r\n");
    EXPECT_EQ(answer.Body, page);

    // HEAD: the same header, no body; the connection goes on.
    const THttpAnswer head = Exchange(*client, "HEAD /page HTTP/1.1\r\nHost: t\r\n\r\n", true);
    // headOnly stops ReadAnswer from waiting for the Content-Length bytes that HEAD does not send.
    EXPECT_EQ(WithoutDate(head), WithoutDate(answer));
    // A full page right after the HEAD shows that no body bytes were left on the connection.
    EXPECT_EQ(Exchange(*client, "GET /page HTTP/1.1\r\nHost: t\r\n\r\n").Body, page);
}

TEST_F(HttpTemplateTest, MissingTemplateGivesErrorPageWithCallersStatus)
{
    auto client = Connect();
    const THttpAnswer answer = Exchange(*client, "GET /missing HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 404 Not Found");
    // A template that cannot be opened still answers with the caller's status line, and the body
    // is an error page that names the file.
    EXPECT_TRUE(answer.Body.starts_with("<HTML><BODY>\r\nUnable to open '")) << answer.Body;
    EXPECT_NE(answer.Body.find("nowhere.html"), std::string::npos);
    EXPECT_EQ(answer.Field("Content-Length"), std::to_string(answer.Body.size()));
}
