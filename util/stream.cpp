/*
 * Seek arithmetic and a stream of bytes held in memory. ResolveSeekTarget turns an offset and an
 * origin into an absolute position and rejects targets that are negative or that overflow. TStream
 * builds its size query and its pointer-and-count reads and writes on Position, Seek and the span
 * forms of Read and Write. TMemoryStream keeps the bytes in FData with a cursor, FPosition, that
 * may sit past the end.
 */
#include "util/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

std::int64_t ResolveSeekTarget(std::int64_t offset, TSeekOrigin origin, std::int64_t position,
                               std::int64_t size)
{
    std::int64_t base = 0;
    if (origin == TSeekOrigin::soCurrent)
        base = position;
    else if (origin == TSeekOrigin::soEnd)
        base = size;
    // A negative offset must leave the target at or above 0, and a non-negative one must keep base
    // + offset within int64. An offset of -11 from the end of a 10-byte stream gives -1.
    if (offset < 0 ? base + offset < 0 : base > std::numeric_limits<std::int64_t>::max() - offset)
        return -1;
    return base + offset;
}

std::int64_t TStream::Size()
{
    // Saves the position and seeks back to it afterwards, so asking for the size does not move the
    // cursor.
    const std::int64_t here = Position();
    const std::int64_t end = Seek(0, TSeekOrigin::soEnd);
    Seek(here, TSeekOrigin::soBeginning);
    return end;
}

std::int64_t TStream::Read(void* buffer, std::int64_t count)
{
    // A negative count does nothing, instead of being converted to a huge size_t.
    if (count <= 0)
        return 0;
    return Read(
        std::span<std::byte>(static_cast<std::byte*>(buffer), static_cast<std::size_t>(count)));
}

std::int64_t TStream::Write(const void* data, std::int64_t count)
{
    if (count <= 0)
        return 0;
    return Write(std::span<const std::byte>(static_cast<const std::byte*>(data),
                                            static_cast<std::size_t>(count)));
}

TMemoryStream::TMemoryStream(std::string_view initial)
{
    WriteText(initial);
    // Writing leaves the cursor at the end; it is reset so that reading starts at the initial
    // text.
    FPosition = 0;
}

std::int64_t TMemoryStream::Read(std::span<std::byte> buffer)
{
    // Clamped to 0 when a seek has left the cursor past the end, so a read there returns 0.
    const std::int64_t available = std::max<std::int64_t>(0, Size() - FPosition);
    const std::int64_t count = std::min<std::int64_t>(available, std::ssize(buffer));
    if (count > 0)
        std::memcpy(buffer.data(), FData.data() + FPosition, static_cast<std::size_t>(count));
    FPosition += count;
    return count;
}

std::int64_t TMemoryStream::Write(std::span<const std::byte> data)
{
    if (data.empty())
        return 0;
    const auto end = static_cast<std::size_t>(FPosition) + data.size();
    // resize zero-fills the new bytes, which fills any gap left by a seek past the end.
    if (end > FData.size())
        FData.resize(end);
    std::memcpy(FData.data() + FPosition, data.data(), data.size());
    FPosition = static_cast<std::int64_t>(end);
    return std::ssize(data);
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    const std::int64_t target = ResolveSeekTarget(offset, origin, FPosition, Size());
    if (target < 0)
        return -1;
    // Seeking past the end is allowed; a later write fills the gap with zeros.
    FPosition = target;
    return FPosition;
}

void TMemoryStream::Clear()
{
    FData.clear();
    FPosition = 0;
}

std::string TMemoryStream::AsString() const
{
    return std::string(reinterpret_cast<const char*>(FData.data()), FData.size());
}
