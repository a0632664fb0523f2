/*
 * Builds response objects from what a server sent before the body. fromHeaderLines splits raw
 * lines into HTTPHeaderFields, joining repeated names. The HTTPURLResponse constructors then
 * derive the lower-cased media type, the charset of Content-Type and the expected body length from
 * those fields. Suggested file names come from Content-Disposition or the URL, cut to their last
 * path piece, and reason phrases come from a fixed table with a fallback by status class.
 */
#include "platform/net/http_url_response.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace platform {

namespace {

// An empty or all-whitespace text gives an empty view; the result points into `text`, so it lives
// only as long as that storage.
std::string_view trimmed(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::string trim(std::string_view text) {
  return std::string(trimmed(text));
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Strips one pair of enclosing quotes and nothing else, undoing no escapes; a lone '"' stays as it
// is.
std::string unquote(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// The value of parameter `name` in a header value such as `text/html; charset="utf-8"`.
std::optional<std::string> parameter(std::string_view headerValue, std::string_view name) {
  // The piece before the first ';' (the media type itself) is never compared, and the first
  // matching piece wins. Only the piece's key is lowered, so `name` must be passed in lower case.
  // Example: `text/html; Charset="utf-8"` gives key "charset" and value utf-8.
  std::size_t pos = headerValue.find(';');
  while (pos != std::string_view::npos) {
    std::size_t next = headerValue.find(';', pos + 1);
    std::string_view piece = headerValue.substr(
        pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && lower(trim(piece.substr(0, eq))) == name) {
      return unquote(trim(piece.substr(eq + 1)));
    }
    pos = next;
  }
  return std::nullopt;
}

std::int64_t contentLength(const HTTPHeaderFields& fields, bool bodyIsDecoded) {
  if (bodyIsDecoded) {
    // A decoded body no longer has the length the server gave, which counts encoded bytes: "gzip"
    // gives -1, while " Identity " trims, matches case-insensitively and falls through.
    if (auto encoding = fields.valueIfPresent("Content-Encoding")) {
      auto name = trimmed(*encoding);
      if (!name.empty() && !headerNamesEqual(name, "identity")) return -1;
    }
  }
  auto text = fields.valueIfPresent("Content-Length");
  if (!text) return -1;
  auto value = trimmed(*text);
  std::int64_t length = -1;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  // The whole trimmed text must be digits: "12abc", "+5", "-5", a value beyond int64 and "10, 10"
  // (two fields joined by add) all give -1.
  if (ec != std::errc() || ptr != value.data() + value.size() || length < 0) return -1;
  return length;
}

std::optional<std::string> mimeTypeOf(const std::string* type) {
  if (!type) return std::nullopt;
  // Without a ';', find returns npos and substr takes the whole value: "Text/HTML; charset=x"
  // gives "text/html", and "; charset=x" gives none.
  std::string media = lower(trim(std::string_view(*type).substr(0, type->find(';'))));
  if (media.empty()) return std::nullopt;
  return media;
}

std::optional<std::string> charsetOf(const std::string* type) {
  if (!type) return std::nullopt;
  auto charset = parameter(*type, "charset");
  // A `charset=` with nothing after it counts as no charset.
  if (!charset || charset->empty()) return std::nullopt;
  return charset;
}

}  // namespace

URLResponse::URLResponse(URL url, std::optional<std::string> mimeType,
                         std::int64_t expectedContentLength,
                         std::optional<std::string> textEncodingName)
    : url_(std::move(url)),
      mimeType_(std::move(mimeType)),
      expectedContentLength_(expectedContentLength),
      textEncodingName_(std::move(textEncodingName)) {}

namespace {

// The last piece of a name that may hold separators (a decoded "%2F" too), or nothing when
// that piece names no plain file.
std::optional<std::string> baseFileName(const std::string& name) {
  // Both separators count: "a/b\\c.txt" gives "c.txt", and "dir/" leaves an empty piece and so
  // none.
  const auto slash = name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return base;
}

}  // namespace

std::string URLResponse::suggestedFilename() const {
  return baseFileName(url_.lastPathComponent()).value_or("Unknown");
}

// headerFields is copied into the delegated call, not moved, so contentLength reads it intact
// whichever argument is evaluated first; the body is taken as not decoded.
HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, std::string httpVersion,
                                 HTTPHeaderFields headerFields)
    : HTTPURLResponse(std::move(url), statusCode, std::move(httpVersion), headerFields,
                      contentLength(headerFields, false)) {}

// The base is initialised before headerFields_, so both reads of Content-Type see the parameter
// before it is moved into the member.
HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, std::string httpVersion,
                                 HTTPHeaderFields headerFields, std::int64_t expectedContentLength)
    : URLResponse(std::move(url), mimeTypeOf(headerFields.valueIfPresent("Content-Type")),
                  expectedContentLength, charsetOf(headerFields.valueIfPresent("Content-Type"))),
      statusCode_(statusCode),
      httpVersion_(std::move(httpVersion)),
      headerFields_(std::move(headerFields)) {}

HTTPURLResponse HTTPURLResponse::fromHeaderLines(URL url, int statusCode, std::string httpVersion,
                                                 const std::vector<std::string>& lines,
                                                 bool bodyIsDecoded) {
  HTTPHeaderFields fields;
  // Each line yields at most one field, so this much room is enough.
  fields.reserve(lines.size());
  for (const auto& line : lines) {
    auto colon = line.find(':');
    // A line with no colon, or with nothing before it, is skipped.
    if (colon == std::string::npos || colon == 0) continue;
    auto name = trimmed(std::string_view(line).substr(0, colon));
    if (name.empty()) continue;
    // Repeated names are joined: "Set-Cookie: a=1" and "set-cookie: b=2" give one "Set-Cookie"
    // field "a=1, b=2".
    fields.add(name, trimmed(std::string_view(line).substr(colon + 1)));
  }
  std::int64_t length = contentLength(fields, bodyIsDecoded);
  return HTTPURLResponse(std::move(url), statusCode, std::move(httpVersion), std::move(fields),
                         length);
}

std::string HTTPURLResponse::suggestedFilename() const {
  if (auto disposition = headerFields_.value("Content-Disposition")) {
    // Only a key of exactly "filename" matches, so `filename*=` is not read. Example: `attachment;
    // filename="x/report.pdf"` gives "report.pdf".
    if (auto name = parameter(*disposition, "filename")) {
      // Only the last path piece: a server must not steer a file into another folder.
      if (auto base = baseFileName(*name)) return *base;
    }
  }
  return URLResponse::suggestedFilename();
}

std::string HTTPURLResponse::localizedStringForStatusCode(int statusCode) {
  switch (statusCode) {
    case 100:
      return "continue";
    case 101:
      return "switching protocols";
    case 200:
      return "no error";
    case 201:
      return "created";
    case 202:
      return "accepted";
    case 203:
      return "non-authoritative information";
    case 204:
      return "no content";
    case 205:
      return "reset content";
    case 206:
      return "partial content";
    case 300:
      return "multiple choices";
    case 301:
      return "moved permanently";
    case 302:
      return "found";
    case 303:
      return "see other";
    case 304:
      return "not modified";
    case 305:
      return "needs proxy";
    case 307:
      return "redirected";
    case 308:
      return "permanent redirect";
    case 400:
      return "bad request";
    case 401:
      return "unauthorized";
    case 402:
      return "payment required";
    case 403:
      return "forbidden";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 406:
      return "unacceptable";
    case 407:
      return "proxy authentication required";
    case 408:
      return "request timed out";
    case 409:
      return "conflict";
    case 410:
      return "no longer exists";
    case 411:
      return "length required";
    case 412:
      return "precondition failed";
    case 413:
      return "request too large";
    case 414:
      return "requested URL too long";
    case 415:
      return "unsupported media type";
    case 416:
      return "requested range not satisfiable";
    case 417:
      return "expectation failed";
    case 429:
      return "too many requests";
    case 500:
      return "internal server error";
    case 501:
      return "unimplemented";
    case 502:
      return "bad gateway";
    case 503:
      return "service unavailable";
    case 504:
      return "gateway timed out";
    case 505:
      return "unsupported version";
    default:
      break;
  }
  // Codes without an entry fall back to their class: 418 gives "client error", 306 "redirected",
  // and 99 or 600 "unknown".
  if (statusCode >= 100 && statusCode < 200) return "informational";
  if (statusCode >= 200 && statusCode < 300) return "success";
  if (statusCode >= 300 && statusCode < 400) return "redirected";
  if (statusCode >= 400 && statusCode < 500) return "client error";
  if (statusCode >= 500 && statusCode < 600) return "server error";
  return "unknown";
}

}  // namespace platform
