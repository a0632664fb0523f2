/*
 * Builds the error values of the request layer and turns them into text, nested errors and typed
 * details. Each top-level case lives as one alternative of the storage_ variant and is made by its
 * matching static factory. Cases with several causes hold a reason object whose own storage
 * variant chooses the detail. errorDescription and wrappedError visit storage_ and hand those
 * reasons to their reasonText, failedURL and wrappedError. The free functions at the end convert
 * between ErrorPtr, thrown exceptions and HalyardError: throwError throws either kind, and
 * currentError catches it back into an ErrorPtr.
 */
#include "halyard/core/halyard_error.h"

#include <fmt/format.h>

#include <exception>
#include <typeinfo>

#include "platform/foundation/log.h"
#include "platform/foundation/overloaded.h"
#include "platform/foundation/utf8.h"
#include "platform/net/url_error.h"

namespace halyard {

namespace {

using platform::Overloaded;

// Uses the error's user-facing text, and the literal "nil" when the pointer is null, so a message
// never dereferences a missing error.
std::string localized(const ErrorPtr& error) {
  return error ? error->localizedDescription() : std::string("nil");
}

// The default printed form of an error value.
std::string printed(const ErrorPtr& error) {
  // A null pointer becomes "nil", the same placeholder localized uses, so both helpers can take an
  // absent error.
  return error ? error->debugDescription() : std::string("nil");
}

std::string text(const platform::URL& url) {
  // Every URL in a message is printed through absoluteString, so all messages show the same URL
  // form.
  return url.absoluteString();
}

// Joins with a bare comma and no space, and adds no brackets. For example, {"text/html",
// "application/json"} gives "text/html,application/json", one item gives that item unchanged, and
// an empty list gives "".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// An error that is not a platform error, kept with its text.
class ForeignError : public platform::Error {
 public:
  // Keeps a copy of the text it is given, and localizedDescription returns that copy unchanged, so
  // what() output survives after the exception that produced it is gone.
  explicit ForeignError(std::string what) : what_(std::move(what)) {}
  std::string localizedDescription() const override { return what_; }

 private:
  std::string what_;
};

// Keeps a caught exception alive for as long as a pointer into it is held.
struct CaughtException {
  // A std::exception_ptr keeps the exception object alive for as long as any exception_ptr still
  // refers to it, so holding one here ties the thrown object's lifetime to this struct.
  std::exception_ptr exception;
};

// debugDescription indexes this array by tag(), so the 17 names must stay in the same order as the
// numbering tag() returns for the cases. They follow the same order as the factory functions
// below.
constexpr const char* kCaseNames[] = {
    "createUploadableFailed",      "createURLRequestFailed",
    "downloadedFileMoveFailed",    "invalidURL",
    "multipartEncodingFailed",     "parameterEncodingFailed",
    "parameterEncoderFailed",      "requestAdaptationFailed",
    "requestRetryFailed",          "responseValidationFailed",
    "responseSerializationFailed", "serverTrustEvaluationFailed",
    "sessionInvalidated",          "sessionTaskFailed",
    "urlRequestValidationFailed",  "explicitlyCancelled",
    "sessionDeinitialized",
};

}  // namespace

// ---- Reasons -------------------------------------------------------------------------------

std::string HalyardError::UnexpectedInputStreamLength::localizedDescription() const {
  // With bytesExpected 10 and bytesRead 4 the result is
  // "UnexpectedInputStreamLength(bytesExpected: 10, bytesRead: 4)".
  return fmt::format("UnexpectedInputStreamLength(bytesExpected: {}, bytesRead: {})", bytesExpected,
                     bytesRead);
}

std::string HalyardError::MultipartEncodingFailureReason::reasonText() const {
  // std::visit needs every alternative of storage to have a lambda here, and every lambda must
  // return the same type. Each branch adds a std::string to a literal, so each one yields
  // std::string.
  return std::visit(
      Overloaded{
          [](const BodyPartURLInvalid& r) {
            return "The URL provided is not a file URL: " + text(r.url);
          },
          [](const BodyPartFilenameInvalid& r) {
            return "The URL provided does not have a valid filename: " + text(r.in);
          },
          [](const BodyPartFileNotReachable& r) {
            return "The URL provided is not reachable: " + text(r.at);
          },
          [](const BodyPartFileNotReachableWithError& r) {
            // Branches that carry a system error print it with printed, which gives its debug form
            // and not the localized text, and they put the URL and the error on separate lines.
            return "The system returned an error while checking the provided URL for "
                   "reachability.\nURL: " +
                   text(r.atURL) + "\nError: " + printed(r.error);
          },
          [](const BodyPartFileIsDirectory& r) {
            return "The URL provided is a directory: " + text(r.at);
          },
          [](const BodyPartFileSizeNotAvailable& r) {
            return "Could not fetch the file size from the provided URL: " + text(r.at);
          },
          [](const BodyPartFileSizeQueryFailedWithError& r) {
            return "The system returned an error while attempting to fetch the file size from "
                   "the provided URL.\nURL: " +
                   text(r.forURL) + "\nError: " + printed(r.error);
          },
          [](const BodyPartInputStreamCreationFailed& r) {
            return "Failed to create an InputStream for the provided URL: " + text(r.for_);
          },
          [](const OutputStreamCreationFailed& r) {
            return "Failed to create an OutputStream for URL: " + text(r.for_);
          },
          [](const OutputStreamFileAlreadyExists& r) {
            return "A file already exists at the provided URL: " + text(r.at);
          },
          [](const OutputStreamURLInvalid& r) {
            return "The provided OutputStream URL is invalid: " + text(r.url);
          },
          [](const OutputStreamWriteFailed& r) {
            return "OutputStream write failed with error: " + printed(r.error);
          },
          [](const InputStreamReadFailed& r) {
            return "InputStream read failed with error: " + printed(r.error);
          },
          [](const BodyPartHeaderInvalid& r) {
            // The name is placed inside double quotes as given, with no escaping. A name that
            // holds a quote character is copied through as it is.
            return "The body part header field \"" + r.name +
                   "\" holds a line break or a NUL and cannot be written";
          },
      },
      storage);
}

std::optional<platform::URL> HalyardError::MultipartEncodingFailureReason::failedURL() const {
  // Each lambda names std::optional<platform::URL> as its return type, so the branches that return
  // a URL and the three that return std::nullopt all give std::visit one common type.
  return std::visit(
      Overloaded{
          [](const BodyPartURLInvalid& r) -> std::optional<platform::URL> { return r.url; },
          [](const BodyPartFilenameInvalid& r) -> std::optional<platform::URL> { return r.in; },
          [](const BodyPartFileNotReachable& r) -> std::optional<platform::URL> { return r.at; },
          [](const BodyPartFileNotReachableWithError& r) -> std::optional<platform::URL> {
            return r.atURL;
          },
          [](const BodyPartFileIsDirectory& r) -> std::optional<platform::URL> { return r.at; },
          [](const BodyPartFileSizeNotAvailable& r) -> std::optional<platform::URL> {
            return r.at;
          },
          [](const BodyPartFileSizeQueryFailedWithError& r) -> std::optional<platform::URL> {
            return r.forURL;
          },
          [](const BodyPartInputStreamCreationFailed& r) -> std::optional<platform::URL> {
            return r.for_;
          },
          [](const OutputStreamCreationFailed& r) -> std::optional<platform::URL> {
            return r.for_;
          },
          [](const OutputStreamFileAlreadyExists& r) -> std::optional<platform::URL> {
            return r.at;
          },
          [](const OutputStreamURLInvalid& r) -> std::optional<platform::URL> { return r.url; },
          [](const OutputStreamWriteFailed&) -> std::optional<platform::URL> {
            return std::nullopt;
          },
          [](const InputStreamReadFailed&) -> std::optional<platform::URL> { return std::nullopt; },
          [](const BodyPartHeaderInvalid&) -> std::optional<platform::URL> { return std::nullopt; },
      },
      storage);
}

ErrorPtr HalyardError::MultipartEncodingFailureReason::wrappedError() const {
  // Only four reasons carry a nested error, and they are checked one after another. Every other
  // reason, including those that hold just a URL, gives nullptr.
  if (auto r = std::get_if<BodyPartFileNotReachableWithError>(&storage)) return r->error;
  if (auto r = std::get_if<BodyPartFileSizeQueryFailedWithError>(&storage)) return r->error;
  if (auto r = std::get_if<OutputStreamWriteFailed>(&storage)) return r->error;
  if (auto r = std::get_if<InputStreamReadFailed>(&storage)) return r->error;
  return nullptr;
}

std::string HalyardError::ParameterEncodingFailureReason::reasonText() const {
  // Wrapped errors here are shown with localized, so a null error prints as "nil".
  return std::visit(
      Overloaded{
          [](const JSONEncodingFailed& r) {
            return "JSON could not be encoded because of error:\n" + localized(r.error);
          },
          [](const CustomEncodingFailed& r) {
            return "Custom parameter encoder failed with error: " + localized(r.error);
          },
          [](const MissingURL&) { return std::string("URL request to encode was missing a URL"); },
      },
      storage);
}

std::string HalyardError::ParameterEncoderFailureReason::RequiredComponent::description() const {
  // Only the HTTP-method alternative is named explicitly. For example, a rawValue of "GET" gives
  // httpMethod(rawValue: "GET"), and any other alternative falls through to "url".
  if (auto method = std::get_if<HTTPMethodComponent>(&storage)) {
    return "httpMethod(rawValue: \"" + method->rawValue + "\")";
  }
  return "url";
}

std::string HalyardError::ParameterEncoderFailureReason::reasonText() const {
  return std::visit(Overloaded{
                        [](const MissingRequiredComponent& r) {
                          return "Encoding failed due to a missing request component: " +
                                 r.component.description();
                        },
                        [](const EncoderFailed& r) {
                          // The encoder's error uses the debug form here, while the
                          // parameter-encoding reasons above use the localized form.
                          return "The underlying encoder failed with the error: " +
                                 printed(r.error);
                        },
                    },
                    storage);
}

std::string HalyardError::ResponseValidationFailureReason::reasonText() const {
  return std::visit(
      Overloaded{
          [](const DataFileReadFailed& r) {
            return "Response could not be validated, data file could not be read: " + text(r.at) +
                   ".";
          },
          [](const MissingContentType& r) {
            return "Response Content-Type was missing and acceptable content types (" +
                   joined(r.acceptableContentTypes) + ") do not match \"*/*\".";
          },
          [](const UnacceptableContentType& r) {
            return "Response Content-Type \"" + r.responseContentType +
                   "\" does not match any acceptable types: " + joined(r.acceptableContentTypes) +
                   ".";
          },
          [](const UnacceptableStatusCode& r) {
            // The status code is formatted as a number. A code of 404 gives "Response status code
            // was unacceptable: 404."
            return fmt::format("Response status code was unacceptable: {}.", r.code);
          },
          [](const CustomValidationFailed& r) {
            return "Custom response validation failed with error: " + localized(r.error);
          },
          [](const DataFileNil&) {
            return std::string("Response could not be validated, data file was nil.");
          },
      },
      storage);
}

std::string HalyardError::ResponseSerializationFailureReason::reasonText() const {
  return std::visit(
      Overloaded{
          [](const InputFileReadFailed& r) {
            return "Response could not be serialized, input file could not be read: " + text(r.at) +
                   ".";
          },
          [](const StringSerializationFailed& r) {
            // The encoding is shown through its own description() and not through a name table
            // kept in this code.
            return "String could not be serialized with encoding: " + r.encoding.description() +
                   ".";
          },
          [](const JSONSerializationFailed& r) {
            return "JSON could not be serialized because of error:\n" + localized(r.error);
          },
          [](const DecodingFailed& r) {
            return "Response could not be decoded because of error:\n" + localized(r.error);
          },
          [](const CustomSerializationFailed& r) {
            return "Custom response serializer failed with error:\n" + localized(r.error);
          },
          [](const InvalidEmptyResponse& r) {
            // r.type is copied into the message exactly as it is stored.
            return "Empty response could not be serialized to type: " + r.type +
                   ". Use Empty as the expected type for such responses.";
          },
          [](const InputDataNilOrZeroLength&) {
            return std::string(
                "Response could not be serialized, input data was nil or zero length.");
          },
          [](const InputFileNil&) {
            return std::string("Response could not be serialized, input file was nil.");
          },
      },
      storage);
}

std::string HalyardError::ServerTrustFailureReason::reasonText() const {
  // When a reason has no payload, its fixed text is wrapped in std::string so that it matches the
  // return type of the branches that build text.
  return std::visit(
      Overloaded{
          [](const NoRequiredEvaluator& r) {
            return "A ServerTrustEvaluating value is required for host " + r.host +
                   " but none was found.";
          },
          [](const PolicyApplicationFailed&) {
            return std::string("Attempting to set a SecPolicy failed.");
          },
          [](const SettingAnchorCertificatesFailed&) {
            return std::string(
                "Attempting to set the provided certificates as anchor certificates failed.");
          },
          [](const TrustEvaluationFailed& r) {
            // A null error shows "None" here, not the "nil" that localized would give.
            return "SecTrust evaluation failed with error: " +
                   (r.error ? r.error->localizedDescription() : std::string("None"));
          },
          [](const DefaultEvaluationFailed& r) {
            // The default, host-validation and revocation reasons read the host from r.output. The
            // pinning reasons read it from r.host directly.
            return "Default evaluation failed for host " + r.output.host + ".";
          },
          [](const HostValidationFailed& r) {
            return "Host validation failed for host " + r.output.host + ".";
          },
          [](const RevocationCheckFailed& r) {
            return "Revocation check failed for host " + r.output.host + ".";
          },
          [](const CertificatePinningFailed& r) {
            return "Certificate pinning failed for host " + r.host + ".";
          },
          [](const PublicKeyPinningFailed& r) {
            return "Public key pinning failed for host " + r.host + ".";
          },
          [](const CustomEvaluationFailed& r) {
            return "Custom trust evaluation failed with error: " + localized(r.error);
          },
          [](const NoCertificatesFound&) {
            return std::string("No certificates were found or provided for evaluation.");
          },
          [](const NoPublicKeysFound&) {
            return std::string("No public keys were found or provided for evaluation.");
          },
          [](const RevocationPolicyCreationFailed&) {
            return std::string("Attempting to create a revocation policy failed.");
          },
      },
      storage);
}

std::string HalyardError::URLRequestValidationFailureReason::reasonText() const {
  // std::get assumes the GET-body alternative is the one held. If storage held any other
  // alternative, it would throw std::bad_variant_access.
  const auto& body = std::get<BodyDataInGETRequest>(storage).body;
  // The body bytes are turned into text with decodeLossy and added after a line break.
  return "Invalid URLRequest: Requests with GET method cannot have body data:\n" +
         platform::utf8::decodeLossy(body);
}

// ---- Cases ---------------------------------------------------------------------------------

// Kept out of line: inlined into callers, GCC 12 reports the variant moves below as "maybe
// uninitialized", a known false positive.
HalyardError HalyardError::createUploadableFailed(ErrorPtr error) {
  // Each factory wraps its arguments in the matching case struct, which then converts to
  // HalyardError. Arguments are moved in, so no extra copy of the ErrorPtr or URL is made.
  return CreateUploadableFailed{std::move(error)};
}

HalyardError HalyardError::createURLRequestFailed(ErrorPtr error) {
  return CreateURLRequestFailed{std::move(error)};
}

HalyardError HalyardError::downloadedFileMoveFailed(ErrorPtr error, platform::URL source,
                                                    platform::URL destination) {
  // The values go in positionally, in the order error, source, destination. moveSourceURL and
  // moveDestinationURL read them back by field.
  return DownloadedFileMoveFailed{std::move(error), std::move(source), std::move(destination)};
}

HalyardError HalyardError::invalidURL(URLConvertible url) {
  return InvalidURL{std::move(url)};
}

HalyardError HalyardError::multipartEncodingFailed(MultipartEncodingFailureReason::Storage reason) {
  // The double braces let the outer braces build the case struct, while the inner braces build its
  // reason object from the moved Storage variant.
  return MultipartEncodingFailed{{std::move(reason)}};
}

HalyardError HalyardError::parameterEncodingFailed(ParameterEncodingFailureReason::Storage reason) {
  return ParameterEncodingFailed{{std::move(reason)}};
}

HalyardError HalyardError::parameterEncoderFailed(ParameterEncoderFailureReason::Storage reason) {
  return ParameterEncoderFailed{{std::move(reason)}};
}

HalyardError HalyardError::requestAdaptationFailed(ErrorPtr error) {
  return RequestAdaptationFailed{std::move(error)};
}

HalyardError HalyardError::requestRetryFailed(ErrorPtr retryError, ErrorPtr originalError) {
  // The retry error comes first, and wrappedError returns only that one. The original error is
  // kept for errorDescription.
  return RequestRetryFailed{std::move(retryError), std::move(originalError)};
}

HalyardError HalyardError::responseValidationFailed(
    ResponseValidationFailureReason::Storage reason) {
  return ResponseValidationFailed{{std::move(reason)}};
}

HalyardError HalyardError::responseSerializationFailed(
    ResponseSerializationFailureReason::Storage reason) {
  return ResponseSerializationFailed{{std::move(reason)}};
}

HalyardError HalyardError::serverTrustEvaluationFailed(ServerTrustFailureReason::Storage reason) {
  return ServerTrustEvaluationFailed{{std::move(reason)}};
}

HalyardError HalyardError::sessionInvalidated(ErrorPtr error) {
  return SessionInvalidated{std::move(error)};
}

HalyardError HalyardError::sessionTaskFailed(ErrorPtr error) {
  return SessionTaskFailed{std::move(error)};
}

HalyardError HalyardError::urlRequestValidationFailed(
    URLRequestValidationFailureReason::Storage reason) {
  return URLRequestValidationFailed{{std::move(reason)}};
}

HalyardError HalyardError::explicitlyCancelled() {
  // The two cases without a payload build an empty struct.
  return ExplicitlyCancelled{};
}

HalyardError HalyardError::sessionDeinitialized() {
  return SessionDeinitialized{};
}

// ---- Messages and accessors ----------------------------------------------------------------

std::string HalyardError::errorDescription() const {
  // Reason-based cases return their reason's text unchanged. The server-trust and
  // URL-request-validation cases add a prefix in front of it. Every other case builds its text
  // here.
  return std::visit(
      Overloaded{
          [](const CreateUploadableFailed& e) {
            return "Uploadable creation failed with error: " + localized(e.error);
          },
          [](const CreateURLRequestFailed& e) {
            return "URLRequest creation failed with error: " + localized(e.error);
          },
          [](const DownloadedFileMoveFailed& e) {
            return "Moving downloaded file from: " + text(e.source) +
                   " to: " + text(e.destination) + " failed with error: " + localized(e.error);
          },
          [](const InvalidURL& e) { return "URL is not valid: " + e.url.description(); },
          [](const MultipartEncodingFailed& e) { return e.reason.reasonText(); },
          [](const ParameterEncodingFailed& e) { return e.reason.reasonText(); },
          [](const ParameterEncoderFailed& e) { return e.reason.reasonText(); },
          [](const RequestAdaptationFailed& e) {
            // This message text spells the word as "adaption".
            return "Request adaption failed with error: " + localized(e.error);
          },
          [](const RequestRetryFailed& e) {
            return "Request retry failed with retry error: " + localized(e.retryError) +
                   ", original error: " + localized(e.originalError);
          },
          [](const ResponseValidationFailed& e) { return e.reason.reasonText(); },
          [](const ResponseSerializationFailed& e) { return e.reason.reasonText(); },
          [](const ServerTrustEvaluationFailed& e) {
            return "Server trust evaluation failed due to reason: " + e.reason.reasonText();
          },
          [](const SessionInvalidated& e) {
            // A null error shows "No description." here, not the "nil" that localized would give.
            return "Session was invalidated with error: " +
                   (e.error ? e.error->localizedDescription() : std::string("No description."));
          },
          [](const SessionTaskFailed& e) {
            return "URLSessionTask failed with error: " + localized(e.error);
          },
          [](const URLRequestValidationFailed& e) {
            return "URLRequest validation failed due to reason: " + e.reason.reasonText();
          },
          [](const ExplicitlyCancelled&) { return std::string("Request explicitly cancelled."); },
          [](const SessionDeinitialized&) {
            return std::string(
                "Session was invalidated without error, so it was likely deinitialized "
                "unexpectedly. Be sure to retain a reference to your Session for the duration "
                "of your requests.");
          },
      },
      storage_);
}

std::string HalyardError::debugDescription() const {
  // The case name is looked up in kCaseNames by tag(), so the text depends on that order. For
  // example, if tag() gives 15, the output is "HalyardError.explicitlyCancelled: Request
  // explicitly cancelled.".
  return fmt::format("HalyardError.{}: {}", kCaseNames[tag()], errorDescription());
}

std::optional<URLConvertible> HalyardError::invalidURLValue() const {
  // The accessors below all use the same pattern: as<Case>() gives a pointer only when that case
  // is held, and every other case yields std::nullopt.
  if (auto e = as<InvalidURL>()) return e->url;
  return std::nullopt;
}

std::optional<platform::URL> HalyardError::multipartFileURL() const {
  // This passes on failedURL, so a multipart error whose reason holds no URL also gives
  // std::nullopt.
  if (auto e = as<MultipartEncodingFailed>()) return e->reason.failedURL();
  return std::nullopt;
}

std::optional<std::vector<std::string>> HalyardError::allowedContentTypes() const {
  using Reason = ResponseValidationFailureReason;
  if (auto e = as<ResponseValidationFailed>()) {
    // Both content-type reasons carry the list of acceptable types, so either one answers here.
    if (auto r = std::get_if<Reason::MissingContentType>(&e->reason.storage)) {
      return r->acceptableContentTypes;
    }
    if (auto r = std::get_if<Reason::UnacceptableContentType>(&e->reason.storage)) {
      return r->acceptableContentTypes;
    }
  }
  return std::nullopt;
}

std::optional<std::string> HalyardError::receivedContentType() const {
  using Reason = ResponseValidationFailureReason;
  if (auto e = as<ResponseValidationFailed>()) {
    // Only UnacceptableContentType records a received type. A missing Content-Type gives
    // std::nullopt even though the case is a response-validation failure.
    if (auto r = std::get_if<Reason::UnacceptableContentType>(&e->reason.storage)) {
      return r->responseContentType;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> HalyardError::rejectedStatusCode() const {
  using Reason = ResponseValidationFailureReason;
  if (auto e = as<ResponseValidationFailed>()) {
    // The code is returned as a std::int64_t. Any other validation reason, such as a custom
    // validation failure, gives std::nullopt.
    if (auto r = std::get_if<Reason::UnacceptableStatusCode>(&e->reason.storage)) return r->code;
  }
  return std::nullopt;
}

std::optional<platform::StringEncoding> HalyardError::failedTextEncoding() const {
  using Reason = ResponseSerializationFailureReason;
  if (auto e = as<ResponseSerializationFailed>()) {
    if (auto r = std::get_if<Reason::StringSerializationFailed>(&e->reason.storage)) {
      // Only the string-serialization reason records an encoding.
      return r->encoding;
    }
  }
  return std::nullopt;
}

std::optional<platform::URL> HalyardError::moveSourceURL() const {
  // Source and destination both come only from DownloadedFileMoveFailed. Every other case gives
  // std::nullopt for each of them.
  if (auto e = as<DownloadedFileMoveFailed>()) return e->source;
  return std::nullopt;
}

std::optional<platform::URL> HalyardError::moveDestinationURL() const {
  if (auto e = as<DownloadedFileMoveFailed>()) return e->destination;
  return std::nullopt;
}

ErrorPtr HalyardError::wrappedError() const {
  // The typed lambdas are exact, non-template matches, so overload resolution prefers them over
  // the generic fallback at the end. The fallback gives nullptr for InvalidURL,
  // URLRequestValidationFailed, ExplicitlyCancelled and SessionDeinitialized.
  return std::visit(
      Overloaded{
          [](const CreateUploadableFailed& e) { return e.error; },
          [](const CreateURLRequestFailed& e) { return e.error; },
          [](const DownloadedFileMoveFailed& e) { return e.error; },
          [](const RequestAdaptationFailed& e) { return e.error; },
          [](const SessionTaskFailed& e) { return e.error; },
          [](const SessionInvalidated& e) { return e.error; },
          [](const RequestRetryFailed& e) { return e.retryError; },
          [](const MultipartEncodingFailed& e) { return e.reason.wrappedError(); },
          [](const ParameterEncodingFailed& e) -> ErrorPtr {
            using R = ParameterEncodingFailureReason;
            // MissingURL carries no error, so it reaches the nullptr return.
            if (auto r = std::get_if<R::JSONEncodingFailed>(&e.reason.storage)) return r->error;
            if (auto r = std::get_if<R::CustomEncodingFailed>(&e.reason.storage)) return r->error;
            return nullptr;
          },
          [](const ParameterEncoderFailed& e) -> ErrorPtr {
            using R = ParameterEncoderFailureReason;
            // A missing required component carries no error, so only EncoderFailed yields one.
            if (auto r = std::get_if<R::EncoderFailed>(&e.reason.storage)) return r->error;
            return nullptr;
          },
          [](const ResponseValidationFailed& e) -> ErrorPtr {
            using R = ResponseValidationFailureReason;
            // Of the validation reasons, only the custom one wraps an error.
            if (auto r = std::get_if<R::CustomValidationFailed>(&e.reason.storage)) return r->error;
            return nullptr;
          },
          [](const ResponseSerializationFailed& e) -> ErrorPtr {
            using R = ResponseSerializationFailureReason;
            if (auto r = std::get_if<R::JSONSerializationFailed>(&e.reason.storage)) {
              return r->error;
            }
            if (auto r = std::get_if<R::DecodingFailed>(&e.reason.storage)) return r->error;
            if (auto r = std::get_if<R::CustomSerializationFailed>(&e.reason.storage)) {
              return r->error;
            }
            return nullptr;
          },
          [](const ServerTrustEvaluationFailed& e) -> ErrorPtr {
            using R = ServerTrustFailureReason;
            // This field may itself be null, so callers can get nullptr even for this reason.
            if (auto r = std::get_if<R::TrustEvaluationFailed>(&e.reason.storage)) return r->error;
            if (auto r = std::get_if<R::CustomEvaluationFailed>(&e.reason.storage)) {
              return r->error;
            }
            return nullptr;
          },
          [](const auto&) -> ErrorPtr { return nullptr; },
      },
      storage_);
}

namespace {
// The requires-expression checks at compile time whether E has resumeData(). If it does not, the
// branch that calls it is never compiled and the function always gives std::nullopt.
template <class E>
std::optional<platform::Bytes> resumeDataOf(const E& error) {
  // URL-loading errors carry resume data only where the loading layer provides it.
  if constexpr (requires { error.resumeData(); }) {
    return error.resumeData();
  } else {
    return std::nullopt;
  }
}
}  // namespace

std::optional<platform::Bytes> HalyardError::resumeDataFromError() const {
  // Resume data is looked for only in the error that wrappedError returns. For RequestRetryFailed
  // that is the retry error, and the original error is not checked.
  const auto wrapped = wrappedError();
  // dynamic_cast of a null pointer gives null, so a case with no wrapped error reaches
  // std::nullopt without a separate check.
  if (auto urlError = dynamic_cast<const platform::URLError*>(wrapped.get())) {
    return resumeDataOf(*urlError);
  }
  return std::nullopt;
}

// ---- Conversions ---------------------------------------------------------------------------

std::optional<HalyardError> toHalyardError(const ErrorPtr& error) {
  // A match is dereferenced and returned by value as a copy. A null error, or one of another type,
  // gives std::nullopt.
  if (auto halyard = dynamic_cast<const HalyardError*>(error.get())) return *halyard;
  return std::nullopt;
}

HalyardError toHalyardErrorOrElse(const ErrorPtr& error,
                                  const std::function<HalyardError(const ErrorPtr&)>& orElse) {
  // orElse gets the original pointer, which may be null, whenever that pointer is not a
  // HalyardError.
  if (auto halyard = dynamic_cast<const HalyardError*>(error.get())) return *halyard;
  return orElse(error);
}

HalyardError toHalyardErrorOrFail(const ErrorPtr& error, const std::string& message,
                                  std::source_location location) {
  if (auto halyard = dynamic_cast<const HalyardError*>(error.get())) return *halyard;
  // The stop itself says "Fatal error".
  platform::fatal(
      fmt::format("{}: file {}, line {}", message, location.file_name(), location.line()));
}

void throwError(const ErrorPtr& error) {
  // A HalyardError is thrown by value so that the HalyardError handler in currentError can catch
  // it. Every other error, including a null pointer, is thrown as the ErrorPtr itself, which the
  // ErrorPtr handler catches.
  if (auto halyard = dynamic_cast<const HalyardError*>(error.get())) throw *halyard;
  throw error;
}

ErrorPtr currentError() {
  // std::current_exception gives null outside a handler, so this yields an error only when called
  // while an exception is being handled.
  const std::exception_ptr exception = std::current_exception();
  if (!exception) return nullptr;
  try {
    // The exception is rethrown so that the catch clauses can sort it by type. Handlers are tried
    // in order, so a thrown HalyardError is taken by the first one and wrapped by makeErrorPtr.
    std::rethrow_exception(exception);
  } catch (const HalyardError& error) {
    return makeErrorPtr(error);
  } catch (const ErrorPtr& error) {
    // An ErrorPtr thrown by throwError comes back as the same pointer, with no new wrapping.
    return error;
  } catch (const platform::Error& error) {
    // Point into the caught object itself, kept alive by the exception pointer, so the error
    // keeps its dynamic type and can be cast back.
    auto holder = std::make_shared<CaughtException>(CaughtException{exception});
    // The returned pointer shares ownership with holder but points at the caught error. The
    // exception stays alive until the last such pointer is released.
    return ErrorPtr(holder, &error);
  } catch (const std::exception& error) {
    // The exception's what() text is copied into a ForeignError, so the result does not depend on
    // the exception object staying alive.
    return std::make_shared<const ForeignError>(error.what());
  } catch (...) {
    // Anything that is neither a platform error nor a std::exception becomes a ForeignError with
    // this fixed text.
    return std::make_shared<const ForeignError>("Unknown error");
  }
}

}  // namespace halyard
