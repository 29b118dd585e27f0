#pragma once
// The send chain of a socket: fixed-size blocks in a list, oldest first.
//
// TOrvoBuffer is one block. Its unread bytes lie between RdCount and WrCount;
// once a read or remove makes them meet, both go back to 0 so the block is
// writable from its start again. A block never moves its unread bytes.
//
//   Buf:  [ already sent | unread bytes        | free space     ]
//         0           RdCount              WrCount         FBufSize
//
// TOrvoBufferHandler owns the chain of one socket: bytes are appended behind
// the tail block, the socket hands the head block's unread bytes to the
// platform (Peek) and drops what the platform took (Remove). Emptied blocks
// go to a free list and are reused, never shrunk, so steady streaming
// allocates nothing after the first blocks. A send never spans two blocks,
// so one platform send carries at most one block.
//
// Two opt-ins serve sockets that send in bulk: PeekGather hands the unread
// bytes of several blocks at once, for one gathered platform send, and
// SetBlocksKept bounds the free list, so a burst of queued bytes does not
// stay allocated for the life of the socket.
//
// The handler's re-entrant lock keeps the two lists consistent with each
// other through every operation; a handler that queues from inside the drain
// re-enters it on the same thread. The lock does not make sending
// thread-safe: the socket around the chain (its all-sent flag, its
// notification records) belongs to the thread the socket is attached to, so
// bytes are queued and drained in that thread only.

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

class TOrvoBufferLinkedList;

// Raised by TOrvoBufferHandler::Remove for a request it cannot meet.
class EOrvoBufferException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class TOrvoBuffer
{
public:
    static constexpr int kDefaultBufSize = 1460;

    // A size of 0 or less means kDefaultBufSize.
    explicit TOrvoBuffer(int size = kDefaultBufSize);
    TOrvoBuffer(const TOrvoBuffer&) = delete;
    TOrvoBuffer& operator=(const TOrvoBuffer&) = delete;

    int BufSize() const { return FBufSize; }
    // Keeps the written bytes (as many as fit into the new size).
    void SetBufSize(int size);
    int BufUsed() const { return WrCount - RdCount; }

    // Copies as much as fits behind the written part; returns the count
    // (0 when the block is full).
    int Write(std::span<const std::byte> data);
    int Write(const void* data, int len);
    // Copies unread bytes out; returns the count (0 when empty).
    int Read(std::span<std::byte> data);
    int Read(void* data, int len);
    // The unread bytes; empty for an empty block.
    std::span<const std::byte> Peek() const;
    // Drops up to len unread bytes; returns the count dropped.
    int Remove(int len);

    std::unique_ptr<std::byte[]> Buf;
    int WrCount = 0;
    int RdCount = 0;

private:
    friend class TOrvoBufferLinkedList;

    void ResetWhenEmpty();

    int FBufSize = kDefaultBufSize;
    std::unique_ptr<TOrvoBuffer> FNext; // the list owns its blocks through the links
    TOrvoBuffer* FPrev = nullptr;
};

// A doubly linked list of blocks. It owns its blocks: destroying the list
// destroys every block in it.
class TOrvoBufferLinkedList
{
public:
    TOrvoBufferLinkedList() = default;
    TOrvoBufferLinkedList(const TOrvoBufferLinkedList&) = delete;
    TOrvoBufferLinkedList& operator=(const TOrvoBufferLinkedList&) = delete;
    ~TOrvoBufferLinkedList();

    TOrvoBuffer* Head() const { return FHead.get(); }
    TOrvoBuffer* Tail() const { return FTail; }
    static TOrvoBuffer* Next(const TOrvoBuffer& block) { return block.FNext.get(); }
    int Count() const { return FCount; }
    bool Empty() const { return FHead == nullptr; }

    void AddToListHead(std::unique_ptr<TOrvoBuffer> block);
    void AddToListTail(std::unique_ptr<TOrvoBuffer> block);
    // The removed block, or nullptr when the list is empty.
    std::unique_ptr<TOrvoBuffer> RemoveFromListHead();

private:
    std::unique_ptr<TOrvoBuffer> FHead;
    TOrvoBuffer* FTail = nullptr;
    int FCount = 0;
};

class TOrvoBufferHandler
{
public:
    explicit TOrvoBufferHandler(int bufSize = TOrvoBuffer::kDefaultBufSize);
    TOrvoBufferHandler(const TOrvoBufferHandler&) = delete;
    TOrvoBufferHandler& operator=(const TOrvoBufferHandler&) = delete;

    void Lock() { FCritSect.lock(); }
    void UnLock() { FCritSect.unlock(); }
    std::recursive_mutex& CritSect() { return FCritSect; }

    // Capacity of blocks created from now on; a reused block keeps the
    // capacity it was created with. 0 or less means the default.
    int BufSize() const { return FBufSize; }
    void SetBufSize(int size);

    // Appends the bytes behind the tail block, acquiring blocks as needed.
    void Write(std::span<const std::byte> data);
    void Write(const void* data, int len);
    // The unread bytes of the head block only (empty when nothing is queued).
    std::span<const std::byte> Peek();
    // The unread bytes of the in-use blocks in order, one piece per block,
    // from the head on: at most parts.size() pieces and maxBytes bytes in
    // all (the last piece may be cut short). Returns the number of pieces
    // filled; 0 when nothing is queued.
    int PeekGather(std::span<std::span<const std::byte>> parts, int maxBytes);
    // Removes len bytes from the head block; an emptied head block moves to
    // the head of the free list.
    void Remove(int len);
    // Removes len bytes from the front of the chain, across as many blocks
    // as they span (what a gathered send took). Raises like Remove when len
    // is negative or more than is queued.
    void RemoveGathered(int len);
    // Moves every block, emptied, to the free list.
    void DeleteAllData();
    // True when nothing is queued.
    bool IsEmpty();

    // How many emptied blocks the free list keeps; blocks emptied beyond
    // that are released at once. 0 or less (the default) keeps them all.
    int BlocksKept() const { return FBlocksKept; }
    void SetBlocksKept(int blocks);
    // Releases every emptied block now, whatever BlocksKept says: for a
    // socket that goes idle and may stay so for long.
    void ReleaseFreeBlocks();

    const TOrvoBufferLinkedList& InUseList() const { return FInUseList; }
    const TOrvoBufferLinkedList& FreeList() const { return FFreeList; }

private:
    // The head of the free list, or a new block, appended to the in-use list.
    TOrvoBuffer& AcquireBlock();
    // Puts an emptied block on the free list, or releases it when the list
    // already keeps FBlocksKept blocks.
    void ReleaseBlock(std::unique_ptr<TOrvoBuffer> block);

    TOrvoBufferLinkedList FInUseList;
    TOrvoBufferLinkedList FFreeList;
    int FBufSize = TOrvoBuffer::kDefaultBufSize;
    int FBlocksKept = 0;
    std::recursive_mutex FCritSect;
};
