/*
 * Turns a parameter dictionary into URL-encoded pairs and places them in either the request's
 * query or its body. appendComponents flattens each top-level parameter recursively into escaped
 * key/value pairs, and makeQuery joins those pairs with "&". encodeParameterDictionary chooses
 * where the pairs go from the configured destination and the request's HTTP method.
 */
#include "halyard/encoding/url_encoding.h"

#include <algorithm>
#include <variant>

#include "halyard/core/halyard_error.h"
#include "halyard/core/http_method.h"
#include "halyard/core/value_text.h"
#include "halyard/encoding/query_value_characters.h"
#include "platform/coding/json_text.h"
#include "platform/net/url_components.h"

namespace halyard {

namespace {

const char* const kFormContentType = "application/x-www-form-urlencoded; charset=utf-8";

// The method is dereferenced without a check, so callers must first confirm that a method is
// present, as the inQuery test does.
bool encodesInQuery(const std::optional<std::string>& method) {
  return *method == HTTPMethod::GET.rawValue || *method == HTTPMethod::HEAD.rawValue ||
         *method == HTTPMethod::DELETE.rawValue;
}

}  // namespace

// For key "ids" and index 1, brackets gives "ids[]", noBrackets gives "ids" and indexInBrackets
// gives "ids[1]"; custom passes both to the stored function.
std::string URLEncoding::ArrayEncoding::encode(const std::string& key, int index) const {
  switch (kind_) {
    case Kind::brackets:
      return key + "[]";
    case Kind::noBrackets:
      return key;
    case Kind::indexInBrackets:
      return key + "[" + std::to_string(index) + "]";
    case Kind::custom:
      return function_(key, index);
  }
  // Reached only if kind_ holds a value outside the enumerators, in which case the key is used
  // unchanged.
  return key;
}

std::string URLEncoding::percentEscape(std::string_view text) {
  return platform::addingPercentEncoding(text, queryValueAllowedCharacters());
}

// Dictionaries and arrays only extend the key, while each scalar leaf appends one pair with key
// and text escaped separately. For {"user": {"name": "x", "ids": [1, 2]}} with bracket arrays, the
// unescaped pairs are user[name]=x, user[ids][]=1 and user[ids][]=2, in the dictionary's iteration
// order.
void URLEncoding::appendComponents(const std::string& key, const platform::Value& value,
                                   std::vector<QueryComponent>& out) const {
  auto scalar = [&](const std::string& text) {
    out.emplace_back(percentEscape(key), percentEscape(text));
  };
  struct Visitor {
    const URLEncoding& self;
    const std::string& key;
    std::vector<QueryComponent>& out;
    decltype(scalar)& write;
    void operator()(const platform::Value::Dictionary& dictionary) const {
      // Nested dictionary keys always use brackets, whatever the array encoding.
      for (const auto& [entryKey, entry] : dictionary)
        self.appendComponents(key + "[" + entryKey + "]", entry, out);
    }
    void operator()(const platform::Value::Array& array) const {
      for (std::size_t i = 0; i < array.size(); ++i)
        self.appendComponents(self.arrayEncoding.encode(key, static_cast<int>(i)), array[i], out);
    }
    // Only a bool is a Boolean: integers of every width are numbers, written in decimal.
    void operator()(bool b) const {
      if (self.boolEncoding == BoolEncoding::numeric) {
        write(b ? "1" : "0");
      } else {
        write(b ? "true" : "false");
      }
    }
    void operator()(std::int64_t i) const { write(std::to_string(i)); }
    void operator()(std::uint64_t u) const { write(std::to_string(u)); }
    void operator()(double d) const { write(platform::json_detail::formatDouble(d)); }
    void operator()(const std::string& s) const { write(s); }
    // A null leaf is written as the text null rather than being left out.
    void operator()(const platform::Value::Null&) const { write("null"); }
    void operator()(const platform::Value::Bytes& bytes) const { write(base64(bytes)); }
  };
  std::visit(Visitor{*this, key, out, scalar}, value.storage());
}

std::vector<URLEncoding::QueryComponent> URLEncoding::makeQueryComponents(
    const std::string& key, const platform::Value& value) const {
  std::vector<QueryComponent> out;
  appendComponents(key, value, out);
  return out;
}

std::string URLEncoding::makeQuery(const Parameters& parameters) const {
  // A std::map iterates its keys in text order already.
  std::vector<QueryComponent> components;
  for (const auto& [key, value] : parameters)
    appendComponents(key, value, components);
  std::string query;
  // Pairs are joined in the order they were appended; an empty dictionary, or one whose values are
  // all empty containers, yields an empty string.
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) query += '&';
    query += components[i].first;
    query += '=';
    query += components[i].second;
  }
  return query;
}

platform::URLRequest URLEncoding::encodeParameterDictionary(
    const URLRequestConvertible& urlRequest, const std::optional<Parameters>& parameters) const {
  platform::URLRequest request = urlRequest.toURLRequest();
  if (!parameters) return request;

  // Without an HTTP method the parameters go to the body. With a method, queryString forces the
  // query, and methodDependent uses the query only for GET, HEAD and DELETE.
  const bool inQuery =
      request.httpMethod &&
      (destination == Destination::queryString ||
       (destination == Destination::methodDependent && encodesInQuery(request.httpMethod)));
  if (inQuery) {
    if (!request.url) {
      throw HalyardError::parameterEncodingFailed(
          HalyardError::ParameterEncodingFailureReason::MissingURL{});
    }
    // An empty dictionary leaves the URL untouched, so no trailing "&" is added to an existing
    // query.
    if (parameters->empty()) return request;
    platform::URLComponents components(*request.url);
    const auto& existing = components.percentEncodedQuery();
    // New pairs follow any existing query, so "a=1" plus b=2 becomes "a=1&b=2".
    components.setPercentEncodedQuery((existing ? *existing + "&" : std::string()) +
                                      makeQuery(*parameters));
    auto url = components.url();
    // Replacing the query of a URL that parsed cannot make it unreadable; should it ever, the
    // request fails rather than going out without its parameters.
    if (!url) {
      throw HalyardError::parameterEncodingFailed(
          HalyardError::ParameterEncodingFailureReason::MissingURL{});
    }
    request.url = std::move(*url);
    return request;
  }

  // A Content-Type the caller has already set is kept.
  if (!request.valueForHTTPHeaderField("Content-Type")) {
    request.setValueForHTTPHeaderField(kFormContentType, "Content-Type");
  }
  // Unlike the query path, an empty dictionary here still sets the header and an empty body.
  const std::string query = makeQuery(*parameters);
  request.httpBody = platform::Bytes(query.begin(), query.end());
  return request;
}

ParameterEncodingPtr defaultParameterEncoding() {
  // Returns an encoder with default settings, shared as an immutable instance.
  return std::make_shared<const URLEncoding>();
}

}  // namespace halyard
