#include "platform/display/xvfb/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "platform/display/x_authority.h"
#include "platform/foundation/child_process.h"

namespace platform {

namespace {

// The descriptor number the server writes its display number to.
constexpr int kDisplayFd = 3;

std::string findProgram(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) {
    return access(program.c_str(), X_OK) == 0 ? program : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string directory(rest.substr(0, colon));
    if (directory.empty()) directory = ".";
    std::string candidate = directory + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

void reap(pid_t pid, double timeoutSeconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A folder only this user can enter, for the server's authority file: in the user's runtime
// folder when there is one, else in /tmp (mkdtemp makes it 0700 either way).
std::expected<std::string, std::string> makePrivateFolder() {
  std::string base = "/tmp";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    struct stat info {};
    if (stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
        (info.st_mode & 077) == 0) {
      base = runtime;
    }
  }
  std::string pattern = base + "/tovarine-xvfb-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    return std::unexpected("Cannot make a private folder in " + base + ": " + std::strerror(errno));
  }
  return pattern;
}

// Writes the cookie into a new file of the folder, readable by this user alone.
std::expected<std::string, std::string> writeAuthority(const std::string& folder,
                                                       const XCookie& cookie) {
  const std::string path = folder + "/Xauthority";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("Cannot write " + path + ": " + std::strerror(errno));
  const std::string entry = xAuthorityEntry(cookie);
  std::size_t written = 0;
  while (written < entry.size()) {
    const ssize_t n = write(fd, entry.data() + written, entry.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = std::strerror(errno);
      close(fd);
      unlink(path.c_str());
      return std::unexpected("Cannot write " + path + ": " + reason);
    }
    written += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) {
    unlink(path.c_str());
    return std::unexpected("Cannot write " + path);
  }
  return path;
}

void removeAuthority(const std::string& file) {
  if (file.empty()) return;
  unlink(file.c_str());
  rmdir(file.substr(0, file.rfind('/')).c_str());
}

}  // namespace

bool XvfbServer::isAvailable(const std::string& program) {
  return !findProgram(program).empty();
}

std::expected<std::unique_ptr<XvfbServer>, std::string> XvfbServer::launch(const Options& options) {
  const std::string path = findProgram(options.program);
  if (path.empty()) return std::unexpected("Cannot find the program " + options.program);
  if (options.width == 0 || options.height == 0) {
    return std::unexpected("An X screen needs a width and a height");
  }

  // Without access control any local account could read the screen and type into it.
  auto cookie = makeXCookie();
  if (!cookie) return std::unexpected(cookie.error());
  auto folder = makePrivateFolder();
  if (!folder) return std::unexpected(folder.error());
  auto authority = writeAuthority(*folder, *cookie);
  if (!authority) {
    rmdir(folder->c_str());
    return std::unexpected(authority.error());
  }
  const std::string authorityFile = *authority;

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    removeAuthority(authorityFile);
    return std::unexpected(std::string("Cannot create a pipe: ") + std::strerror(errno));
  }
  const int readEnd = pipeFds[0];
  int writeEnd = pipeFds[1];
  // dup2 onto the same number would leave close-on-exec set; keep the write end elsewhere.
  if (writeEnd == kDisplayFd) {
    const int moved = fcntl(writeEnd, F_DUPFD_CLOEXEC, kDisplayFd + 1);
    close(writeEnd);
    if (moved < 0) {
      close(readEnd);
      removeAuthority(authorityFile);
      return std::unexpected(std::string("Cannot move a descriptor: ") + std::strerror(errno));
    }
    writeEnd = moved;
  }

  std::vector<std::string> arguments = {
      path,      "-displayfd", std::to_string(kDisplayFd),
      "-screen", "0",          fmt::format("{}x{}x24", options.width, options.height)};
  if (options.dpi) {
    arguments.push_back("-dpi");
    arguments.push_back(std::to_string(*options.dpi));
  }
  arguments.push_back("-auth");
  arguments.push_back(authorityFile);
  arguments.push_back("-nolisten");
  arguments.push_back("tcp");
  // Without it the server resets whenever its last client leaves: it drops what was set on it
  // and, while it starts over, turns away the next client (the capture starting a moment after
  // the display was made, say). It ends when we end it.
  arguments.push_back("-noreset");
  for (const auto& extra : options.extraArguments)
    arguments.push_back(extra);
  // The server dies with this process, however it ends: an X server left behind would keep
  // the display (and its memory) for good.
  ChildProcessRequest child;
  child.path = path;
  child.arguments = std::move(arguments);
  child.descriptors = {{writeEnd, kDisplayFd}};
  auto started = startChildProcess(child);
  close(writeEnd);
  if (!started) {
    close(readEnd);
    removeAuthority(authorityFile);
    return std::unexpected(started.error());
  }
  const pid_t pid = *started;

  // The server writes "<number>\n" once it accepts connections.
  std::string announced;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(options.readyTimeoutSeconds);
  bool complete = false;
  while (!complete) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd descriptor{readEnd, POLLIN, 0};
    const int ready = poll(&descriptor, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[32];
    const ssize_t count = read(readEnd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;  // the server ended without announcing a display
    announced.append(buffer, static_cast<std::size_t>(count));
    if (announced.find('\n') != std::string::npos || announced.size() > 16) complete = true;
  }
  close(readEnd);

  std::size_t digits = 0;
  while (digits < announced.size() && announced[digits] >= '0' && announced[digits] <= '9') {
    ++digits;
  }
  if (!complete || digits == 0 || digits > 6 || announced[digits] != '\n') {
    ::kill(pid, SIGTERM);
    reap(pid, 2.0);
    removeAuthority(authorityFile);
    return std::unexpected(path + " did not announce a display");
  }
  const std::string displayName = ":" + announced.substr(0, digits);
  rememberXCookie(displayName, *cookie);
  return std::unique_ptr<XvfbServer>(new XvfbServer(pid, displayName, authorityFile));
}

XvfbServer::~XvfbServer() {
  terminate();
}

void XvfbServer::terminate() {
  if (reaped_) return;
  reaped_ = true;
  // Forgotten first: once the server is gone its number may be another's.
  forgetXCookie(displayName_);
  ::kill(pid_, SIGTERM);
  reap(pid_, 5.0);
  removeAuthority(authorityFile_);
}

void XvfbServer::sendSignal(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

}  // namespace platform
