#include "platform/display/x11/layout_follower.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "platform/foundation/log.h"

namespace platform::x11 {

std::expected<TabletLayout, std::string> planTabletLayout(const std::vector<LayoutBox>& others,
                                                          const std::vector<LayoutBox>& ours,
                                                          const Connection::SizeRange& range) {
  std::int64_t edge = 0, bottom = 0;
  for (const LayoutBox& box : others) {
    if (box.width == 0 || box.height == 0) continue;
    edge = std::max(edge, std::int64_t{box.x} + box.width);
    bottom = std::max(bottom, std::int64_t{box.y} + box.height);
  }
  // Left to right as they are now, so that two displays never swap places.
  std::vector<std::size_t> order(ours.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ours[a].x < ours[b].x; });
  TabletLayout layout;
  layout.x.resize(ours.size());
  std::int64_t right = edge;
  for (const std::size_t index : order) {
    // Coordinates of the layout are 16-bit on the wire.
    if (right > 32767) return std::unexpected("The tablet's display would lie past x 32767");
    layout.x[index] = static_cast<std::int32_t>(right);
    right += ours[index].width;
    bottom = std::max<std::int64_t>(bottom, ours[index].height);
  }
  const std::int64_t width = std::max<std::int64_t>(right, range.minWidth);
  const std::int64_t height = std::max<std::int64_t>(bottom, range.minHeight);
  if (width > range.maxWidth || height > range.maxHeight) {
    return std::unexpected(fmt::format("The screen cannot grow to {}x{} (at most {}x{})", width,
                                       height, range.maxWidth, range.maxHeight));
  }
  layout.screenWidth = static_cast<std::uint16_t>(width);
  layout.screenHeight = static_cast<std::uint16_t>(height);
  return layout;
}

bool selectLayoutNotifications(Connection& x) {
  if (!x.randrFirstEvent()) return false;
  xcb_connection_t* c = x.get();
  // Asking for the version is what makes the server send a client the events of that version.
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (!version) return false;
  if (!x.check(xcb_randr_select_input_checked(c, x.root(),
                                              XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                                  XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                                  XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE))) {
    return false;
  }
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  return x.check(xcb_change_window_attributes_checked(c, x.root(), XCB_CW_EVENT_MASK, &mask));
}

bool isLayoutNotification(const xcb_generic_event_t& event, std::uint8_t randrFirstEvent) {
  const std::uint8_t type = event.response_type & 0x7f;
  return type == XCB_CONFIGURE_NOTIFY || type == randrFirstEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
         type == randrFirstEvent + XCB_RANDR_NOTIFY;
}

namespace {

// One server's thread and the placements that run on it.
class ServerFollower {
 public:
  static std::expected<std::shared_ptr<ServerFollower>, std::string> start(
      const std::string& xDisplay) {
    auto connection = Connection::open(xDisplay);
    if (!connection) return std::unexpected(connection.error());
    if (!selectLayoutNotifications(**connection)) {
      return std::unexpected("The X server " + xDisplay + " does not report layout changes");
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return std::unexpected("Cannot make an event descriptor");
    auto follower =
        std::shared_ptr<ServerFollower>(new ServerFollower(std::move(*connection), wake));
    follower->thread_ = std::thread([raw = follower.get()] { raw->run(); });
    return follower;
  }

  ~ServerFollower() {
    stop_ = true;
    const std::uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    close(wake_);
  }

  std::uint64_t add(LayoutFollower::Placement placement) {
    std::lock_guard lock(mutex_);
    const std::uint64_t token = nextToken_++;
    placements_.emplace(token, std::move(placement));
    pending_ = true;
    const std::uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return token;
  }

  // Returns whether placements remain. Once it has returned, the placement no longer runs: it
  // runs under the same lock.
  bool remove(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    placements_.erase(token);
    return !placements_.empty();
  }

 private:
  ServerFollower(std::unique_ptr<Connection> x, int wake) : x_(std::move(x)), wake_(wake) {}

  // Sleeps in poll on the X connection and the wake descriptor. No change is missed: events
  // xcb already read into its own queue (while a placement waited for replies) are taken in
  // before every wait, the rest are in the socket the wait watches; a new placement or a stop
  // rings the wake descriptor, which stays readable until drained.
  void run() {
    const std::uint8_t randr = *x_->randrFirstEvent();
    pollfd descriptors[2] = {{xcb_get_file_descriptor(x_->get()), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop_) {
      bool changed = false;
      while (auto* raw = xcb_poll_for_event(x_->get())) {
        Reply<xcb_generic_event_t> event(raw);
        if (isLayoutNotification(*event, randr)) changed = true;
      }
      {
        std::lock_guard lock(mutex_);
        changed = changed || std::exchange(pending_, false);
        if (changed && !x_->hasError()) {
          for (auto& [token, placement] : placements_)
            placement(*x_);
          SigpipeGuard guard;
          xcb_flush(x_->get());
        }
      }
      if (changed) continue;  // the placements' own changes may already be in xcb's queue
      if (x_->hasError()) {
        log("The X server " + x_->displayName() + " went away; its layout is no longer followed");
        return;
      }
      const int ready = poll(descriptors, 2, -1);
      if (ready < 0 && errno != EINTR) return;
      if ((descriptors[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        while (read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
        }
      }
      if ((descriptors[0].revents & (POLLERR | POLLHUP)) != 0) {
        log("The X server " + x_->displayName() + " went away; its layout is no longer followed");
        return;
      }
    }
  }

  std::unique_ptr<Connection> x_;
  const int wake_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::uint64_t, LayoutFollower::Placement> placements_;
  std::uint64_t nextToken_ = 1;
  bool pending_ = false;
  std::thread thread_;
};

std::mutex& followersMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, std::shared_ptr<ServerFollower>>& followers() {
  static std::map<std::string, std::shared_ptr<ServerFollower>> map;
  return map;
}

}  // namespace

std::expected<std::uint64_t, std::string> LayoutFollower::follow(const std::string& xDisplay,
                                                                 Placement placement) {
  std::lock_guard lock(followersMutex());
  auto& follower = followers()[xDisplay];
  if (!follower) {
    auto started = ServerFollower::start(xDisplay);
    if (!started) {
      followers().erase(xDisplay);
      return std::unexpected(started.error());
    }
    follower = std::move(*started);
  }
  return follower->add(std::move(placement));
}

void LayoutFollower::unfollow(const std::string& xDisplay, std::uint64_t token) {
  std::shared_ptr<ServerFollower> ending;
  {
    std::lock_guard lock(followersMutex());
    auto found = followers().find(xDisplay);
    if (found == followers().end()) return;
    if (found->second->remove(token)) return;
    ending = std::move(found->second);
    followers().erase(found);
  }
  ending.reset();  // joins the thread, outside the lock: a placement may be about to follow
}

}  // namespace platform::x11
