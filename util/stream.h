#pragma once
// Byte streams: the seekable source every answer body is read from (files,
// range bodies, generated pages) and the sink that text writers fill.
//
// A stream has a size and a position. Read copies up to the requested count
// and returns how many bytes it copied (0 at the end, -1 on a failure of the
// underlying medium); Write returns how many bytes it took (0 when the stream
// is read-only). Seek returns the new position, or -1 when the target is
// invalid (before the start).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// The position a seek lands on, given the stream's current position and size;
// -1 when it would fall before the start or overflow.
std::int64_t ResolveSeekTarget(std::int64_t offset, TSeekOrigin origin, std::int64_t position,
                               std::int64_t size);

class TStream
{
public:
    virtual ~TStream() = default;

    virtual std::int64_t Read(std::span<std::byte> buffer) = 0;
    virtual std::int64_t Write(std::span<const std::byte> data) = 0;
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
    virtual std::int64_t Size();

    std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

    // Raw-memory and text conveniences over the virtual span forms.
    std::int64_t Read(void* buffer, std::int64_t count);
    std::int64_t Write(const void* data, std::int64_t count);
    std::int64_t WriteText(std::string_view text) { return Write(text.data(), std::ssize(text)); }
};

// A growable stream in memory; it owns its bytes.
class TMemoryStream : public TStream
{
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string_view initial);

    using TStream::Read;
    using TStream::Write;
    std::int64_t Read(std::span<std::byte> buffer) override;
    std::int64_t Write(std::span<const std::byte> data) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return std::ssize(FData); }

    void Clear();
    std::span<const std::byte> Data() const { return FData; }
    std::string AsString() const;

private:
    std::vector<std::byte> FData;
    std::int64_t FPosition = 0;
};
