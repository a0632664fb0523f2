/*
 * Checks the response serializers one behaviour at a time: which empty bodies each one allows, how
 * an incoming error passes through, how text encoding is chosen, what a guard-prefix preprocessor
 * does, and how decoding and downloaded-file failures are reported. The helpers build a GET or
 * other request and an HTTP/1.1 response for one fixed local URL, so each test only varies the
 * method, status, Content-Type and body. thrownBy turns a thrown HalyardError into a value.
 * isReason then compares the index of the active alternative in the serialization failure's reason
 * variant, so each expected failure is named by its variant position.
 */
#include "halyard/core/response_serializer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using halyard::HalyardError;
using Reason = HalyardError::ResponseSerializationFailureReason;

// Minimal decodable type. decode reads the string under "name" from the decoder's keyed container,
// so a body whose "name" is not a string makes decoding fail, and Release is not Empty, so an
// empty body cannot become one.
struct Release {
  std::string name;
  static Release decode(platform::Decoder& decoder) {
    return {decoder.container()->decode<std::string>("name")};
  }
};

// The method string is stored as given and never normalized, which is what lets the tests send
// "head" in lowercase and see it treated differently from HEAD.
platform::URLRequest request(const std::string& method) {
  platform::URLRequest r(*platform::URL::fromString("http://127.0.0.1/r"));
  r.httpMethod = method;
  return r;
}

// An empty contentType adds no Content-Type header at all, so those responses carry no charset and
// encoding falls back to whatever the serializer decides without one.
platform::HTTPURLResponsePtr response(int status, const std::string& contentType = "") {
  platform::HTTPHeaderFields fields;
  if (!contentType.empty()) fields.set("Content-Type", contentType);
  return std::make_shared<platform::HTTPURLResponse>(
      *platform::URL::fromString("http://127.0.0.1/r"), status, "HTTP/1.1", fields);
}

// Copies the characters only, with no terminator, so bytes("{}") is exactly two bytes.
platform::Bytes bytes(std::string_view text) {
  return platform::Bytes(text.begin(), text.end());
}

// Runs body and returns the HalyardError it throws. If nothing is thrown it records a non-fatal
// failure and still returns a placeholder error, so callers can keep inspecting a value.
// Exceptions of other types are not caught and reach gtest as test errors.
template <class F>
HalyardError thrownBy(F&& body) {
  try {
    body();
  } catch (const HalyardError& error) {
    return error;
  }
  ADD_FAILURE() << "nothing was thrown";
  return HalyardError::explicitlyCancelled();
}

// True only when the error is ResponseSerializationFailed and its reason variant holds the
// alternative at reasonIndex. Any other kind of HalyardError yields false instead of crashing,
// because the cast result is checked first.
bool isReason(const HalyardError& error, std::size_t reasonIndex) {
  auto failed = error.as<HalyardError::ResponseSerializationFailed>();
  return failed && failed->reason.storage.index() == reasonIndex;
}

// Whatever way a serializer is made (standard sets shared, sets equal to them, sets of its own),
// it and its copies allow an empty body exactly for the statuses and methods it was given.
TEST(ResponseSerializerTest, EachWayOfMakingASerializerKeepsTheSetsItWasGiven) {
  using halyard::DataResponseSerializer;
  using halyard::EmptyRequestMethods;
  using halyard::EmptyResponseCodes;
  using halyard::HTTPMethod;
  // The default preprocessor, passed so that the constructor overloads taking explicit sets can be
  // reached.
  const auto pass = DataResponseSerializer::defaultDataPreprocessor();
  struct Row {
    const char* name;
    DataResponseSerializer serializer;
    EmptyResponseCodes codes;
    EmptyRequestMethods methods;
  };
  // Each row pairs a way of constructing a serializer with the sets it must report. The "equal to
  // the standard" row lists 205 before 204 yet expects {204, 205}, so the comparison does not
  // depend on the order the codes were given. An empty code set and an empty method set must allow
  // nothing.
  const Row rows[] = {
      {"standard", DataResponseSerializer(), {204, 205}, {HTTPMethod::HEAD}},
      {"standard with a preprocessor",
       DataResponseSerializer(pass),
       {204, 205},
       {HTTPMethod::HEAD}},
      {"equal to the standard",
       DataResponseSerializer(pass, {205, 204}, {HTTPMethod::HEAD}),
       {204, 205},
       {HTTPMethod::HEAD}},
      {"codes of its own", DataResponseSerializer(pass, {304}), {304}, {HTTPMethod::HEAD}},
      {"no codes nor methods", DataResponseSerializer(pass, {}, {}), {}, {}},
      {"a subset of the standard",
       DataResponseSerializer(pass, {204}, {HTTPMethod::GET}),
       {204},
       {HTTPMethod::GET}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Copy construction is checked alongside the original, so a copy must carry the same sets
    // whether they are shared standard sets or the serializer's own.
    const DataResponseSerializer copy = row.serializer;
    for (const auto* serializer : {&row.serializer, &copy}) {
      EXPECT_EQ(serializer->emptyResponseCodes(), row.codes);
      EXPECT_EQ(serializer->emptyRequestMethods(), row.methods);
      for (int status : {200, 204, 205, 304}) {
        for (const char* method : {"GET", "HEAD"}) {
          // Expected answer: allowed if either the status or the method is in the row's sets. For
          // example, in the "codes of its own" row, 304 with GET is allowed by the code, 204 with
          // GET is refused, and 204 with HEAD is allowed through the standard HEAD method.
          const bool allowed =
              row.codes.contains(status) || row.methods.contains(HTTPMethod(method));
          EXPECT_EQ(serializer->isEmptyResponseAllowed(request(method), response(status)), allowed)
              << status << " " << method;
        }
      }
    }
  }
  // The standard sets stay what they are, however many serializers share them.
  EXPECT_EQ(DataResponseSerializer::standardEmptyResponseCodes(), (EmptyResponseCodes{204, 205}));
  // Checked after all rows, so building and copying serializers with sets of their own has not
  // changed the shared standard sets.
  EXPECT_EQ(DataResponseSerializer::standardEmptyRequestMethods(),
            (EmptyRequestMethods{HTTPMethod::HEAD}));
}

// For a 204 to a GET, each serializer returns its own empty value: no bytes, an empty string, a
// JSON null, or Empty. A missing body (nullopt) and an empty one are both accepted.
TEST(ResponseSerializerTest, EmptyBodiesAllowedBy204OrHEAD) {
  const auto get = request("GET");
  const auto noContent = response(204);
  EXPECT_TRUE(halyard::DataResponseSerializer()
                  .serializeResponseData(get, noContent, std::nullopt, nullptr)
                  .empty());
  EXPECT_EQ(halyard::StringResponseSerializer().serializeResponseData(get, noContent,
                                                                      platform::Bytes{}, nullptr),
            "");
  EXPECT_TRUE(halyard::JSONResponseSerializer()
                  .serializeResponseData(get, noContent, std::nullopt, nullptr)
                  .isNull());
  EXPECT_EQ(halyard::DecodableResponseSerializer<halyard::Empty>().serializeResponseData(
                get, noContent, std::nullopt, nullptr),
            halyard::Empty());

  // Release cannot be built from nothing, so even a 204 fails, and the message names the requested
  // type and suggests Empty.
  const auto invalid = thrownBy([&] {
    halyard::DecodableResponseSerializer<Release>().serializeResponseData(get, noContent,
                                                                          std::nullopt, nullptr);
  });
  ASSERT_TRUE(isReason(invalid, 5));
  EXPECT_EQ(invalid.errorDescription(),
            "Empty response could not be serialized to type: Release. Use Empty as the expected "
            "type for such responses.");

  // 200 with nothing to a GET is an error; the same to a HEAD is fine; "head" is no HEAD.
  EXPECT_TRUE(isReason(thrownBy([&] {
                         // Neither 200 nor GET is in the standard sets, so an empty body fails
                         // instead of yielding empty bytes.
                         halyard::DataResponseSerializer().serializeResponseData(
                             get, response(200), platform::Bytes{}, nullptr);
                       }),
                       6));
  EXPECT_NO_THROW(halyard::DataResponseSerializer().serializeResponseData(
      request("HEAD"), response(200), std::nullopt, nullptr));
  EXPECT_TRUE(isReason(thrownBy([&] {
                         // The lowercase method is not matched to HEAD, so the method check is
                         // case-sensitive and the empty body is refused.
                         halyard::StringResponseSerializer().serializeResponseData(
                             request("head"), response(200), std::nullopt, nullptr);
                       }),
                       6));
  // Without request and response nothing allows an empty body.
  EXPECT_TRUE(isReason(thrownBy([&] {
                         // With no request and no response there is neither a method nor a status
                         // to consult.
                         halyard::JSONResponseSerializer().serializeResponseData(
                             std::nullopt, nullptr, std::nullopt, nullptr);
                       }),
                       6));
}

// An incoming error is rethrown as-is even though the body "{}" would serialize, so the
// serializers check the error before touching the data.
TEST(ResponseSerializerTest, AnIncomingErrorIsThrownUnchanged) {
  const auto incoming = halyard::makeErrorPtr(HalyardError::sessionTaskFailed(nullptr));
  const auto body = bytes("{}");
  EXPECT_TRUE(thrownBy([&] {
                halyard::DataResponseSerializer().serializeResponseData(
                    request("GET"), response(200), body, incoming);
              }).isSessionTaskFailed());
  EXPECT_TRUE(thrownBy([&] {
                halyard::DecodableResponseSerializer<Release>().serializeResponseData(
                    request("GET"), response(200), body, incoming);
              }).isSessionTaskFailed());
}

// Encoding is chosen in this order: the serializer's fixed encoding, then the charset in the
// response's Content-Type, then ISO Latin 1.
TEST(ResponseSerializerTest, TextEncodingComesFromTheSerializerThenTheResponse) {
  const platform::Bytes utf16 = {0xFE, 0xFF, 0x00, 'h', 0x00, 'i'};
  // The charset in the Content-Type header decides how these bytes are read, since this serializer
  // has no fixed encoding.
  EXPECT_EQ(halyard::StringResponseSerializer().serializeResponseData(
                request("GET"), response(200, "text/plain; charset=utf-16"), utf16, nullptr),
            "hi");
  // A fixed encoding wins over the response's charset.
  const platform::Bytes latin = {'c', 0xE9};
  // The fixed encoding is used even though the header declares utf-8, so the expected string is
  // the same bytes read as Latin 1 rather than a failure.
  EXPECT_EQ(halyard::StringResponseSerializer(nullptr, platform::StringEncoding::isoLatin1)
                .serializeResponseData(request("GET"), response(200, "text/plain; charset=utf-8"),
                                       latin, nullptr),
            "c\xC3\xA9");
  // An unknown charset, or none, falls back to ISO Latin 1.
  EXPECT_EQ(halyard::StringResponseSerializer().serializeResponseData(
                request("GET"), response(200, "text/plain; charset=klingon"), latin, nullptr),
            "c\xC3\xA9");
  // The same two bytes that Latin 1 accepts are not valid UTF-8, so reading them under the
  // declared charset fails. failedTextEncoding reports the encoding that was tried.
  const auto failed = thrownBy([&] {
    halyard::StringResponseSerializer().serializeResponseData(
        request("GET"), response(200, "text/plain; charset=utf-8"), latin, nullptr);
  });
  ASSERT_TRUE(isReason(failed, 1));
  EXPECT_EQ(failed.failedTextEncoding(), platform::StringEncoding(platform::StringEncoding::utf8));
}

// The guard preprocessor strips a fixed leading prefix before serialization.
TEST(ResponseSerializerTest, GuardPrefixAndJSONFailures) {
  const auto guard = std::make_shared<halyard::GoogleXSSIPreprocessor>();
  const platform::Bytes onlyPrefix = {0x29, 0x5D, 0x7D, 0x27, 0x2C, 0x0A};
  // The received body is not empty, so there is no empty-body error. The Data serializer simply
  // returns what is left after the prefix is stripped, which is nothing.
  EXPECT_TRUE(halyard::DataResponseSerializer(guard)
                  .serializeResponseData(request("GET"), response(200), onlyPrefix, nullptr)
                  .empty());
  // The JSON serializer instead tries to parse the empty remainder and fails with a different
  // reason from the empty-body case.
  EXPECT_TRUE(isReason(thrownBy([&] {
                         halyard::JSONResponseSerializer(guard).serializeResponseData(
                             request("GET"), response(200), onlyPrefix, nullptr);
                       }),
                       2));
  // One character after the prefix leaves a complete JSON number to parse.
  platform::Bytes guarded = onlyPrefix;
  guarded.push_back('7');
  EXPECT_EQ(*halyard::JSONResponseSerializer(guard)
                 .serializeResponseData(request("GET"), response(200), guarded, nullptr)
                 .asDouble(),
            7.0);
  // A shorter, partial prefix is returned unchanged, so only the full prefix is stripped.
  EXPECT_EQ(guard->prepareData(bytes(")]}")), bytes(")]}"));
}

// A number where Release decodes a string makes decoding fail. The failure keeps the decoder's own
// DecodingError as its wrapped error instead of replacing it.
TEST(ResponseSerializerTest, DecodingFailuresCarryTheDecodersError) {
  const auto failed = thrownBy([&] {
    halyard::DecodableResponseSerializer<Release>().serializeResponseData(
        request("GET"), response(200), bytes(R"({"name": 3})"), nullptr);
  });
  ASSERT_TRUE(isReason(failed, 3));
  EXPECT_NE(dynamic_cast<const platform::DecodingError*>(failed.wrappedError().get()), nullptr);
  // The same serializer with a string value decodes normally, so the failure above comes from the
  // value type alone.
  EXPECT_EQ(
      halyard::DecodableResponseSerializer<Release>()
          .serializeResponseData(request("GET"), response(200), bytes(R"({"name":"x"})"), nullptr)
          .name,
      "x");
}

// Downloaded files are read from disk by the data-based serializers, while the URL serializer
// hands back the file URL itself.
TEST(ResponseSerializerTest, DownloadedFiles) {
  // The process id in the file name keeps concurrent test runs from sharing one temporary file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("halyard-serializer-" + std::to_string(::getpid()) + ".json");
  {
    // The stream is scoped so it is closed and flushed before the serializer reads the file.
    std::ofstream file(path);
    file << R"({"name":"from file"})";
  }
  const auto fileURL = platform::URL::fileURLWithPath(path.string());
  EXPECT_EQ(halyard::DecodableResponseSerializer<Release>()
                .serializeDownloadedFile(request("GET"), response(200), fileURL, nullptr)
                .name,
            "from file");
  // No request or response is needed here, because returning the URL does not involve any
  // empty-body check.
  EXPECT_EQ(halyard::URLResponseSerializer().serializeDownloadedFile(std::nullopt, nullptr, fileURL,
                                                                     nullptr),
            fileURL);
  std::filesystem::remove(path);

  // The file was removed above, so reading it fails, and the failure carries its own reason index.
  const auto missing = thrownBy([&] {
    halyard::DataResponseSerializer().serializeDownloadedFile(request("GET"), response(200),
                                                              fileURL, nullptr);
  });
  ASSERT_TRUE(isReason(missing, 0));
  // A missing file URL fails with yet another reason, for the String and URL serializers alike.
  EXPECT_TRUE(isReason(thrownBy([&] {
                         halyard::StringResponseSerializer().serializeDownloadedFile(
                             request("GET"), response(200), std::nullopt, nullptr);
                       }),
                       7));
  EXPECT_TRUE(isReason(thrownBy([&] {
                         halyard::URLResponseSerializer().serializeDownloadedFile(
                             std::nullopt, nullptr, std::nullopt, nullptr);
                       }),
                       7));
}

}  // namespace
