/*
 * Implements a socket's send chain as fixed-capacity byte blocks linked oldest first. TOrvoBuffer
 * keeps its unread bytes between RdCount and WrCount and rewinds both to 0 when they meet.
 * TOrvoBufferLinkedList owns its blocks through forward unique_ptr links, with raw back links and
 * a raw tail. TOrvoBufferHandler appends at the in-use tail, drains from its head and recycles
 * emptied blocks through a free list, taking its recursive lock in each public operation that
 * touches the lists.
 */
#include "net/buffer_handler.h"

#include <algorithm>
#include <cassert>
#include <cstring>

// --- TOrvoBuffer -------------------------------------------------------------------

TOrvoBuffer::TOrvoBuffer(int size)
    : Buf(std::make_unique_for_overwrite<std::byte[]>(
          static_cast<std::size_t>(size > 0 ? size : kDefaultBufSize))),
      FBufSize(size > 0 ? size : kDefaultBufSize)
{
}

void TOrvoBuffer::SetBufSize(int size)
{
    if (size <= 0)
        size = kDefaultBufSize;
    auto storage = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(size));
    // Shrinking below the written part keeps what fits; the counters follow.
    WrCount = std::min(WrCount, size);
    // RdCount is clamped after WrCount. For example, RdCount 900, WrCount 1200 and a new size of
    // 800 give WrCount 800 and RdCount 800, so the block reads as empty and ResetWhenEmpty rewinds
    // it.
    RdCount = std::min(RdCount, WrCount);
    if (WrCount > 0)
        std::memcpy(storage.get(), Buf.get(), static_cast<std::size_t>(WrCount));
    Buf = std::move(storage);
    FBufSize = size;
    ResetWhenEmpty();
}

void TOrvoBuffer::ResetWhenEmpty()
{
    assert(0 <= RdCount && RdCount <= WrCount && WrCount <= FBufSize);
    if (RdCount == WrCount) {
        RdCount = 0;
        WrCount = 0;
    }
}

int TOrvoBuffer::Write(std::span<const std::byte> data)
{
    // The space left is FBufSize - WrCount, and bytes already read before RdCount are not reused
    // until the block empties. For example, size 1460 with 1000 written takes 460 bytes of a
    // 600-byte span and returns 460, so the caller can carry the rest into another block.
    const int count = static_cast<int>(
        std::min<std::size_t>(data.size(), static_cast<std::size_t>(FBufSize - WrCount)));
    if (count > 0) {
        std::memcpy(Buf.get() + WrCount, data.data(), static_cast<std::size_t>(count));
        WrCount += count;
    }
    return count;
}

int TOrvoBuffer::Write(const void* data, int len)
{
    if (data == nullptr || len <= 0)
        return 0;
    return Write(std::span(static_cast<const std::byte*>(data), static_cast<std::size_t>(len)));
}

int TOrvoBuffer::Read(std::span<std::byte> data)
{
    const int count =
        static_cast<int>(std::min<std::size_t>(data.size(), static_cast<std::size_t>(BufUsed())));
    if (count > 0) {
        std::memcpy(data.data(), Buf.get() + RdCount, static_cast<std::size_t>(count));
        RdCount += count;
        ResetWhenEmpty();
    }
    return count;
}

int TOrvoBuffer::Read(void* data, int len)
{
    if (data == nullptr || len <= 0)
        return 0;
    return Read(std::span(static_cast<std::byte*>(data), static_cast<std::size_t>(len)));
}

std::span<const std::byte> TOrvoBuffer::Peek() const
{
    if (BufUsed() <= 0)
        return {};
    return {Buf.get() + RdCount, static_cast<std::size_t>(BufUsed())};
}

int TOrvoBuffer::Remove(int len)
{
    // Clamping makes a negative len remove nothing and a len beyond BufUsed remove only what is
    // there.
    const int count = std::clamp(len, 0, BufUsed());
    RdCount += count;
    ResetWhenEmpty();
    return count;
}

// --- TOrvoBufferLinkedList ---------------------------------------------------------

TOrvoBufferLinkedList::~TOrvoBufferLinkedList()
{
    // Unlink one block at a time: letting the owning links destroy each
    // other would recurse once per block, and a long chain would exhaust the
    // stack.
    while (RemoveFromListHead() != nullptr) {
    }
}

void TOrvoBufferLinkedList::AddToListHead(std::unique_ptr<TOrvoBuffer> block)
{
    assert(block != nullptr && block->FNext == nullptr);
    block->FPrev = nullptr;
    if (FHead != nullptr)
        FHead->FPrev = block.get();
    else
        FTail = block.get();
    // The old head becomes owned by the new block's FNext, so ownership of the whole chain still
    // starts at FHead.
    block->FNext = std::move(FHead);
    FHead = std::move(block);
    ++FCount;
}

void TOrvoBufferLinkedList::AddToListTail(std::unique_ptr<TOrvoBuffer> block)
{
    assert(block != nullptr && block->FNext == nullptr);
    TOrvoBuffer* raw = block.get();
    raw->FPrev = FTail;
    if (FTail != nullptr)
        FTail->FNext = std::move(block);
    else
        FHead = std::move(block);
    FTail = raw;
    ++FCount;
}

std::unique_ptr<TOrvoBuffer> TOrvoBufferLinkedList::RemoveFromListHead()
{
    if (FHead == nullptr)
        return nullptr;
    // Moving FHead out, then its FNext into FHead, hands the rest of the chain over without
    // destroying any block.
    std::unique_ptr<TOrvoBuffer> block = std::move(FHead);
    FHead = std::move(block->FNext);
    if (FHead != nullptr)
        FHead->FPrev = nullptr;
    else
        FTail = nullptr;
    block->FPrev = nullptr;
    --FCount;
    return block;
}

// --- TOrvoBufferHandler -------------------------------------------------------------

TOrvoBufferHandler::TOrvoBufferHandler(int bufSize)
    : FBufSize(bufSize > 0 ? bufSize : TOrvoBuffer::kDefaultBufSize)
{
}

void TOrvoBufferHandler::SetBufSize(int size)
{
    std::scoped_lock lock(FCritSect);
    FBufSize = size > 0 ? size : TOrvoBuffer::kDefaultBufSize;
}

TOrvoBuffer& TOrvoBufferHandler::AcquireBlock()
{
    std::unique_ptr<TOrvoBuffer> block = FFreeList.RemoveFromListHead();
    if (block == nullptr)
        block = std::make_unique<TOrvoBuffer>(FBufSize);
    TOrvoBuffer& result = *block;
    FInUseList.AddToListTail(std::move(block));
    return result;
}

void TOrvoBufferHandler::Write(std::span<const std::byte> data)
{
    if (data.empty())
        return;
    std::scoped_lock lock(FCritSect);
    // Writing starts in the current tail, so a partly filled block is topped up before a new one
    // is taken. For example, 3000 bytes into a tail holding 1000 of 1460 put 460 there, 1460 into
    // a new block and 1080 into a third.
    TOrvoBuffer* block = FInUseList.Tail();
    if (block == nullptr)
        block = &AcquireBlock();
    while (true) {
        const int written = block->Write(data);
        data = data.subspan(static_cast<std::size_t>(written));
        if (data.empty())
            break;
        block = &AcquireBlock();
    }
}

void TOrvoBufferHandler::Write(const void* data, int len)
{
    if (data == nullptr || len <= 0)
        return;
    Write(std::span(static_cast<const std::byte*>(data), static_cast<std::size_t>(len)));
}

std::span<const std::byte> TOrvoBufferHandler::Peek()
{
    std::scoped_lock lock(FCritSect);
    const TOrvoBuffer* head = FInUseList.Head();
    return head == nullptr ? std::span<const std::byte>{} : head->Peek();
}

int TOrvoBufferHandler::PeekGather(std::span<std::span<const std::byte>> parts, int maxBytes)
{
    std::scoped_lock lock(FCritSect);
    int count = 0;
    int total = 0;
    // An empty parts span, or a maxBytes of 0 or less, yields 0 pieces. An empty block ends the
    // walk, so the pieces stay contiguous from the head.
    for (const TOrvoBuffer* block = FInUseList.Head();
         block != nullptr && count < std::ssize(parts) && total < maxBytes;
         block = TOrvoBufferLinkedList::Next(*block)) {
        std::span<const std::byte> piece = block->Peek();
        if (piece.empty())
            break;
        // The last piece is cut to the budget left: blocks of 1460 with maxBytes 2000 give pieces
        // of 1460 and 540.
        piece = piece.first(
            std::min<std::size_t>(piece.size(), static_cast<std::size_t>(maxBytes - total)));
        parts[static_cast<std::size_t>(count++)] = piece;
        total += static_cast<int>(piece.size());
    }
    return count;
}

void TOrvoBufferHandler::Remove(int len)
{
    std::scoped_lock lock(FCritSect);
    if (len < 0)
        throw EOrvoBufferException("TOrvoBufferHandler.Remove: Invalid Len " + std::to_string(len));
    TOrvoBuffer* head = FInUseList.Head();
    if (head == nullptr)
        throw EOrvoBufferException("TOrvoBufferHandler.Remove: nothing to remove");
    // The block's Remove clamps len, so asking for more than the head holds removes only the
    // head's bytes and raises nothing.
    head->Remove(len);
    // A head emptied by the removal has already been rewound by ResetWhenEmpty; it goes to the
    // free list so the next Peek sees the following block.
    if (head->BufUsed() == 0)
        ReleaseBlock(FInUseList.RemoveFromListHead());
}

void TOrvoBufferHandler::RemoveGathered(int len)
{
    std::scoped_lock lock(FCritSect);
    if (len < 0)
        throw EOrvoBufferException("TOrvoBufferHandler.Remove: Invalid Len " + std::to_string(len));
    while (len > 0) {
        const TOrvoBuffer* head = FInUseList.Head();
        // Steps already taken stay removed, so a len beyond what is queued raises only after
        // draining everything.
        if (head == nullptr || head->BufUsed() == 0)
            throw EOrvoBufferException("TOrvoBufferHandler.Remove: nothing to remove");
        const int step = std::min(len, head->BufUsed());
        // Remove locks the recursive mutex again on this thread and moves an emptied head to the
        // free list.
        Remove(step);
        len -= step;
    }
}

void TOrvoBufferHandler::DeleteAllData()
{
    std::scoped_lock lock(FCritSect);
    while (auto block = FInUseList.RemoveFromListHead()) {
        // The counters are zeroed by hand because the block may still hold unread bytes, which
        // ResetWhenEmpty would not clear.
        block->RdCount = 0;
        block->WrCount = 0;
        ReleaseBlock(std::move(block));
    }
}

void TOrvoBufferHandler::SetBlocksKept(int blocks)
{
    std::scoped_lock lock(FCritSect);
    FBlocksKept = std::max(blocks, 0);
    // Trimming happens only when a bound is set; each block taken off the list is destroyed at
    // once.
    while (FBlocksKept > 0 && FFreeList.Count() > FBlocksKept)
        FFreeList.RemoveFromListHead();
}

void TOrvoBufferHandler::ReleaseFreeBlocks()
{
    std::scoped_lock lock(FCritSect);
    while (FFreeList.Count() > 0)
        FFreeList.RemoveFromListHead();
}

void TOrvoBufferHandler::ReleaseBlock(std::unique_ptr<TOrvoBuffer> block)
{
    if (FBlocksKept > 0 && FFreeList.Count() >= FBlocksKept)
        return; // released here: the free list holds enough for steady sending
    FFreeList.AddToListHead(std::move(block));
}

bool TOrvoBufferHandler::IsEmpty()
{
    std::scoped_lock lock(FCritSect);
    const TOrvoBuffer* head = FInUseList.Head();
    return head == nullptr || head->BufUsed() == 0;
}
