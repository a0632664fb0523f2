#pragma once

// The application's runs look for their device on 127.0.0.1:2345, the port every copy of the
// application dials. Whatever else on the machine listens there (a simulator a demo left behind)
// would get the application's connection instead of the test's own device. Where this process
// may, it starts in a network namespace of its own, whose loopback only the test and the
// programs it starts share; where it may not, a run fails at once naming the port's holder.

#include <string>

namespace app::test {

constexpr int kApplicationDevicePort = 2345;

// Whether this process runs in the network namespace it made for itself when it started.
bool inPrivateNetwork();
// Why no private network namespace could be made; empty when one was.
const std::string& privateNetworkFailure();
// Who listens on TCP port `port` in this process's network namespace ("tovarine-compan (pid
// 4242)", or the user of a socket whose process this user cannot see); empty when nobody does.
std::string portHolder(int port);

}  // namespace app::test
