/*
 * Small request and queue helpers. They read and write a URL request's method through HTTPMethod,
 * reject a GET that carries a body, stop the program when work runs off its queue, map IANA
 * charset names to string encodings, and schedule delayed work.
 */
#include "halyard/core/request_helpers.h"

#include <cstdio>
#include <cstdlib>

#include "halyard/core/http_headers.h"

namespace halyard {

std::optional<HTTPMethod> requestMethod(const platform::URLRequest& request) {
  if (!request.httpMethod) return std::nullopt;
  return HTTPMethod(*request.httpMethod);
}

void setRequestMethod(platform::URLRequest& request, const std::optional<HTTPMethod>& method) {
  if (method) {
    request.httpMethod = method->rawValue;
  } else {
    request.httpMethod.reset();
  }
}

void validateForSending(const platform::URLRequest& request) {
  // Only the exact text "GET" is checked, so a "get" request with a body passes, while any GET
  // body, even zero bytes, throws.
  if (!request.httpMethod || *request.httpMethod != "GET") return;
  if (!request.httpBody) return;
  throw HalyardError::urlRequestValidationFailed(
      HalyardError::URLRequestValidationFailureReason::BodyDataInGETRequest{*request.httpBody});
}

void requireCurrentQueue(const platform::DispatchQueuePtr& queue) {
  if (queue->isCurrent()) return;
  // Flushes every open output stream so buffered logs are written before abort ends the process
  // without unwinding.
  std::fflush(nullptr);
  std::abort();
}

std::optional<platform::StringEncoding> stringEncodingFromIANACharsetName(std::string_view name) {
  using platform::StringEncoding;
  // Lowercased first, so "UTF-8" and "utf-8" both give utf8.
  const std::string lowered = lowercasedHeaderName(name);
  if (lowered == "utf-8") return StringEncoding::utf8;
  if (lowered == "iso-8859-1") return StringEncoding::isoLatin1;
  if (lowered == "unicode-1-1" || lowered == "iso-10646-ucs-2" || lowered == "utf-16") {
    return StringEncoding::utf16;
  }
  if (lowered == "utf-16be") return StringEncoding::utf16BigEndian;
  if (lowered == "utf-16le") return StringEncoding::utf16LittleEndian;
  if (lowered == "utf-32") return StringEncoding::utf32;
  if (lowered == "utf-32be") return StringEncoding::utf32BigEndian;
  if (lowered == "utf-32le") return StringEncoding::utf32LittleEndian;
  return std::nullopt;
}

void runAfter(const platform::DispatchQueuePtr& queue, double seconds, std::function<void()> work) {
  queue->asyncAfter(seconds, std::move(work));
}

}  // namespace halyard
