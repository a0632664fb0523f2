#pragma once

// Xorg on the dummy video driver, as a test's own X server: real RandR outputs (DUMMY0 shown at
// 1280x800, DUMMY1..DUMMY15 off), each with a CRTC of its own, so that an output-backed virtual
// display is a place the server lets the pointer into. It needs no GPU, no VT and no input
// device, and runs as whoever runs the tests. Header-only, like x_test_server.h.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/foundation/child_process.h"

#ifndef TOVARINE_TEST_XORG_CONFIG
#define TOVARINE_TEST_XORG_CONFIG ""
#endif

namespace testing_display {

class XorgDummyServer {
 public:
  // The server program: Xorg itself rather than /usr/bin/Xorg, which hands over to the setuid
  // wrapper where xserver-xorg-legacy is installed, and that one lets only console users in.
  static std::string program() {
    for (const char* path : {"/usr/lib/xorg/Xorg", "/usr/bin/Xorg"}) {
      if (access(path, X_OK) == 0) return path;
    }
    return {};
  }

  // The configuration: TOVARINE_TEST_XORG_CONFIG, else the one beside the tests' sources.
  static std::string configFile() {
    if (const char* named = std::getenv("TOVARINE_TEST_XORG_CONFIG"); named && *named) {
      return named;
    }
    return TOVARINE_TEST_XORG_CONFIG;
  }

  // Why the server cannot be started here; empty when it can.
  static std::string missing() {
    if (program().empty()) return "Xorg is not installed (xserver-xorg-core)";
    bool driver = false;
    for (const char* path : {"/usr/lib/xorg/modules/drivers/dummy_drv.so",
                             "/usr/lib64/xorg/modules/drivers/dummy_drv.so"}) {
      driver = driver || access(path, R_OK) == 0;
    }
    if (!driver) return "Xorg's dummy video driver is not installed (xserver-xorg-video-dummy)";
    if (configFile().empty() || access(configFile().c_str(), R_OK) != 0) {
      return "the dummy Xorg's configuration is missing: " + configFile();
    }
    return {};
  }

  // scripts/test.sh sets TOVARINE_REQUIRE_XORG_DUMMY=1: where it installed the server, a server
  // that is missing or does not start is a fault, not a reason to skip.
  static bool required() {
    const char* value = std::getenv("TOVARINE_REQUIRE_XORG_DUMMY");
    return value && std::string(value) == "1";
  }

  static std::unique_ptr<XorgDummyServer> launch(std::string& error) {
    if (auto why = missing(); !why.empty()) {
      error = why;
      return nullptr;
    }
    char folderTemplate[] = "/tmp/tovarine-xorg-XXXXXX";
    if (!mkdtemp(folderTemplate)) {
      error = "no temporary folder for the Xorg log";
      return nullptr;
    }
    const std::string folder = folderTemplate;
    const std::string config = std::filesystem::absolute(configFile()).string();
    // Beside the configuration: a folder of our own, so that the machine's xorg.conf.d stays out.
    const std::string configDirectory =
        std::filesystem::path(config).parent_path().string() + "/dummy-xorg.conf.d";
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      error = "no pipe";
      std::filesystem::remove_all(folder);
      return nullptr;
    }
    constexpr int kDisplayFd = 3;
    int writeEnd = ends[1];
    if (writeEnd == kDisplayFd) {
      writeEnd = fcntl(ends[1], F_DUPFD_CLOEXEC, kDisplayFd + 1);
      close(ends[1]);
    }
    platform::ChildProcessRequest child;
    child.path = program();
    child.arguments = {child.path,   "-noreset",
                       "-nolisten",  "tcp",
                       "-config",    config,
                       "-configdir", configDirectory,
                       "-logfile",   folder + "/Xorg.log",
                       "-displayfd", std::to_string(kDisplayFd)};
    child.descriptors = {{writeEnd, kDisplayFd}};
    auto started = platform::startChildProcess(child);
    close(writeEnd);
    if (!started) {
      close(ends[0]);
      error = started.error();
      std::filesystem::remove_all(folder);
      return nullptr;
    }
    std::unique_ptr<XorgDummyServer> server(new XorgDummyServer(*started, folder));
    std::string announced;
    pollfd descriptor{ends[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (announced.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      const int ready = poll(&descriptor, 1, int(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buffer[32];
      const ssize_t got = read(ends[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      announced.append(buffer, std::size_t(got));
    }
    close(ends[0]);
    const auto digits = announced.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || announced[digits] != '\n') {
      error = "Xorg did not announce a display; the end of its log:\n" + server->logTail();
      return nullptr;
    }
    server->displayName_ = ":" + announced.substr(0, digits);
    return server;
  }

  ~XorgDummyServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  const std::string& displayName() const { return displayName_; }
  pid_t pid() const { return pid_; }
  void sendSignal(int signal) { ::kill(pid_, signal); }

  // The last lines of the server's log, for a failure's message.
  std::string logTail() const {
    std::ifstream file(folder_ + "/Xorg.log");
    std::stringstream text;
    text << file.rdbuf();
    std::string log = text.str();
    if (log.size() > 3000) log = log.substr(log.size() - 3000);
    return log;
  }

 private:
  XorgDummyServer(pid_t pid, std::string folder) : pid_(pid), folder_(std::move(folder)) {}

  pid_t pid_;
  std::string folder_;
  std::string displayName_;
};

}  // namespace testing_display
