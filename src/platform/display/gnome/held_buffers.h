#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace platform {

// Which of the compositor's buffers we keep from it, and when each goes back, by a number of our
// own for every buffer (a buffer's address may come again for a new one once the old is taken
// away). The newest frame's buffer is kept (a monitor that does not change sends nothing, so a
// capture that starts late must still find the picture), and so is every buffer lent out with a
// frame, until the last lend of it ends. A buffer goes back as soon as neither holds it, and
// exactly once: never while it is kept, and never once the compositor has taken it away. Each
// call answers the buffer to hand back now, if any. Not thread-safe: the stream calls it under
// its lock.
class HeldBuffers {
 public:
  using Buffer = std::uint64_t;

  // `buffer` holds the newest frame; the one it displaces goes back unless it is lent.
  std::optional<Buffer> arrived(Buffer buffer) {
    const std::optional<Buffer> displaced = std::exchange(newest_, buffer);
    if (!displaced || *displaced == buffer || lends_.contains(*displaced)) return std::nullopt;
    return displaced;
  }
  // The newest frame's buffer, lent until `returned`; none before the first frame.
  std::optional<Buffer> lend() {
    if (newest_) ++lends_[*newest_];
    return newest_;
  }
  // One lend of `buffer` ended: it goes back once no other lend has it and it is not the newest.
  std::optional<Buffer> returned(Buffer buffer) {
    const auto lent = lends_.find(buffer);
    if (lent == lends_.end()) return std::nullopt;
    if (--lent->second > 0) return std::nullopt;
    lends_.erase(lent);
    if (taken_.erase(buffer) > 0 || newest_ == buffer) return std::nullopt;
    return buffer;
  }
  // The compositor took `buffer` away: whoever has it lent keeps reading it (its memory stays
  // mapped by them), but it never goes back.
  void removed(Buffer buffer) {
    if (newest_ == buffer) newest_.reset();
    if (lends_.contains(buffer)) taken_.insert(buffer);
  }
  // The stream is gone with all its buffers.
  void clear() {
    newest_.reset();
    for (const auto& [buffer, count] : lends_)
      taken_.insert(buffer);
  }

  std::optional<Buffer> newest() const { return newest_; }
  // How many buffers are out on lends.
  std::size_t lentCount() const { return lends_.size(); }

 private:
  std::optional<Buffer> newest_;
  std::map<Buffer, int> lends_;
  std::set<Buffer> taken_;
};

}  // namespace platform
