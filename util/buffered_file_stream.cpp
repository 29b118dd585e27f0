#include "util/buffered_file_stream.h"

#include "util/file_content_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kNotRegularFileText = "Not a regular file";

// The name made absolute against the working directory, as the open error
// shows it. Nothing is resolved: the text names what the caller asked for.
std::string ExpandFileName(std::string_view fileName)
{
    if (!fileName.empty() && fileName.front() == '/')
        return std::string(fileName);
    std::string cwd;
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            cwd = buf.data();
            break;
        }
        if (errno != ERANGE || buf.size() >= (1u << 20))
            return std::string(fileName);
        buf.resize(buf.size() * 2);
    }
    if (cwd.empty() || cwd.back() != '/')
        cwd += '/';
    return cwd + std::string(fileName);
}

std::string SystemErrorText(int err)
{
    char buf[256];
    // The GNU form returns the text, which may or may not live in buf.
    return ::strerror_r(err, buf, sizeof(buf));
}

[[noreturn]] void ThrowOpenError(std::string_view fileName, const std::string& reason,
                                 int errorCode)
{
    // A NUL inside the name would end the message text early.
    std::string shown = ExpandFileName(fileName);
    std::replace(shown.begin(), shown.end(), '\0', '?');
    throw EFOpenError("Cannot open file \"" + shown + "\". " + reason, errorCode);
}

} // namespace

TOrvoBufferedFileStream::TOrvoBufferedFileStream(std::string_view fileName)
    : TOrvoBufferedFileStream(fileName, StatFile(fileName), nullptr)
{
}

TOrvoBufferedFileStream::TOrvoBufferedFileStream(std::string_view fileName,
                                                 const TFileSnapshot& lookedUp,
                                                 TFileContentCache* cache)
    : FFileName(fileName)
{
    Open(lookedUp, cache);
}

void TOrvoBufferedFileStream::Open(const TFileSnapshot& lookedUp, TFileContentCache* cache)
{
    const std::string_view fileName = FFileName;
    // A NUL would cut the name short in the system call and open another file.
    if (fileName.find('\0') != std::string_view::npos)
        ThrowOpenError(fileName, SystemErrorText(ENOENT), ENOENT);
    // Refuse what is not a regular file before touching it: opening a device
    // can have effects of its own.
    if (!lookedUp.Found()) {
        const int err = lookedUp.Error > 0 ? lookedUp.Error : ENOENT;
        ThrowOpenError(fileName, SystemErrorText(err), err);
    }
    if (!lookedUp.IsRegular())
        ThrowOpenError(fileName, kNotRegularFileText, ENOENT);

    if (cache != nullptr) {
        if (std::shared_ptr<const std::string> bytes = cache->Find(FFileName, lookedUp)) {
            FCached = std::move(bytes);
            FSnapshot = lookedUp;
            FSize = FSnapshot.Size;
            return;
        }
    }

    // O_NONBLOCK keeps a FIFO swapped in since the check from holding the
    // loop until a writer comes; for a regular file it changes nothing.
    int fd;
    do
        fd = ::open(FFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        ThrowOpenError(fileName, SystemErrorText(err), err);
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        ThrowOpenError(fileName, SystemErrorText(err), err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        ThrowOpenError(fileName, kNotRegularFileText, ENOENT);
    }
    FHandle = fd;
    FSnapshot = SnapshotFromStat(st);
    FSize = FSnapshot.Size;
    if (cache != nullptr)
        TakeIntoCache(*cache);
}

bool TOrvoBufferedFileStream::TakeIntoCache(TFileContentCache& cache)
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (!cache.Admits(FSnapshot, now))
        return false;
    auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(FSize), '\0');
    std::int64_t got = 0;
    while (got < FSize) {
        const ssize_t n = ::pread(FHandle, bytes->data() + got,
                                  static_cast<std::size_t>(FSize - got), got);
        if (n < 0 && errno == EINTR)
            continue;
        // A file that shrank or cannot be read is served from its
        // descriptor, as any other, and not kept.
        if (n <= 0)
            return false;
        got += n;
    }
    FCached = bytes;
    cache.Store(FFileName, FSnapshot, std::move(bytes), now);
    ::close(FHandle);
    FHandle = -1;
    return true;
}

TOrvoBufferedFileStream::~TOrvoBufferedFileStream()
{
    if (FHandle >= 0)
        ::close(FHandle);
}

bool TOrvoBufferedFileStream::FillBuffer()
{
    if (!FBuffer) {
        FBufCapacity = std::clamp<std::int64_t>(FSize, 1, kBufferSize);
        FBuffer =
            std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(FBufCapacity));
    }
    const std::int64_t want = std::min<std::int64_t>(FBufCapacity, FSize - FPosition);
    FBufStart = FPosition;
    FBufCount = 0;
    FLastError = 0;
    if (want <= 0)
        return false;
    ssize_t got;
    do
        got = ::pread(FHandle, FBuffer.get(), static_cast<std::size_t>(want), FPosition);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        FLastError = errno;
        return false;
    }
    FBufCount = got;
    return got > 0;
}

std::int64_t TOrvoBufferedFileStream::Read(std::span<std::byte> buffer)
{
    std::int64_t copied = 0;
    const std::int64_t wanted = std::min<std::int64_t>(std::ssize(buffer), FSize - FPosition);
    if (FCached) {
        if (wanted <= 0)
            return 0;
        std::memcpy(buffer.data(), FCached->data() + FPosition, static_cast<std::size_t>(wanted));
        FPosition += wanted;
        return wanted;
    }
    while (copied < wanted) {
        const bool inBuffer = FPosition >= FBufStart && FPosition < FBufStart + FBufCount;
        if (!inBuffer &&
            wanted - copied >= std::min<std::int64_t>(kBufferSize, FSize - FPosition)) {
            // The read asks for all that a buffer fill would bring: staging
            // it in the buffer would only add a copy.
            ssize_t got;
            do
                got = ::pread(FHandle, buffer.data() + copied,
                              static_cast<std::size_t>(wanted - copied), FPosition);
            while (got < 0 && errno == EINTR);
            if (got <= 0) {
                if (copied == 0 && got < 0)
                    return -1;
                break;
            }
            copied += got;
            FPosition += got;
            continue;
        }
        if (!inBuffer && !FillBuffer()) {
            // End of file before the announced size (the file shrank), or a
            // failed read: hand back what there is. No retry, so a shrunken
            // file cannot keep the loop spinning here.
            if (copied == 0 && FLastError != 0)
                return -1;
            break;
        }
        const std::int64_t available = FBufStart + FBufCount - FPosition;
        const std::int64_t n = std::min(available, wanted - copied);
        std::memcpy(buffer.data() + copied, FBuffer.get() + (FPosition - FBufStart),
                    static_cast<std::size_t>(n));
        copied += n;
        FPosition += n;
    }
    return copied;
}

std::int64_t TOrvoBufferedFileStream::Write(std::span<const std::byte>)
{
    return 0;
}

std::int64_t TOrvoBufferedFileStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    const std::int64_t target = ResolveSeekTarget(offset, origin, FPosition, FSize);
    if (target < 0)
        return -1;
    // The buffer stays valid: it is keyed by file offset, so seeking back
    // into it (as a range body does between its parts) costs no read.
    FPosition = target;
    return FPosition;
}

int TOrvoBufferedFileStream::ZeroCopyHandle()
{
    // Bytes held in memory are copied: there is no descriptor to send from.
    if (FHandle < 0)
        return -1;
    if (FZeroCopyState == TZeroCopyState::zcUnknown) {
        // Opened non-blocking only so that a FIFO swapped in could not hold
        // the open; this descriptor is a regular file.
        int rc;
        do
            rc = ::fcntl(FHandle, F_SETFL, 0);
        while (rc != 0 && errno == EINTR);
        FZeroCopyState = rc == 0 ? TZeroCopyState::zcReady : TZeroCopyState::zcOff;
    }
    return FZeroCopyState == TZeroCopyState::zcReady ? FHandle : -1;
}
