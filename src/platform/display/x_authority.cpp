/*
 * Makes random X cookies, encodes them as Xauthority entries, and keeps a per-process map from X
 * server to cookie guarded by one mutex. Display names pass through serverOf first, so ":3",
 * ":3.0" and "unix:3" all reach the same entry in rememberXCookie, forgetXCookie and xCookieFor.
 */
#include "platform/display/x_authority.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace platform {

namespace {

std::mutex& cookiesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, XCookie>& cookies() {
  static std::map<std::string, XCookie> byDisplay;
  return byDisplay;
}

// ":3", ":3.0" and "unix:3" name the same server.
std::string serverOf(const std::string& displayName) {
  // The last colon splits host from number, so "host:3.1" gives "host:3"; a name without a colon
  // is returned unchanged.
  const auto colon = displayName.rfind(':');
  if (colon == std::string::npos) return displayName;
  std::string host = displayName.substr(0, colon);
  if (host == "unix") host.clear();
  std::string number = displayName.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  return host + ":" + number;
}

void appendCounted(std::string& out, const void* bytes, std::size_t count) {
  // The length goes first as two big-endian bytes, so 18 is written as 0x00 0x12.
  out.push_back(static_cast<char>((count >> 8) & 0xff));
  out.push_back(static_cast<char>(count & 0xff));
  out.append(static_cast<const char*>(bytes), count);
}

}  // namespace

std::expected<XCookie, std::string> makeXCookie() {
  XCookie cookie{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling from where it stopped.
  while (got < cookie.size()) {
    const ssize_t n = getrandom(cookie.data() + got, cookie.size() - got, 0);
    // An interrupted call is retried; any other error or zero bytes ends with the errno text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("No random bytes: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  return cookie;
}

std::string xAuthorityEntry(const XCookie& cookie) {
  // Family (big-endian), then address, display number, name and data, each preceded by its
  // length. FamilyWild with an empty number matches every address and display.
  std::string entry = {'\xff', '\xff'};
  appendCounted(entry, "", 0);
  appendCounted(entry, "", 0);
  // Subtracting one leaves out the terminating NUL, so the name counts 18 bytes.
  appendCounted(entry, kXCookieName, sizeof kXCookieName - 1);
  appendCounted(entry, cookie.data(), cookie.size());
  return entry;
}

void rememberXCookie(const std::string& displayName, const XCookie& cookie) {
  std::lock_guard lock(cookiesMutex());
  cookies()[serverOf(displayName)] = cookie;
}

void forgetXCookie(const std::string& displayName) {
  std::lock_guard lock(cookiesMutex());
  cookies().erase(serverOf(displayName));
}

std::optional<XCookie> xCookieFor(const std::string& displayName) {
  std::lock_guard lock(cookiesMutex());
  const auto found = cookies().find(serverOf(displayName));
  if (found == cookies().end()) return std::nullopt;
  return found->second;
}

}  // namespace platform
