/*
 * Unit checks of the request helpers and URL conversion. They cover validating a URLRequest before
 * sending, mapping IANA charset names to string encodings, exact HTTP method comparison, and the
 * success and failure transforms on std::expected results. They also check how text and components
 * that are not valid URLs fail, and how URL requests are built from an address. Each test builds
 * its inputs directly and calls the helpers without a session or queue.
 */
#include "halyard/core/request_helpers.h"

#include <gtest/gtest.h>

#include "halyard/core/http_headers.h"
#include "halyard/core/url_convertible.h"

namespace {

using halyard::HalyardError;
using halyard::HTTPMethod;

// Builds a request to a fixed loopback address. An absent method or body stays absent rather than
// becoming an empty value, which the body check below tells apart.
platform::URLRequest requestWith(std::optional<std::string> method,
                                 std::optional<platform::Bytes> body) {
  platform::URLRequest request(*platform::URL::fromString("http://127.0.0.1/"));
  request.httpMethod = std::move(method);
  request.httpBody = std::move(body);
  return request;
}

// Only the method spelled exactly GET is checked. Lowercase get, POST and an absent method all
// pass with a body, and GET with no body passes. GET with a present but empty body must throw
// URLRequestValidationFailed with the BodyDataInGETRequest reason, carrying that empty body.
TEST(RequestHelpersTest, OnlyAnExactGETMayNotCarryABody) {
  EXPECT_NO_THROW(halyard::validateForSending(requestWith("get", platform::Bytes{'x'})));
  EXPECT_NO_THROW(halyard::validateForSending(requestWith("POST", platform::Bytes{'x'})));
  EXPECT_NO_THROW(halyard::validateForSending(requestWith(std::nullopt, platform::Bytes{'x'})));
  EXPECT_NO_THROW(halyard::validateForSending(requestWith("GET", std::nullopt)));
  try {
    halyard::validateForSending(requestWith("GET", platform::Bytes{}));
    FAIL() << "an empty body is still a body";
  } catch (const HalyardError& error) {
    // as<> gives null when the error holds another case, so the ASSERT_NE guards the std::get
    // below. std::get throws std::bad_variant_access when the reason holds a different
    // alternative.
    auto reason = error.as<HalyardError::URLRequestValidationFailed>();
    ASSERT_NE(reason, nullptr);
    EXPECT_TRUE(std::get<HalyardError::URLRequestValidationFailureReason::BodyDataInGETRequest>(
                    reason->reason.storage)
                    .body.empty());
  }
}

// Names match regardless of case ("Utf-8"), and iso-10646-ucs-2 maps to UTF-16. Names outside the
// known set give an empty result, including "utf8" without the hyphen and windows-1252.
TEST(RequestHelpersTest, CharsetNames) {
  using platform::StringEncoding;
  EXPECT_EQ(halyard::stringEncodingFromIANACharsetName("UTF-8"),
            StringEncoding(StringEncoding::utf8));
  EXPECT_EQ(halyard::stringEncodingFromIANACharsetName("Utf-8"),
            StringEncoding(StringEncoding::utf8));
  EXPECT_EQ(halyard::stringEncodingFromIANACharsetName("iso-10646-ucs-2"),
            StringEncoding(StringEncoding::utf16));
  EXPECT_EQ(halyard::stringEncodingFromIANACharsetName("UTF-32LE"),
            StringEncoding(StringEncoding::utf32LittleEndian));
  EXPECT_FALSE(halyard::stringEncodingFromIANACharsetName("utf8"));
  EXPECT_FALSE(halyard::stringEncodingFromIANACharsetName("windows-1252"));
}

// HTTPMethod compares its text case-sensitively, so "get" is not GET. Setting nullopt removes the
// method, and reading it back then gives an empty optional.
TEST(RequestHelpersTest, MethodsCompareExactly) {
  EXPECT_NE(HTTPMethod("get"), HTTPMethod::GET);
  EXPECT_EQ(HTTPMethod("GET"), HTTPMethod::GET);
  platform::URLRequest request;
  halyard::setRequestMethod(request, HTTPMethod::PATCH);
  EXPECT_EQ(halyard::requestMethod(request), HTTPMethod::PATCH);
  halyard::setRequestMethod(request, std::nullopt);
  EXPECT_FALSE(halyard::requestMethod(request));
}

// mapSuccessThrowing skips the transform on a failure and passes the error through. If the
// transform throws a HalyardError, that error becomes the failure; otherwise its return value is
// the new success. mapFailureThrowing replaces the error and leaves a success as it is.
// toHalyardError reads the carried error back as a HalyardError.
TEST(RequestHelpersTest, ResultTransforms) {
  const std::expected<int, HalyardError> success = 2;
  const std::expected<int, HalyardError> failure =
      std::unexpected(HalyardError::explicitlyCancelled());
  EXPECT_TRUE(halyard::isSucceeded(success));
  EXPECT_TRUE(halyard::isFailed(failure));
  EXPECT_EQ(halyard::successIfAny(success), 2);
  EXPECT_FALSE(halyard::successIfAny(failure));
  EXPECT_TRUE(halyard::failureIfAny(failure)->isExplicitlyCancelled());

  bool ran = false;
  auto carried = halyard::mapSuccessThrowing(failure, [&](int v) {
    ran = true;
    return v * 2;
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(carried);
  EXPECT_TRUE(halyard::toHalyardError(carried.error())->isExplicitlyCancelled());

  auto thrown = halyard::mapSuccessThrowing(
      success, [](int) -> int { throw HalyardError::sessionDeinitialized(); });
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(halyard::toHalyardError(thrown.error())->isSessionDeinitialized());
  EXPECT_EQ(*halyard::mapSuccessThrowing(success, [](int v) { return v + 1; }), 3);

  auto replaced = halyard::mapFailureThrowing(
      failure, [](const HalyardError&) { return HalyardError::sessionInvalidated(); });
  EXPECT_TRUE(halyard::toHalyardError(replaced.error())->isSessionInvalidated());
  EXPECT_EQ(*halyard::mapFailureThrowing(success, [](const HalyardError& e) { return e; }), 2);
}

// Text that does not parse throws invalidURL carrying that same text, and the description appends
// it. Components with a host and a path lacking a leading slash fail the same way, carrying the
// components. An already parsed URL converts to itself, even with an empty trailing query.
TEST(URLConvertibleTest, TextsAndComponentsThatAreNoURLFailWithThemselves) {
  try {
    (void)halyard::URLConvertible("http://bad host/").toURL();
    FAIL();
  } catch (const HalyardError& error) {
    ASSERT_TRUE(error.isInvalidURL());
    EXPECT_EQ(*error.invalidURLValue()->text(), "http://bad host/");
    EXPECT_EQ(error.errorDescription(), "URL is not valid: http://bad host/");
  }
  platform::URLComponents components;
  components.setHost("example.org");
  components.setPercentEncodedPath("no-leading-slash");
  try {
    (void)halyard::URLConvertible(components).toURL();
    FAIL();
  } catch (const HalyardError& error) {
    ASSERT_TRUE(error.invalidURLValue()->components());
    EXPECT_EQ(*error.invalidURLValue()->components(), components);
  }
  const auto url = *platform::URL::fromString("http://127.0.0.1/a?");
  EXPECT_EQ(halyard::URLConvertible(url).toURL(), url);
}

// With no headers the built request has no header fields at all, and its timeout is 60. Given
// headers are found by name regardless of case.
TEST(URLConvertibleTest, RequestsFromAnAddressAMethodAndHeaders) {
  const auto plain =
      halyard::urlRequestFromConvertible("http://127.0.0.1/x", HTTPMethod::DELETE, std::nullopt);
  EXPECT_EQ(plain.httpMethod, "DELETE");
  EXPECT_EQ(plain.timeoutInterval, 60.0);
  EXPECT_FALSE(plain.allHTTPHeaderFields());

  const auto withHeaders = halyard::urlRequestFromConvertible(
      "http://127.0.0.1/x", HTTPMethod::GET,
      halyard::HTTPHeaders{{"Accept", "a/b"}, {"X-Custom", "1"}});
  EXPECT_EQ(withHeaders.valueForHTTPHeaderField("accept"), "a/b");
  EXPECT_EQ(withHeaders.valueForHTTPHeaderField("X-Custom"), "1");

  // urlRequestOrNil turns a conversion that throws into an empty result instead of letting the
  // error escape. A URLRequestValue gives back the request it holds.
  struct Failing : halyard::URLRequestConvertible {
    platform::URLRequest toURLRequest() const override {
      throw HalyardError::explicitlyCancelled();
    }
  };
  EXPECT_FALSE(Failing().urlRequestOrNil());
  EXPECT_EQ(halyard::URLRequestValue(plain).urlRequestOrNil(), plain);
}

}  // namespace
