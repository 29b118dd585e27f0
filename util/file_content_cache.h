#pragma once
// TFileContentCache: the bytes of small files that are asked for again and
// again, so that answering them needs no open, read and close.
//
// An entry is found by the file's name and used only when the caller's
// fresh look-up of that name (one stat, made for the request anyway) shows
// the very version the bytes were read from: device, inode, size, and the
// modification and change times to the nanosecond. A file is taken in only
// when both its times lie at least kSettleTime in the past: a file system
// keeps times at some granularity, and a write that lands within the same
// tick as the one before would leave the version unchanged. After two
// seconds any further write moves the times visibly, so cached bytes can
// never be served for a file that has changed.
//
// The cache holds files of up to kMaxFileSize bytes, and at most its
// capacity in total; the entry used least recently goes first. Bytes are
// shared: an answer in flight keeps its bytes even when the entry is
// dropped or replaced meanwhile.
//
// One cache per thread (ForThisThread): every loop serves from its own, so
// no lock is taken on the request path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/file_snapshot.h"

class TFileContentCache
{
public:
    static constexpr std::int64_t kMaxFileSize = 64 * 1024;
    static constexpr std::size_t kDefaultCapacity = 8 * 1024 * 1024;
    static constexpr std::chrono::seconds kSettleTime{2};

    explicit TFileContentCache(std::size_t capacity = kDefaultCapacity);

    TFileContentCache(const TFileContentCache&) = delete;
    TFileContentCache& operator=(const TFileContentCache&) = delete;

    // The cached bytes of the name, when they were read from the version
    // that current shows; nullptr otherwise (an entry of another version is
    // dropped).
    [[nodiscard]] std::shared_ptr<const std::string> Find(const std::string& name,
                                                          const TFileSnapshot& current);

    // Whether a file in this version may be taken in at the time now: a
    // regular file small enough, whose times have settled.
    [[nodiscard]] bool Admits(const TFileSnapshot& version, const struct timespec& now) const;

    // Takes the bytes read from the version (when Admits says so), replacing
    // any entry of the name, and drops the least recently used entries
    // beyond the capacity.
    void Store(const std::string& name, const TFileSnapshot& version,
               std::shared_ptr<const std::string> bytes, const struct timespec& now);

    // How long a file's times must lie in the past before it is taken in
    // (kSettleTime unless set; a test may shorten it).
    void SetSettleTime(std::chrono::nanoseconds settleTime) { FSettleTime = settleTime; }

    [[nodiscard]] std::size_t EntryCount() const { return FIndex.size(); }
    [[nodiscard]] std::size_t CachedBytes() const { return FCharged; }

    static TFileContentCache& ForThisThread();

private:
    struct TEntry
    {
        std::string Name;
        TFileSnapshot Version;
        std::shared_ptr<const std::string> Bytes;
    };
    using TEntryList = std::list<TEntry>;

    // What an entry counts against the capacity: its bytes, its name and
    // the bookkeeping around them, so that many empty files are bounded too.
    static std::size_t Charge(const TEntry& entry);
    void Drop(TEntryList::iterator entry);

    std::size_t FCapacity;
    std::chrono::nanoseconds FSettleTime = kSettleTime;
    std::size_t FCharged = 0;
    // Most recently used first.
    TEntryList FEntries;
    std::unordered_map<std::string_view, TEntryList::iterator> FIndex;
};
