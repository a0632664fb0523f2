/*
 * Tests the image response serializer and its error type. The error cases are checked for their
 * descriptions and query flags. The acceptable content-type list is checked for its initial order,
 * for skipping duplicates on addition, and for additions made from another thread.
 * serializeResponseData is checked for when it returns an empty image, when it returns a decoded
 * one and which error it throws otherwise. The add and list calls are static, so every serializer
 * shares one set and additions from any test remain. Checks on the set therefore look only at its
 * leading entries and at counts. outcomeOf turns each result or thrown error into one word that a
 * table row can name.
 */
#include "imagecache/image_response_serializer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "imagecache/halyard_image_error.h"
#include "imagecache/support/test_images.h"
#include "platform/foundation/log.h"
#include "platform/graphics/image_decoding.h"
#include "platform/graphics/support/jxl_encoding.h"

namespace imagecache {
namespace {

using halyard::HalyardError;
using Reason = HalyardError::ResponseSerializationFailureReason;
using ValidationReason = HalyardError::ResponseValidationFailureReason;

// The entries the acceptable set must start with, in exactly this order. Tests compare only a
// prefix of this length, because other tests append to the same set.
const std::vector<std::string> kInitialTypes = {"application/octet-stream",
                                                "image/bmp",
                                                "image/gif",
                                                "image/ico",
                                                "image/jp2",
                                                "image/jpeg",
                                                "image/jpg",
                                                "image/png",
                                                "image/tiff",
                                                "image/x-bmp",
                                                "image/x-icon",
                                                "image/x-ms-bmp",
                                                "image/x-win-bitmap",
                                                "image/x-xbitmap",
                                                "image/webp",
                                                "image/heic",
                                                "image/heif",
                                                "image/avif",
                                                "image/jxl"};

// The address must parse, because the value fromString returns is dereferenced without a check.
// HEAD rows pass the method to get a 200 that may have no body.
platform::URLRequest requestFor(const std::string& address, const std::string& method = "GET") {
  platform::URLRequest request(*platform::URL::fromString(address));
  request.httpMethod = method;
  return request;
}

// Every response claims the same fixed URL. An empty contentType leaves the Content-Type header
// out entirely, which the serializer reports as missingContentType rather than as an unacceptable
// type.
platform::HTTPURLResponsePtr responseWith(int status, const std::string& contentType) {
  platform::HTTPHeaderFields fields;
  if (!contentType.empty()) fields.set("Content-Type", contentType);
  return std::make_shared<const platform::HTTPURLResponse>(
      *platform::URL::fromString("http://127.0.0.1/picture"), status, "HTTP/1.1", fields);
}

// What a serialization threw, as one printable word per kind, so that table rows can say it.
std::string outcomeOf(const std::function<ImagePtr()>& serialize, ImagePtr* image = nullptr) {
  // When image is given, the result is stored before it is classified so the caller can inspect
  // its pixels. On a throw it is left untouched.
  try {
    ImagePtr result = serialize();
    if (image) *image = result;
    // A null pointer and an Image whose isNull is true are told apart. The serializer answers with
    // the latter for responses that may lawfully carry no body.
    if (!result) return "no image";
    return result->isNull() ? "empty image" : "image";
  } catch (const HalyardImageError& error) {
    // Only the decoding-failure case gets a short word, named after the factory that makes it.
    // Other image errors fall back to their debug description, which no row expects.
    return error.isDecodingFailure() ? "imageSerializationFailed" : error.debugDescription();
  } catch (const HalyardError& error) {
    // Three reasons get short words: empty input during serialization, and an unacceptable or
    // missing content type during validation. Any other client error prints its debug description,
    // so a mismatch still shows readable text.
    if (const auto* failed = error.as<HalyardError::ResponseSerializationFailed>()) {
      if (std::holds_alternative<Reason::InputDataNilOrZeroLength>(failed->reason.storage)) {
        return "inputDataNilOrZeroLength";
      }
    }
    if (const auto* failed = error.as<HalyardError::ResponseValidationFailed>()) {
      if (std::holds_alternative<ValidationReason::UnacceptableContentType>(
              failed->reason.storage)) {
        return "unacceptableContentType";
      }
      if (std::holds_alternative<ValidationReason::MissingContentType>(failed->reason.storage)) {
        return "missingContentType";
      }
    }
    return error.debugDescription();
  }
}

// ---- Errors -----------------------------------------------------------------------------------

TEST(HalyardImageErrorTest, DescriptionsAndQueriesPerCase) {
  // The first row wraps this error, and its own description must follow that row's prefix.
  const HalyardError underlying = HalyardError::explicitlyCancelled();
  struct Row {
    HalyardImageError error;
    std::string description;
    bool underlying, cancellation, decoding;
  };
  const std::vector<Row> rows = {
      {HalyardImageError::halyardError(underlying),
       "Request failed due to an underlying Halyard error: Request explicitly cancelled.", true,
       false, false},
      {HalyardImageError::requestCancelled(), "The request was explicitly cancelled.", false, true,
       false},
      {HalyardImageError::imageSerializationFailed(),
       "Response data could not be serialized into an image.", false, false, true},
  };
  // All three description accessors and what() must give the same text. Only the halyardError case
  // carries an underlying error, so underlyingError() has a value exactly when isUnderlyingError
  // is true.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(row.error.errorDescription(), row.description);
    EXPECT_EQ(row.error.localizedDescription(), row.description);
    EXPECT_STREQ(row.error.what(), row.description.c_str());
    EXPECT_EQ(row.error.isUnderlyingError(), row.underlying);
    EXPECT_EQ(row.error.isCancellation(), row.cancellation);
    EXPECT_EQ(row.error.isDecodingFailure(), row.decoding);
    EXPECT_EQ(row.error.underlyingError().has_value(), row.underlying);
  }
  // The prefix is followed by the client error's own text, whatever case it is.
  const HalyardError task = HalyardError::sessionInvalidated();
  EXPECT_EQ(HalyardImageError::halyardError(task).errorDescription(),
            "Request failed due to an underlying Halyard error: " + task.errorDescription());
}

// ---- The acceptable set -----------------------------------------------------------------------

TEST(AcceptableContentTypesTest, StartsWithTheNineteenTypesInOrderAndAddsEachOnce) {
  // A snapshot taken before adding, so the size change below counts only this call's effect.
  const std::vector<std::string> before = ImageResponseSerializer::acceptableContentTypes();
  ASSERT_GE(before.size(), kInitialTypes.size());
  EXPECT_EQ(std::vector<std::string>(before.begin(), before.begin() + kInitialTypes.size()),
            kInitialTypes);

  // The four entries are a new type twice, an existing member and a variant of the new type that
  // differs only in case. That gives x-once as new, png skipped, x-once skipped and X-Once as new,
  // so the set grows by exactly two. Case variants are therefore distinct members.
  ImageResponseSerializer::addAcceptableContentTypes(
      {"image/x-once", "image/png", "image/x-once", "image/X-Once"});
  const std::vector<std::string> after = ImageResponseSerializer::acceptableContentTypes();
  EXPECT_EQ(std::count(after.begin(), after.end(), "image/x-once"), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), "image/png"), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), "image/X-Once"), 1);
  EXPECT_EQ(after.size(), before.size() + 2);
}

TEST(AcceptableContentTypesTest, AdditionsFromAnotherThreadWhileChecksRun) {
  // Enough additions that the checking loop below has time to overlap many of them.
  constexpr int kTypes = 2000;
  ImageResponseSerializer serializer;
  // Responses are built before the thread starts, so the checking loop only indexes into them.
  std::vector<platform::HTTPURLResponsePtr> responses;
  for (int i = 0; i < kTypes; ++i) {
    responses.push_back(responseWith(200, "image/x-thread-" + std::to_string(i)));
  }
  // The main thread waits on started so that its checks begin only once additions are under way.
  // done ends the loop.
  std::atomic<bool> started = false;
  std::atomic<bool> done = false;
  std::thread adder([&] {
    started = true;
    for (int i = 0; i < kTypes; ++i) {
      ImageResponseSerializer::addAcceptableContentTypes({"image/x-thread-" + std::to_string(i)});
    }
    done = true;
  });
  while (!started)
    std::this_thread::yield();
  // Checks run for as long as additions come; each one either accepts or refuses cleanly.
  for (int i = 0; !done; i = (i + 1) % kTypes) {
    try {
      serializer.checkContentType(std::nullopt, responses[static_cast<std::size_t>(i)]);
    } catch (const HalyardError& error) {
      EXPECT_EQ(error.receivedContentType(), "image/x-thread-" + std::to_string(i));
    }
  }
  // After the join all 2000 types are members, so every check must pass.
  adder.join();
  for (const auto& response : responses) {
    EXPECT_NO_THROW(serializer.checkContentType(std::nullopt, response));
  }
}

// ---- The serializer ---------------------------------------------------------------------------

TEST(ImageResponseSerializerTest, EmptyBodiesAndContentChecks) {
  const std::string jpeg = imagetest::makeJPEG(8, 4);
  // The type the "a type added later" row relies on.
  ImageResponseSerializer::addAcceptableContentTypes({"image/x-tovarine-test"});
  struct Row {
    const char* name;
    std::optional<platform::URLRequest> request;
    platform::HTTPURLResponsePtr response;
    std::optional<std::string> body;
    std::string outcome;
  };
  // The content type is checked before decoding: the same HTML body fails to decode under
  // image/png but is refused as text/html. 204 and 205 give an empty image with or without a
  // zero-length body. A bodiless 200 is an error to a GET but an empty image to a HEAD. File URLs
  // skip the content-type check, even with no response.
  const std::vector<Row> rows = {
      {"204 without body to a GET", requestFor("http://h/a"), responseWith(204, ""), std::nullopt,
       "empty image"},
      {"205 with a zero-length body", requestFor("http://h/a"), responseWith(205, ""),
       std::string(), "empty image"},
      {"200 without body to a GET", requestFor("http://h/a"), responseWith(200, "image/jpeg"),
       std::nullopt, "inputDataNilOrZeroLength"},
      {"200 without body to a HEAD", requestFor("http://h/a", "HEAD"),
       responseWith(200, "image/jpeg"), std::nullopt, "empty image"},
      {"image/png that is no image", requestFor("http://h/a"), responseWith(200, "image/png"),
       "<html>not a picture</html>", "imageSerializationFailed"},
      {"the same body as text/html", requestFor("http://h/a"), responseWith(200, "text/html"),
       "<html>not a picture</html>", "unacceptableContentType"},
      {"no content type", requestFor("http://h/a"), responseWith(200, ""), jpeg,
       "missingContentType"},
      {"no response at all", requestFor("http://h/a"), nullptr, jpeg, "missingContentType"},
      {"a JPEG served as jpeg", requestFor("http://h/a"), responseWith(200, "image/jpeg"), jpeg,
       "image"},
      {"a type added later", requestFor("http://h/a"), responseWith(200, "image/x-tovarine-test"),
       jpeg, "image"},
      {"a file URL skips the check", platform::URLRequest(platform::URL::fileURLWithPath("/tmp/p")),
       responseWith(200, "text/html"), jpeg, "image"},
      {"a file URL without any response",
       platform::URLRequest(platform::URL::fileURLWithPath("/p")), nullptr, jpeg, "image"},
  };
  ImageResponseSerializer serializer;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows without a body stay nullopt, which is distinct from std::string(), which becomes
    // zero-length bytes.
    std::optional<platform::Bytes> body;
    if (row.body) body = imagetest::bytesOf(*row.body);
    // Captures log output during this row only.
    platform::LogCapture capture;
    const std::string outcome = outcomeOf(
        [&] { return serializer.serializeResponseData(row.request, row.response, body, nullptr); });
    EXPECT_EQ(outcome, row.outcome);
    // The serializer's log line must appear for the rows that yield an empty image and for no
    // others.
    EXPECT_EQ(capture.contains("DudodivevIdizi: Returning empty image from serializer!"),
              row.outcome == "empty image");
  }
}

TEST(ImageResponseSerializerTest, MatchingIsCaseSensitive) {
  // Only the mixed-case spelling becomes a member.
  ImageResponseSerializer::addAcceptableContentTypes({"image/X-Tovarine-Case"});
  ImageResponseSerializer serializer;
  // The response reports its type lower-cased; only the exact text is a member.
  EXPECT_EQ(outcomeOf([&] {
              return serializer.serializeResponseData(
                  requestFor("http://h/a"), responseWith(200, "image/x-tovarine-case"),
                  imagetest::bytesOf(imagetest::makeJPEG(2, 2)), nullptr);
            }),
            "unacceptableContentType");
}

TEST(ImageResponseSerializerTest, AnIncomingErrorIsThrownUnchanged) {
  ImageResponseSerializer serializer;
  // An error handed in with a valid JPEG and an acceptable type still has to win over both.
  const platform::ErrorPtr error =
      std::make_shared<const HalyardImageError>(HalyardImageError::requestCancelled());
  // The handler compares the pointer halyard::currentError() gives with the one passed in. The
  // serializer must rethrow that same object, not a copy or a wrapper of it.
  try {
    serializer.serializeResponseData(requestFor("http://h/a"), responseWith(200, "image/jpeg"),
                                     imagetest::bytesOf(imagetest::makeJPEG(2, 2)), error);
    FAIL() << "no throw";
  } catch (...) {
    EXPECT_EQ(halyard::currentError(), error);
  }
}

TEST(ImageResponseSerializerTest, ErrorsCarryTheSetInOrderAndTheResponseType) {
  ImageResponseSerializer serializer;
  try {
    serializer.checkContentType(requestFor("http://h/a"), responseWith(200, "text/html"));
    FAIL() << "no throw";
  } catch (const HalyardError& error) {
    // value_or turns a missing list into an empty one, so the ASSERT_GE below fails instead of
    // dereferencing nothing.
    const std::vector<std::string> types =
        error.allowedContentTypes().value_or(std::vector<std::string>{});
    ASSERT_GE(types.size(), kInitialTypes.size());
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + kInitialTypes.size()),
              kInitialTypes);
    EXPECT_EQ(error.receivedContentType(), "text/html");
  }
}

TEST(ImageResponseSerializerTest, DecodesAtPixelSizeWhateverTheScale) {
  struct Row {
    const char* name;
    std::string bytes;
    int width, height;
  };
  const std::vector<Row> rows = {
      {"PNG 100 by 50", imagetest::makePNG(100, 50), 100, 50},
      {"JPEG 33 by 7", imagetest::makeJPEG(33, 7), 33, 7},
  };
  // Scale 3.0 with inflation off: dimensions must stay in pixels, so 100 by 50 stays 100 by 50
  // rather than being divided by three.
  const ImageResponseSerializer serializer(3.0, false);
  EXPECT_EQ(serializer.imageScale(), 3.0);
  EXPECT_FALSE(serializer.inflateResponseImage());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // decodeImage is called directly, with no content-type check in the way.
    const ImagePtr image = serializer.decodeImage(imagetest::bytesOf(row.bytes));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), row.width);
    EXPECT_EQ(image->height(), row.height);
  }
  // Empty bytes passed straight to decodeImage raise the same empty-input reason as an empty
  // response body.
  EXPECT_EQ(outcomeOf([&] { return serializer.decodeImage({}); }), "inputDataNilOrZeroLength");
}

TEST(ImageResponseSerializerTest, ASmallFileClaimingAHugePictureFailsBeforeAnyPixelStorage) {
  // The header claims 100,000 by 100,000, ten billion pixels, in under 1 KiB of data.
  const std::string bomb = imagetest::makePNGHeaderClaiming(100'000, 100'000);
  EXPECT_LT(bomb.size(), 1024u);
  const ImageResponseSerializer serializer;
  // The platform decoder counts pixel buffers it allocates. An unchanged count shows the size was
  // refused from the header alone.
  const std::uint64_t allocationsBefore = platform::imageDecodingPixelAllocations();
  EXPECT_EQ(outcomeOf([&] {
              return serializer.serializeResponseData(std::nullopt, responseWith(200, "image/png"),
                                                      imagetest::bytesOf(bomb), nullptr);
            }),
            "imageSerializationFailed");
  EXPECT_EQ(platform::imageDecodingPixelAllocations(), allocationsBefore);
}

// JPEG XL answers decode to the pictures they hold, an animation to its first frame; a header
// declaring a hostile size fails before any pixel storage.
TEST(ImageResponseSerializerTest, JpegXlPicturesDecodeAndHostileOnesFail) {
  // Two 24 by 16 pictures, one opaque and one with alpha.
  const graphics_test::Picture opaque = graphics_test::tiledPicture(24, 16, 4, false);
  const graphics_test::Picture translucent = graphics_test::tiledPicture(24, 16, 4, true);
  // The second frame has its red channel inverted, so the animation row passes only if the first
  // frame is the one returned.
  graphics_test::Picture second = translucent;
  for (graphics_test::Rgba& c : second.pixels)
    c.r = 255 - c.r;
  struct Row {
    const char* name;
    graphics_test::Bytes bytes;
    const graphics_test::Picture* expected;  // none: the decode fails
  };
  const Row rows[] = {
      {"still", graphics_test::encodeJxl({{opaque}}), &opaque},
      {"alpha", graphics_test::encodeJxl({{translucent}, true}), &translucent},
      {"animationFirstFrame", graphics_test::encodeJxl({{translucent, second}, true, 1, true}),
       &translucent},
      {"headerClaimingAHugePicture", graphics_test::jxlHeaderOnly(100'000, 100'000), nullptr},
  };
  const ImageResponseSerializer serializer;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Read per row, so a failing row is judged only by its own allocations.
    const std::uint64_t allocationsBefore = platform::imageDecodingPixelAllocations();
    ImagePtr image;
    const std::string outcome = outcomeOf(
        [&] {
          return serializer.serializeResponseData(std::nullopt, responseWith(200, "image/jxl"),
                                                  row.bytes, nullptr);
        },
        &image);
    if (!row.expected) {
      EXPECT_EQ(outcome, "imageSerializationFailed");
      EXPECT_EQ(platform::imageDecodingPixelAllocations(), allocationsBefore);
      continue;
    }
    ASSERT_EQ(outcome, "image");
    ASSERT_EQ(image->width(), row.expected->width);
    ASSERT_EQ(image->height(), row.expected->height);
    // Every pixel is compared with the expected colour premultiplied by alpha. Each inequality
    // adds one, and the total must be zero.
    int mismatches = 0;
    for (int y = 0; y < image->height(); ++y) {
      for (int x = 0; x < image->width(); ++x) {
        mismatches += graphics_test::pixelAt(*image, x, y) !=
                      graphics_test::premultiplied(row.expected->at(x, y));
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

}  // namespace
}  // namespace imagecache
