/*
 * Builds the debug text for requests, responses and their timing, plus two naming helpers: the
 * unqualified name of a C++ type and a JSON rendering of a dynamic value. describeForDebug
 * assembles the full report from the request, a caller-supplied transfer description, the network
 * and serialization durations and the printed result. The request and response parts share
 * describeHeadersForDebug and describeBodyForDebug. Each nested block goes through indented so its
 * lines sit four spaces under their heading. A body is shown as text only when it is small and
 * labelled as JSON, XML or text; otherwise only its size appears.
 */
#include "halyard/core/response.h"

#include <cxxabi.h>

#include <cstdlib>

#include "platform/coding/json_serialization.h"
#include "platform/foundation/utf8.h"

namespace halyard {

std::string unqualifiedTypeName(const std::type_info& type) {
  int status = 0;
  // Demangles with the Itanium ABI call; when that fails (non-zero status or null buffer), the raw
  // mangled name is kept. std::free releases the demangler's buffer and does nothing on null.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  // Drop the namespaces of the outermost name only: "app::Box<app::Item>" → "Box<app::Item>".
  const auto templateStart = name.find('<');
  // Without a '<' the search runs from the end, so "app::Item" becomes "Item"; a name with no "::"
  // comes back whole.
  const auto lastQualifier = name.rfind("::", templateStart);
  if (lastQualifier != std::string::npos) name.erase(0, lastQualifier + 2);
  return name;
}

// Writes the value as JSON with fragments allowed, so a bare string or number is written too; any
// throw from serialization yields the fixed word "Value" instead of propagating.
std::string describeDynamicValue(const platform::Value& value) {
  try {
    const auto bytes = platform::JSONSerialization::data(
        value, platform::JSONSerialization::fragmentsAllowedWriting);
    return std::string(bytes.begin(), bytes.end());
  } catch (...) {
    return "Value";
  }
}

namespace response_detail {

namespace {

// A body larger than this many bytes is shown only by its size, even when its content type is
// printable.
constexpr std::size_t kPrintableBodyLimit = 100000;

// Strips the six ASCII whitespace characters from both ends; an empty or all-whitespace text gives
// an empty string.
std::string trimmed(std::string text) {
  const char* whitespace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(whitespace);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(whitespace);
  return text.substr(first, last - first + 1);
}

// Copies the request's header fields into HTTPHeaders through replaceOrAppend; a request without
// fields gives empty headers.
HTTPHeaders headersOf(const std::optional<platform::HTTPHeaderFields>& fields) {
  HTTPHeaders headers;
  if (fields) {
    for (const auto& [name, value] : *fields)
      headers.replaceOrAppend(name, value);
  }
  return headers;
}

}  // namespace

// Puts four spaces after every newline, so "a\nb" becomes "a\n    b". The first line gets none,
// because each caller writes its own leading indent before the result.
std::string indented(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// Formats in fmt's shortest form and adds ".0" when no point, exponent or 'n' (from nan or inf)
// appears: 2 gives "2.0s", 0.25 gives "0.25s".
std::string describeDuration(double seconds) {
  std::string text = fmt::format("{}", seconds);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text + "s";
}

// Only the first header whose lowercased name is content-type decides. Its value is searched
// case-sensitively, so "application/json" and "text/plain" count, while "image/png" and a missing
// header do not.
bool contentTypeIsPrintable(const HTTPHeaders& headers) {
  for (const auto& header : headers) {
    if (lowercasedHeaderName(header.name) != "content-type") continue;
    const auto& value = header.value;
    return value.find("json") != std::string::npos || value.find("xml") != std::string::npos ||
           value.find("text") != std::string::npos;
  }
  return false;
}

std::string describeBodyForDebug(const std::optional<platform::Bytes>& body,
                                 const HTTPHeaders& headers) {
  // A missing body and an empty body read the same.
  if (!body || body->empty()) return "[Body]: None";
  if (body->size() <= kPrintableBodyLimit && contentTypeIsPrintable(headers)) {
    // Decoded lossily from UTF-8 so that invalid bytes cannot make the debug text fail, then
    // trimmed and indented under the heading.
    return "[Body]:\n    " + indented(trimmed(platform::utf8::decodeLossy(*body)));
  }
  return fmt::format("[Body]: {} bytes", body->size());
}

std::string describeHeadersForDebug(const HTTPHeaders& headers) {
  if (headers.empty()) return "[Headers]: None";
  return "[Headers]:\n    " + indented(headers.sortedByName().description());
}

// The same headers feed both the header block and the body's printable check. A missing method
// prints as GET and a missing URL as nil.
std::string describeRequestForDebug(const platform::URLRequest& request) {
  const HTTPHeaders headers = headersOf(request.allHTTPHeaderFields());
  return "[Request]: " + request.httpMethod.value_or("GET") + " " +
         (request.url ? request.url->absoluteString() : std::string("nil")) + "\n    " +
         indented(describeHeadersForDebug(headers)) + "\n    " +
         indented(describeBodyForDebug(request.httpBody, headers));
}

namespace {

// Header fields that fromHeaderFields cannot convert give empty headers rather than an error.
HTTPHeaders headersOfResponse(const platform::HTTPURLResponse& response) {
  const auto fields = HTTPHeaders::fromHeaderFields(response.allHeaderFields());
  return fields ? HTTPHeaders(*fields) : HTTPHeaders();
}

}  // namespace

std::string describeResponseForDebug(const platform::HTTPURLResponse& response) {
  return fmt::format("[Response]:\n    [Status Code]: {}\n    ", response.statusCode()) +
         indented(describeHeadersForDebug(headersOfResponse(response)));
}

// The headers are converted a second time for the body's printable check, the same way
// describeResponseForDebug converts them.
std::string describeResponseWithBody(const platform::HTTPURLResponse& response,
                                     const std::optional<platform::Bytes>& data) {
  return describeResponseForDebug(response) + "\n    " +
         indented(describeBodyForDebug(data, headersOfResponse(response)));
}

// Without a request only the result is printed and describeTransfer is never called, so the
// transfer text is built only when it will be shown. Missing metrics print the network duration as
// None.
std::string describeForDebug(const std::optional<platform::URLRequest>& request,
                             const std::function<std::string()>& describeTransfer,
                             const TaskMetricsPtr& metrics, double serializationDuration,
                             const std::string& printedResult) {
  if (!request) return "[Request]: None\n[Result]: " + printedResult;
  std::string text = describeRequestForDebug(*request);
  text += "\n";
  text += describeTransfer();
  text += "\n[Network Duration]: ";
  text += metrics ? describeDuration(metrics->taskInterval.duration) : "None";
  text += "\n[Serialization Duration]: " + describeDuration(serializationDuration);
  text += "\n[Result]: " + printedResult;
  return text;
}

}  // namespace response_detail

}  // namespace halyard
