/*
 * Keeps responses in a memory map keyed by the request URL without its fragment, with an optional
 * disk part tracked by a second map keyed by file name, whose files are read and written through
 * url_cache_detail. A store builds a MemoryEntry holding the request's values for the response's
 * Vary fields, writes the disk file first when allowed, and then places the entry in memory. A
 * lookup tries memory, then disk, and copies a disk hit into memory. Both maps share one access
 * counter, which orders least-recently-used eviction in each part, and every member ending in
 * Locked expects mutex_ to be held.
 */
#include "platform/net/url_cache.h"

#include <algorithm>
#include <cctype>

#include "platform/net/url_cache_disk.h"

namespace platform {

namespace {

// Strips only spaces and tabs: " Accept\t" gives "Accept", and an all-blank text gives "".
std::string trimmed(std::string_view text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

// A response naming more request fields than this in "Vary" is not stored: real ones name a few,
// and each name costs an entry a stored value.
constexpr std::size_t kMaximumVaryNames = 64;

// The request fields a response varies on, each once, or none for "Vary: *" (never matches
// anything) and for a list too long to keep.
std::optional<std::vector<std::string>> varyNames(const URLResponsePtr& response) {
  // An empty list means the entry varies on nothing and matches every request with its key.
  std::vector<std::string> names;
  auto http = asHTTPURLResponse(response);
  if (!http) return names;
  auto vary = http->valueForHTTPHeaderField("Vary");
  if (!vary) return names;
  std::size_t listed = 0;
  std::size_t start = 0;
  // The "<=" also visits the piece after the last comma. For "Accept, ,Accept-Language" the pieces
  // are "Accept", "" (skipped) and "Accept-Language". The final pass sets `start` to size + 1,
  // which ends the loop.
  while (start <= vary->size()) {
    auto comma = vary->find(',', start);
    if (comma == std::string::npos) comma = vary->size();
    auto name = trimmed(std::string_view(*vary).substr(start, comma - start));
    if (name == "*") return std::nullopt;
    if (!name.empty()) {
      // Repeats count toward the limit as well, so 65 copies of one name are refused even though
      // only one would be kept.
      if (++listed > kMaximumVaryNames) return std::nullopt;
      // A name already seen under headerNamesEqual is kept once, in the spelling it first had.
      const bool known = std::any_of(names.begin(), names.end(), [&](const std::string& seen) {
        return headerNamesEqual(seen, name);
      });
      if (!known) names.push_back(std::move(name));
    }
    start = comma + 1;
  }
  return names;
}

bool varyMatches(const url_cache_detail::VaryValues& stored, const URLRequest& request) {
  // An empty list matches any request. An absent stored value matches only when the request's
  // lookup compares equal to an empty optional.
  return std::all_of(stored.begin(), stored.end(), [&](const auto& field) {
    return request.valueForHTTPHeaderField(field.first) == field.second;
  });
}

// What an entry costs in memory: the body, the key, the head's texts and the stored request
// values it varies on.
std::int64_t costOf(std::string_view key, const CachedURLResponse& response,
                    const url_cache_detail::VaryValues& vary) {
  // For a 20-byte key and a 1000-byte body this starts at 1084. Each header line adds its name,
  // its value and 4, so "Vary: Accept" adds 14. The response URL's length follows.
  std::int64_t cost = static_cast<std::int64_t>(key.size() + response.data().size()) + 64;
  for (const auto& [name, value] : vary) {
    cost +=
        static_cast<std::int64_t>(sizeof(vary.front()) + name.size() + (value ? value->size() : 0));
  }
  if (auto http = asHTTPURLResponse(response.response())) {
    for (const auto& [name, value] : http->allHeaderFields()) {
      cost += static_cast<std::int64_t>(name.size() + value.size()) + 4;
    }
  }
  if (response.response()) {
    cost += static_cast<std::int64_t>(response.response()->url().absoluteString().size());
  }
  return cost;
}

}  // namespace

URLCache::URLCache(std::int64_t memoryCapacity, std::int64_t diskCapacity,
                   std::optional<std::string> directory)
    : memoryCapacity_(std::max<std::int64_t>(memoryCapacity, 0)),
      diskCapacity_(std::max<std::int64_t>(diskCapacity, 0)) {
  // directory_ is set only once the folder exists, so every disk step below can test directory_
  // alone. The scan adopts files already there, and it raises accessCounter_ above their counters
  // so that later accesses rank as newer.
  if (directory && !directory->empty() && url_cache_detail::prepareDirectory(*directory)) {
    directory_ = std::move(directory);
    std::lock_guard lock(mutex_);
    scanDirectoryLocked();
  }
}

URLCache::~URLCache() = default;

const std::shared_ptr<URLCache>& URLCache::shared() {
  // A function-local static is built once, even under concurrent first calls, and lives for the
  // rest of the program.
  static const auto cache = std::make_shared<URLCache>(4 * 1024 * 1024, 0);
  return cache;
}

std::optional<std::string> URLCache::keyForRequest(const URLRequest& request) {
  auto key = keyViewForRequest(request);
  if (!key) return std::nullopt;
  return std::string(*key);
}

std::optional<std::string_view> URLCache::keyViewForRequest(const URLRequest& request) {
  if (!request.url) return std::nullopt;
  const std::string_view text = request.url->absoluteString();
  return text.substr(0, text.find('#'));
}

std::string URLCache::pathFor(const std::string& name) const {
  // Only called when directory_ is set.
  return *directory_ + "/" + name;
}

CachedURLResponsePtr URLCache::cachedResponse(const URLRequest& request) {
  auto entry = cachedEntry(request);
  return entry ? entry->response : nullptr;
}

std::optional<URLCache::Entry> URLCache::cachedEntry(const URLRequest& request) {
  auto key = keyViewForRequest(request);
  if (!key) return std::nullopt;
  std::lock_guard lock(mutex_);
  // A memory entry whose Vary values do not match ends the lookup, and the disk is not tried for
  // that key.
  if (auto found = memory_.find(*key); found != memory_.end()) {
    if (!varyMatches(found->second.vary, request)) return std::nullopt;
    // Raising the counter marks the entry as most recent, so eviction, which removes the smallest
    // counter, takes it last.
    found->second.lastAccess = ++accessCounter_;
    // Keep the disk copy's place in line too, so that a reopened cache evicts in the same order.
    if (directory_) {
      auto name = url_cache_detail::fileNameForKey(found->first);
      if (auto onDisk = disk_.find(name); onDisk != disk_.end()) {
        onDisk->second.lastAccess = found->second.lastAccess;
        url_cache_detail::touchEntryFile(pathFor(name), found->second.lastAccess);
      }
    }
    return Entry{found->second.response, found->second.storedAt};
  }
  // A memory miss without a disk part is a miss.
  if (!directory_) return std::nullopt;
  return readDiskLocked(std::string(*key), request);
}

std::optional<URLCache::Entry> URLCache::readDiskLocked(const std::string& key,
                                                        const URLRequest& request) {
  auto name = url_cache_detail::fileNameForKey(key);
  auto path = pathFor(name);
  auto read = url_cache_detail::readEntryFile(path, diskCapacity_);
  // A file that has gone, for example removed by another cache object on the folder, only drops
  // its bookkeeping.
  if (read.status == url_cache_detail::ReadStatus::missing) {
    if (disk_.contains(name)) removeDiskLocked(name);
    return std::nullopt;
  }
  // A damaged file is forgotten and unlinked, so it is not read again.
  if (read.status == url_cache_detail::ReadStatus::damaged) {
    removeDiskLocked(name);
    url_cache_detail::removeEntryFile(path);
    return std::nullopt;
  }
  auto& file = *read.entry;
  // Another key with the same hash: not ours, and not damaged either.
  if (file.key != key || !varyMatches(file.vary, request)) return std::nullopt;
  std::uint64_t access = ++accessCounter_;
  // The name may be unknown here when another cache object wrote the file, and then it enters at
  // size 0. Adding the difference keeps diskUsage_ equal to the sum of the known sizes.
  auto& known = disk_[name];
  diskUsage_ += read.fileSize - known.size;
  known.size = read.fileSize;
  known.lastAccess = access;
  url_cache_detail::touchEntryFile(path, access);
  // Entries read back from disk carry no user information, and they count as allowed on disk
  // because that is where they came from.
  auto response = std::make_shared<const CachedURLResponse>(
      file.response, std::move(file.body), std::any{}, CachedURLResponse::StoragePolicy::allowed);
  // Bring it into memory so that the next hit needs no file.
  std::int64_t cost = costOf(key, *response, file.vary);
  // An entry larger than the memory part is served but not kept in memory.
  if (cost <= memoryCapacity_) {
    // Removing first keeps memoryUsage_ from counting a stale memory copy twice.
    removeMemoryLocked(key);
    memory_[key] = MemoryEntry{response, file.vary, file.storedAt, cost, access};
    memoryUsage_ += cost;
    evictMemoryLocked();
  }
  // A re-read file can be larger than its remembered size, which can push usage over capacity.
  if (diskUsage_ > diskCapacity_) evictDiskLocked();
  return Entry{response, file.storedAt};
}

void URLCache::storeCachedResponse(CachedURLResponsePtr response, const URLRequest& request) {
  // A null response, or one without a URL response, stores nothing and leaves the old entry.
  if (!response || !response->response()) return;
  if (response->storagePolicy() == CachedURLResponse::StoragePolicy::notAllowed) return;
  auto key = keyViewForRequest(request);
  if (!key) return;
  // For "Vary: *" or an over-long list nothing is stored, and the old entry stays.
  auto names = varyNames(response->response());
  if (!names) return;
  MemoryEntry entry;
  entry.response = response;
  for (const auto& name : *names) {
    entry.vary.emplace_back(name, request.valueForHTTPHeaderField(name));
  }
  entry.storedAt = Date::now();
  // The cost is computed before the lock is taken, because it needs no shared state.
  entry.cost = costOf(*key, *response, entry.vary);

  std::lock_guard lock(mutex_);
  entry.lastAccess = ++accessCounter_;
  // An entry already there is replaced in its place, its key and node kept.
  auto stored = memory_.find(*key);
  // The old cost is taken off now. Below, the node is either overwritten or erased, so it is never
  // counted twice.
  if (stored != memory_.end()) memoryUsage_ -= stored->second.cost;
  bool toDisk = directory_ &&
                response->storagePolicy() == CachedURLResponse::StoragePolicy::allowed &&
                entry.cost <= diskCapacity_;
  // A new file replaces the old one in a single rename, so that another cache object on the
  // folder never finds the key missing meanwhile.
  if (toDisk && !writeDiskLocked(std::string(*key), entry)) toDisk = false;
  // Without a new file, an old file for the key would still answer for a response that has been
  // replaced, so it is deleted.
  if (directory_ && !toDisk) {
    auto name = url_cache_detail::fileNameForKey(std::string(*key));
    removeDiskLocked(name);
    url_cache_detail::removeEntryFile(pathFor(name));
  }
  // An entry too big for memory drops any older memory copy of the key, even when the disk kept
  // the new one.
  if (entry.cost > memoryCapacity_) {
    if (stored != memory_.end()) memory_.erase(stored);
    return;
  }
  memoryUsage_ += entry.cost;
  if (stored != memory_.end()) {
    stored->second = std::move(entry);
  } else {
    memory_.emplace(std::string(*key), std::move(entry));
  }
  evictMemoryLocked();
}

bool URLCache::writeDiskLocked(const std::string& key, const MemoryEntry& entry) {
  url_cache_detail::EntryFile file;
  file.key = key;
  file.response = entry.response->response();
  file.vary = entry.vary;
  file.storedAt = entry.storedAt;
  file.lastAccess = entry.lastAccess;
  auto name = url_cache_detail::fileNameForKey(key);
  auto size = url_cache_detail::writeEntryFile(*directory_, name, file, entry.response->data());
  if (!size) return false;
  // The old size is taken off before the new one is added, so replacing a file keeps diskUsage_
  // right.
  removeDiskLocked(name);
  disk_[name] = DiskEntry{*size, entry.lastAccess};
  diskUsage_ += *size;
  // Eviction can remove the file just written when it holds the smallest counter. The caller still
  // sees true.
  evictDiskLocked();
  return true;
}

void URLCache::removeCachedResponse(const URLRequest& request) {
  auto key = keyForRequest(request);
  if (!key) return;
  std::lock_guard lock(mutex_);
  removeMemoryLocked(*key);
  if (directory_) {
    auto name = url_cache_detail::fileNameForKey(*key);
    removeDiskLocked(name);
    url_cache_detail::removeEntryFile(pathFor(name));
  }
}

void URLCache::removeAllCachedResponses() {
  // Memory is emptied under the same lock as the disk part, so no lookup sees one part cleared and
  // the other not.
  std::lock_guard lock(mutex_);
  memory_.clear();
  memoryUsage_ = 0;
  if (!directory_) return;
  for (const auto& [name, known] : disk_)
    url_cache_detail::removeEntryFile(pathFor(name));
  disk_.clear();
  diskUsage_ = 0;
  // Entries another cache object wrote into the folder since we looked go too.
  scanDirectoryLocked();
  // The second pass unlinks whatever the rescan found and resets the counts again.
  for (const auto& [name, known] : disk_)
    url_cache_detail::removeEntryFile(pathFor(name));
  disk_.clear();
  diskUsage_ = 0;
}

std::int64_t URLCache::currentMemoryUsage() const {
  std::lock_guard lock(mutex_);
  return memoryUsage_;
}

std::int64_t URLCache::currentDiskUsage() const {
  std::lock_guard lock(mutex_);
  return diskUsage_;
}

void URLCache::removeMemoryLocked(std::string_view key) {
  auto found = memory_.find(key);
  if (found == memory_.end()) return;
  memoryUsage_ -= found->second.cost;
  memory_.erase(found);
}

void URLCache::removeDiskLocked(const std::string& name) {
  auto found = disk_.find(name);
  if (found == disk_.end()) return;
  diskUsage_ -= found->second.size;
  disk_.erase(found);
}

void URLCache::evictMemoryLocked() {
  // Each pass scans the whole map for the smallest counter. Removing from memory leaves any disk
  // file alone.
  while (memoryUsage_ > memoryCapacity_ && !memory_.empty()) {
    auto oldest = std::min_element(
        memory_.begin(), memory_.end(),
        [](const auto& a, const auto& b) { return a.second.lastAccess < b.second.lastAccess; });
    memoryUsage_ -= oldest->second.cost;
    memory_.erase(oldest);
  }
}

void URLCache::evictDiskLocked() {
  // The file is unlinked before its bookkeeping goes. A failed unlink is not noticed, and the
  // entry is forgotten anyway.
  while (diskUsage_ > diskCapacity_ && !disk_.empty()) {
    auto oldest = std::min_element(disk_.begin(), disk_.end(), [](const auto& a, const auto& b) {
      return a.second.lastAccess < b.second.lastAccess;
    });
    url_cache_detail::removeEntryFile(pathFor(oldest->first));
    diskUsage_ -= oldest->second.size;
    disk_.erase(oldest);
  }
}

void URLCache::scanDirectoryLocked() {
  for (auto& found : url_cache_detail::scanEntryFiles(*directory_)) {
    // Names already known keep their recorded size and counter, so a rescan never counts a file
    // twice.
    if (disk_.contains(found.name)) continue;
    disk_[found.name] = DiskEntry{found.size, found.lastAccess};
    diskUsage_ += found.size;
    accessCounter_ = std::max(accessCounter_, found.lastAccess);
  }
  // Files adopted from an earlier run can together exceed the disk capacity.
  evictDiskLocked();
}

}  // namespace platform
