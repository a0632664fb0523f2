#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

// An X server of ours admits only the holders of a cookie of its own (MIT-MAGIC-COOKIE-1):
// without one, any local account could read its screen and type into it through its socket.
namespace platform {

inline constexpr char kXCookieName[] = "MIT-MAGIC-COOKIE-1";
using XCookie = std::array<std::uint8_t, 16>;

// Sixteen random bytes from the kernel.
std::expected<XCookie, std::string> makeXCookie();

// The Xauthority file's entry for the cookie, valid for any display number (the server's number
// is learnt only once it runs; the file belongs to that one server).
std::string xAuthorityEntry(const XCookie& cookie);

// The cookie this process's connections to `displayName` present. Servers of ours are
// remembered while they run; connections to any other server authenticate as usual (through
// XAUTHORITY).
void rememberXCookie(const std::string& displayName, const XCookie& cookie);
void forgetXCookie(const std::string& displayName);
std::optional<XCookie> xCookieFor(const std::string& displayName);

}  // namespace platform
