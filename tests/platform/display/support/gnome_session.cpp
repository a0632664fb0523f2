/*
 * Starts a private GNOME desktop for tests in a new folder under /tmp. `start` checks that the
 * programs exist and launches dbus-daemon, reading the bus address it prints on a pipe. It then
 * launches PipeWire, waits for its socket, launches WirePlumber and a headless mutter, and returns
 * once mutter's screen-cast name has an owner on that bus. Every child goes through `spawn`, which
 * gives it an environment rooted in the runtime folder and records its pid for the destructor to
 * pass to `endDesktop`. `monitorSizes` asks mutter's DisplayConfig through busctl and reads the
 * JSON reply.
 */
#include "platform/display/support/gnome_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/display/support/desktop_process.h"

namespace testing_display {

namespace {

// Looks only in this fixed list of folders, not in $PATH, and returns the first executable match;
// empty when no folder has one.
std::string findInPath(const std::string& program) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin"}) {
    const std::string candidate = std::string(dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

const char* const kPrograms[] = {"dbus-daemon", "pipewire", "wireplumber", "mutter", "busctl"};

}  // namespace

// Checks kPrograms in list order, so with both mutter and busctl absent it names mutter; empty
// when all are found.
std::string GnomeSession::missingProgram() {
  for (const char* program : kPrograms)
    if (findInPath(program).empty()) return program;
  return {};
}

pid_t GnomeSession::spawn(const std::vector<std::string>& arguments, const std::string& logName,
                          int stdoutFd, const std::vector<std::string>& extraEnvironment) {
  // Children get only these variables plus the extras: home, config, data and state all sit under
  // the runtime folder, and GSettings keeps its values in memory.
  std::vector<std::string> environment = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + runtimeDir_,
      "HOME=" + runtimeDir_,
      "XDG_CONFIG_HOME=" + runtimeDir_ + "/config",
      "XDG_DATA_HOME=" + runtimeDir_ + "/data",
      "XDG_STATE_HOME=" + runtimeDir_ + "/state",
      "GSETTINGS_BACKEND=memory",
      "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
  };
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<std::string> argumentsCopy = arguments;
  // The first argument is swapped for the full path findInPath gives.
  argumentsCopy[0] = findInPath(arguments[0]);
  const pid_t pid = spawnDesktopProcess(argumentsCopy, environment,
                                        runtimeDir_ + "/" + logName + ".log", stdoutFd);
  if (pid < 0) return -1;
  // Only children that started are recorded, and these pids are what the destructor ends.
  pids_.push_back(pid);
  return pid;
}

std::expected<std::unique_ptr<GnomeSession>, std::string> GnomeSession::start(
    const Options& options) {
  if (auto missing = missingProgram(); !missing.empty()) {
    return std::unexpected(missing + " is not installed");
  }
  std::unique_ptr<GnomeSession> session(new GnomeSession);
  // mkdtemp replaces the six X's in place, so `pattern` then names the created folder.
  char pattern[] = "/tmp/tovarine-gnome-XXXXXX";
  if (!mkdtemp(pattern)) return std::unexpected("Cannot make a runtime folder");
  session->runtimeDir_ = pattern;

  int pipeFds[2];
  // O_CLOEXEC keeps both ends from being inherited across exec by the children started later.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected("Cannot make a pipe");
  // busAddress_ is still empty here, so dbus-daemon gets an empty DBUS_SESSION_BUS_ADDRESS.
  // --print-address=1 makes it write its address and a newline to standard output, which is the
  // pipe's write end.
  const pid_t bus =
      session->spawn({"dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1"},
                     "dbus", pipeFds[1]);
  // With the parent's write end closed, read returns 0 once dbus-daemon exits or closes its
  // output, ending the loop before the deadline.
  close(pipeFds[1]);
  std::string address;
  // One deadline covers the whole start: the bus address, PipeWire's socket and mutter's bus name
  // share these ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reads until a whole line has arrived, since the address can come in several chunks; a failed
  // spawn (bus is -1) skips the loop and reaches the error below.
  while (bus > 0 && address.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd descriptor{pipeFds[0], POLLIN, 0};
    // Each poll waits at most one second, so the deadline is checked at least that often; a
    // timeout or an interrupted poll simply loops.
    if (poll(&descriptor, 1, 1000) <= 0) continue;
    char chunk[256];
    const ssize_t got = read(pipeFds[0], chunk, sizeof chunk);
    if (got <= 0) break;
    address.append(chunk, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  // Only the text before the first newline is the address.
  if (address.find('\n') == std::string::npos) return std::unexpected("dbus-daemon did not start");
  session->busAddress_ = address.substr(0, address.find('\n'));

  if (session->spawn({"pipewire"}, "pipewire") < 0) {
    return std::unexpected("Cannot start the desktop's programs");
  }
  // The compositor connects to PipeWire once, as it starts: started before PipeWire listens (a
  // busy machine), it would offer screen casts that never deliver a frame.
  const std::string pipewireSocket = session->runtimeDir_ + "/pipewire-0";
  // Checks every 10 ms for the socket PipeWire creates in XDG_RUNTIME_DIR.
  while (access(pipewireSocket.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("PipeWire did not come up; see " + session->runtimeDir_ +
                             "/pipewire.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> mutter = {"mutter", "--headless", "--wayland", "--no-x11"};
  // Without this argument the headless mutter has no monitor at all.
  if (!options.virtualMonitor.empty()) {
    mutter.insert(mutter.end(), {"--virtual-monitor", options.virtualMonitor});
  }
  std::vector<std::string> mutterEnvironment;
  if (!options.mutterDebugTopics.empty()) {
    mutterEnvironment.push_back("MUTTER_DEBUG=" + options.mutterDebugTopics);
  }
  // On either failure the returned error destroys `session`, whose destructor ends the programs
  // that did start.
  if (session->spawn({"wireplumber"}, "wireplumber") < 0 ||
      session->spawn(mutter, "mutter", -1, mutterEnvironment) < 0) {
    return std::unexpected("Cannot start the desktop's programs");
  }

  // Up once the compositor's screen-cast interface is on the bus.
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return std::unexpected("Cannot make a bus connection");
  // The deleter flushes and closes the connection on every return below.
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> connection(raw,
                                                                          sd_bus_flush_close_unref);
  sd_bus_set_address(raw, session->busAddress_.c_str());
  // Marks the connection as a client of a message bus, so it registers with dbus-daemon and can
  // call the daemon's methods.
  sd_bus_set_bus_client(raw, 1);
  if (sd_bus_start(raw) < 0) return std::unexpected("Cannot reach the private session bus");
  // Subscribing to NameOwnerChanged makes the daemon send those signals here, which is what lets
  // sd_bus_wait below return early.
  sd_bus_match_signal(raw, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus", "NameOwnerChanged", nullptr, nullptr);
  while (std::chrono::steady_clock::now() < deadline) {
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                           "org.gnome.Mutter.ScreenCast") >= 0) {
      // When the call fails, `owned` stays 0 and the loop waits and asks again.
      sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    if (owned) return session;
    // A name appearing on the bus wakes this at once.
    while (sd_bus_process(raw, nullptr) > 0) {
    }
    // Waits at most 100,000 µs, that is 0.1 s, per round.
    sd_bus_wait(raw, 100'000);
  }
  return std::unexpected("mutter did not come up; see " + session->runtimeDir_ + "/mutter.log");
}

GnomeSession::~GnomeSession() {
  // Ends the recorded children with the runtime folder.
  endDesktop(pids_, runtimeDir_);
}

std::expected<std::vector<std::pair<int, int>>, std::string> GnomeSession::monitorSizes() const {
  // The address is single-quoted for the shell. 2>&1 folds busctl's error text into the output, so
  // a failure's message ends up in the error returned below.
  const std::string command = "busctl --address='" + busAddress_ +
                              "' --json=short call org.gnome.Mutter.DisplayConfig "
                              "/org/gnome/Mutter/DisplayConfig org.gnome.Mutter.DisplayConfig "
                              "GetCurrentState 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::unexpected("Cannot run busctl");
  std::string text;
  char chunk[4096];
  while (std::size_t got = fread(chunk, 1, sizeof chunk, pipe))
    text.append(chunk, got);
  pclose(pipe);
  // Parsing with exceptions off gives a discarded value for text that is not JSON.
  auto state = nlohmann::json::parse(text, nullptr, false);
  if (state.is_discarded() || !state.contains("data")) {
    return std::unexpected("GetCurrentState: " + text);
  }
  std::vector<std::pair<int, int>> sizes;
  // data: serial, monitors ((connector, vendor, product, serial), modes, properties), ...
  for (const auto& monitor : state["data"][1]) {
    for (const auto& mode : monitor[1]) {
      const auto& properties = mode[6];
      // Only modes marked current count; a current 1280×800 mode adds (1280, 800), and a monitor
      // with no current mode adds nothing.
      if (properties.contains("is-current") && properties["is-current"]["data"] == true) {
        sizes.emplace_back(mode[1].get<int>(), mode[2].get<int>());
      }
    }
  }
  return sizes;
}

}  // namespace testing_display
