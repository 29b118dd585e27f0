// The small-file content cache: which versions it takes in, that a changed
// file is never answered from it, its bound, and the stream that reads
// through it.

#include "util/file_content_cache.h"

#include "util/buffered_file_stream.h"
#include "util/support/temp_folder_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

// A fixed clock for these tests. Every admission and store is judged at this second, and Settled
// places both file times 60 s before it, so a plain snapshot counts as settled.
constexpr time_t kNow = 1'800'000'000;

// A settled regular file of the given size, its times well in the past.
TFileSnapshot Settled(std::int64_t size, ino_t inode = 7)
{
    TFileSnapshot s;
    s.Error = 0;
    s.Mode = S_IFREG | 0644;
    s.Device = 1;
    // The inode is a parameter so the capacity test can give each path its own file identity.
    s.Inode = inode;
    s.Size = size;
    s.MTime = {kNow - 60, 5};
    s.CTime = {kNow - 60, 9};
    return s;
}

std::shared_ptr<const std::string> Bytes(std::int64_t size, char fill = 'x')
{
    return std::make_shared<const std::string>(static_cast<std::size_t>(size), fill);
}

constexpr timespec kAt{kNow, 0};

TEST(FileContentCache, AdmitsOnlySmallSettledRegularFiles)
{
    struct TCase
    {
        const char* What;
        void (*Change)(TFileSnapshot&);
        bool Admitted;
    };
    // The settle boundary shows in these cases. At kAt, a file modified exactly 2 s earlier is
    // admitted and one nanosecond later is not. A recent change time refuses a file just as a
    // recent modification does, and a time ahead of the clock is never settled.
    const TCase cases[] = {
        {"settled", [](TFileSnapshot&) {}, true},
        {"empty file", [](TFileSnapshot& s) { s.Size = 0; }, true},
        {"largest size", [](TFileSnapshot& s) { s.Size = TFileContentCache::kMaxFileSize; }, true},
        {"one byte too large",
         [](TFileSnapshot& s) { s.Size = TFileContentCache::kMaxFileSize + 1; }, false},
        {"a folder", [](TFileSnapshot& s) { s.Mode = S_IFDIR | 0755; }, false},
        {"not found", [](TFileSnapshot& s) { s.Error = ENOENT; }, false},
        {"modified exactly 2 s ago", [](TFileSnapshot& s) { s.MTime = {kNow - 2, 0}; }, true},
        {"modified 1.999999999 s ago", [](TFileSnapshot& s) { s.MTime = {kNow - 2, 1}; }, false},
        {"changed 1 s ago", [](TFileSnapshot& s) { s.CTime = {kNow - 1, 0}; }, false},
        {"time ahead of the clock", [](TFileSnapshot& s) { s.MTime = {kNow + 3600, 0}; }, false},
    };
    // Admits can be asked of a const cache; it judges the snapshot and the instant it is given.
    const TFileContentCache cache;
    for (const TCase& c : cases) {
        TFileSnapshot s = Settled(100);
        c.Change(s);
        EXPECT_EQ(cache.Admits(s, kAt), c.Admitted) << c.What;
    }
}

TEST(FileContentCache, AnyChangeOfVersionMissesAndDropsTheEntry)
{
    struct TCase
    {
        const char* What;
        void (*Change)(TFileSnapshot&);
    };
    const TCase cases[] = {
        {"device", [](TFileSnapshot& s) { s.Device = 2; }},
        {"inode (file replaced)", [](TFileSnapshot& s) { s.Inode = 8; }},
        {"size", [](TFileSnapshot& s) { s.Size = 99; }},
        {"modification nanoseconds", [](TFileSnapshot& s) { s.MTime.tv_nsec = 6; }},
        {"change time (time set back by the writer)", [](TFileSnapshot& s) { s.CTime.tv_sec += 1; }},
        {"gone", [](TFileSnapshot& s) { s.Error = ENOENT; }},
    };
    for (const TCase& c : cases) {
        // A fresh cache for each case, since each case drops the entry it stored.
        TFileContentCache cache;
        cache.Store("/f", Settled(100), Bytes(100), kAt);
        ASSERT_NE(cache.Find("/f", Settled(100)), nullptr) << c.What;
        TFileSnapshot changed = Settled(100);
        c.Change(changed);
        // A version that differs in any one field misses, and the miss also removes the entry. The
        // next look-up with the stored version misses too, and the byte count is back to 0.
        EXPECT_EQ(cache.Find("/f", changed), nullptr) << c.What;
        EXPECT_EQ(cache.Find("/f", Settled(100)), nullptr) << c.What << ": entry dropped";
        EXPECT_EQ(cache.CachedBytes(), 0u) << c.What;
    }
}

TEST(FileContentCache, RefusesBytesThatDoNotMatchTheVersion)
{
    TFileContentCache cache;
    // Neither store is kept. 99 bytes cannot be the content of a 100-byte version, and a file
    // modified at kAt itself is not settled.
    cache.Store("/short", Settled(100), Bytes(99), kAt);
    cache.Store("/fresh", [] {
        TFileSnapshot s = Settled(10);
        s.MTime = kAt;
        return s;
    }(), Bytes(10), kAt);
    EXPECT_EQ(cache.EntryCount(), 0u);
}

TEST(FileContentCache, KeepsWithinItsCapacityDroppingTheLeastRecentlyUsed)
{
    // Room for about three 30 KiB files.
    TFileContentCache cache(100 * 1024);
    // Three files take 3 × 30720 = 92160 of the 102400 bytes, leaving room for their bookkeeping.
    // A fourth would make 122880, so one entry must go, and it is the least recently used one.
    const std::int64_t size = 30 * 1024;
    cache.Store("/a", Settled(size, 1), Bytes(size, 'a'), kAt);
    cache.Store("/b", Settled(size, 2), Bytes(size, 'b'), kAt);
    cache.Store("/c", Settled(size, 3), Bytes(size, 'c'), kAt);
    ASSERT_NE(cache.Find("/a", Settled(size, 1)), nullptr); // /b is now the oldest
    cache.Store("/d", Settled(size, 4), Bytes(size, 'd'), kAt);

    EXPECT_EQ(cache.Find("/b", Settled(size, 2)), nullptr);
    EXPECT_NE(cache.Find("/a", Settled(size, 1)), nullptr);
    EXPECT_NE(cache.Find("/c", Settled(size, 3)), nullptr);
    EXPECT_NE(cache.Find("/d", Settled(size, 4)), nullptr);
    EXPECT_LE(cache.CachedBytes(), 100u * 1024);

    // Many empty files are bounded too: each entry counts its bookkeeping.
    TFileContentCache small(4096);
    // Holding fewer than 40 entries in 4096 bytes means each empty entry is charged more than
    // about 102 bytes, so zero-byte files cannot grow the cache without bound.
    for (int i = 0; i < 1000; ++i)
        small.Store("/e" + std::to_string(i), Settled(0, static_cast<ino_t>(i)), Bytes(0), kAt);
    EXPECT_LT(small.EntryCount(), 40u);
    EXPECT_LE(small.CachedBytes(), 4096u);
}

TEST(FileContentCache, BytesInUseOutliveTheirEntry)
{
    TFileContentCache cache;
    cache.Store("/f", Settled(3), std::make_shared<const std::string>("abc"), kAt);
    // This pointer shares ownership of the old bytes, so replacing the entry for /f with a new
    // version leaves "abc" readable through it.
    const std::shared_ptr<const std::string> held = cache.Find("/f", Settled(3));
    cache.Store("/f", Settled(3, 8), std::make_shared<const std::string>("xyz"), kAt);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(*held, "abc");
    EXPECT_EQ(*cache.Find("/f", Settled(3, 8)), "xyz");
}

// The stream reading through the cache, on real files.
class CachedFileStreamTest : public TempFolderTest
{
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        // Files written by the test have just been changed.
        FCache.SetSettleTime(0s);
    }

    // Opens through the cache with a fresh stat snapshot and reads exactly the announced size in
    // one call. It then checks that a further read gives 0, and reports whether the stream was
    // served from memory.
    std::string ReadAll(const std::string& path, bool* fromCache = nullptr)
    {
        TOrvoBufferedFileStream stream(path, StatFile(path), &FCache);
        if (fromCache != nullptr)
            *fromCache = stream.FromCache();
        std::string out(static_cast<std::size_t>(stream.Size()), '\0');
        EXPECT_EQ(stream.Read(out.data(), stream.Size()), stream.Size());
        EXPECT_EQ(stream.Read(out.data(), 1), 0);
        return out;
    }

    // Puts the access and modification times of an earlier stat back on the file. utimensat cannot
    // set the change time, which moves with the call, so the version still differs from the cached
    // one.
    static void SetTimes(const std::string& path, const struct stat& from)
    {
        const timespec times[2] = {from.st_atim, from.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    TFileContentCache FCache;
};

TEST_F(CachedFileStreamTest, SecondReadComesFromTheCacheWithoutADescriptor)
{
    const std::string path = WriteFile("a.txt", "hello, cache");
    bool fromCache = true;
    EXPECT_EQ(ReadAll(path, &fromCache), "hello, cache");
    EXPECT_TRUE(fromCache) << "a small file opened once is read whole and served from memory";

    // A second stream on the same version is answered from memory. It has no descriptor to hand
    // out for zero-copy, and its snapshot still reports the 12 bytes.
    TOrvoBufferedFileStream again(path, StatFile(path), &FCache);
    EXPECT_TRUE(again.FromCache());
    EXPECT_EQ(again.ZeroCopyHandle(), -1);
    EXPECT_EQ(again.Snapshot().Size, 12);
    // Each stream keeps its own position over the shared bytes: a full read by another stream in
    // between does not move this one from 7.
    again.SetPosition(7);
    EXPECT_EQ(ReadAll(path), "hello, cache");
    std::string tail(5, '\0');
    EXPECT_EQ(again.Read(tail.data(), 5), 5);
    EXPECT_EQ(tail, "cache");
}

TEST_F(CachedFileStreamTest, RewriteWithSameSizeAndRestoredTimeIsReadAnew)
{
    const std::string path = WriteFile("a.txt", "AAAA");
    EXPECT_EQ(ReadAll(path), "AAAA");
    struct stat before = {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    WriteFile("a.txt", "BBBB");
    SetTimes(path, before); // size and modification time as before
    EXPECT_EQ(ReadAll(path), "BBBB");
}

TEST_F(CachedFileStreamTest, LargeFilesAndUnsettledFilesAreNotKept)
{
    // One byte over the limit is read from disk and never kept.
    const std::string big = WriteFile(
        "big.bin", std::string(static_cast<std::size_t>(TFileContentCache::kMaxFileSize) + 1, 'b'));
    bool fromCache = true;
    ReadAll(big, &fromCache);
    EXPECT_FALSE(fromCache);

    // With the real settle wait back, a file just written reads correctly but is not stored. The
    // cache stays empty, since the large file was refused as well.
    FCache.SetSettleTime(TFileContentCache::kSettleTime);
    const std::string fresh = WriteFile("fresh.txt", "new");
    EXPECT_EQ(ReadAll(fresh, &fromCache), "new");
    EXPECT_FALSE(fromCache);
    EXPECT_EQ(FCache.EntryCount(), 0u);
}

TEST_F(CachedFileStreamTest, LookUpThatFoundNothingOrAFolderFailsLikeTheOpen)
{
    // The snapshot's look-up error makes the constructor fail the same way an open would.
    EXPECT_THROW(TOrvoBufferedFileStream(Path("missing"), StatFile(Path("missing")), &FCache),
                 EFOpenError);
    try {
        // A folder snapshot is refused with ENOENT as its error code, not with a code of its own.
        TOrvoBufferedFileStream stream(Folder(), StatFile(Folder()), &FCache);
        FAIL() << "a folder opened";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.ErrorCode(), ENOENT);
    }
}

} // namespace
