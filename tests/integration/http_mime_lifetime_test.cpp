// A server whose content-type table was destroyed before it keeps serving:
// answers fall back to the built-in types instead of reading a table that
// is gone.

#include "integration/support/http_server_fixture.h"
#include "mime/mime_types.h"

#include <memory>

TEST_F(HttpServerTest, TableDestroyedBeforeTheServerIsNoLongerUsed)
{
    WriteFile("notes.custom", "n");
    auto table = std::make_unique<TMimeTypesList>();
    ASSERT_TRUE(table->LoadContentTypes({".custom=text/x-custom"}));
    Server().SetMimeTypesList(table.get());
    StartServer();

    auto client = Connect();
    const THttpAnswer before = Exchange(*client, "GET /notes.custom HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(before.Field("Content-Type"), "text/x-custom");

    table.reset();
    const THttpAnswer after = Exchange(*client, "GET /notes.custom HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_FALSE(after.Lines.empty());
    EXPECT_EQ(after.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(after.Field("Content-Type"), FallbackContentType("notes.custom"));
}
