// The main window brought back on a GNOME desktop (mutter, Wayland) after it was minimised,
// as the window control does when the tablet leaves. A row runs this test program again, as a
// Qt client of a private headless mutter, with the protocol traced (WAYLAND_DEBUG) and mutter
// telling what it does with windows; the row reads the client's report, the trace and mutter's
// log.

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <qpa/qplatformnativeinterface.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/application_identity.h"
#include "app/shell/qt_window_control.h"
#include "app/shell/wayland_activation.h"
#include "platform/display/support/gnome_session.h"

namespace app {
namespace {

constexpr char kRowVariable[] = "TOVARINE_ACTIVATION_ROW";

// Processes Qt's events until `predicate` holds or `seconds` pass.
bool runUntil(const std::function<bool()>& predicate, double seconds) {
  QElapsedTimer timer;
  timer.start();
  while (!predicate()) {
    if (timer.elapsed() > seconds * 1000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until the file at `path`, which another process writes, holds `text`: reads it again each
// time it grows (woken by inotify, watched before the first reading so that no write is missed).
// False once `seconds` pass without it; `content` is what the file held last.
bool waitForText(const std::string& path, const std::string& text, double seconds,
                 std::string& content) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
    if (watch >= 0) close(watch);
    content = readFile(path);
    return content.find(text) != std::string::npos;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool found = false;
  for (;;) {
    content = readFile(path);
    if (content.find(text) != std::string::npos) {
      found = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{watch, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    }
  }
  close(watch);
  return found;
}

// Waits until the compositor has handled every request sent so far and Qt has dispatched what
// it answered before: a sync on Qt's own queue is answered after them, in order.
bool roundtripThroughQt() {
  auto* display = static_cast<wl_display*>(
      QGuiApplication::platformNativeInterface()->nativeResourceForIntegration("wl_display"));
  if (!display) return false;
  bool done = false;
  static const wl_callback_listener listener = {[](void* data, wl_callback* callback, uint32_t) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(callback);
  }};
  wl_callback_add_listener(wl_display_sync(display), &listener, &done);
  wl_display_flush(display);
  if (!runUntil([&] { return done; }, 20)) return false;
  // What Qt made of the events before the sync reaches the window through its own queue.
  for (int i = 0; i < 5; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  return true;
}

void report(const char* key, bool value) {
  std::printf("report %s=%d\n", key, value ? 1 : 0);
  std::fflush(stdout);
}

// Keeps the Mesa DRI drivers loaded now mapped until the process ends. Mesa's software driver
// keeps a block in its own globals that it does not free when it is unloaded, which Qt's EGL does
// as the application ends; LeakSanitizer, reporting later, then finds the block unreferenced and
// cannot even name the module it came from. Kept mapped, the driver's globals still hold it.
void keepDriDriversLoaded() {
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        const std::string_view path = info->dlpi_name ? info->dlpi_name : "";
        if (path.find("/dri/") != std::string_view::npos && path.ends_with("_dri.so"))
          static_cast<std::vector<std::string>*>(found)->emplace_back(path);
        return 0;
      },
      &drivers);
  // Opened outside the iteration, which holds the loader's lock; the handles stay open on purpose.
  for (const auto& driver : drivers)
    dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// The client half of a row, run only in the program a row starts.
TEST(WindowActivationClient, RestoresMinimisedWindow) {
  const char* row = std::getenv(kRowVariable);
  if (!row) GTEST_SKIP() << "the client half of WindowActivationOnGnome's rows";
  static int argc = 1;
  static char name[] = "window-activation-client";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  // Destroyed before the application, while its driver is still loaded, on every way out.
  const struct DriverPin {
    ~DriverPin() { keepDriDriversLoaded(); }
  } pin;
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));
  QWidget window;
  window.setObjectName(QStringLiteral("mainWindow"));
  window.resize(320, 240);
  window.show();
  report("shown-active", runUntil([&] { return window.isActiveWindow(); }, 20));
  QtWindowControl control;
  control.minimize();
  report("minimised-inactive", runUntil([&] { return !window.isActiveWindow(); }, 20));
  if (std::string(row) == "restore") {
    control.restore();
  }
  ASSERT_TRUE(roundtripThroughQt());
  report("restored-active", window.isActiveWindow());
  // Connected until the row has seen what it waits for (it then closes our input): mutter
  // answers an activation in its own time, and drops what it has not answered when a client goes.
  runUntil(
      [] {
        pollfd input{0, POLLIN, 0};
        char byte;
        return poll(&input, 1, 0) > 0 && read(0, &byte, 1) <= 0;
      },
      60);
}

struct ChildRun {
  int status = -1;
  std::string out, trace;
};

// Runs this program's client half on `session`; once `released` holds (or it ended) closes its
// input, which lets it end, and waits (through a pidfd, so no wake-up is lost) for that.
ChildRun runClient(const testing_display::GnomeSession& session, const std::string& row,
                   const std::function<bool(const std::string& outPath)>& released) {
  const std::string outPath = session.runtimeDir() + "/client.out";
  const std::string tracePath = session.runtimeDir() + "/client.trace";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    for (const char* dropped :
         {"WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_RUNTIME_DIR=", "DISPLAY=", "WAYLAND_DEBUG=",
          "XDG_ACTIVATION_TOKEN=", "LSAN_OPTIONS="}) {
      if (text.rfind(dropped, 0) == 0) goto next;
    }
    environment.push_back(text);
  next:;
  }
  environment.push_back("WAYLAND_DISPLAY=" + session.waylandDisplay());
  environment.push_back("XDG_RUNTIME_DIR=" + session.runtimeDir());
  environment.push_back("QT_QPA_PLATFORM=wayland");
  environment.push_back("WAYLAND_DEBUG=client");
  // Qt 6.4 leaves some of its own Wayland proxies (its seat's, its outputs') to the process's
  // end.
  const std::string suppressions = session.runtimeDir() + "/lsan.supp";
  std::ofstream(suppressions) << "leak:libwayland-client.so\n";
  environment.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
  environment.push_back(std::string(kRowVariable) + "=" + row);
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=WindowActivationClient.RestoresMinimisedWindow";
  char* argv[] = {self.data(), filter.data(), nullptr};

  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  ChildRun run;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  if (spawned != 0) {
    close(input[1]);
    return run;
  }
  released(outPath);
  close(input[1]);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd descriptor{pidfd, POLLIN, 0};
  if (pidfd < 0 || poll(&descriptor, 1, 90'000) <= 0) kill(pid, SIGKILL);
  if (pidfd >= 0) close(pidfd);
  waitpid(pid, &run.status, 0);
  run.out = readFile(outPath);
  run.trace = readFile(tracePath);
  return run;
}

std::map<std::string, int> reports(const std::string& out) {
  std::map<std::string, int> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (line.rfind("report ", 0) == 0 && equals != std::string::npos)
      values[line.substr(7, equals - 7)] = std::atoi(line.c_str() + equals + 1);
  }
  return values;
}

// The text between the first `before` in `text` and the `after` that follows it; empty when
// either is missing.
std::string between(const std::string& text, const std::string& before, const std::string& after) {
  const auto start = text.find(before);
  if (start == std::string::npos) return {};
  const auto end = text.find(after, start + before.size());
  if (end == std::string::npos) return {};
  return text.substr(start + before.size(), end - start - before.size());
}

struct Row {
  const char* name;
  // What the client does with its minimised window: "restore" through the window control, or
  // "nothing".
  const char* action;
  bool asksForToken;
};

// What mutter 43 does with an activation whose token carries no input serial (the application
// has none: the tablet, not the user, changed): it marks the window as wanting attention and
// leaves it minimised and unfocused. The request is still the right one; a compositor that
// honours it brings the window back.
TEST(WindowActivationOnGnome, MinimisedWindowAsksMutterToActivateIt) {
  if (auto missing = testing_display::GnomeSession::missingProgram(); !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  const Row rows[] = {
      {"restored", "restore", true},
      {"left alone", "nothing", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = testing_display::GnomeSession::start(
        {.mutterDebugTopics = "window-ops,focus", .virtualMonitor = "1280x800"});
    ASSERT_TRUE(session.has_value()) << session.error();
    // Mutter answers an activation in its own time: the client stays until the answer is in
    // mutter's log, or where it asked for none, until it has said how its window ended up.
    const std::string mutterLogPath = (*session)->mutterLog();
    std::string mutterLog;
    bool answered = false;
    const ChildRun run = runClient(**session, row.action, [&](const std::string& outPath) {
      std::string out;
      answered = row.asksForToken
                     ? waitForText(mutterLogPath, " as needing attention", 30, mutterLog)
                     : waitForText(outPath, "report restored-active=", 30, out);
      return answered;
    });
    ASSERT_TRUE(answered) << (row.asksForToken ? "mutter never marked the window" : "no report")
                          << "\n"
                          << readFile(mutterLogPath) << run.out << run.trace;
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << run.out << run.trace << mutterLog;
    ASSERT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    const auto values = reports(run.out);
    EXPECT_EQ(values.at("shown-active"), 1) << mutterLog;
    EXPECT_EQ(values.at("minimised-inactive"), 1) << mutterLog;

    // The window's own surface, as the trace names it.
    const std::string surface =
        between(between(run.trace, "-> xdg_wm_base@", "\n"), ".get_xdg_surface(new id ", ")");
    ASSERT_NE(surface.find(", wl_surface@"), std::string::npos) << run.trace;
    const std::string surfaceName = surface.substr(surface.find("wl_surface@"));
    const std::string token = between(between(run.trace, ".done(\"", "\n"), "", "\")");
    EXPECT_EQ(run.trace.find("xdg_activation_token_v1@") != std::string::npos && !token.empty(),
              row.asksForToken)
        << run.trace;
    if (row.asksForToken && !token.empty()) {
      EXPECT_NE(run.trace.find("set_surface(" + surfaceName + ")"), std::string::npos) << run.trace;
      EXPECT_NE(run.trace.find("set_app_id(\"" + std::string(kDesktopFileName) + "\")"),
                std::string::npos)
          << run.trace;
      EXPECT_NE(run.trace.find(".activate(\"" + token + "\", " + surfaceName + ")"),
                std::string::npos)
          << run.trace;
    }
    // Mutter's answer to the activation, and the window it leaves unfocused: without one asked
    // for, none by the window's end, which mutter handles only after all the client sent.
    ASSERT_TRUE(waitForText(mutterLogPath, "Unmanaging window ", 30, mutterLog)) << mutterLog;
    EXPECT_EQ((mutterLog.find(" as needing attention") != std::string::npos), row.asksForToken)
        << mutterLog;
    EXPECT_EQ(values.at("restored-active"), 0) << mutterLog;
  }
}

}  // namespace
}  // namespace app
