#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

// An X server of ours admits only the holders of a cookie of its own (MIT-MAGIC-COOKIE-1):
// without one, any local account could read its screen and type into it through its socket.
namespace platform::x11 {

inline constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";
using Cookie = std::array<std::uint8_t, 16>;

// Sixteen random bytes from the kernel.
std::expected<Cookie, std::string> makeCookie();

// The Xauthority file's entry for the cookie, valid for any display number (the server's number
// is learnt only once it runs; the file belongs to that one server).
std::string authorityEntry(const Cookie& cookie);

// The cookie this process's connections to `displayName` present. Servers of ours are
// remembered while they run; connections to any other server authenticate as usual (through
// XAUTHORITY).
void rememberCookie(const std::string& displayName, const Cookie& cookie);
void forgetCookie(const std::string& displayName);
std::optional<Cookie> cookieFor(const std::string& displayName);

}  // namespace platform::x11
