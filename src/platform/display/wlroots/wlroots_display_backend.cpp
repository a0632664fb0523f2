/*
 * Creates virtual displays on a wlroots compositor by asking it, over its IPC socket, for a new
 * output or by reusing one parked earlier. It sizes that output, places it right of the user's
 * outputs and registers it for capture. A JSON file beside the IPC socket records which outputs
 * each process of this program owns, and every step that reads or changes that file holds its
 * exclusive lock. Outputs whose owner has ended are given back on the next start or reclaim pass:
 * their workspaces and floating windows move to a real output, then the output is unplugged or
 * parked. While a display lives, a thread per socket watches Wayland output events and moves this
 * process's outputs back beside the user's layout.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/core.h>
#include <wayland-client.h>

#include "platform/display/compositor_capture.h"
#include "platform/display/display_registry.h"
#include "platform/display/screen_parameters.h"
#include "platform/display/wlroots/wlroots_backend.h"
#include "platform/display/wlroots/wlroots_capture.h"
#include "platform/display/wlroots/wlroots_ipc.h"
#include "platform/display/wlroots/wlroots_outputs.h"
#include "platform/foundation/log.h"

namespace platform {

namespace {

using wlroots::OwnedOutput;

// Cap on the bytes read from the owned-outputs file; a file reaching this size is read as holding
// no records.
constexpr std::size_t kMaxOwnedFileBytes = 256 * 1024;

// The owned-outputs file, locked against other processes of ours for as long as this lives;
// threads of this process take turns on the mutex first.
class OwnedOutputsFile {
 public:
  // The returned object holds both the process mutex and the descriptor, so locking is always
  // mutex first, then flock, and both are released together. O_NOFOLLOW refuses a symlink at the
  // path, and a created file gets mode 0600. flock is retried on EINTR; any other error closes the
  // descriptor and returns the message.
  static std::expected<OwnedOutputsFile, std::string> open(const std::string& ipcSocket) {
    static std::mutex processMutex;
    std::unique_lock lock(processMutex);
    const std::string path = wlroots::ownedOutputsPath(ipcSocket);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      return std::unexpected(fmt::format("Cannot open {}: {}", path, strerror(errno)));
    }
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        close(fd);
        return std::unexpected(fmt::format("Cannot lock {}: {}", path, strerror(error)));
      }
    }
    return OwnedOutputsFile(fd, std::move(lock));
  }
  // The source is left with fd -1, so only the new object closes the descriptor; move assignment
  // is deleted, so a held lock is never overwritten.
  OwnedOutputsFile(OwnedOutputsFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), lock_(std::move(other.lock_)) {}
  OwnedOutputsFile& operator=(OwnedOutputsFile&&) = delete;
  // lock_ is destroyed after this body, so the flock goes before the process mutex is unlocked.
  ~OwnedOutputsFile() {
    if (fd_ >= 0) close(fd_);  // drops the lock
  }

  // Reads from offset 0 with pread in 4096-byte chunks until end of file, a read error or the cap,
  // retrying on EINTR. Text at or over the cap gives an empty list, as does text parseOwnedOutputs
  // rejects.
  std::vector<OwnedOutput> read() const {
    std::string text;
    char chunk[4096];
    off_t offset = 0;
    while (text.size() < kMaxOwnedFileBytes) {
      const ssize_t got = pread(fd_, chunk, sizeof chunk, offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
      offset += got;
    }
    if (text.size() >= kMaxOwnedFileBytes) return {};
    return wlroots::parseOwnedOutputs(text);
  }

  // Replaces the whole file: it truncates to zero, then pwrites from offset 0 and continues after
  // partial writes. If truncation fails, nothing is written and the old contents stay; a failed
  // write is logged and ends the call.
  void write(const std::vector<OwnedOutput>& outputs) const {
    const std::string text = wlroots::formatOwnedOutputs(outputs);
    if (ftruncate(fd_, 0) != 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = pwrite(fd_, text.data() + done, text.size() - done, off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log(fmt::format("Cannot record the compositor outputs of this program: {}",
                        strerror(errno)));
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  OwnedOutputsFile(int fd, std::unique_lock<std::mutex> lock) : fd_(fd), lock_(std::move(lock)) {}
  // -1 once moved from.
  int fd_;
  std::unique_lock<std::mutex> lock_;
};

// Shrinks the output to a kParkedSide square at scale 1 at `place`; isParked recognises a parked
// output by exactly this size.
std::string parkCommand(const std::string& name, std::pair<std::int32_t, std::int32_t> place) {
  return fmt::format("output {} mode {}x{} position {} {} scale 1", name, wlroots::kParkedSide,
                     wlroots::kParkedSide, place.first, place.second);
}

// Used by returnOutput, which never picks one of this program's outputs as the new home of
// workspaces.
std::vector<std::string> names(const std::vector<OwnedOutput>& owned) {
  std::vector<std::string> result;
  for (const auto& output : owned)
    result.push_back(output.name);
  return result;
}

// The output that has the focus; empty when none has or the compositor does not say.
std::string focusedOutput(wlroots::IpcClient& ipc) {
  auto workspaces = ipc.workspaces();
  if (!workspaces) return {};
  for (const auto& workspace : *workspaces) {
    if (workspace.focused) return workspace.output;
  }
  return {};
}

// Takes the workspaces of `leaving`, with their windows and the focus, to a real output (see
// `wlroots::returnOutput`). Failures are logged: the output goes back all the same.
void evacuate(wlroots::IpcClient& ipc, const std::string& leaving, const std::string& preferred,
              const std::vector<OwnedOutput>& owned) {
  // Both lists are read once, before any move, so the target's geometry used below is the one from
  // before the workspaces arrived.
  auto outputs = ipc.outputs();
  auto workspaces = ipc.workspaces();
  if (!outputs || !workspaces) {
    // Reports whichever request failed; when both failed, the outputs error.
    log(fmt::format("Cannot move the workspaces of the output {}: {}", leaving,
                    outputs ? workspaces.error() : outputs.error()));
    return;
  }
  // The target is empty when no real output remains, and evacuationCommands then returns no
  // commands.
  const std::string target =
      wlroots::returnOutput(*outputs, *workspaces, leaving, preferred, names(owned));
  // The first refused command ends the evacuation, and the floating-window step is skipped as
  // well.
  for (const auto& command : wlroots::evacuationCommands(*workspaces, leaving, target)) {
    if (auto done = ipc.command(command); !done) {
      log(fmt::format("Cannot move the workspaces of the output {}: {}", leaving, done.error()));
      return;
    }
  }
  // Floating windows keep their place in the layout when their workspace moves, which may
  // leave them partly or wholly off the output they came to.
  const auto arrived = std::find_if(outputs->begin(), outputs->end(),
                                    [&](const wlroots::OutputInfo& o) { return o.name == target; });
  // The tree is fetched after the moves, so the floating windows are found on the target, where
  // they now are.
  auto tree = ipc.request(wlroots::IpcType::getTree, "");
  if (arrived == outputs->end() || !tree) return;
  // Failures here are only logged, and every remaining window is still tried.
  for (const auto& command :
       wlroots::bringOntoCommands(wlroots::floatingWindowsOn(*tree, target), *arrived)) {
    if (auto done = ipc.command(command); !done) {
      log(fmt::format("Cannot bring a window onto the output {}: {}", target, done.error()));
    }
  }
}

// Removes an output where the compositor can, else parks it; false when it refused both. Its
// workspaces go to `returnTo` (or another real output) first.
bool giveBack(wlroots::IpcClient& ipc, const wlroots::CompositorVersion& version,
              OwnedOutput& output, bool& removed, const std::string& returnTo,
              const std::vector<OwnedOutput>& owned) {
  removed = false;
  // Evacuation runs first on every version, and its failures do not stop the give-back.
  evacuate(ipc, output.name, returnTo, owned);
  // Unplug is tried only where the version allows it; a refused unplug falls through to parking.
  if (version.canUnplug()) {
    if (ipc.command(fmt::format("output {} unplug", output.name))) {
      removed = true;
      return true;
    }
  }
  // When the output list cannot be read, the output is parked at 0,0.
  auto present = ipc.outputs();
  auto parked = ipc.command(parkCommand(
      output.name, present ? wlroots::parkingPlace(*present, output.name) : std::pair{0, 0}));
  if (!parked) {
    log(fmt::format("Cannot park the output {}: {}", output.name, parked.error()));
    return false;
  }
  // The record stays, now with an empty owner, so a later start can find and reuse this parked
  // output.
  output.owner = {};
  return true;
}

// Drops records of outputs that are gone and gives back those of processes that ended.
int reclaimLocked(wlroots::IpcClient& ipc, const wlroots::CompositorVersion& version,
                  const std::vector<wlroots::OutputInfo>& present,
                  std::vector<OwnedOutput>& owned) {
  // Records of outputs the compositor no longer lists go first, so the loop below sends no
  // commands for vanished outputs.
  std::erase_if(owned, [&](const OwnedOutput& output) {
    return std::none_of(present.begin(), present.end(),
                        [&](const wlroots::OutputInfo& info) { return info.name == output.name; });
  });
  int reclaimed = 0;
  for (auto it = owned.begin(); it != owned.end();) {
    if (it->parked()) {
      // Parked by an earlier start that left windows or the focus there.
      evacuate(ipc, it->name, {}, owned);
      ++it;
      continue;
    }
    // Only owners that monitorOwnerState reports as gone lose their outputs; any other state keeps
    // them.
    if (monitorOwnerState(it->owner) != MonitorOwnerState::gone) {
      ++it;
      continue;
    }
    bool removed = false;
    // The count includes every successful give-back, whether the output was unplugged or parked.
    if (giveBack(ipc, version, *it, removed, {}, owned)) ++reclaimed;
    // An unplugged output loses its record; a parked one keeps its ownerless record for reuse.
    it = removed ? owned.erase(it) : it + 1;
  }
  return reclaimed;
}

// An IPC connection plus the compositor version read over it; giveBack checks that version to
// decide whether it can unplug.
struct Session {
  std::unique_ptr<wlroots::IpcClient> ipc;
  wlroots::CompositorVersion version;
};

// Fails when the socket cannot be connected or the version request fails, passing the error text
// up.
std::expected<Session, std::string> openSession(const std::string& ipcSocket) {
  auto ipc = wlroots::IpcClient::connect(ipcSocket);
  if (!ipc) return std::unexpected(ipc.error());
  auto version = (*ipc)->version();
  if (!version) return std::unexpected(version.error());
  return Session{std::move(*ipc), *version};
}

// Keeps this process's outputs of one compositor right of the user's while the user changes
// those (another mode, an output added or moved): a thread listens to the compositor's output
// events and moves ours back after each.
class OutputFollower {
 public:
  // The registry mutex is held across creating the follower and adding the output, so a concurrent
  // remove cannot end the follower in between. change rings the wake descriptor, so the thread
  // places the new output on its next pass.
  static void add(const std::string& ipcSocket, const std::string& waylandDisplay,
                  const std::string& output) {
    std::lock_guard lock(registryMutex());
    auto& follower = registry()[ipcSocket];
    if (!follower) follower = std::make_unique<OutputFollower>(ipcSocket, waylandDisplay);
    follower->change([&](std::vector<std::string>& ours) { ours.push_back(output); });
  }

  // The follower leaves the map under the registry mutex but is destroyed after that mutex is
  // released, so joining its thread does not hold up add or remove. It ends only when its list
  // becomes empty.
  static void remove(const std::string& ipcSocket, const std::string& output) {
    std::unique_ptr<OutputFollower> ending;
    {
      std::lock_guard lock(registryMutex());
      auto found = registry().find(ipcSocket);
      if (found == registry().end()) return;
      bool empty = false;
      found->second->change([&](std::vector<std::string>& ours) {
        std::erase(ours, output);
        empty = ours.empty();
      });
      if (!empty) return;
      ending = std::move(found->second);
      registry().erase(found);
    }
    ending.reset();  // joins the thread
  }

  // The thread starts in the body, after every member it reads is built; if eventfd fails, no
  // thread starts and the recorded outputs are not followed.
  OutputFollower(std::string ipcSocket, std::string waylandDisplay)
      : ipcSocket_(std::move(ipcSocket)),
        waylandDisplay_(std::move(waylandDisplay)),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ >= 0) thread_ = std::thread([this] { run(); });
  }

  ~OutputFollower() {
    // stop_ is set before ringing, so the woken thread sees it at the top of its loop; a placement
    // in progress finishes first.
    stop_ = true;
    ring();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
  }

 private:
  static std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<std::string, std::unique_ptr<OutputFollower>>& registry() {
    static std::map<std::string, std::unique_ptr<OutputFollower>> map;
    return map;
  }

  // Edits ours_ under mutex_, then rings after unlocking, so the woken thread reads the new list.
  template <class Change>
  void change(Change change) {
    {
      std::lock_guard lock(mutex_);
      change(ours_);
    }
    ring();
  }

  // Adds 1 to the eventfd counter, retrying on EINTR; several rings before the thread reads
  // collapse into one wake-up.
  void ring() {
    const std::uint64_t one = 1;
    if (wake_ >= 0) {
      while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }

  void place(wlroots::IpcClient& ipc) {
    // Not while a display is made or given back here or by another process of ours: a new
    // output is not one of ours until it is placed.
    auto file = OwnedOutputsFile::open(ipcSocket_);
    // The list is copied so that mutex_ is not held during IPC, letting add and remove go on
    // meanwhile.
    std::vector<std::string> ours;
    {
      std::lock_guard lock(mutex_);
      ours = ours_;
    }
    // The layout is read afresh each time; when it cannot be read, nothing moves until the next
    // change or ring.
    auto outputs = ipc.outputs();
    if (!outputs) return;
    // A refused command is logged and the remaining commands still run.
    for (const auto& command : wlroots::followCommands(*outputs, ours)) {
      if (auto done = ipc.command(command); !done) {
        log("Cannot keep the virtual display beside the screen: " + done.error());
      }
    }
  }

  // Output layout changes come as wl_output events: sway 1.7 has no IPC event for them. Each
  // output's `done` closes a change of it, and outputs come and go as registry globals.
  struct Listener {
    // Starts true, so the first pass of run places the outputs before any event arrives.
    bool changed = true;
    // Bound wl_output proxies, kept so they can be destroyed when run ends.
    std::vector<wl_output*> outputs;
  };

  // Binds every wl_output global at version 2, the first version with the done event; globals
  // offered below version 2 are ignored.
  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
    auto* listener = static_cast<Listener*>(data);
    if (std::string_view(interface) != wl_output_interface.name || version < 2) return;
    // Only done sets the flag: it closes each batch of geometry and mode events, so one change is
    // counted once, not per event.
    static const wl_output_listener outputListener = {
        [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
           const char*, const char*, std::int32_t) {},
        [](void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {},
        [](void* data, wl_output*) { static_cast<Listener*>(data)->changed = true; },
        [](void*, wl_output*, std::int32_t) {},
        [](void*, wl_output*, const char*) {},
        [](void*, wl_output*, const char*) {},
    };
    auto* output =
        static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 2));
    wl_output_add_listener(output, &outputListener, listener);
    listener->outputs.push_back(output);
    // A new output is itself a layout change.
    listener->changed = true;
  }

  // Waits on the compositor's Wayland socket and the wake descriptor at once. No change is
  // missed: events already queued are dispatched before every wait (prepare_read refuses to
  // wait while any are), the outputs are placed after every batch that reported a change and
  // after every wake-up (a new output of ours), each time from the layout read afresh, and the
  // wake descriptor stays readable until read.
  void run() {
    auto commands = wlroots::IpcClient::connect(ipcSocket_);
    wl_display* display = wl_display_connect(waylandDisplay_.c_str());
    if (!commands || !display) {
      log("The virtual display will not follow changes of the outputs: no connection");
      if (display) wl_display_disconnect(display);
      return;
    }
    Listener listener;
    // A removed global also counts as a change; its proxy stays in the list until run ends.
    static const wl_registry_listener registryListener = {
        onGlobal, [](void* data, wl_registry*, std::uint32_t) {
          static_cast<Listener*>(data)->changed = true;
        }};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &listener);
    // Index 0 is the Wayland socket and index 1 the wake eventfd; poll rewrites only revents, so
    // the array is reused on each pass.
    pollfd descriptors[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop_) {
      if (wl_display_dispatch_pending(display) < 0) break;
      // Placement happens after pending events are dispatched and before the next wait, at most
      // once per pass.
      if (std::exchange(listener.changed, false)) place(**commands);
      // Nonzero means events are already queued, so the loop goes back to dispatch them instead of
      // waiting.
      if (wl_display_prepare_read(display) != 0) continue;
      // Outgoing requests, including the first get_registry, must be flushed before blocking, or
      // the compositor never receives them.
      wl_display_flush(display);
      // No timeout: only socket data, a socket error or a ring ends the wait.
      const int ready = poll(descriptors, 2, -1);
      // A successful prepare_read must be followed by exactly one of read_events or cancel_read;
      // it reads when the socket has data and cancels otherwise.
      if (ready > 0 && (descriptors[0].revents & POLLIN) != 0) {
        if (wl_display_read_events(display) < 0) break;
      } else {
        wl_display_cancel_read(display);
      }
      // Reading resets the eventfd counter, so the next poll blocks again; a ring means ours_
      // changed and forces a placement.
      if ((descriptors[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        while (read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        listener.changed = true;
      }
      // A failed or hung-up Wayland socket ends the thread; IPC failures inside place do not.
      if ((descriptors[0].revents & (POLLERR | POLLHUP)) != 0) break;
    }
    for (wl_output* output : listener.outputs)
      wl_output_destroy(output);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
  }

  std::string ipcSocket_;
  std::string waylandDisplay_;
  // eventfd used to wake the thread; -1 when it could not be created.
  int wake_;
  // Written only by the destructor and read by run's loop.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  // Names of this process's outputs on this socket, guarded by mutex_.
  std::vector<std::string> ours_;
  std::thread thread_;
};

// Capture source for one compositor output: each makeCapture builds a screencopy capture of the
// stored Wayland display and output name.
class WlrootsOutputSource final : public CompositorDisplaySource {
 public:
  WlrootsOutputSource(std::string waylandDisplay, std::string output)
      : waylandDisplay_(std::move(waylandDisplay)), output_(std::move(output)) {}
  std::unique_ptr<CaptureBackend> makeCapture(CaptureBackendContext context) override {
    return makeScreencopyCapture(waylandDisplay_, output_, std::move(context));
  }

 private:
  std::string waylandDisplay_;
  std::string output_;
};

class WlrootsDisplay final : public VirtualDisplayHandle {
 public:
  WlrootsDisplay(std::string ipcSocket, std::string output, std::string returnTo, DisplayID id,
                 std::uint32_t width, std::uint32_t height)
      : ipcSocket_(std::move(ipcSocket)),
        output_(std::move(output)),
        returnTo_(std::move(returnTo)),
        id_(id),
        width_(width),
        height_(height) {}

  ~WlrootsDisplay() override {
    // Following stops first, so the thread no longer moves this output while it is given back.
    OutputFollower::remove(ipcSocket_, output_);
    CompositorDisplays::shared().remove(id_);
    // Gone from the registry only once the compositor has let the output go, so that whoever
    // sees the display gone finds the output released too.
    release();
    DisplayRegistry::shared().remove(id_, registryKey(ipcSocket_));
    postScreenParametersChanged();
  }

  DisplayID id() const override { return id_; }
  std::uint32_t pixelWidth() const override { return width_; }
  std::uint32_t pixelHeight() const override { return height_; }

  // Key shared by every display on one compositor socket in DisplayRegistry; it is stored in the
  // record's xDisplay field.
  static std::string registryKey(const std::string& ipcSocket) { return "wlroots:" + ipcSocket; }

 private:
  // Holds the file lock when the file can be opened; without the file, the output is still given
  // back but nothing is recorded.
  void release() {
    auto file = OwnedOutputsFile::open(ipcSocket_);
    auto session = openSession(ipcSocket_);
    if (!session) {
      log(fmt::format("Cannot give back the output {}: {}", output_, session.error()));
      return;
    }
    std::vector<OwnedOutput> owned = file ? file->read() : std::vector<OwnedOutput>{};
    auto it = std::find_if(owned.begin(), owned.end(),
                           [&](const OwnedOutput& output) { return output.name == output_; });
    // A missing record gets a new ownerless one under this output's name.
    OwnedOutput record = it != owned.end() ? *it : OwnedOutput{output_, {}};
    bool removed = false;
    // When both unplug and parking fail, the file is left unchanged.
    if (!giveBack(*session->ipc, session->version, record, removed, returnTo_, owned)) return;
    // Four outcomes: recorded and unplugged erases the record; recorded and parked replaces it
    // with the ownerless one; unrecorded and parked appends it for reuse; unrecorded and unplugged
    // writes the list back unchanged.
    if (it != owned.end()) {
      if (removed) {
        owned.erase(it);
      } else {
        *it = record;
      }
    } else if (!removed) {
      owned.push_back(record);
    }
    if (file) file->write(owned);
  }

  std::string ipcSocket_;
  std::string output_;
  // The output that had the focus before this display appeared.
  std::string returnTo_;
  DisplayID id_;
  std::uint32_t width_, height_;
};

}  // namespace

// Lock, connection and output-list failures return before the file is touched. Otherwise the file
// is rewritten even when nothing changed, and the count of outputs given back is returned.
std::expected<int, std::string> reclaimAbandonedOutputs(const std::string& ipcSocket) {
  auto file = OwnedOutputsFile::open(ipcSocket);
  if (!file) return std::unexpected(file.error());
  auto session = openSession(ipcSocket);
  if (!session) return std::unexpected(session.error());
  auto present = session->ipc->outputs();
  if (!present) return std::unexpected(present.error());
  std::vector<OwnedOutput> owned = file->read();
  const int reclaimed = reclaimLocked(*session->ipc, session->version, *present, owned);
  file->write(owned);
  return reclaimed;
}

std::expected<std::unique_ptr<VirtualDisplayHandle>, std::string> makeWlrootsDisplay(
    const std::string& ipcSocket, const std::string& waylandDisplay,
    const VirtualDisplayRequest& request) {
  // The file lock is held for the whole call, so no other process of ours claims or reclaims
  // outputs while this one creates and records its own.
  auto file = OwnedOutputsFile::open(ipcSocket);
  if (!file) return std::unexpected(file.error());
  auto session = openSession(ipcSocket);
  if (!session) return std::unexpected(session.error());
  wlroots::IpcClient& ipc = *session->ipc;
  auto present = ipc.outputs();
  if (!present) return std::unexpected(present.error());
  std::vector<OwnedOutput> owned = file->read();
  // Reclaiming first turns the outputs of ended processes into parked ones that the loop below can
  // reuse.
  reclaimLocked(ipc, session->version, *present, owned);
  // Read before the new output exists, so focus and workspaces can return there when this display
  // is given back.
  const std::string returnTo = focusedOutput(ipc);

  std::string name;
  // Takes the first parked record whose output the compositor still lists, instead of creating
  // another output.
  for (const auto& output : owned) {
    const auto info = std::find_if(present->begin(), present->end(),
                                   [&](const auto& entry) { return entry.name == output.name; });
    if (output.parked() && info != present->end()) {
      name = output.name;
      break;
    }
  }
  if (name.empty()) {
    // create_output returns no name, so the new output is found by comparing the output lists from
    // before and after.
    if (auto made = ipc.command("create_output"); !made) return std::unexpected(made.error());
    auto after = ipc.outputs();
    if (!after) return std::unexpected(after.error());
    std::vector<std::string> fresh;
    for (const auto& output : *after) {
      if (std::none_of(present->begin(), present->end(),
                       [&](const auto& before) { return before.name == output.name; })) {
        fresh.push_back(output.name);
      }
    }
    // Zero or several new names end the request with an error.
    if (fresh.size() != 1) {
      return std::unexpected(
          fmt::format("The compositor made {} new outputs where one was asked for", fresh.size()));
    }
    name = fresh.front();
    *present = std::move(*after);
  }
  // Recorded before it is shown, so that a death from here on leaves it reclaimable.
  std::erase_if(owned, [&](const OwnedOutput& output) { return output.name == name; });
  owned.push_back({name, ownMonitorRecord(0, 0, 0)});
  file->write(owned);

  // The right edge of every active, unparked output except this one: outputs at x 0 (width 1920)
  // and x 1920 (width 2560) give 4480.
  const std::int32_t x = wlroots::rightEdge(*present, name);
  // A hiDPI display shows its points at twice the pixels, as the compositor's scale 2 does;
  // the layout is in points.
  const std::uint32_t scale = request.pointWidth > 0 && request.pointHeight > 0 &&
                                      request.pixelWidth == 2 * request.pointWidth &&
                                      request.pixelHeight == 2 * request.pointHeight
                                  ? 2
                                  : 1;
  // y is always 0, the row followCommands also keeps this program's outputs on.
  auto placed = ipc.command(fmt::format("output {} mode {}x{} position {} 0 scale {}", name,
                                        request.pixelWidth, request.pixelHeight, x, scale));
  auto check = placed ? ipc.outputs() : std::unexpected(placed.error());
  std::string failure;
  if (!check) {
    failure = check.error();
  } else {
    const auto shown = std::find_if(check->begin(), check->end(),
                                    [&](const auto& output) { return output.name == name; });
    // The expected size is pixels divided by scale: a 2880x1800 request for 1440x900 points gets
    // scale 2 and must show as 1440x900.
    if (shown == check->end() || !shown->active || shown->width != request.pixelWidth / scale ||
        shown->height != request.pixelHeight / scale) {
      failure = fmt::format("The compositor did not give the output {} the size {}x{}", name,
                            request.pixelWidth, request.pixelHeight);
    }
  }
  // The output is given back at once: its record is dropped if the output was unplugged, or kept
  // ownerless if it was parked, and the file is rewritten before the error returns.
  if (!failure.empty()) {
    OwnedOutput& record = owned.back();
    bool removed = false;
    if (giveBack(ipc, session->version, record, removed, returnTo, owned) && removed) {
      owned.pop_back();
    }
    file->write(owned);
    return std::unexpected(failure);
  }

  // Registration happens only after the compositor has confirmed the output's size.
  OwnDisplayRecord record;
  record.id = DisplayRegistry::shared().nextWholeScreenID();
  record.xDisplay = WlrootsDisplay::registryKey(ipcSocket);
  record.wholeScreen = true;
  record.name = request.name;
  setRequestedSizes(record, request);
  DisplayRegistry::shared().add(record);
  CompositorDisplays::shared().add(record.id,
                                   std::make_shared<WlrootsOutputSource>(waylandDisplay, name));
  log(fmt::format("Virtual display \"{}\" is the output {} ({}x{} at x {})", request.name, name,
                  request.pixelWidth, request.pixelHeight, x));
  postScreenParametersChanged();
  auto display = std::make_unique<WlrootsDisplay>(ipcSocket, name, returnTo, record.id,
                                                  request.pixelWidth, request.pixelHeight);
  // Following starts last, so an earlier failure never leaves a follower running for this output.
  OutputFollower::add(ipcSocket, waylandDisplay, name);
  return display;
}

namespace {

class WlrootsOutputBackend final : public VirtualDisplayBackend {
 public:
  std::expected<std::unique_ptr<VirtualDisplayHandle>, std::string> makeDisplay(
      const DisplayEnvironment& environment, const VirtualDisplayRequest& request) const override {
    return makeWlrootsDisplay(environment.compositorSocket, environment.waylandDisplay, request);
  }

  // Errors are logged, not returned; a count of zero logs nothing.
  void reclaimAbandoned(const DisplayEnvironment& environment) const override {
    auto reclaimed = reclaimAbandonedOutputs(environment.compositorSocket);
    if (!reclaimed) {
      log("Cannot look for outputs left behind by an ended process: " + reclaimed.error());
    } else if (*reclaimed > 0) {
      log(fmt::format("Took back {} output(s) left behind by an ended process", *reclaimed));
    }
  }

  // The compositor answers a version request on its IPC socket.
  bool available(const DisplayEnvironment& environment) const override {
    auto ipc = wlroots::IpcClient::connect(environment.compositorSocket);
    return ipc && (*ipc)->version().has_value();
  }
};

}  // namespace

// A single shared instance for the life of the program.
const VirtualDisplayBackend& wlrootsOutputBackend() {
  static const WlrootsOutputBackend backend;
  return backend;
}

}  // namespace platform
