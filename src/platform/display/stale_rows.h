#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace platform {

// The rows of one capture buffer that no longer match the display: everything drawn since the
// buffer was last filled. Refreshing these bands instead of the whole display keeps a small
// change cheap: an X shared-memory read writes its rows packed one after another, so only whole
// rows can be read into their place in the buffer, and a compositor's frame is copied row by row
// where its stride differs. A buffer starts out wholly stale. Past a few bands the spread is
// taken whole, which bounds the number of reads per frame.
class StaleRows {
 public:
  struct Band {
    std::uint32_t top = 0, bottom = 0;  // rows [top, bottom)
    bool operator==(const Band&) const = default;
  };
  static constexpr std::size_t kMaxBands = 8;

  // Room for the most bands there can be, so that marking rows (once for every drawing the
  // display server reports, in every buffer) never allocates.
  explicit StaleRows(std::uint32_t height) : height_(height) {
    bands_.reserve(kMaxBands + 1);
    markAll();
  }

  void markAll() {
    bands_.clear();
    if (height_ > 0) bands_.push_back({0, height_});
  }

  // Rows [top, bottom) changed; clipped to the buffer.
  void mark(std::uint32_t top, std::uint32_t bottom) {
    bottom = std::min(bottom, height_);
    if (top >= bottom) return;
    // The bands that overlap or touch the new rows are joined with them into one.
    auto first = std::find_if(bands_.begin(), bands_.end(),
                              [&](const Band& band) { return band.bottom >= top; });
    Band added{top, bottom};
    auto last = first;
    for (; last != bands_.end() && last->top <= added.bottom; ++last) {
      added.top = std::min(added.top, last->top);
      added.bottom = std::max(added.bottom, last->bottom);
    }
    if (first == last) {
      bands_.insert(first, added);
    } else {
      *first = added;
      bands_.erase(first + 1, last);
    }
    if (bands_.size() > kMaxBands) {
      const Band spread{bands_.front().top, bands_.back().bottom};
      bands_.resize(1);
      bands_.front() = spread;
    }
  }

  // The buffer was filled: nothing is stale.
  void clear() { bands_.clear(); }

  // In order, not touching one another.
  const std::vector<Band>& bands() const { return bands_; }

 private:
  std::uint32_t height_;
  std::vector<Band> bands_;
};

}  // namespace platform
