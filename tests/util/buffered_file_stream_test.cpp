#include "util/buffered_file_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A fresh directory below the system's temp folder, removed with its contents.
class TempDir
{
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tmbx-fs-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        FPath = tmpl;
    }
    ~TempDir() { std::filesystem::remove_all(FPath); }
    std::string operator/(std::string_view name) const { return FPath + "/" + std::string(name); }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

void WriteFile(const std::string& path, const std::string& content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// Bytes whose value depends on the offset, so a misplaced copy shows.
std::string Pattern(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

std::string ReadChunk(TStream& stream, std::int64_t count)
{
    std::string out(static_cast<std::size_t>(count), '\0');
    const std::int64_t got = stream.Read(out.data(), count);
    out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return out;
}

} // namespace

TEST(TOrvoBufferedFileStream, ReadsAcrossBufferBoundariesAndSeeks)
{
    TempDir dir;
    const std::string content = Pattern(3 * TOrvoBufferedFileStream::kBufferSize + 123);
    WriteFile(dir / "doc.bin", content);
    TOrvoBufferedFileStream stream(dir / "doc.bin");
    EXPECT_EQ(stream.Size(), std::ssize(content));

    // Odd chunk sizes straddle every buffer refill; one chunk is larger than
    // the buffer itself.
    std::string all;
    for (std::int64_t chunk : {1000, 8192, 70000, 3, 65536, 50000}) {
        const std::string got = ReadChunk(stream, chunk);
        all += got;
        if (std::ssize(got) < chunk)
            break;
    }
    all += ReadChunk(stream, std::ssize(content));
    EXPECT_EQ(all, content);
    EXPECT_EQ(stream.Read(all.data(), 10), 0);

    // Seeking back and forth, as a range body does between its parts.
    struct Case
    {
        std::int64_t offset;
        TSeekOrigin origin;
        std::int64_t position;
    };
    const Case kCases[] = {
        {70000, TSeekOrigin::soBeginning, 70000},
        {-100, TSeekOrigin::soEnd, std::ssize(content) - 100},
        {-5000, TSeekOrigin::soCurrent, std::ssize(content) - 5000},
        {10, TSeekOrigin::soBeginning, 10},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.position);
        ASSERT_EQ(stream.Seek(c.offset, c.origin), c.position);
        EXPECT_EQ(ReadChunk(stream, 100),
                  content.substr(static_cast<std::size_t>(c.position), 100));
    }
    EXPECT_EQ(stream.Seek(-1, TSeekOrigin::soBeginning), -1);
    EXPECT_EQ(stream.Position(), 110);
    EXPECT_EQ(stream.Write("x", 1), 0);
}

TEST(TOrvoBufferedFileStream, EmptyFileHasNoBytes)
{
    TempDir dir;
    WriteFile(dir / "empty", "");
    TOrvoBufferedFileStream stream(dir / "empty");
    char buf[16];
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.Read(buf, sizeof(buf)), 0);
}

TEST(TOrvoBufferedFileStream, SparseFileOverFourGiBKeepsItsFullSize)
{
    TempDir dir;
    const std::string name = dir / "big";
    constexpr std::int64_t kSize = (std::int64_t{5} << 30) + 17;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const int rc = ::ftruncate(fd, kSize);
    ::close(fd);
    if (rc != 0)
        GTEST_SKIP() << "the temp file system refuses a 5 GiB sparse file";

    TOrvoBufferedFileStream stream(name);
    EXPECT_EQ(stream.Size(), kSize);
    // The tail past 4 GiB reads as the holes' zeros, and the end is exact.
    ASSERT_EQ(stream.Seek(-10, TSeekOrigin::soEnd), kSize - 10);
    EXPECT_EQ(ReadChunk(stream, 100), std::string(10, '\0'));
}

TEST(TOrvoBufferedFileStream, RefusesWhatIsNotARegularFile)
{
    TempDir dir;
    // Opening a FIFO for reading would wait for a writer; the stream must
    // refuse it at once (the test would hang otherwise).
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    std::filesystem::create_directory(dir / "sub");
    WriteFile(dir / "plain", "x");

    struct Case
    {
        const char* name;
        std::string path;
        std::string reason;
    };
    const Case kCases[] = {
        {"fifo", dir / "fifo", "Not a regular file"},
        {"directory", dir / "sub", "Not a regular file"},
        {"character device", "/dev/null", "Not a regular file"},
        {"missing", dir / "missing", "No such file or directory"},
        {"NUL in the name", dir / std::string("plain\0.txt", 10), "No such file or directory"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        try {
            TOrvoBufferedFileStream stream(c.path);
            ADD_FAILURE() << "opened";
        } catch (const EFOpenError& e) {
            // A NUL would cut the message short; it shows as "?".
            std::string shown = c.path;
            std::replace(shown.begin(), shown.end(), '\0', '?');
            EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + shown + "\". " + c.reason);
        }
    }
}

TEST(TOrvoBufferedFileStream, OpenErrorShowsTheExpandedName)
{
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    try {
        TOrvoBufferedFileStream stream("nothing.txt");
        ADD_FAILURE() << "opened";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open file \"" + (dir / "nothing.txt") + "\". No such file or directory");
    }
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST(TOrvoBufferedFileStream, FileThatShrinksAfterOpenGivesAShortRead)
{
    TempDir dir;
    const std::string content = Pattern(200000);
    WriteFile(dir / "doc", content);
    TOrvoBufferedFileStream stream(dir / "doc");
    ASSERT_EQ(::truncate((dir / "doc").c_str(), 1000), 0);

    // The size stays what the answer announced; the read ends where the file
    // now ends, and asking again gives 0 instead of waiting or spinning.
    EXPECT_EQ(stream.Size(), 200000);
    EXPECT_EQ(ReadChunk(stream, 8192), content.substr(0, 1000));
    EXPECT_EQ(ReadChunk(stream, 8192), "");
    EXPECT_EQ(stream.Position(), 1000);
}

TEST(TOrvoBufferedFileStream, FileThatGrowsIsServedAsOpened)
{
    TempDir dir;
    WriteFile(dir / "doc", "0123456789");
    TOrvoBufferedFileStream stream(dir / "doc");
    WriteFile(dir / "doc", "0123456789ABCDEF");
    EXPECT_EQ(ReadChunk(stream, 100), "0123456789");
}

TEST(TOrvoBufferedFileStream, ZeroCopyHandleReadsBlockingUntilDisabled)
{
    TempDir dir;
    const std::string content = Pattern(100000);
    WriteFile(dir / "doc", content);
    TOrvoBufferedFileStream stream(dir / "doc");

    // The handle is the open file, switched to blocking reads, and reading
    // it at an offset leaves the stream's position alone.
    const int fd = stream.ZeroCopyHandle();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    std::string direct(10, '\0');
    ASSERT_EQ(::pread(fd, direct.data(), direct.size(), 50000), 10);
    EXPECT_EQ(direct, content.substr(50000, 10));
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(stream.ZeroCopyHandle(), fd);

    stream.DisableZeroCopy();
    EXPECT_EQ(stream.ZeroCopyHandle(), -1);
    // Copying goes on where the caller positions the stream.
    stream.SetPosition(99990);
    EXPECT_EQ(ReadChunk(stream, 100), content.substr(99990));
}
