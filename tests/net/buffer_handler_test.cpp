/*
 * Checks the chained byte queue a socket sends from. A TOrvoBuffer block holds bytes between a
 * read count and a write count, TOrvoBufferLinkedList chains blocks, and TOrvoBufferHandler
 * appends writes behind its tail block. The handler hands out the head block through Peek, or
 * several blocks through PeekGather, and moves emptied blocks to a free list for reuse. Tests fill
 * it with Pattern bytes and drain it as the sender does, then compare the drained bytes with what
 * was written, so a lost or reordered byte shows. Blocks default to 1460 bytes, and most of the
 * worked counts below rely on that.
 */
#include "net/buffer_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <span>
#include <string>
#include <vector>

namespace {

std::vector<std::byte> Pattern(int len)
{
    std::vector<std::byte> data(static_cast<std::size_t>(len));
    for (int i = 0; i < len; ++i)
        data[static_cast<std::size_t>(i)] = static_cast<std::byte>(i * 7 + 3);
    return data;
}

// Drains the handler the way the socket does, one head block per step.
std::vector<std::byte> Drain(TOrvoBufferHandler& handler, int maxPerStep, int* steps = nullptr)
{
    std::vector<std::byte> out;
    while (!handler.IsEmpty()) {
        const auto head = handler.Peek();
        // A step never takes more than the head block offers, so each step consumes from a single
        // block and the number of steps counts the blocks visited.
        const int take = std::min<int>(maxPerStep, static_cast<int>(head.size()));
        out.insert(out.end(), head.begin(), head.begin() + take);
        handler.Remove(take);
        if (steps != nullptr)
            ++*steps;
    }
    return out;
}

} // namespace

TEST(TOrvoBuffer, ReadWriteKeepsInvariantAndResetsWhenEmptied)
{
    TOrvoBuffer block(8);
    const auto data = Pattern(10);
    // Write copies only up to the free space behind the write count: 8 of 10 bytes, then 0.
    EXPECT_EQ(block.Write(data), 8); // only what fits
    EXPECT_EQ(block.Write(data), 0); // full
    std::byte out[5];
    EXPECT_EQ(block.Read(out, 5), 5);
    EXPECT_EQ(block.RdCount, 5);
    EXPECT_EQ(block.BufUsed(), 3);
    EXPECT_EQ(block.Peek().size(), 3u);
    EXPECT_EQ(block.Peek()[0], data[5]);
    // The space freed in front is not reused until the block empties.
    EXPECT_EQ(block.Write(data.data(), 1), 0);
    // Remove takes no more than is unread, 3 here; emptying the block sets both counts to 0, and
    // the whole block can be written again.
    EXPECT_EQ(block.Remove(100), 3);
    EXPECT_EQ(block.RdCount, 0);
    EXPECT_EQ(block.WrCount, 0);
    EXPECT_TRUE(block.Peek().empty());
    EXPECT_EQ(block.Write(data.data(), 8), 8);
}

TEST(TOrvoBuffer, NonPositiveSizeMeansDefault)
{
    EXPECT_EQ(TOrvoBuffer(0).BufSize(), 1460);
    EXPECT_EQ(TOrvoBuffer(-5).BufSize(), 1460);
}

TEST(TOrvoBuffer, ResizeKeepsWrittenBytes)
{
    TOrvoBuffer block(4);
    const auto data = Pattern(4);
    block.Write(data);
    block.Remove(1);
    block.SetBufSize(16);
    EXPECT_EQ(block.BufSize(), 16);
    // Resizing keeps the 3 unread bytes in order, and the 16-byte block then takes all 4 new
    // bytes, giving 7 in use.
    ASSERT_EQ(block.BufUsed(), 3);
    EXPECT_EQ(block.Peek()[0], data[1]);
    EXPECT_EQ(block.Write(data), 4);
    EXPECT_EQ(block.BufUsed(), 7);
}

TEST(TOrvoBufferLinkedList, HeadAndTailOperations)
{
    TOrvoBufferLinkedList list;
    EXPECT_EQ(list.RemoveFromListHead(), nullptr);
    auto a = std::make_unique<TOrvoBuffer>(1);
    auto b = std::make_unique<TOrvoBuffer>(2);
    auto c = std::make_unique<TOrvoBuffer>(3);
    TOrvoBuffer* ra = a.get();
    TOrvoBuffer* rc = c.get();
    list.AddToListTail(std::move(b));
    list.AddToListHead(std::move(a));
    list.AddToListTail(std::move(c));
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Head(), ra);
    EXPECT_EQ(list.Tail(), rc);
    // Next follows the chain from a block: a was put in front of b, so a's next block is b.
    EXPECT_EQ(TOrvoBufferLinkedList::Next(*ra)->BufSize(), 2);
    EXPECT_EQ(list.RemoveFromListHead()->BufSize(), 1);
    EXPECT_EQ(list.RemoveFromListHead()->BufSize(), 2);
    EXPECT_EQ(list.Head(), rc);
    EXPECT_EQ(list.Tail(), rc);
    EXPECT_EQ(list.RemoveFromListHead()->BufSize(), 3);
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(list.Tail(), nullptr);
}

TEST(TOrvoBufferLinkedList, DestroysALongChainWithoutRecursion)
{
    TOrvoBufferLinkedList list;
    // 200000 chained blocks are destroyed when the list goes out of scope, a depth at which
    // recursive destruction could run out of stack.
    for (int i = 0; i < 200000; ++i)
        list.AddToListTail(std::make_unique<TOrvoBuffer>(1));
    EXPECT_EQ(list.Count(), 200000);
}

TEST(TOrvoBufferHandler, WriteFillsBlocksOfTheDefaultSize)
{
    struct Case
    {
        const char* name;
        int len;
        int blocks;
        int lastUsed;
    };
    // Worked counts: 1461 bytes need a second block holding 1 byte, and 10000 bytes fill 6 blocks
    // (8760 bytes) plus 1240 in a seventh.
    constexpr Case kCases[] = {
        {"one byte", 1, 1, 1},
        {"one full block", 1460, 1, 1460},
        {"one byte over", 1461, 2, 1},
        {"ten thousand", 10000, 7, 1240},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TOrvoBufferHandler handler;
        const auto data = Pattern(c.len);
        handler.Write(data);
        EXPECT_EQ(handler.InUseList().Count(), c.blocks);
        EXPECT_EQ(handler.InUseList().Tail()->BufUsed(), c.lastUsed);
        for (auto* b = handler.InUseList().Head(); b != handler.InUseList().Tail();
             b = TOrvoBufferLinkedList::Next(*b))
            EXPECT_EQ(b->BufUsed(), 1460);
        int steps = 0;
        EXPECT_EQ(Drain(handler, 1 << 20, &steps), data);
        EXPECT_EQ(steps, c.blocks); // one Peek never spans two blocks
    }
}

TEST(TOrvoBufferHandler, AppendsBehindTheTailOnly)
{
    TOrvoBufferHandler handler(10);
    const auto data = Pattern(25);
    handler.Write(std::span(data).first(6));
    // The head's write count stays at 6, so the next Write first fills its last 4 bytes. Peek then
    // offers the head's 10 bytes minus the 4 removed, which is 6.
    handler.Remove(4); // head partly consumed: the space in front stays unused
    handler.Write(std::span(data).subspan(6));
    EXPECT_EQ(handler.InUseList().Count(), 3); // 10 + 10 + 1 bytes written
    EXPECT_EQ(handler.Peek().size(), 6u);
    const auto out = Drain(handler, 3);
    EXPECT_EQ(out, std::vector<std::byte>(data.begin() + 4, data.end()));
}

TEST(TOrvoBufferHandler, SplitRemovesKeepOrderAcrossEveryStepSize)
{
    const auto data = Pattern(5000);
    // Step sizes run 1, 138, … 1371, so both drains cut blocks at many different offsets, some
    // smaller and some larger than a block.
    for (int step = 1; step <= 1500; step += 137) {
        SCOPED_TRACE(step);
        TOrvoBufferHandler handler;
        handler.Write(data.data(), 3000);
        auto out = Drain(handler, step);
        handler.Write(data.data() + 3000, 2000);
        const auto rest = Drain(handler, step);
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(out, data);
    }
}

TEST(TOrvoBufferHandler, EmptiedBlocksAreReusedNotReallocated)
{
    TOrvoBufferHandler handler;
    const auto data = Pattern(10000);
    handler.Write(data);
    Drain(handler, 1460);
    // The 7 emptied blocks sit in the free list, and the next Write takes them all instead of
    // allocating new ones.
    EXPECT_EQ(handler.FreeList().Count(), 7);
    const TOrvoBuffer* firstFree = handler.FreeList().Head();
    handler.Write(data);
    EXPECT_EQ(handler.FreeList().Count(), 0);
    EXPECT_EQ(handler.InUseList().Count(), 7);
    EXPECT_EQ(handler.InUseList().Head(), firstFree); // most recently freed first
}

TEST(TOrvoBufferHandler, ChangedBufSizeAppliesToNewBlocksOnly)
{
    TOrvoBufferHandler handler;
    handler.Write(Pattern(100));
    Drain(handler, 100);
    // Only newly allocated blocks get the new size. The one free 1460-byte block is reused first,
    // and the remaining 5000 − 1460 = 3540 bytes go into a new 4000-byte block.
    handler.SetBufSize(4000);
    handler.Write(Pattern(5000));
    ASSERT_EQ(handler.InUseList().Count(), 2);
    EXPECT_EQ(handler.InUseList().Head()->BufSize(), 1460); // reused
    EXPECT_EQ(handler.InUseList().Tail()->BufSize(), 4000);
    EXPECT_EQ(handler.InUseList().Tail()->BufUsed(), 3540);
}

TEST(TOrvoBufferHandler, DeleteAllDataEmptiesTheChainIntoTheFreeList)
{
    TOrvoBufferHandler handler;
    handler.Write(Pattern(3000));
    handler.Remove(10);
    // DeleteAllData moves all 3 blocks (1460 + 1460 + 80 bytes) to the free list with their counts
    // reset, whatever had already been removed.
    handler.DeleteAllData();
    EXPECT_TRUE(handler.IsEmpty());
    EXPECT_TRUE(handler.Peek().empty());
    EXPECT_EQ(handler.FreeList().Count(), 3);
    for (auto* b = handler.FreeList().Head(); b != nullptr; b = TOrvoBufferLinkedList::Next(*b))
        EXPECT_EQ(b->BufUsed(), 0);
    const auto data = Pattern(20);
    handler.Write(data);
    EXPECT_EQ(Drain(handler, 1460), data);
}

TEST(TOrvoBufferHandler, RemoveRejectsWhatItCannotDo)
{
    TOrvoBufferHandler handler;
    // Removing from an empty handler throws, and so does a negative length; the message names the
    // length.
    try {
        handler.Remove(1);
        FAIL() << "no exception";
    } catch (const EOrvoBufferException& e) {
        EXPECT_STREQ(e.what(), "TOrvoBufferHandler.Remove: nothing to remove");
    }
    handler.Write(Pattern(5));
    try {
        handler.Remove(-3);
        FAIL() << "no exception";
    } catch (const EOrvoBufferException& e) {
        EXPECT_STREQ(e.what(), "TOrvoBufferHandler.Remove: Invalid Len -3");
    }
    // The failed Remove left the queued bytes untouched.
    EXPECT_EQ(handler.Peek().size(), 5u);
}

TEST(TOrvoBufferHandler, LockIsReentrant)
{
    TOrvoBufferHandler handler;
    // The handler's lock can be taken again by a thread that already holds it: here through
    // CritSect, Lock and again inside Write.
    std::scoped_lock outer(handler.CritSect());
    handler.Lock();
    handler.Write(Pattern(3)); // takes the lock again inside
    handler.UnLock();
    EXPECT_FALSE(handler.IsEmpty());
}

TEST(TOrvoBufferHandler, GatheredDrainKeepsOrderAcrossBlocksWithinItsLimits)
{
    struct Case
    {
        const char* name;
        int maxBytes;
        std::size_t maxParts;
        int firstPieces;  // pieces of the first gather
        int firstBytes;   // bytes of the first gather
        int lastPieceLen; // length of its last piece
    };
    // 5000 bytes queued and 100 taken from the head block: pieces of 1360,
    // 1460, 1460 and 620 bytes.
    constexpr Case kCases[] = {
        {"everything", 1 << 20, 64, 4, 4900, 620},
        {"cut inside the second block", 2000, 64, 2, 2000, 640},
        {"cut at a block end", 2820, 64, 2, 2820, 1460},
        {"piece limit first", 1 << 20, 3, 3, 4280, 1460},
        {"one byte", 1, 64, 1, 1, 1},
    };
    const auto data = Pattern(5000);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TOrvoBufferHandler handler;
        handler.Write(data);
        handler.Remove(100);
        std::vector<std::span<const std::byte>> parts(c.maxParts);
        ASSERT_EQ(handler.PeekGather(parts, c.maxBytes), c.firstPieces);
        int total = 0;
        for (int i = 0; i < c.firstPieces; ++i)
            total += static_cast<int>(parts[static_cast<std::size_t>(i)].size());
        EXPECT_EQ(total, c.firstBytes);
        EXPECT_EQ(static_cast<int>(parts[static_cast<std::size_t>(c.firstPieces - 1)].size()),
                  c.lastPieceLen);

        // Draining in gathers of this size, taking a little less than
        // offered each time (a platform that takes part of a send), gives
        // back the queued bytes in order.
        std::vector<std::byte> out;
        while (true) {
            const int pieces = handler.PeekGather(parts, c.maxBytes);
            if (pieces == 0)
                break;
            std::vector<std::byte> offered;
            for (int i = 0; i < pieces; ++i)
                offered.insert(offered.end(), parts[static_cast<std::size_t>(i)].begin(),
                               parts[static_cast<std::size_t>(i)].end());
            // Taking 7 bytes fewer than offered, but at least 1, makes RemoveGathered cut inside a
            // piece, so the next gather has to start mid-block.
            const int take = std::max<int>(1, static_cast<int>(offered.size()) - 7);
            out.insert(out.end(), offered.begin(), offered.begin() + take);
            handler.RemoveGathered(take);
        }
        EXPECT_EQ(out, std::vector<std::byte>(data.begin() + 100, data.end()));
        EXPECT_TRUE(handler.IsEmpty());
    }
}

TEST(TOrvoBufferHandler, GatheredRemoveRejectsMoreThanIsQueued)
{
    TOrvoBufferHandler handler;
    handler.Write(Pattern(3000));
    // RemoveGathered throws for more bytes than are queued or for a negative count, and an empty
    // handler gathers 0 pieces.
    EXPECT_THROW(handler.RemoveGathered(3001), EOrvoBufferException);
    EXPECT_THROW(handler.RemoveGathered(-1), EOrvoBufferException);
    std::vector<std::span<const std::byte>> parts(4);
    EXPECT_EQ(TOrvoBufferHandler().PeekGather(parts, 100), 0);
}

TEST(TOrvoBufferHandler, BlocksKeptBoundsTheFreeList)
{
    TOrvoBufferHandler handler;
    // A bound of 0 means no limit, so all 7 emptied blocks stay in the free list.
    EXPECT_EQ(handler.BlocksKept(), 0); // by default every block is kept
    handler.Write(Pattern(10000));
    Drain(handler, 1460);
    EXPECT_EQ(handler.FreeList().Count(), 7);

    // Lowering the bound releases the surplus at once; blocks emptied later
    // beyond it are released, and what is kept is still reused.
    handler.SetBlocksKept(3);
    EXPECT_EQ(handler.FreeList().Count(), 3);
    const auto data = Pattern(20000);
    handler.Write(data);
    EXPECT_EQ(handler.FreeList().Count(), 0);
    // 20000 bytes need 14 blocks (13 × 1460 = 18980, plus 1020); the 3 kept blocks are taken first
    // and 11 are new. After draining, only 3 go back to the free list.
    EXPECT_EQ(handler.InUseList().Count(), 14);
    EXPECT_EQ(Drain(handler, 5000), data);
    EXPECT_EQ(handler.FreeList().Count(), 3);
    handler.Write(Pattern(5000));
    // Again only 3 of the emptied blocks are kept, even though DeleteAllData empties them all at
    // once.
    handler.DeleteAllData();
    EXPECT_EQ(handler.FreeList().Count(), 3);

    // A socket going idle lets go of all of them; the bound stays and the
    // next bytes take new blocks.
    handler.ReleaseFreeBlocks();
    EXPECT_EQ(handler.FreeList().Count(), 0);
    EXPECT_EQ(handler.BlocksKept(), 3);
    const auto after = Pattern(3000);
    handler.Write(after);
    EXPECT_EQ(Drain(handler, 1460), after);
}
