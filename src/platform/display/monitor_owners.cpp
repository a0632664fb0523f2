/*
 * Reads and writes the monitor-owners property text, one record per line, and uses /proc to judge
 * whether a record's owner still runs. parseMonitorOwners splits each line on single spaces,
 * checks the five fixed fields and the optional key=value ones, and drops any line that fails;
 * formatMonitorOwners writes records in the same layout. processStartTime and currentBootID supply
 * the start time and boot id that ownMonitorRecord stamps into this process's record and that
 * monitorOwnerState compares with a stored one. A record is alive only when both match.
 */
#include "platform/display/monitor_owners.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/core.h>

namespace platform {

namespace {

// Accepts only text that is wholly a number fitting T: "12" gives 12, while "12a", "" or an
// out-of-range value fail.
template <class T>
bool parseNumber(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Lower-case hex digits and dashes only, at most 64 characters; empty text is refused, so the
// empty fallback of currentBootID never passes.
bool isBootID(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::vector<MonitorOwnerRecord> parseMonitorOwners(std::string_view text) {
  // A line has the five fields of every record and a few optional ones; more is not ours.
  constexpr std::size_t kMaxFields = 16;
  std::vector<MonitorOwnerRecord> records;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::vector<std::string_view> fields;
    // Splitting stops after kMaxFields + 1 fields, so an over-long line is refused below without
    // splitting all of it; two spaces in a row give an empty field, which fails whether fixed or
    // optional.
    while (!line.empty() && fields.size() <= kMaxFields) {
      const auto space = line.find(' ');
      fields.push_back(line.substr(0, space));
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    if (fields.size() < 5 || fields.size() > kMaxFields) continue;
    MonitorOwnerRecord record;
    const auto x = fields[4].find('x');
    // For example "4 1200 5530 ab-12 1920x1080" gives monitor 4, pid 1200, start time 5530, boot
    // id ab-12 and a base of 1920 by 1080; a pid of 0 or less is refused.
    if (!parseNumber(fields[0], record.monitor) || !parseNumber(fields[1], record.pid) ||
        record.pid <= 0 || !parseNumber(fields[2], record.startTime) || !isBootID(fields[3]) ||
        x == std::string_view::npos || !parseNumber(fields[4].substr(0, x), record.baseWidth) ||
        !parseNumber(fields[4].substr(x + 1), record.baseHeight)) {
      continue;
    }
    bool valid = true;
    bool seenOutput = false, seenMode = false, seenPrimary = false;
    for (std::size_t i = 5; i < fields.size() && valid; ++i) {
      const std::string_view field = fields[i];
      const auto equals = field.find('=');
      if (equals == std::string_view::npos || equals == 0) {
        valid = false;
        break;
      }
      const std::string_view key = field.substr(0, equals);
      const std::string_view value = field.substr(equals + 1);
      // True on the first sight of a key and false after, so a repeated output, mode or primary
      // voids the whole line.
      auto once = [&](bool& seen) { return !std::exchange(seen, true); };
      if (key == "output") {
        valid = once(seenOutput) && parseNumber(value, record.output);
      } else if (key == "mode") {
        valid = once(seenMode) && parseNumber(value, record.mode);
      } else if (key == "primary") {
        const auto colon = value.find(':');
        valid = once(seenPrimary) && colon != std::string_view::npos &&
                parseNumber(value.substr(0, colon), record.primaryBefore) &&
                parseNumber(value.substr(colon + 1), record.primaryMade);
      }
      // Any other key is a later version's.
    }
    // An output comes with its mode.
    if (!valid || seenOutput != seenMode) continue;
    record.bootID = std::string(fields[3]);
    records.push_back(std::move(record));
  }
  return records;
}

std::string formatMonitorOwners(const std::vector<MonitorOwnerRecord>& records) {
  std::string text;
  for (const auto& record : records) {
    text += fmt::format("{} {} {} {} {}x{}", record.monitor, record.pid, record.startTime,
                        record.bootID, record.baseWidth, record.baseHeight);
    // An output of 0 writes neither output nor mode, matching the parser's rule that the two come
    // together.
    if (record.output != 0) text += fmt::format(" output={} mode={}", record.output, record.mode);
    if (record.output != 0 || record.primaryMade != 0) {
      text += fmt::format(" primary={}:{}", record.primaryBefore, record.primaryMade);
    }
    text += '\n';
  }
  return text;
}

std::optional<std::uint64_t> processStartTime(std::int64_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!file) return std::nullopt;
  std::stringstream contents;
  contents << file.rdbuf();
  const std::string stat = contents.str();
  // The command name, in parentheses, may hold spaces; the fields after it do not.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 is the state: a zombie has ended, though nobody has reaped it yet (an orphan
  // waits for whoever adopted it). Field 22 is the start time.
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
    if (number == 3 && (field == "Z" || field == "X" || field == "x")) return std::nullopt;
  }
  // The loop leaves `field` holding field 22, the start time.
  std::uint64_t start = 0;
  if (!parseNumber(std::string_view(field), start)) return std::nullopt;
  return start;
}

const std::string& currentBootID() {
  // Read once per process; a line that fails isBootID becomes empty.
  static const std::string id = [] {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(file, line);
    return isBootID(line) ? line : std::string();
  }();
  return id;
}

MonitorOwnerRecord ownMonitorRecord(std::uint32_t monitor, std::uint16_t baseWidth,
                                    std::uint16_t baseHeight) {
  MonitorOwnerRecord record;
  record.monitor = monitor;
  record.pid = ::getpid();
  // 0 is stored when /proc gives no start time for this process.
  record.startTime = processStartTime(record.pid).value_or(0);
  record.bootID = currentBootID();
  record.baseWidth = baseWidth;
  record.baseHeight = baseHeight;
  return record;
}

MonitorOwnerState monitorOwnerState(const MonitorOwnerRecord& record) {
  // An empty own boot id makes every record elsewhere, so no owner is judged gone without knowing
  // this boot.
  if (currentBootID().empty() || record.bootID != currentBootID()) {
    return MonitorOwnerState::elsewhere;
  }
  const auto start = processStartTime(record.pid);
  // A missing process, a zombie, or a pid reused by a later process (another start time) all count
  // as gone.
  if (!start || *start != record.startTime) return MonitorOwnerState::gone;
  return MonitorOwnerState::alive;
}

}  // namespace platform
