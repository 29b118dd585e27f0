#pragma once
// TOrvoBufferedFileStream: the read-only stream a document is served from.
//
// It owns one descriptor, opened read-only, and a 64 KiB buffer, and offers
// size, position and read. Opening never blocks the single-threaded loop:
// only regular files are accepted (a FIFO would wait for a writer, a device
// may wait for anything), checked before the open and again on the open
// descriptor so that a name swapped in between is still refused. Every other
// kind of name fails like a missing file, with EFOpenError.
//
// The size is taken once, at open, and is the size the answer announces.
// Linux has no deny-write sharing, so the file may shrink while it is served:
// a read that meets the end of the file early returns fewer bytes (0 at the
// end) and the caller, who knows the announced length, aborts the answer.
// Reads never go past the size taken at open, so a file that grows is served
// as it was when opened.
//
// Given the snapshot of a look-up just made (the request's own), the stream
// does not look the name up again, and with a content cache it serves a
// small file whose version the snapshot confirms from the cached bytes,
// without opening it at all; a small file it does open is read whole and
// offered to the cache.
//
// The buffer is allocated on the first read that needs it, no larger than
// the file. A read that asks for all that a buffer fill would bring (64 KiB,
// or the rest of the file) goes straight into the caller's memory, and a
// body sent without copying (ZeroCopyHandle) never allocates the buffer.

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/file_snapshot.h"
#include "util/stream.h"

class TFileContentCache;

// The open failure; the text is "Cannot open file "<expanded name>". <reason>".
// ErrorCode is the errno value behind it (ENOENT for a name that is not a
// regular file).
class EFOpenError : public std::runtime_error
{
public:
    explicit EFOpenError(const std::string& message, int errorCode = 0)
        : std::runtime_error(message), FErrorCode(errorCode)
    {
    }
    [[nodiscard]] int ErrorCode() const { return FErrorCode; }

private:
    int FErrorCode;
};

class TOrvoBufferedFileStream : public TStream
{
public:
    static constexpr std::size_t kBufferSize = 65536;

    // Throws EFOpenError when the name does not name a regular file that can
    // be opened for reading.
    explicit TOrvoBufferedFileStream(std::string_view fileName);
    // The same, with the look-up of the name already made: lookedUp is what
    // it found (a failed look-up throws its error). The cache, when given,
    // is asked first and offered what is read.
    TOrvoBufferedFileStream(std::string_view fileName, const TFileSnapshot& lookedUp,
                            TFileContentCache* cache);
    ~TOrvoBufferedFileStream() override;

    TOrvoBufferedFileStream(const TOrvoBufferedFileStream&) = delete;
    TOrvoBufferedFileStream& operator=(const TOrvoBufferedFileStream&) = delete;

    using TStream::Read;
    using TStream::Write;
    // Up to buffer.size() bytes from the current position; fewer at the end
    // of the file, 0 at or past the size, -1 when the read itself fails and
    // nothing was copied.
    std::int64_t Read(std::span<std::byte> buffer) override;
    // Read-only: takes nothing.
    std::int64_t Write(std::span<const std::byte> data) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return FSize; }

    const std::string& FileName() const { return FFileName; }
    // The version served: what fstat said of the opened file, or the
    // look-up that confirmed the cached bytes.
    const TFileSnapshot& Snapshot() const { return FSnapshot; }
    // True when the bytes come from the content cache (no descriptor).
    [[nodiscard]] bool FromCache() const { return FCached != nullptr; }

    // The descriptor, switched to blocking reads, for a caller that sends
    // bytes of the file to a socket without copying them (at explicit
    // offsets, never moving the stream's position); -1 when the file is not
    // to be sent that way. Reading a regular file never waits for another
    // process, so blocking reads cannot hold the loop, and a zero-copy send
    // must not mistake a file that is not ready for a full socket.
    [[nodiscard]] int ZeroCopyHandle();
    // The file cannot be sent without copying (its file system offers no
    // such path): ZeroCopyHandle gives -1 from now on.
    void DisableZeroCopy() { FZeroCopyState = TZeroCopyState::zcOff; }

private:
    enum class TZeroCopyState { zcUnknown, zcReady, zcOff };

    // Serves the name as lookedUp found it: from the cache, or opened.
    void Open(const TFileSnapshot& lookedUp, TFileContentCache* cache);
    // Reads the whole opened file into the cache's keeping and serves the
    // bytes from there; false (nothing changed) when it cannot.
    bool TakeIntoCache(TFileContentCache& cache);

    // Fills the buffer from the file at FPosition; false at the end or on a
    // failed read (then FLastError holds the errno).
    bool FillBuffer();

    std::string FFileName;
    TFileSnapshot FSnapshot;
    // The whole file, shared with the content cache; no descriptor then.
    std::shared_ptr<const std::string> FCached;
    int FHandle = -1;
    std::int64_t FSize = 0;
    std::int64_t FPosition = 0;
    // The buffer holds the file bytes [FBufStart, FBufStart + FBufCount).
    std::unique_ptr<std::byte[]> FBuffer;
    std::int64_t FBufCapacity = 0;
    std::int64_t FBufStart = 0;
    std::int64_t FBufCount = 0;
    int FLastError = 0;
    TZeroCopyState FZeroCopyState = TZeroCopyState::zcUnknown;
};
