/*
 * Cached bytes sit in a list ordered from most to least recently used, with a hash index from name
 * to list node. Find checks an entry against the caller's fresh snapshot and moves a hit to the
 * front. Store admits, replaces, charges and evicts from the back. Index keys are views into each
 * entry's own Name, so a node's index slot must be erased before the node itself.
 */
#include "util/file_content_cache.h"

#include <iterator>
#include <utility>

namespace {

// A time at or before the limit (seconds and nanoseconds compared).
bool NotAfter(const struct timespec& t, const struct timespec& limit)
{
    return t.tv_sec < limit.tv_sec || (t.tv_sec == limit.tv_sec && t.tv_nsec <= limit.tv_nsec);
}

// List node, index slot and the control block of the shared bytes.
constexpr std::size_t kEntryOverhead = 160;

} // namespace

TFileContentCache::TFileContentCache(std::size_t capacity) : FCapacity(capacity) {}

std::shared_ptr<const std::string> TFileContentCache::Find(const std::string& name,
                                                           const TFileSnapshot& current)
{
    const auto found = FIndex.find(name);
    if (found == FIndex.end())
        return nullptr;
    const TEntryList::iterator entry = found->second;
    // A stale entry is dropped at once, so a changed file does not keep holding capacity until
    // eviction.
    if (!entry->Version.SameVersion(current)) {
        Drop(entry);
        return nullptr;
    }
    FEntries.splice(FEntries.begin(), FEntries, entry);
    return entry->Bytes;
}

bool TFileContentCache::Admits(const TFileSnapshot& version, const struct timespec& now) const
{
    if (!version.IsRegular() || version.Size > kMaxFileSize)
        return false;
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    const std::int64_t settleNanos = FSettleTime.count();
    struct timespec settled = now;
    // The settle time is subtracted with a borrow: now {10 s, 200000000 ns} minus 1.5 s gives {9,
    // -300000000}, which becomes {8, 700000000}.
    settled.tv_sec -= static_cast<time_t>(settleNanos / kNanosPerSecond);
    settled.tv_nsec -= static_cast<long>(settleNanos % kNanosPerSecond);
    if (settled.tv_nsec < 0) {
        settled.tv_nsec += kNanosPerSecond;
        --settled.tv_sec;
    }
    return NotAfter(version.MTime, settled) && NotAfter(version.CTime, settled);
}

void TFileContentCache::Store(const std::string& name, const TFileSnapshot& version,
                              std::shared_ptr<const std::string> bytes,
                              const struct timespec& now)
{
    if (!bytes || std::ssize(*bytes) != version.Size || !Admits(version, now))
        return;
    // Dropping the old entry first keeps its charge from being counted twice, and lets emplace
    // below insert, since emplace does not overwrite an existing key.
    if (const auto found = FIndex.find(name); found != FIndex.end())
        Drop(found->second);
    FEntries.push_front(TEntry{name, version, std::move(bytes)});
    const TEntryList::iterator entry = FEntries.begin();
    const std::size_t charge = Charge(*entry);
    // An entry larger than the whole capacity is popped before it is indexed or charged, so
    // nothing else needs undoing.
    if (charge > FCapacity) {
        FEntries.pop_front();
        return;
    }
    FIndex.emplace(entry->Name, entry);
    FCharged += charge;
    // The new entry alone fits, so evicting from the back stops before it is reached.
    while (FCharged > FCapacity)
        Drop(std::prev(FEntries.end()));
}

std::size_t TFileContentCache::Charge(const TEntry& entry)
{
    return entry.Bytes->size() + entry.Name.size() + kEntryOverhead;
}

void TFileContentCache::Drop(TEntryList::iterator entry)
{
    // Erasing the index slot before the list node keeps the string_view key valid while it is
    // looked up.
    FCharged -= Charge(*entry);
    FIndex.erase(entry->Name);
    FEntries.erase(entry);
}

TFileContentCache& TFileContentCache::ForThisThread()
{
    thread_local TFileContentCache cache;
    return cache;
}
