#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/display/capture_backend.h"
#include "platform/display/display_types.h"

namespace platform {

// A virtual display of a compositor backend, as the capture finds it by its identifier.
class CompositorDisplaySource {
 public:
  virtual ~CompositorDisplaySource() = default;
  virtual std::unique_ptr<CaptureBackend> makeCapture(CaptureBackendContext context) = 0;
  // The whole frames the compositor has handed over for this display so far, each one a capture
  // could have taken, where the compositor hands frames over unasked; nullopt elsewhere.
  virtual std::optional<std::uint64_t> framesHandedOver() const { return std::nullopt; }
};

// The compositor displays of this process, by identifier.
class CompositorDisplays {
 public:
  static CompositorDisplays& shared();
  void add(DisplayID id, std::shared_ptr<CompositorDisplaySource> source);
  void remove(DisplayID id);
  std::shared_ptr<CompositorDisplaySource> find(DisplayID id) const;

 private:
  mutable std::mutex mutex_;
  std::map<DisplayID, std::shared_ptr<CompositorDisplaySource>> sources_;
};

}  // namespace platform
