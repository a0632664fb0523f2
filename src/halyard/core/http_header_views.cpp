/*
 * Converts the platform's header-field collections on requests, responses and session
 * configurations to and from the case-insensitive HTTPHeaders list. Reads go through fromFields,
 * which calls replaceOrAppend for each field, so names that differ only in case collapse into one
 * entry. Writes go through toFields, which sets each header on a fresh field collection. A request
 * or configuration with no header fields reads as an empty list. The two factories start from the
 * platform's default or ephemeral configuration and install HTTPHeaders::defaultHeaders as its
 * additional headers.
 */
#include "halyard/core/http_header_views.h"

namespace halyard {

namespace {

HTTPHeaders fromFields(const platform::HTTPHeaderFields& fields) {
  HTTPHeaders headers;
  for (const auto& [name, value] : fields)
    headers.replaceOrAppend(name, value);
  return headers;
}

platform::HTTPHeaderFields toFields(const HTTPHeaders& headers) {
  platform::HTTPHeaderFields fields;
  for (const auto& header : headers)
    fields.set(header.name, header.value);
  return fields;
}

}  // namespace

std::optional<HTTPHeaders::Dictionary> HTTPHeaders::fromHeaderFields(
    const platform::HTTPHeaderFields& fields) {
  Dictionary dictionary;
  for (const auto& [name, value] : fields)
    dictionary[name] = value;
  return dictionary;
}

HTTPHeaders httpHeaders(const platform::URLRequest& request) {
  const auto& fields = request.allHTTPHeaderFields();
  // A request with no header fields gives an empty list, not none.
  return fields ? fromFields(*fields) : HTTPHeaders();
}

void setHTTPHeaders(platform::URLRequest& request, const HTTPHeaders& headers) {
  request.setAllHTTPHeaderFields(toFields(headers));
}

HTTPHeaders httpHeaders(const platform::HTTPURLResponse& response) {
  return fromFields(response.allHeaderFields());
}

HTTPHeaders httpHeaders(const platform::URLSessionConfiguration& configuration) {
  return configuration.httpAdditionalHeaders ? fromFields(*configuration.httpAdditionalHeaders)
                                             : HTTPHeaders();
}

void setHTTPHeaders(platform::URLSessionConfiguration& configuration, const HTTPHeaders& headers) {
  configuration.httpAdditionalHeaders = toFields(headers);
}

platform::URLSessionConfiguration makeDefaultWithHeaders() {
  auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
  setHTTPHeaders(configuration, HTTPHeaders::defaultHeaders());
  return configuration;
}

platform::URLSessionConfiguration makeEphemeralWithHeaders() {
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  setHTTPHeaders(configuration, HTTPHeaders::defaultHeaders());
  return configuration;
}

}  // namespace halyard
