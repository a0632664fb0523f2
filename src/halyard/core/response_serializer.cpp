/*
 * Implements the body preprocessors, the shared base of the response serializers, and the data,
 * string, JSON and URL serializers. A downloaded file goes through serializeFileContents, which
 * rethrows the transfer error, reads the whole file with readDownloadedFile and feeds the bytes to
 * the serializer's serializeResponseData. Each serializeResponseData starts with preparedBody.
 * There a transfer error is thrown first, an empty body is either allowed by the request method or
 * the status code or else rejected, and a non-empty body passes through the preprocessor. The
 * empty-body code and method sets sit behind shared pointers, and a set equal to a standard one
 * points at that single static copy.
 */
#include "halyard/core/response_serializer.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "halyard/core/request_helpers.h"

namespace halyard {

namespace {

using Reason = HalyardError::ResponseSerializationFailureReason;

}  // namespace

// Strips the prefix only when the data is at least that long and begins with exactly those bytes;
// shorter data or any other start comes back as an unchanged copy. Only one leading occurrence is
// removed.
platform::Bytes GoogleXSSIPreprocessor::prepareData(const platform::Bytes& data) const {
  static constexpr std::uint8_t kPrefix[] = {0x29, 0x5D, 0x7D, 0x27, 0x2C, 0x0A};
  if (data.size() >= sizeof(kPrefix) &&
      std::equal(std::begin(kPrefix), std::end(kPrefix), data.begin())) {
    return platform::Bytes(data.begin() + sizeof(kPrefix), data.end());
  }
  return data;
}

// One shared passthrough instance, made on first use, serves every serializer built without its
// own preprocessor.
DataPreprocessorPtr ResponseSerializer::defaultDataPreprocessor() {
  static const DataPreprocessorPtr preprocessor = std::make_shared<PassthroughPreprocessor>();
  return preprocessor;
}

// Built once on the first call. The reference stays valid until static destruction, which the
// ownerless shared pointers below rely on.
const EmptyResponseCodes& ResponseSerializer::standardEmptyResponseCodes() {
  static const EmptyResponseCodes codes{204, 205};
  return codes;
}

const EmptyRequestMethods& ResponseSerializer::standardEmptyRequestMethods() {
  static const EmptyRequestMethods methods{HTTPMethod::HEAD};
  return methods;
}

namespace {

// The standard sets as shared values: no owner, so copying one counts no references.
const std::shared_ptr<const EmptyResponseCodes>& sharedStandardCodes() {
  // Aliasing constructor: an empty owner plus a raw pointer to the static set, so no control block
  // is allocated and nothing ever deletes the set.
  static const std::shared_ptr<const EmptyResponseCodes> codes(
      std::shared_ptr<const EmptyResponseCodes>(),
      &ResponseSerializer::standardEmptyResponseCodes());
  return codes;
}

const std::shared_ptr<const EmptyRequestMethods>& sharedStandardMethods() {
  static const std::shared_ptr<const EmptyRequestMethods> methods(
      std::shared_ptr<const EmptyRequestMethods>(),
      &ResponseSerializer::standardEmptyRequestMethods());
  return methods;
}

template <class Set>
std::shared_ptr<const Set> shared(Set set, const std::shared_ptr<const Set>& standard) {
  // Compares contents, so a caller that passes {204, 205} explicitly still shares the standard
  // set, while {200, 204} gets its own allocation. The comparison costs one pass over the set.
  if (set == *standard) return standard;
  return std::make_shared<const Set>(std::move(set));
}

}  // namespace

// A null preprocessor falls back to the default passthrough one, in both constructors.
ResponseSerializer::ResponseSerializer(DataPreprocessorPtr dataPreprocessor)
    : dataPreprocessor_(dataPreprocessor ? std::move(dataPreprocessor) : defaultDataPreprocessor()),
      emptyResponseCodes_(sharedStandardCodes()),
      emptyRequestMethods_(sharedStandardMethods()) {}

ResponseSerializer::ResponseSerializer(DataPreprocessorPtr dataPreprocessor,
                                       EmptyResponseCodes emptyResponseCodes,
                                       EmptyRequestMethods emptyRequestMethods)
    : dataPreprocessor_(dataPreprocessor ? std::move(dataPreprocessor) : defaultDataPreprocessor()),
      emptyResponseCodes_(shared(std::move(emptyResponseCodes), sharedStandardCodes())),
      emptyRequestMethods_(shared(std::move(emptyRequestMethods), sharedStandardMethods())) {}

std::optional<bool> ResponseSerializer::methodAllowsEmptyBody(
    const std::optional<platform::URLRequest>& request) const {
  if (!request || !request->httpMethod) return std::nullopt;
  // The method string is compared as an HTTPMethod built from it; nothing else about the request
  // matters.
  return emptyRequestMethods_->contains(HTTPMethod(*request->httpMethod));
}

std::optional<bool> ResponseSerializer::statusAllowsEmptyBody(
    const platform::HTTPURLResponsePtr& response) const {
  if (!response) return std::nullopt;
  return emptyResponseCodes_->contains(response->statusCode());
}

// HEAD with status 200 and an empty body is allowed by the method, and GET with 204 by the status.
// GET with 200, or neither a request nor a response, is not allowed.
bool ResponseSerializer::isEmptyResponseAllowed(
    const std::optional<platform::URLRequest>& request,
    const platform::HTTPURLResponsePtr& response) const {
  if (methodAllowsEmptyBody(request).value_or(false)) return true;
  return statusAllowsEmptyBody(response).value_or(false);
}

std::optional<platform::Bytes> ResponseSerializer::preparedBody(
    const std::optional<platform::URLRequest>& request,
    const platform::HTTPURLResponsePtr& response, const std::optional<platform::Bytes>& data,
    const platform::ErrorPtr& error) const {
  // The transfer error wins even when bytes arrived, so a failed transfer never yields a
  // serialized value.
  if (error) throwError(error);
  if (!data || data->empty()) {
    // Empty data and missing data are treated alike.
    if (!isEmptyResponseAllowed(request, response)) {
      throw HalyardError::responseSerializationFailed(Reason::InputDataNilOrZeroLength{});
    }
    return std::nullopt;
  }
  // Only non-empty data reaches the preprocessor. Its result is wrapped even when empty, so
  // callers then see a value rather than nothing, and anything it throws passes through.
  return dataPreprocessor()->prepareData(*data);
}

platform::Bytes ResponseSerializer::readDownloadedFile(
    const std::optional<platform::URL>& fileURL) {
  if (!fileURL) throw HalyardError::responseSerializationFailed(Reason::InputFileNil{});
  std::error_code error;
  const std::filesystem::path path = fileURL->path();
  // The error_code overload keeps a missing path or a permission problem from throwing a
  // filesystem error. A directory and a missing file both report InputFileReadFailed with the URL.
  if (!std::filesystem::is_regular_file(path, error)) {
    throw HalyardError::responseSerializationFailed(Reason::InputFileReadFailed{*fileURL});
  }
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    throw HalyardError::responseSerializationFailed(Reason::InputFileReadFailed{*fileURL});
  }
  // Reads the whole file in binary mode; the extra parentheses keep the declaration from being
  // parsed as a function.
  platform::Bytes contents((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  // Reaching the end sets only the eof and fail bits, so bad is the one flag that marks a read
  // error here.
  if (file.bad()) {
    throw HalyardError::responseSerializationFailed(Reason::InputFileReadFailed{*fileURL});
  }
  return contents;
}

// ---- Data ------------------------------------------------------------------------------------

platform::Bytes DataResponseSerializer::serializeResponseData(
    const std::optional<platform::URLRequest>& request,
    const platform::HTTPURLResponsePtr& response, const std::optional<platform::Bytes>& data,
    const platform::ErrorPtr& error) const {
  // An allowed empty body comes back as empty bytes.
  return preparedBody(request, response, data, error).value_or(platform::Bytes());
}

platform::Bytes DataResponseSerializer::serializeDownloadedFile(
    const std::optional<platform::URLRequest>& request,
    const platform::HTTPURLResponsePtr& response, const std::optional<platform::URL>& fileURL,
    const platform::ErrorPtr& error) const {
  // The file's bytes go through the same empty-body rules, so an empty file for a GET answered
  // with 200 throws InputDataNilOrZeroLength.
  return serializeFileContents(*this, request, response, fileURL, error);
}

// ---- String ----------------------------------------------------------------------------------

std::string StringResponseSerializer::serializeResponseData(
    const std::optional<platform::URLRequest>& request,
    const platform::HTTPURLResponsePtr& response, const std::optional<platform::Bytes>& data,
    const platform::ErrorPtr& error) const {
  const auto prepared = preparedBody(request, response, data, error);
  // An allowed empty body gives an empty string without any encoding being chosen.
  if (!prepared) return {};
  platform::StringEncoding chosen = platform::StringEncoding::isoLatin1;
  if (encoding_) {
    chosen = *encoding_;
  } else if (response && response->textEncodingName()) {
    // The response's charset name is consulted only when no encoding is set. A name that
    // stringEncodingFromIANACharsetName does not recognize leaves ISO Latin 1 in place.
    if (auto named = stringEncodingFromIANACharsetName(*response->textEncodingName())) {
      chosen = *named;
    }
  }
  auto text = chosen.decode(*prepared);
  // The failure names the encoding actually tried, whichever of the three sources chose it.
  if (!text)
    throw HalyardError::responseSerializationFailed(Reason::StringSerializationFailed{chosen});
  return std::move(*text);
}

std::string StringResponseSerializer::serializeDownloadedFile(
    const std::optional<platform::URLRequest>& request,
    const platform::HTTPURLResponsePtr& response, const std::optional<platform::URL>& fileURL,
    const platform::ErrorPtr& error) const {
  return serializeFileContents(*this, request, response, fileURL, error);
}

// ---- JSON ------------------------------------------------------------------------------------

platform::Value JSONResponseSerializer::serializeResponseData(
    const std::optional<platform::URLRequest>& request,
    const platform::HTTPURLResponsePtr& response, const std::optional<platform::Bytes>& data,
    const platform::ErrorPtr& error) const {
  const auto prepared = preparedBody(request, response, data, error);
  // A default-constructed Value stands for an allowed empty body.
  if (!prepared) return platform::Value();
  try {
    return platform::JSONSerialization::jsonObject(*prepared, options_);
  } catch (...) {
    // Any exception from the parser, whatever its type, is wrapped with the current error as
    // JSONSerializationFailed.
    throw HalyardError::responseSerializationFailed(
        Reason::JSONSerializationFailed{currentError()});
  }
}

platform::Value JSONResponseSerializer::serializeDownloadedFile(
    const std::optional<platform::URLRequest>& request,
    const platform::HTTPURLResponsePtr& response, const std::optional<platform::URL>& fileURL,
    const platform::ErrorPtr& error) const {
  return serializeFileContents(*this, request, response, fileURL, error);
}

// ---- URL -------------------------------------------------------------------------------------

platform::URL URLResponseSerializer::serializeDownloadedFile(
    const std::optional<platform::URLRequest>&, const platform::HTTPURLResponsePtr&,
    const std::optional<platform::URL>& fileURL, const platform::ErrorPtr& error) const {
  // The file is neither opened nor checked for existence; only the transfer error and a missing
  // URL throw.
  if (error) throwError(error);
  if (!fileURL) throw HalyardError::responseSerializationFailed(Reason::InputFileNil{});
  return *fileURL;
}

}  // namespace halyard
