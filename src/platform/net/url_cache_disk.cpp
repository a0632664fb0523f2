/*
 * Stores one cache entry per file: a 48-byte header, then the key, an encoded response head, the
 * encoded Vary values and the body. All integers are little-endian. Reading checks the header's
 * magic, version and lengths against the file size before anything is allocated, then decodes each
 * part with a bounds-checked Reader. A failure at any step reports the file as damaged, while a
 * file that does not exist is reported as missing. Writing builds the same layout and hands it to
 * writeFileAtomically. touchEntryFile rewrites only the access counter in place, and
 * scanEntryFiles lists valid entries, deleting anything else that has an entry's name as well as
 * stale temporaries.
 */
#include "platform/net/url_cache_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <span>

#include "platform/foundation/atomic_file_write.h"

namespace platform::url_cache_detail {

namespace {

// Layout: magic at 0, version at 4, access counter at 8, storage time at 16, then the key, head
// and Vary lengths at 24, 28 and 32, a zero word at 36, and the body length at 40.
constexpr std::size_t kHeaderSize = 48;
constexpr std::uint32_t kVersion = 1;
constexpr char kMagic[4] = {'T', 'V', 'U', 'C'};
// Bounds on the parts of an entry, checked before anything is allocated for them. A URL key
// or a response head beyond these is not something this cache ever writes.
constexpr std::uint32_t kMaxKey = 64 * 1024;
constexpr std::uint32_t kMaxHead = 1024 * 1024;
constexpr std::uint32_t kMaxVary = 64 * 1024;
// A temporary file older than this belongs to a writer that died.
constexpr std::time_t kStaleTemporarySeconds = 60;

// The low byte goes first: 0x01020304 is written as 04 03 02 01.
void putU32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void putU64(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void putString(Bytes& out, std::string_view text) {
  putU32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}
std::uint32_t getU32(const std::uint8_t* p) {
  std::uint32_t value = 0;
  // The loop runs from the last byte to the first, undoing putU32: bytes 04 03 02 01 give
  // 0x01020304.
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | p[i];
  return value;
}
std::uint64_t getU64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | p[i];
  return value;
}

// Reads length-prefixed values from a byte range; any read past its end fails the reader.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  // A failed reader is never at its end, so atEnd() alone confirms that every read succeeded and
  // that nothing is left over.
  bool atEnd() const { return ok_ && pos_ == size_; }
  std::size_t remaining() const { return size_ - pos_; }
  // After a failure every read answers 0 or "", so callers may read several values and test ok()
  // once.
  std::uint8_t u8() {
    if (!need(1)) return 0;
    return data_[pos_++];
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    auto value = getU32(data_ + pos_);
    pos_ += 4;
    return value;
  }
  std::uint64_t u64() {
    if (!need(8)) return 0;
    auto value = getU64(data_ + pos_);
    pos_ += 8;
    return value;
  }
  std::string string() {
    std::uint32_t length = u32();
    // The check runs before the copy, so a corrupt length never allocates more than the bytes that
    // remain.
    if (!need(length)) return {};
    std::string text(reinterpret_cast<const char*>(data_ + pos_), length);
    pos_ += length;
    return text;
  }

 private:
  bool need(std::size_t count) {
    // The comparison is written as count > size_ - pos_ rather than pos_ + count > size_, so a
    // huge count cannot wrap around.
    if (!ok_ || count > size_ - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// A file name must be exactly 64 lowercase hex characters, the form fileNameForKey produces.
bool isEntryName(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// pread leaves the file offset alone, and short reads are continued. An interrupted call is
// retried, while end of file (0) or an error fails.
bool readAll(int fd, std::uint8_t* out, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t got = pread(fd, out, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

struct Header {
  std::uint64_t lastAccess = 0;
  double storedAt = 0;
  std::uint32_t keyLength = 0, headLength = 0, varyLength = 0;
  std::uint64_t bodyLength = 0;
};

// The header, if it is one of ours and its lengths add up to exactly `fileSize`.
std::optional<Header> parseHeader(const std::uint8_t* p, std::int64_t fileSize) {
  // Everything is checked against the 48 bytes the caller has already read.
  if (std::memcmp(p, kMagic, 4) != 0 || getU32(p + 4) != kVersion) return std::nullopt;
  Header header;
  header.lastAccess = getU64(p + 8);
  header.storedAt = std::bit_cast<double>(getU64(p + 16));
  header.keyLength = getU32(p + 24);
  header.headLength = getU32(p + 28);
  header.varyLength = getU32(p + 32);
  header.bodyLength = getU64(p + 40);
  // The word at 36 must be zero. An empty key is refused because writeEntryFile never writes one.
  if (header.keyLength == 0 || header.keyLength > kMaxKey || header.headLength > kMaxHead ||
      header.varyLength > kMaxVary || getU32(p + 36) != 0) {
    return std::nullopt;
  }
  // A storage time that is no time, or one still to come, would make the entry fresh for ever.
  if (!std::isfinite(header.storedAt) ||
      header.storedAt > Date::now().timeIntervalSinceReferenceDate()) {
    return std::nullopt;
  }
  // Callers make sure fileSize is at least kHeaderSize, so this subtraction cannot wrap.
  auto rest = static_cast<std::uint64_t>(fileSize) - kHeaderSize;
  std::uint64_t parts = std::uint64_t{header.keyLength} + header.headLength + header.varyLength;
  // The body is compared first so that rest - bodyLength cannot wrap. For a 148-byte file, rest is
  // 100; with lengths 20, 30 and 10, parts is 60, so the body must be exactly 40.
  if (header.bodyLength > rest || parts != rest - header.bodyLength) return std::nullopt;
  return header;
}

std::optional<VaryValues> decodeVary(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  // Field layout: a name string, a one-byte presence flag, and a value string that is empty when
  // the value is absent.
  std::uint32_t count = in.u32();
  // Each field takes at least nine bytes, so the count is bounded by the bytes there are.
  if (!in.ok() || count > in.remaining() / 9) return std::nullopt;
  VaryValues vary;
  vary.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name = in.string();
    bool present = in.u8() != 0;
    std::string value = in.string();
    if (!in.ok()) return std::nullopt;
    vary.emplace_back(std::move(name),
                      present ? std::optional<std::string>(std::move(value)) : std::nullopt);
  }
  // Bytes left over after the last field make the whole part invalid.
  if (!in.atEnd()) return std::nullopt;
  return vary;
}

Bytes encodeVary(const VaryValues& vary) {
  Bytes out;
  putU32(out, static_cast<std::uint32_t>(vary.size()));
  for (const auto& [name, value] : vary) {
    putString(out, name);
    out.push_back(value ? 1 : 0);
    // An absent value is stored with flag 0 and an empty string, so it stays different from a
    // present empty value.
    putString(out, value.value_or(""));
  }
  return out;
}

}  // namespace

// Each digest byte becomes two lowercase hex digits, high nibble first: 0xA7 gives "a7". SHA-256
// yields 32 bytes, so names have 64 characters.
std::string fileNameForKey(const std::string& key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0xF]);
  }
  return name;
}

bool prepareDirectory(const std::string& directory) {
  std::error_code error;
  std::filesystem::path path(directory);
  // Parents are made with default permissions, and an error there is ignored because the mkdir
  // below decides. Only the last folder gets owner-only mode.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  // EEXIST is accepted here. The stat then refuses a name that exists but is not a directory.
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  return stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Bytes encodeHead(const URLResponse& response) {
  Bytes out;
  // The first byte tells the kinds apart: 1 for an HTTP head (URL, status, version, header lines)
  // and 0 for a plain response (URL, optional MIME type, expected length, optional encoding name).
  if (auto http = asHTTPURLResponse(response)) {
    out.push_back(1);
    putString(out, http->url().absoluteString());
    putU32(out, static_cast<std::uint32_t>(http->statusCode()));
    putString(out, http->httpVersion());
    putU32(out, static_cast<std::uint32_t>(http->allHeaderFields().size()));
    for (const auto& [name, value] : http->allHeaderFields()) {
      putString(out, name);
      putString(out, value);
    }
    return out;
  }
  out.push_back(0);
  putString(out, response.url().absoluteString());
  out.push_back(response.mimeType() ? 1 : 0);
  putString(out, response.mimeType().value_or(""));
  putU64(out, static_cast<std::uint64_t>(response.expectedContentLength()));
  out.push_back(response.textEncodingName() ? 1 : 0);
  putString(out, response.textEncodingName().value_or(""));
  return out;
}

URLResponsePtr decodeHead(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  std::uint8_t kind = in.u8();
  auto url = URL::fromString(in.string());
  if (!in.ok() || !url) return nullptr;
  if (kind == 1) {
    auto status = in.u32();
    std::string version = in.string();
    std::uint32_t count = in.u32();
    // Each header line holds two 4-byte lengths, so at most remaining / 8 lines can be there.
    // Status codes above 999 are refused.
    if (!in.ok() || status > 999 || count > in.remaining() / 8) return nullptr;
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string name = in.string();
      std::string value = in.string();
      if (!in.ok()) return nullptr;
      // Lines are rebuilt as "name: value" for fromHeaderLines.
      lines.push_back(name + ": " + value);
    }
    if (!in.atEnd()) return nullptr;
    // A stored body is always the decoded one.
    return std::make_shared<const HTTPURLResponse>(HTTPURLResponse::fromHeaderLines(
        std::move(*url), static_cast<int>(status), std::move(version), lines, true));
  }
  // Any kind byte other than 0 or 1 makes the head undecodable.
  if (kind != 0) return nullptr;
  bool hasMime = in.u8() != 0;
  std::string mime = in.string();
  auto expected = static_cast<std::int64_t>(in.u64());
  bool hasEncoding = in.u8() != 0;
  std::string encoding = in.string();
  // Trailing bytes make the head invalid.
  if (!in.atEnd()) return nullptr;
  return std::make_shared<const URLResponse>(std::move(*url),
                                             hasMime ? std::optional(mime) : std::nullopt, expected,
                                             hasEncoding ? std::optional(encoding) : std::nullopt);
}

ReadResult readEntryFile(const std::string& path, std::int64_t maximumSize) {
  ReadResult result;
  // Without O_NONBLOCK a FIFO planted in the folder would hold the open until a writer came.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Only ENOENT counts as missing. Any other open failure, including a symbolic link refused by
    // O_NOFOLLOW, counts as damaged.
    result.status = errno == ENOENT ? ReadStatus::missing : ReadStatus::damaged;
    return result;
  }
  struct FdCloser {
    int fd;
    // The descriptor is closed on every return below.
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat info {};
  // From here on, every early return reports the file as damaged.
  result.status = ReadStatus::damaged;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return result;
  // The size is recorded before the checks, so the caller can settle its bookkeeping even for a
  // file it will reject.
  result.fileSize = info.st_size;
  // A file larger than the disk capacity is refused without being read.
  if (info.st_size < static_cast<off_t>(kHeaderSize) || info.st_size > maximumSize) return result;
  std::array<std::uint8_t, kHeaderSize> raw{};
  if (!readAll(fd, raw.data(), raw.size(), 0)) return result;
  auto header = parseHeader(raw.data(), info.st_size);
  if (!header) return result;

  // Every length now lies within the file, so these allocations are bounded by its size.
  Bytes parts(std::size_t{header->keyLength} + header->headLength + header->varyLength);
  if (!readAll(fd, parts.data(), parts.size(), kHeaderSize)) return result;
  EntryFile entry;
  // The key is copied as raw bytes. The caller compares it with its own key to tell a hash
  // collision from a hit.
  entry.key.assign(reinterpret_cast<const char*>(parts.data()), header->keyLength);
  entry.response = decodeHead(parts.data() + header->keyLength, header->headLength);
  auto vary = decodeVary(parts.data() + header->keyLength + header->headLength, header->varyLength);
  if (!entry.response || !vary) return result;
  entry.vary = std::move(*vary);
  entry.body.resize(header->bodyLength);
  if (!readAll(fd, entry.body.data(), entry.body.size(),
               static_cast<off_t>(kHeaderSize + parts.size()))) {
    return result;
  }
  entry.storedAt = Date(header->storedAt);
  entry.lastAccess = header->lastAccess;
  result.entry = std::move(entry);
  result.status = ReadStatus::ok;
  return result;
}

std::optional<std::int64_t> writeEntryFile(const std::string& directory, const std::string& name,
                                           const EntryFile& entry, const Bytes& body) {
  Bytes head = encodeHead(*entry.response);
  Bytes vary = encodeVary(entry.vary);
  // These are the same limits parseHeader enforces, so every file written here can be read back.
  if (entry.key.empty() || entry.key.size() > kMaxKey || head.size() > kMaxHead ||
      vary.size() > kMaxVary) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(kHeaderSize + entry.key.size() + head.size() + vary.size());
  out.insert(out.end(), kMagic, kMagic + 4);
  putU32(out, kVersion);
  putU64(out, entry.lastAccess);
  putU64(out, std::bit_cast<std::uint64_t>(entry.storedAt.timeIntervalSinceReferenceDate()));
  putU32(out, static_cast<std::uint32_t>(entry.key.size()));
  putU32(out, static_cast<std::uint32_t>(head.size()));
  putU32(out, static_cast<std::uint32_t>(vary.size()));
  // The zero word that parseHeader requires at offset 36.
  putU32(out, 0);
  putU64(out, body.size());
  out.insert(out.end(), entry.key.begin(), entry.key.end());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), vary.begin(), vary.end());

  // The head, then the body, each in one piece.
  const std::span<const std::uint8_t> pieces[] = {out, body};
  std::size_t next = 0;
  // The callback answers the head buffer, then the body, then an empty span.
  auto content = [&]() -> std::expected<std::span<const std::uint8_t>, std::string> {
    return next < std::size(pieces) ? pieces[next++] : std::span<const std::uint8_t>();
  };
  // An entry lost to a crash is fetched again, so the write does not wait for the disk.
  if (!writeFileAtomically(std::filesystem::path(directory) / name, content, 0600,
                           WriteDurability::unflushed)) {
    return std::nullopt;
  }
  // This equals the file's size on disk, so it matches the size readEntryFile reports later.
  return static_cast<std::int64_t>(out.size() + body.size());
}

void touchEntryFile(const std::string& path, std::uint64_t lastAccess) {
  // O_NOFOLLOW and the S_ISREG check below keep the write off links and special files.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return;
  }
  Bytes raw;
  putU64(raw, lastAccess);
  // Best effort: a lost counter only changes which entry goes first.
  [[maybe_unused]] auto put = pwrite(fd, raw.data(), raw.size(), 8);
  close(fd);
}

void removeEntryFile(const std::string& path) {
  // Errors, including a file that is already gone, are ignored.
  unlink(path.c_str());
}

std::vector<ScannedFile> scanEntryFiles(const std::string& directory) {
  std::vector<ScannedFile> found;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return found;
  std::time_t now = std::time(nullptr);
  while (dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    std::string path = directory + "/" + name;
    // A name of more than 65 characters whose characters 1 to 64 form an entry name is tested as a
    // temporary file of that entry. Recognised temporaries never count as entries.
    if (name.size() > 65 && isEntryName(std::string_view(name).substr(1, 64)) &&
        isAtomicWriteTemporary(name, std::string_view(name).substr(1, 64))) {
      struct stat info {};
      // lstat judges the temporary's own age and does not follow a link. Temporaries still young
      // may belong to a writer that is still running, so they stay.
      if (lstat(path.c_str(), &info) == 0 && now - info.st_mtime > kStaleTemporarySeconds) {
        unlink(path.c_str());
      }
      continue;
    }
    if (!isEntryName(name)) continue;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      // Whatever cannot be opened as an entry (a socket, say) is not one: it goes, as a
      // damaged entry does.
      unlink(path.c_str());
      continue;
    }
    struct stat info {};
    std::array<std::uint8_t, kHeaderSize> raw{};
    // Only the header is read, so a scan costs 48 bytes per file however large the bodies are.
    bool good = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                info.st_size >= static_cast<off_t>(kHeaderSize) &&
                readAll(fd, raw.data(), raw.size(), 0);
    close(fd);
    std::optional<Header> header;
    if (good) header = parseHeader(raw.data(), info.st_size);
    // A file with an entry's name that fails these checks is deleted.
    if (!header) {
      unlink(path.c_str());
      continue;
    }
    // The recorded size is the file's actual size, which is the same value writeEntryFile returns
    // for files it wrote.
    found.push_back(ScannedFile{name, info.st_size, header->lastAccess});
  }
  closedir(dir);
  return found;
}

}  // namespace platform::url_cache_detail
