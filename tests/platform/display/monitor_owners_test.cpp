/*
 * Checks the text form of monitor owner records and the test of whether an owner still runs.
 * formatMonitorOwners writes one record per line, and parseMonitorOwners reads them back, dropping
 * any malformed line without losing the lines around it. monitorOwnerState compares a record's
 * pid, start time and boot ID with the running machine. Real forked children serve as the ended
 * and unreaped processes.
 */
#include "platform/display/monitor_owners.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

TEST(MonitorOwners, RecordsReadBackAsWrittenAndForeignLinesAreDropped) {
  const MonitorOwnerRecord record{239,  4242, 147175, "7e0f6d60-c221-43a6-8c9d-49e016afffdf",
                                  1280, 800};
  // Each record is one line: its fields are separated by single spaces, the size is written as
  // width x height, and the line ends in a newline.
  EXPECT_EQ(formatMonitorOwners({record}),
            "239 4242 147175 7e0f6d60-c221-43a6-8c9d-49e016afffdf 1280x800\n");
  struct Case {
    const char* line;
    bool kept;
  };
  const Case cases[] = {
      {"239 4242 147175 7e0f6d60-c221-43a6-8c9d-49e016afffdf 1280x800", true},
      {"239 4242 147175 7e0f6d60-c221-43a6-8c9d-49e016afffdf", false},             // no size
      {"239 4242 147175 7e0f6d60-c221-43a6-8c9d-49e016afffdf 1280x800 x", false},  // too many
      {"239 -1 147175 7e0f6d60-c221-43a6-8c9d-49e016afffdf 1280x800", false},      // bad pid
      {"239 0 147175 7e0f6d60-c221-43a6-8c9d-49e016afffdf 1280x800", false},
      {"239 4242 147175 NOT-A-BOOT-ID 1280x800", false},
      {"239 4242 147175 7e0f6d60-c221-43a6-8c9d-49e016afffdf 70000x800", false},  // > 16 bits
      {"abc 4242 147175 7e0f6d60-c221-43a6-8c9d-49e016afffdf 1280x800", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Each case line is placed before a well-formed line. A rejected line must therefore leave
    // exactly the good record, and an accepted one adds a second. records.back() shows that the
    // good line is still read after a bad one. The empty case becomes a blank line, which is
    // dropped.
    const auto records =
        parseMonitorOwners(std::string(c.line) + "\n" + formatMonitorOwners({record}));
    ASSERT_EQ(records.size(), c.kept ? 2u : 1u) << c.line;
    EXPECT_EQ(records.back(), record) << c.line;
  }
}

TEST(MonitorOwners, AnOutputsRecordCarriesItsOutputModeAndPrimaryChange) {
  MonitorOwnerRecord record{239, 4242, 147175, "7e0f6d60-c221-43a6-8c9d-49e016afffdf", 1280, 800};
  record.output = 80;
  record.mode = 1359;
  record.primaryBefore = 0;
  record.primaryMade = 78;
  // Optional key=value fields follow the size; primary holds two values joined by a colon, the
  // output that was primary before and the one made primary.
  const std::string line =
      "239 4242 147175 7e0f6d60-c221-43a6-8c9d-49e016afffdf 1280x800 output=80 mode=1359 "
      "primary=0:78\n";
  EXPECT_EQ(formatMonitorOwners({record}), line);
  EXPECT_EQ(parseMonitorOwners(line), std::vector<MonitorOwnerRecord>{record});
  // A monitor whose owner changed the primary output keeps that alone.
  MonitorOwnerRecord monitor = record;
  // With output and mode set to zero, the record still round-trips, and the primary change is its
  // only extra.
  monitor.output = monitor.mode = 0;
  EXPECT_EQ(parseMonitorOwners(formatMonitorOwners({monitor})),
            std::vector<MonitorOwnerRecord>{monitor});

  const std::string base = "239 4242 147175 7e0f6d60-c221-43a6-8c9d-49e016afffdf 1280x800";
  struct Case {
    const char* rest;
    bool kept;
  };
  // Unknown keys are skipped and the order does not matter. The whole line is rejected by any of
  // these: an output without a mode, a repeated key, a non-numeric value, a primary without
  // exactly two parts, an empty key, or a word without =.
  const Case cases[] = {
      {" output=80 mode=1359 primary=0:78", true},
      {" mode=1359 output=80", true},              // any order
      {" output=80 mode=1359 colour=blue", true},  // a later version's field
      {" output=80", false},                       // an output without its mode
      {" output=80 mode=1359 output=81", false},   // twice
      {" output=eighty mode=1359", false},
      {" primary=0", false},
      {" primary=0:78:1", false},
      {" =5", false},
      {" output=80 mode=1359 a b", false},
  };
  for (const Case& c : cases) {
    // A rejected line yields no record at all, not a record with the bad field left out.
    EXPECT_EQ(parseMonitorOwners(base + c.rest + "\n").size(), c.kept ? 1u : 0u) << c.rest;
  }
}

TEST(MonitorOwners, AnOwnerIsGoneOnlyWhenItEndedOnThisMachine) {
  // A process that has ended and been reaped.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  // A process that has ended but not been reaped yet.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // WNOWAIT waits for the exit without reaping, which leaves the child a zombie whose pid still
  // exists; it must still count as gone.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);

  const MonitorOwnerRecord self = ownMonitorRecord(1, 1280, 800);
  // A record of this process is the base for every case; its boot ID must be non-empty for the
  // other-boot case to differ from it.
  ASSERT_FALSE(self.bootID.empty());
  auto with = [&](auto change) {
    MonitorOwnerRecord record = self;
    change(record);
    return record;
  };
  struct Case {
    const char* what;
    MonitorOwnerRecord record;
    MonitorOwnerState state;
  };
  // Keeping this process's pid but changing the start time, as a reused pid would, counts as gone.
  // A different boot ID gives elsewhere rather than gone, because only this machine's processes
  // can show an owner has ended.
  const Case cases[] = {
      {"this process", self, MonitorOwnerState::alive},
      {"an ended process", with([&](auto& r) { r.pid = ended; }), MonitorOwnerState::gone},
      {"a zombie", with([&](auto& r) { r.pid = zombie; }), MonitorOwnerState::gone},
      {"a reused pid", with([](auto& r) { r.startTime += 1; }), MonitorOwnerState::gone},
      {"another boot", with([](auto& r) { r.bootID = "0123-4567"; }), MonitorOwnerState::elsewhere},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(monitorOwnerState(c.record), c.state) << c.what;
  }
  ::waitpid(zombie, &status, 0);
}

}  // namespace
}  // namespace platform
