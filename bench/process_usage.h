#pragma once

// Context switches (each a thread of the process that slept and was woken) and CPU seconds of
// the whole process so far: the web-socket benches print both per message, as they wander less
// than wall-clock time on a shared machine.

#include <sys/resource.h>

namespace bench {

struct ProcessUsage {
  double switches = 0;
  double cpu = 0;
  static ProcessUsage now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return {double(usage.ru_nvcsw + usage.ru_nivcsw),
            seconds(usage.ru_utime) + seconds(usage.ru_stime)};
  }
};

}  // namespace bench
