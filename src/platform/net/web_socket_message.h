#pragma once

// One whole web-socket message, apart from the session so that the framing layer (a codec of
// its own) needs nothing of the public session to name what it carries.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

// Known to users as `URLSessionWebSocketTask::Message`: text (UTF-8) or bytes.
struct URLSessionWebSocketMessage {
  // NOLINTNEXTLINE(google-explicit-constructor): a text is a message
  URLSessionWebSocketMessage(std::string text) : value(std::move(text)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): bytes are a message
  URLSessionWebSocketMessage(std::vector<std::uint8_t> data) : value(std::move(data)) {}
  bool isText() const { return std::holds_alternative<std::string>(value); }
  // Preconditions: `isText()`, or not, in turn.
  const std::string& text() const { return std::get<std::string>(value); }
  const std::vector<std::uint8_t>& data() const {
    return std::get<std::vector<std::uint8_t>>(value);
  }
  bool operator==(const URLSessionWebSocketMessage&) const = default;

  std::variant<std::string, std::vector<std::uint8_t>> value;
};

}  // namespace platform
