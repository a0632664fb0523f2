/*
 * Builds a multipart/form-data body from parts that are recorded first and encoded later. Each
 * append checks its input, then goes through appendBodyPart, which rejects header text with line
 * breaks or NUL and stores a BodyPart of headers, stream and declared length. Any failure while
 * adding is kept in bodyPartError_ (the first one only) and thrown when encoding starts. encodeAll
 * builds the body in memory and writeEncoded streams it into a new file. Both first flag the first
 * and last parts, then emit, for each part, an opening boundary, its header lines, its stream's
 * bytes and, after the last part, the closing boundary.
 */
#include "halyard/encoding/multipart_form_data.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "platform/foundation/log.h"
#include "platform/foundation/mime_types.h"

namespace halyard {

namespace {

using Reason = HalyardError::MultipartEncodingFailureReason;

// A std::string rather than a literal, so it can be joined with `+` to other strings.
const std::string kCRLF = "\r\n";
// The explicit length of 3 keeps the NUL in the set; built from the literal alone, the view would
// stop at the NUL and find_first_of would never look for one.
constexpr std::string_view kHeadBreakers("\r\n\0", 3);

// Copies the characters of `text` byte for byte onto the end of `out`.
void append(platform::Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Text that goes between double quotes in a header: a quote would end it early and a line
// break would start a header of the sender's choosing.
std::string escapedQuotedText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Loops until all 8 bytes of `value` are filled, since getrandom may return fewer bytes than
// asked. An EINTR retries the call and any other error ends the process through platform::fatal,
// so the caller always gets a value.
std::uint32_t secureRandom32() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      platform::fatal("MultipartFormData: the system's secure random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<std::uint32_t>(value);
}

// Wraps a failure reason in the multipart encoding error that callers catch as HalyardError.
HalyardError failure(Reason::Storage reason) {
  return HalyardError::multipartEncodingFailed(std::move(reason));
}

// Uses the stream's own error when it has one; otherwise makes an EIO StreamError carrying `what`,
// so a thrown failure always has a cause attached.
platform::ErrorPtr streamFailure(const platform::ErrorPtr& error, const char* what) {
  if (error) return error;
  return platform::makeError(platform::StreamError(EIO, what));
}

}  // namespace

// A given boundary is used as it is, without checks. A null file manager falls back to the default
// one, so fileManager_ is never null.
MultipartFormData::MultipartFormData(platform::FileManagerPtr fileManager,
                                     std::optional<std::string> boundary)
    : boundary_(boundary ? std::move(*boundary) : makeRandomBoundary()),
      fileManager_(fileManager ? std::move(fileManager) : platform::FileManager::defaultManager()) {
}

std::string MultipartFormData::makeRandomBoundary() {
  const std::uint32_t first = secureRandom32();
  const std::uint32_t second = secureRandom32();
  // `{:08x}` zero-pads each word to 8 digits. For example, first = 0x2a and second = 0xdeadbeef
  // give "halyard.boundary.0000002adeadbeef".
  return fmt::format("halyard.boundary.{:08x}{:08x}", first, second);
}

std::string MultipartFormData::mimeTypeForPathExtension(const std::string& pathExtension) {
  return platform::MimeTypes::system()
      .preferredTypeForExtension(pathExtension)
      .value_or("application/octet-stream");
}

HTTPHeaders MultipartFormData::makeContentHeaders(const std::string& name,
                                                  const std::optional<std::string>& fileName,
                                                  const std::optional<std::string>& mimeType) {
  // Name and file name are escaped before quoting, so `a"b` becomes `name="a%22b"`.
  std::string disposition = "form-data; name=\"" + escapedQuotedText(name) + "\"";
  if (fileName) disposition += "; filename=\"" + escapedQuotedText(*fileName) + "\"";
  HTTPHeaders headers{HTTPHeader{"Content-Disposition", disposition}};
  // Content-Disposition always comes first; Content-Type is added after it only when a media type
  // is given.
  if (mimeType) headers.replaceOrAppend("Content-Type", *mimeType);
  return headers;
}

const std::string& MultipartFormData::contentType() {
  // The default is built on first use and cached. After setContentType, the cached text is
  // whatever was set, and nothing ties it to boundary_ any more.
  if (!contentType_) contentType_ = "multipart/form-data; boundary=" + boundary_;
  return *contentType_;
}

void MultipartFormData::setContentType(std::string contentType) {
  contentType_ = std::move(contentType);
}

void MultipartFormData::modifyContentType(const std::function<void(std::string&)>& modify) {
  // Starts from contentType(), so with nothing set the callback sees the boundary-derived default.
  std::string value = contentType();
  modify(value);
  setContentType(std::move(value));
}

std::uint64_t MultipartFormData::totalBodyLength() const {
  std::uint64_t total = 0;
  for (const auto& part : bodyParts_) {
    // Checks before adding, so the sum saturates instead of wrapping. For example, parts of max−10
    // and 20 bytes give max, not 9.
    if (part->bodyContentLength > std::numeric_limits<std::uint64_t>::max() - total) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    total += part->bodyContentLength;
  }
  return total;
}

void MultipartFormData::appendData(const platform::Bytes& data, const std::string& name,
                                   const std::optional<std::string>& fileName,
                                   const std::optional<std::string>& mimeType) {
  // The in-memory bytes become a stream whose declared length is data.size(), so the length check
  // at encoding always passes for this part.
  appendBodyPart(platform::InputStream::withData(data), data.size(),
                 makeContentHeaders(name, fileName, mimeType));
}

void MultipartFormData::appendFile(const platform::URL& fileURL, const std::string& name) {
  const std::string fileName = fileURL.lastPathComponent();
  const std::string pathExtension = fileURL.pathExtension();
  if (fileName.empty() || pathExtension.empty()) {
    recordBodyPartError(Reason::BodyPartFilenameInvalid{fileURL});
    return;
  }
  appendFileNamed(fileURL, name, fileName, mimeTypeForPathExtension(pathExtension));
}

void MultipartFormData::appendFileNamed(const platform::URL& fileURL, const std::string& name,
                                        const std::string& fileName, const std::string& mimeType) {
  // The checks run in order and stop at the first failure, each recording its own reason. The
  // order is: file URL, reachable, exists and is not a directory, attributes readable, regular
  // file, stream opens.
  if (!fileURL.isFileURL()) {
    recordBodyPartError(Reason::BodyPartURLInvalid{fileURL});
    return;
  }
  const std::string path = fileURL.path();
  try {
    if (!fileManager_->checkResourceIsReachable(path)) {
      recordBodyPartError(Reason::BodyPartFileNotReachable{fileURL});
      return;
    }
  } catch (...) {
    recordBodyPartError(Reason::BodyPartFileNotReachableWithError{fileURL, currentError()});
    return;
  }
  bool isDirectory = false;
  // A path that does not exist also lands here and is reported as BodyPartFileIsDirectory.
  if (!fileManager_->fileExistsAtPath(path, &isDirectory) || isDirectory) {
    recordBodyPartError(Reason::BodyPartFileIsDirectory{fileURL});
    return;
  }
  platform::FileAttributes attributes;
  try {
    attributes = fileManager_->attributesOfItemAtPath(path);
    // The size of the file a link leads to is what the stream will give.
    if (attributes.type == platform::FileAttributes::Type::symbolicLink) {
      // canonical resolves every link in the path, so the attributes describe the final target.
      attributes = fileManager_->attributesOfItemAtPath(std::filesystem::canonical(path));
    }
  } catch (...) {
    recordBodyPartError(Reason::BodyPartFileSizeQueryFailedWithError{fileURL, currentError()});
    return;
  }
  // Only a regular file has a size that tells how many bytes reading it gives.
  if (attributes.type != platform::FileAttributes::Type::regular) {
    recordBodyPartError(Reason::BodyPartFileSizeNotAvailable{fileURL});
    return;
  }
  auto stream = platform::InputStream::withFileAtPath(path);
  if (!stream) {
    recordBodyPartError(Reason::BodyPartInputStreamCreationFailed{fileURL});
    return;
  }
  appendBodyPart(stream, attributes.size, makeContentHeaders(name, fileName, mimeType));
}

void MultipartFormData::appendStreamNamed(const platform::InputStreamPtr& stream,
                                          std::uint64_t length, const std::string& name,
                                          const std::string& fileName,
                                          const std::string& mimeType) {
  // The caller's length is taken as given; it is checked only when the stream is read during
  // encoding.
  appendBodyPart(stream, length, makeContentHeaders(name, fileName, mimeType));
}

void MultipartFormData::appendBodyPart(const platform::InputStreamPtr& stream, std::uint64_t length,
                                       const HTTPHeaders& headers) {
  // Every field of the part head is checked here, whoever made it: a line break or NUL in a name
  // or value (a caller's media type, say) would write part-head lines of its own.
  for (const auto& header : headers) {
    if (header.name.find_first_of(kHeadBreakers) != std::string::npos ||
        header.value.find_first_of(kHeadBreakers) != std::string::npos) {
      recordBodyPartError(Reason::BodyPartHeaderInvalid{header.name});
      return;
    }
  }
  // Parts are kept in append order, which is the order they are encoded in.
  bodyParts_.push_back(std::make_shared<BodyPart>(headers, stream, length));
}

void MultipartFormData::recordBodyPartError(Reason::Storage reason) {
  // Later failures are dropped, so the error thrown at encoding is the first part that could not
  // be added.
  if (!bodyPartError_) bodyPartError_ = failure(std::move(reason));
}

// With one part, both flags go on the same part. With none, nothing is flagged, and the encoding
// emits no boundary at all.
void MultipartFormData::markBoundaries() {
  if (bodyParts_.empty()) return;
  bodyParts_.front()->hasInitialBoundary = true;
  bodyParts_.back()->hasFinalBoundary = true;
}

platform::Bytes MultipartFormData::openingBoundary(const BodyPart& part) const {
  platform::Bytes out;
  // Every part but the first starts with CRLF, which ends the previous part's body. The first part
  // gives "--B\r\n" and each later part gives "\r\n--B\r\n".
  if (!part.hasInitialBoundary) append(out, kCRLF);
  append(out, "--" + boundary_ + kCRLF);
  return out;
}

platform::Bytes MultipartFormData::closingBoundary() const {
  platform::Bytes out;
  append(out, kCRLF + "--" + boundary_ + "--" + kCRLF);
  return out;
}

// Writes one "Name: value\r\n" line per header, then an empty line that separates the headers from
// the body.
platform::Bytes MultipartFormData::encodeHeaders(const BodyPart& part) {
  platform::Bytes out;
  for (const auto& header : part.headers) {
    append(out, header.name + ": " + header.value + kCRLF);
  }
  append(out, kCRLF);
  return out;
}

platform::Bytes MultipartFormData::encodeAll() {
  // A part that failed to be added stops the encoding before any stream is opened.
  if (bodyPartError_) throw *bodyPartError_;
  markBoundaries();
  platform::Bytes encoded;
  for (const auto& part : bodyParts_) {
    const platform::Bytes bytes = encodeBodyPart(*part);
    encoded.insert(encoded.end(), bytes.begin(), bytes.end());
  }
  return encoded;
}

platform::Bytes MultipartFormData::encodeBodyPart(BodyPart& part) {
  platform::Bytes encoded = openingBoundary(part);
  const platform::Bytes headers = encodeHeaders(part);
  encoded.insert(encoded.end(), headers.begin(), headers.end());
  const platform::Bytes body = encodeBodyStream(part);
  encoded.insert(encoded.end(), body.begin(), body.end());
  if (part.hasFinalBoundary) {
    const platform::Bytes closing = closingBoundary();
    encoded.insert(encoded.end(), closing.begin(), closing.end());
  }
  return encoded;
}

// Reads the whole stream in streamBufferSize pieces until it reports no more bytes or a read
// returns 0. The total must equal the declared length, or the encoding fails. The stream is closed
// on every path, including before each throw.
platform::Bytes MultipartFormData::encodeBodyStream(BodyPart& part) {
  auto& stream = *part.bodyStream;
  stream.open();
  platform::Bytes body;
  while (stream.hasBytesAvailable()) {
    std::uint8_t buffer[streamBufferSize] = {};
    const auto count = stream.read(buffer, streamBufferSize);
    if (stream.streamStatus() == platform::StreamStatus::error || count < 0) {
      const auto error = streamFailure(stream.streamError(), "reading a body part");
      stream.close();
      throw failure(Reason::InputStreamReadFailed{error});
    }
    if (count == 0) break;
    body.insert(body.end(), buffer, buffer + count);
  }
  // A stream that gives more bytes than announced fails here too, not only one that gives fewer.
  if (body.size() != part.bodyContentLength) {
    stream.close();
    throw failure(Reason::InputStreamReadFailed{platform::makeError(
        HalyardError::UnexpectedInputStreamLength(part.bodyContentLength, body.size()))});
  }
  stream.close();
  return body;
}

platform::OutputStreamPtr MultipartFormData::makeOutputStream(const platform::URL& fileURL) {
  return platform::OutputStream::toFileAtPath(fileURL.path(), false);
}

// Checks in order: recorded part error, existing file, file URL, stream creation. All of these
// throw before anything is written.
void MultipartFormData::writeEncoded(const platform::URL& fileURL) {
  if (bodyPartError_) throw *bodyPartError_;
  if (fileManager_->fileExistsAtPath(fileURL.path())) {
    throw failure(Reason::OutputStreamFileAlreadyExists{fileURL});
  }
  if (!fileURL.isFileURL()) throw failure(Reason::OutputStreamURLInvalid{fileURL});
  auto output = makeOutputStream(fileURL);
  if (!output) throw failure(Reason::OutputStreamCreationFailed{fileURL});
  output->open();
  markBoundaries();
  // A HalyardError from opening or writing is held, not thrown at once, so close() always runs
  // first.
  std::optional<HalyardError> error;
  try {
    if (output->streamStatus() == platform::StreamStatus::error) {
      throw failure(Reason::OutputStreamWriteFailed{
          streamFailure(output->streamError(), "opening the body file")});
    }
    for (const auto& part : bodyParts_) {
      writeBodyPart(*part, *output);
    }
  } catch (const HalyardError& thrown) {
    error = thrown;
  }
  output->close();
  // A failure to finish the file (delayed write errors show at closing) fails the body too.
  if (!error && output->streamStatus() == platform::StreamStatus::error) {
    error = failure(Reason::OutputStreamWriteFailed{
        streamFailure(output->streamError(), "closing the body file")});
  }
  if (error) throw *error;
}

void MultipartFormData::writeBodyPart(BodyPart& part, platform::OutputStream& output) {
  writeBytes(openingBoundary(part), output);
  writeBytes(encodeHeaders(part), output);
  writeBodyStream(part, output);
  if (part.hasFinalBoundary) writeBytes(closingBoundary(), output);
}

void MultipartFormData::writeBodyStream(BodyPart& part, platform::OutputStream& output) {
  auto& stream = *part.bodyStream;
  stream.open();
  std::uint64_t left = part.bodyContentLength;
  // Asks for at most `left` bytes each round. A stream longer than announced is therefore cut at
  // the declared length, and only a stream that ends early fails.
  while (stream.hasBytesAvailable() && left > 0) {
    std::uint8_t buffer[streamBufferSize] = {};
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(streamBufferSize, left));
    const auto count = stream.read(buffer, wanted);
    if (stream.streamStatus() == platform::StreamStatus::error || count < 0) {
      const auto error = streamFailure(stream.streamError(), "reading a body part");
      stream.close();
      throw failure(Reason::InputStreamReadFailed{error});
    }
    if (count == 0) break;
    try {
      writeBytes(platform::Bytes(buffer, buffer + count), output);
    } catch (...) {
      stream.close();
      throw;
    }
    left -= static_cast<std::uint64_t>(count);
  }
  stream.close();
  // A part that ends early would leave a body shorter than announced and its boundaries out
  // of place.
  if (left > 0) {
    throw failure(
        Reason::InputStreamReadFailed{platform::makeError(HalyardError::UnexpectedInputStreamLength(
            part.bodyContentLength, part.bodyContentLength - left))});
  }
}

// A write may take only part of the buffer, so the loop goes on from `written` until every byte is
// out. A return of 0 or less counts as a failure, which keeps the loop from spinning.
void MultipartFormData::writeBytes(const platform::Bytes& bytes, platform::OutputStream& output) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A sink that takes nothing more before everything is written has failed (a full disk).
    if (!output.hasSpaceAvailable()) {
      throw failure(Reason::OutputStreamWriteFailed{
          streamFailure(output.streamError(), "the body file takes no more bytes")});
    }
    const auto count = output.write(bytes.data() + written, bytes.size() - written);
    if (count <= 0 || output.streamStatus() == platform::StreamStatus::error) {
      throw failure(Reason::OutputStreamWriteFailed{
          streamFailure(output.streamError(), "writing the body file")});
    }
    written += static_cast<std::size_t>(count);
  }
}

}  // namespace halyard
