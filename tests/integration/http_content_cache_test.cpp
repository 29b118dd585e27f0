// Small files answered from the content cache over real sockets: the bytes
// on the wire are always what the file holds now, whatever changed between
// two requests, and the answer's header block is the one an opened file gets.

#include "integration/support/http_server_fixture.h"

#include "util/file_content_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

class HttpContentCacheTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        // The files are written by the test moments before they are asked
        // for: let them in at once, so that the cache is really in play.
        TFileContentCache::ForThisThread().SetSettleTime(std::chrono::seconds(0));
        StartServer();
        FClient = Connect();
    }
    void TearDown() override
    {
        FClient.reset();
        TFileContentCache::ForThisThread().SetSettleTime(TFileContentCache::kSettleTime);
        HttpServerTest::TearDown();
    }

    THttpAnswer Get(const std::string& path)
    {
        return Exchange(*FClient, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    }

    static void RestoreTimes(const std::string& path, const struct stat& from)
    {
        const timespec times[2] = {from.st_atim, from.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    std::unique_ptr<TRawClient> FClient;
};

TEST_F(HttpContentCacheTest, CachedAnswerEqualsTheOpenedFilesAnswer)
{
    WriteFile("page.html", "<p>hello</p>");
    const THttpAnswer first = Get("/page.html");
    const THttpAnswer second = Get("/page.html");
    EXPECT_EQ(second.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(second.Body, "<p>hello</p>");
    EXPECT_EQ(UndatedHeaderBlock(second), UndatedHeaderBlock(first));
    EXPECT_EQ(second.Field("Content-Type"), "text/html");

    // Ranges and conditions work on the cached bytes as on the file.
    const THttpAnswer range = Exchange(
        *FClient, "GET /page.html HTTP/1.1\r\nHost: h\r\nRange: bytes=3-7\r\n\r\n");
    EXPECT_EQ(range.StatusLine(), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(range.Body, "hello");
    const THttpAnswer notModified = Exchange(
        *FClient, "GET /page.html HTTP/1.1\r\nHost: h\r\nIf-None-Match: " +
                      first.Field("ETag") + "\r\n\r\n",
        true);
    EXPECT_EQ(notModified.StatusLine(), "HTTP/1.1 304 Not Modified");
}

TEST_F(HttpContentCacheTest, WireAlwaysCarriesWhatTheFileHoldsNow)
{
    const std::string path = WriteFile("f.txt", "AAAA");
    ASSERT_EQ(Get("/f.txt").Body, "AAAA");
    ASSERT_EQ(Get("/f.txt").Body, "AAAA");

    // Same size, modification time set back: only the change time tells.
    struct stat before = {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    WriteFile("f.txt", "BBBB");
    RestoreTimes(path, before);
    EXPECT_EQ(Get("/f.txt").Body, "BBBB");

    // Replaced by another file through a rename.
    const std::string other = WriteFile("other.tmp", "CCCC");
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(Get("/f.txt").Body, "CCCC");

    // Grown, shrunk, removed.
    WriteFile("f.txt", "DDDDDD");
    EXPECT_EQ(Get("/f.txt").Body, "DDDDDD");
    WriteFile("f.txt", "E");
    EXPECT_EQ(Get("/f.txt").Body, "E");
    std::filesystem::remove(path);
    EXPECT_EQ(Get("/f.txt").StatusLine(), "HTTP/1.1 404 Not Found");
}

} // namespace
