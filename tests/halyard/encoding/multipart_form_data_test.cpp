/*
 * Drives MultipartFormData through its in-memory and to-file encodings, and MultipartUpload
 * through its choice between memory and a file. The tests check exact bytes, content lengths,
 * header escaping and the failure reason each bad input leaves. Each fixture test gets its own
 * temporary directory from SetUp, creates its inputs there with file(), and has the directory
 * removed in TearDown. A bad part is refused when it is appended and its reason is kept, so tests
 * first read bodyPartError() and then catch what encodeAll or writeEncoded throws.
 * MultipartUploadTest also points TMPDIR at that directory so upload body files land where the
 * test can inspect them.
 */
#include "halyard/encoding/multipart_form_data.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "halyard/encoding/multipart_upload.h"

namespace {

using halyard::HalyardError;
using halyard::MultipartFormData;
using halyard::MultipartUpload;
using halyard::Uploadable;
using platform::Bytes;
using platform::URL;
using Reason = HalyardError::MultipartEncodingFailureReason;

// A fixed boundary lets encoded bodies be compared byte for byte; random boundaries are checked
// separately by RandomBoundariesAreFreshAndShaped.
const std::string kBoundary = "halyard.boundary.0123456789abcdef";

std::string text(const Bytes& bytes) {
  // Copies each byte as a char, with no character decoding, so CR, LF and NUL survive unchanged.
  return std::string(bytes.begin(), bytes.end());
}

Bytes bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

std::string readFile(const std::string& path) {
  std::stringstream contents;
  // Streaming the whole rdbuf into the stringstream reads the file in one step; if the file cannot
  // be opened, nothing is inserted and the result is an empty string.
  contents << std::ifstream(path, std::ios::binary).rdbuf();
  return contents.str();
}

// The reason a multipart failure carries, for `std::get_if`.
const Reason::Storage* reasonOf(const HalyardError& error) {
  // Yields nullptr for any error that is not a multipart encoding failure, so callers can chain
  // lookups without checking first.
  const auto* failed = error.as<HalyardError::MultipartEncodingFailed>();
  return failed ? &failed->reason.storage : nullptr;
}

template <class Case>
const Case* caseOf(const std::optional<HalyardError>& error) {
  // An absent error, another failure kind or another reason case all give nullptr, so EXPECT_TRUE
  // on the result checks both that something was thrown and which case it was.
  if (!error) return nullptr;
  const auto* reason = reasonOf(*error);
  return reason ? std::get_if<Case>(reason) : nullptr;
}

// The multipart failure `body` throws, if any.
template <class F>
std::optional<HalyardError> thrownBy(F&& body) {
  // Only HalyardError is caught; any other exception escapes and fails the test.
  try {
    body();
  } catch (const HalyardError& error) {
    return error;
  }
  return std::nullopt;
}

std::optional<HalyardError::UnexpectedInputStreamLength> unexpectedLength(
    const std::optional<HalyardError>& error) {
  // Looks two levels down: the reason must be InputStreamReadFailed, and the error it wraps must
  // be UnexpectedInputStreamLength; anything else gives nullopt.
  const auto* readFailed = caseOf<Reason::InputStreamReadFailed>(error);
  if (!readFailed) return std::nullopt;
  const auto* length =
      dynamic_cast<const HalyardError::UnexpectedInputStreamLength*>(readFailed->error.get());
  if (!length) return std::nullopt;
  // Returned by value so the lengths stay readable after the caught error goes away.
  return *length;
}

class MultipartFormDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/multipart-test-XXXXXX";
    // mkdtemp rewrites the six X's in place, so pattern becomes the created directory's path;
    // POSIX creates it with mode 0700.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  // remove_all also takes any body directory the upload tests created under it.
  void TearDown() override { std::filesystem::remove_all(directory_); }

  URL file(const std::string& name, const std::string& contents) {
    const std::string path = directory_ + "/" + name;
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before its URL is returned.
    std::ofstream(path, std::ios::binary) << contents;
    return URL::fileURLWithPath(path, false);
  }

  std::string directory_;
};

TEST_F(MultipartFormDataTest, OneDataPartEncodesByteForByte) {
  MultipartFormData form(nullptr, kBoundary);
  form.appendData(bytes("x"), "a");
  // Each part opens with "--" and the boundary plus CRLF, then its headers, a blank line, the
  // content and a CRLF; the closing delimiter adds a trailing "--".
  EXPECT_EQ(text(form.encodeAll()), "--" + kBoundary +
                                        "\r\n"
                                        "Content-Disposition: form-data; name=\"a\"\r\n"
                                        "\r\n"
                                        "x\r\n"
                                        "--" +
                                        kBoundary + "--\r\n");
  // totalBodyLength counts content bytes only: the single "x" gives 1, though the encoded body is
  // far longer.
  EXPECT_EQ(form.totalBodyLength(), 1u);
}

TEST_F(MultipartFormDataTest, PartsJoinWithBoundariesAndFilesCarryNameAndType) {
  MultipartFormData form(nullptr, kBoundary);
  form.appendData(bytes("value"), "field");
  // appendFile takes the filename from the path's last component and the Content-Type from its
  // .txt extension, as the expected body shows.
  form.appendFile(file("notes.txt", "hello"), "upload");
  form.appendData(bytes("{}"), "meta", "meta.json", "application/json");
  const std::string expected =
      "--" + kBoundary +
      "\r\n"
      "Content-Disposition: form-data; name=\"field\"\r\n\r\n"
      "value\r\n--" +
      kBoundary +
      "\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"notes.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "hello\r\n--" +
      kBoundary +
      "\r\n"
      "Content-Disposition: form-data; name=\"meta\"; filename=\"meta.json\"\r\n"
      "Content-Type: application/json\r\n\r\n"
      "{}\r\n--" +
      kBoundary + "--\r\n";
  EXPECT_EQ(text(form.encodeAll()), expected);
  // 5 for "value" + 5 for "hello" + 2 for "{}" = 12; boundaries and headers are not counted.
  EXPECT_EQ(form.totalBodyLength(), 5u + 5u + 2u);

  // Written to a file, the body is the same, in a new file only its owner can read.
  MultipartFormData again(nullptr, kBoundary);
  again.appendData(bytes("value"), "field");
  again.appendFile(file("notes2.txt", "hello"), "upload");
  again.appendData(bytes("{}"), "meta", "meta.json", "application/json");
  const std::string out = directory_ + "/body";
  again.writeEncoded(URL::fileURLWithPath(out, false));
  EXPECT_EQ(readFile(out),
            std::string(expected).replace(expected.find("notes.txt"), 9, "notes2.txt"));
  struct stat info {};
  ASSERT_EQ(stat(out.c_str(), &info), 0);
  // Masking with 0777 keeps only the permission bits, which must be owner read and write alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(MultipartFormDataTest, AnEmptyFormIsEmptyButNamesItsBoundary) {
  MultipartFormData form(nullptr, kBoundary);
  // With no parts there is no delimiter at all, not even the closing one.
  EXPECT_TRUE(form.encodeAll().empty());
  EXPECT_EQ(form.contentType(), "multipart/form-data; boundary=" + kBoundary);
  form.setContentType("multipart/mixed; boundary=" + kBoundary);
  EXPECT_EQ(form.contentType(), "multipart/mixed; boundary=" + kBoundary);
  // modifyContentType edits the stored value in place, so the appended parameter follows whatever
  // setContentType left.
  form.modifyContentType([](std::string& value) { value += "; charset=utf-8"; });
  EXPECT_EQ(form.contentType(), "multipart/mixed; boundary=" + kBoundary + "; charset=utf-8");
  MultipartFormData fresh(nullptr, kBoundary);
  // Offset 10 is just past "multipart/", and 9 is the length of "form-data", so
  // "multipart/form-data" becomes "multipart/related" and the boundary parameter is left intact.
  fresh.modifyContentType([](std::string& value) { value.replace(10, 9, "related"); });
  EXPECT_EQ(fresh.contentType(), "multipart/related; boundary=" + kBoundary);
}

TEST_F(MultipartFormDataTest, NamesCannotForgeHeaders) {
  // Static, so header building is checked without a form; it returns the header list a part would
  // carry.
  const auto headers = MultipartFormData::makeContentHeaders(
      "a\"b\r\nX-Evil: 1", std::string("f\"\n.txt"), std::string("text/plain"));
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "Content-Disposition");
  // A double quote, CR and LF become %22, %0D and %0A in both name and filename, so each value
  // stays one quoted line; the colon and space pass through unchanged.
  EXPECT_EQ(headers[0].value, "form-data; name=\"a%22b%0D%0AX-Evil: 1\"; filename=\"f%22%0A.txt\"");
  EXPECT_EQ(headers[1].value, "text/plain");

  MultipartFormData form(nullptr, kBoundary);
  form.appendData(bytes("x"), "evil\r\nContent-Type: text/html");
  const std::string body = text(form.encodeAll());
  // The name's CRLF is escaped and a data part without a filename gets no Content-Type, so no line
  // of the body may start with that header.
  EXPECT_EQ(body.find("\r\nContent-Type"), std::string::npos);
}

// A media type goes into the part head as given, so one with a line break or NUL is refused
// rather than written: the part is not added and encoding fails with the reason.
TEST_F(MultipartFormDataTest, MediaTypesThatWouldBreakThePartHeadAreRefused) {
  struct Row {
    const char* name;
    std::string mimeType;
    bool refused;
  };
  const Row rows[] = {
      {"plain", "text/plain", false},
      {"CR LF and a field", "text/plain\r\nX-Evil: 1", true},
      {"bare LF", "text/plain\nX-Evil: 1", true},
      {"bare CR", "text/plain\rX", true},
      {"NUL", std::string("text/plain\0x", 12), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MultipartFormData form(nullptr, kBoundary);
    form.appendData(bytes("x"), "a", std::string("a.txt"), row.mimeType);
    // The refusal is recorded when the part is appended, before any encoding is asked for.
    EXPECT_EQ(caseOf<Reason::BodyPartHeaderInvalid>(form.bodyPartError()) != nullptr, row.refused);
    // A refused part is not stored, so a refused row leaves the form with no parts.
    EXPECT_EQ(form.bodyParts().size(), row.refused ? 0u : 1u);
    if (row.refused) {
      // The recorded reason comes back as the exception of the first encoding.
      EXPECT_TRUE(caseOf<Reason::BodyPartHeaderInvalid>(thrownBy([&] { form.encodeAll(); })));
    } else {
      EXPECT_NE(text(form.encodeAll()).find("Content-Type: text/plain\r\n\r\n"), std::string::npos);
    }
  }
}

// "halyard.boundary." and 16 lower-case hexadecimal digits.
bool isBoundaryShaped(const std::string& boundary) {
  const std::string prefix = "halyard.boundary.";
  // The prefix is 17 characters, so a valid boundary is exactly 33 long.
  if (boundary.size() != prefix.size() + 16 || !boundary.starts_with(prefix)) return false;
  // Searching from just after the prefix, npos means every remaining character is a lower-case
  // hexadecimal digit; an upper-case digit would fail.
  return boundary.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

TEST_F(MultipartFormDataTest, RandomBoundariesAreFreshAndShaped) {
  const std::string first = MultipartFormData::makeRandomBoundary();
  const std::string second = MultipartFormData::makeRandomBoundary();
  EXPECT_TRUE(isBoundaryShaped(first)) << first;
  EXPECT_TRUE(isBoundaryShaped(second)) << second;
  // Two calls must differ; this fails only if the random source repeats itself.
  EXPECT_NE(first, second);
  // A default-constructed form picks its own random boundary.
  MultipartFormData a, b;
  EXPECT_NE(a.boundary(), b.boundary());
  EXPECT_TRUE(isBoundaryShaped(a.boundary()));
}

TEST_F(MultipartFormDataTest, MediaTypesFollowTheExtension) {
  // An upper-case extension still maps, so the lookup ignores case.
  EXPECT_EQ(MultipartFormData::mimeTypeForPathExtension("PNG"), "image/png");
  // An unknown extension falls back to the generic binary type.
  EXPECT_EQ(MultipartFormData::mimeTypeForPathExtension("no-such-extension"),
            "application/octet-stream");
}

TEST_F(MultipartFormDataTest, FilesThatCannotBeAddedFailTheFirstEncodingWithTheFirstReason) {
  MultipartFormData form(nullptr, kBoundary);
  // "README" has no extension and is refused with BodyPartFilenameInvalid, the first failure this
  // form records.
  form.appendFile(file("README", "no extension"), "a");
  // A directory is a second failure, but bodyPartError keeps the first reason, as the checks below
  // show.
  form.appendFileNamed(URL::fileURLWithPath(directory_, true), "b", "dir.bin", "x/y");
  form.appendData(bytes("fine"), "c");
  // The part "c" is still appended, so only the two refused parts are missing and one part
  // remains.
  EXPECT_TRUE(caseOf<Reason::BodyPartFilenameInvalid>(form.bodyPartError()));
  EXPECT_EQ(form.bodyParts().size(), 1u);
  const auto error = thrownBy([&] { form.encodeAll(); });
  EXPECT_TRUE(caseOf<Reason::BodyPartFilenameInvalid>(error));
  // writeEncoded fails with the same recorded reason, as encodeAll did.
  EXPECT_TRUE(caseOf<Reason::BodyPartFilenameInvalid>(
      thrownBy([&] { form.writeEncoded(URL::fileURLWithPath(directory_ + "/out", false)); })));

  // In a form of its own, the directory shows the reason it produces itself.
  MultipartFormData directory(nullptr, kBoundary);
  directory.appendFileNamed(URL::fileURLWithPath(directory_, true), "b", "dir.bin", "x/y");
  EXPECT_TRUE(caseOf<Reason::BodyPartFileIsDirectory>(directory.bodyPartError()));

  MultipartFormData remote(nullptr, kBoundary);
  // A URL that is not a file URL is refused with BodyPartURLInvalid.
  remote.appendFileNamed(*URL::fromString("https://example.com/a.txt"), "r", "a.txt", "text/plain");
  EXPECT_TRUE(caseOf<Reason::BodyPartURLInvalid>(remote.bodyPartError()));

  MultipartFormData missing(nullptr, kBoundary);
  // The path is never created, so the file cannot be reached.
  missing.appendFile(URL::fileURLWithPath(directory_ + "/gone.txt", false), "m");
  EXPECT_TRUE(caseOf<Reason::BodyPartFileNotReachableWithError>(missing.bodyPartError()));
}

TEST_F(MultipartFormDataTest, AShortStreamFailsBothEncodings) {
  MultipartFormData inMemory(nullptr, kBoundary);
  // The stream yields 3 bytes but announces 10.
  inMemory.appendStreamNamed(platform::InputStream::withData(bytes("abc")), 10, "s", "s.bin",
                             "application/octet-stream");
  // encodeAll reports the announced 10 against the 3 bytes actually read.
  auto length = unexpectedLength(thrownBy([&] { inMemory.encodeAll(); }));
  ASSERT_TRUE(length);
  EXPECT_EQ(length->bytesExpected, 10u);
  EXPECT_EQ(length->bytesRead, 3u);

  // A body written to a file must not claim a length it does not have either.
  MultipartFormData toFile(nullptr, kBoundary);
  toFile.appendStreamNamed(platform::InputStream::withData(bytes("abc")), 10, "s", "s.bin",
                           "application/octet-stream");
  length = unexpectedLength(
      thrownBy([&] { toFile.writeEncoded(URL::fileURLWithPath(directory_ + "/short", false)); }));
  ASSERT_TRUE(length);
  EXPECT_EQ(length->bytesExpected, 10u);
  EXPECT_EQ(length->bytesRead, 3u);

  // A longer stream is cut at its announced length when written.
  MultipartFormData longer(nullptr, kBoundary);
  // The stream holds 6 bytes but announces 2.
  longer.appendStreamNamed(platform::InputStream::withData(bytes("abcdef")), 2, "s", "s.bin",
                           "x/y");
  longer.writeEncoded(URL::fileURLWithPath(directory_ + "/long", false));
  // The part content is exactly "ab", between the blank line and the CRLF before the next
  // delimiter; "cdef" is not written.
  EXPECT_NE(readFile(directory_ + "/long").find("\r\n\r\nab\r\n--"), std::string::npos);
}

TEST_F(MultipartFormDataTest, WritingNeverOverwritesAndAFullDiskFails) {
  MultipartFormData form(nullptr, kBoundary);
  // The stream is kept so its status can be checked after the refused write.
  auto stream = platform::InputStream::withData(bytes("x"));
  form.appendStreamNamed(stream, 1, "a", "a.bin", "x/y");
  const URL existing = file("existing", "keep me");
  // An existing target gives OutputStreamFileAlreadyExists, and the file keeps its old contents.
  EXPECT_TRUE(caseOf<Reason::OutputStreamFileAlreadyExists>(
      thrownBy([&] { form.writeEncoded(existing); })));
  EXPECT_EQ(readFile(existing.path()), "keep me");
  // Nothing was read: the check comes before any stream is opened.
  EXPECT_EQ(stream->streamStatus(), platform::StreamStatus::notOpen);
  // A URL that is not a file URL cannot be written to.
  EXPECT_TRUE(caseOf<Reason::OutputStreamURLInvalid>(
      thrownBy([&] { form.writeEncoded(*URL::fromString("https://example.com/x")); })));

  // A disk that fills up: in a child process whose files may not grow past a few bytes, the
  // write fails and says why rather than leaving a short body behind.
  MultipartFormData big(nullptr, kBoundary);
  // 5000 content bytes are well past the 1000-byte file size limit set in the child.
  big.appendData(Bytes(5000, 'z'), "big");
  const URL target = URL::fileURLWithPath(directory_ + "/full", false);
  const auto writeOnAFullDisk = [&] {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // process.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both 1000 bytes, and they apply only inside the death-test child,
    // not to the test process.
    const rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const auto error = thrownBy([&] { big.writeEncoded(target); });
    const auto* failed = caseOf<Reason::OutputStreamWriteFailed>(error);
    const auto* cause =
        failed ? dynamic_cast<const platform::StreamError*>(failed->error.get()) : nullptr;
    // _Exit skips atexit handlers and static destructors in the child; the status is 0 only if the
    // reason is OutputStreamWriteFailed wrapping a StreamError with code EFBIG.
    std::_Exit(cause && cause->code() == EFBIG ? 0 : 1);
  };
  // EXPECT_EXIT runs the lambda in a child process, and the empty pattern accepts any output on
  // stderr.
  EXPECT_EXIT(writeOnAFullDisk(), ::testing::ExitedWithCode(0), "");
}

class MultipartUploadTest : public MultipartFormDataTest {
 protected:
  void SetUp() override {
    MultipartFormDataTest::SetUp();
    // The previous TMPDIR is remembered so TearDown can restore it, or unset it if there was none.
    if (const char* old = std::getenv("TMPDIR")) oldTemporaryDirectory_ = old;
    // The final 1 overwrites any existing value.
    setenv("TMPDIR", directory_.c_str(), 1);
  }
  void TearDown() override {
    // The environment is restored before the base TearDown removes the directory.
    if (oldTemporaryDirectory_) {
      setenv("TMPDIR", oldTemporaryDirectory_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    MultipartFormDataTest::TearDown();
  }

  std::string bodyDirectory() const {
    // The directory where the upload is expected to put body files, two levels under TMPDIR.
    return directory_ + "/org.tovarine.halyard.manager/multipart.form.data";
  }

  static halyard::URLRequestConvertiblePtr request() {
    platform::URLRequest urlRequest(*URL::fromString("http://127.0.0.1/upload"));
    urlRequest.httpMethod = "POST";
    // Setting a lower-case "content-type" checks that the form's header replaces the request's
    // regardless of case.
    urlRequest.setValueForHTTPHeaderField("text/plain", "content-type");
    urlRequest.setValueForHTTPHeaderField("yes", "X-Other");
    return halyard::makeURLRequestConvertible(urlRequest);
  }

  std::optional<std::string> oldTemporaryDirectory_;
};

TEST_F(MultipartUploadTest, TheRequestCarriesExactlyTheFormsContentType) {
  auto form = std::make_shared<MultipartFormData>(nullptr, kBoundary);
  MultipartUpload upload(100, request(), form);
  const auto urlRequest = upload.toURLRequest();
  const auto& fields = *urlRequest.allHTTPHeaderFields();
  // Exactly two fields remain: the form's Content-Type, which comes first, and X-Other; the
  // request's text/plain value is gone.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.fields()[0].first, "Content-Type");
  EXPECT_EQ(fields.fields()[0].second, "multipart/form-data; boundary=" + kBoundary);
}

TEST_F(MultipartUploadTest, TheThresholdDecidesBetweenMemoryAndAPrivateFile) {
  // Below the threshold by one byte: in memory.
  auto small = std::make_shared<MultipartFormData>(nullptr, kBoundary);
  small->appendData(Bytes(99, 's'), "s");
  // With a threshold of 100, 99 content bytes stay in memory even though the encoded body with its
  // framing is longer, so the threshold is compared with content bytes only.
  const auto inMemory = MultipartUpload(100, request(), small).toUploadable();
  ASSERT_TRUE(std::holds_alternative<Uploadable::Data>(inMemory.storage));
  EXPECT_NE(text(std::get<Uploadable::Data>(inMemory.storage).data).find(std::string(99, 's')),
            std::string::npos);

  // At the threshold: a file to remove after use, in a directory only this user can enter.
  auto large = std::make_shared<MultipartFormData>(nullptr, kBoundary);
  // Exactly 100 content bytes reach the threshold, so the body goes to a file.
  large->appendData(Bytes(100, 'l'), "l");
  MultipartUpload upload(100, request(), large);
  const auto onDisk = upload.toUploadable();
  ASSERT_TRUE(std::holds_alternative<Uploadable::File>(onDisk.storage));
  const auto& file = std::get<Uploadable::File>(onDisk.storage);
  // shouldRemove marks the file as temporary, to be deleted after use.
  EXPECT_TRUE(file.shouldRemove);
  // The path up to its last slash must be the body directory itself, not some other place under
  // TMPDIR.
  EXPECT_EQ(file.url.path().substr(0, file.url.path().find_last_of('/')), bodyDirectory());
  EXPECT_NE(readFile(file.url.path()).find(std::string(100, 'l')), std::string::npos);
  struct stat info {};
  ASSERT_EQ(stat(file.url.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Both directory levels must be 0700, so only the owner can enter them.
  for (const std::string& path : {bodyDirectory(), directory_ + "/org.tovarine.halyard.manager"}) {
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
  }
  // Asked again, the same body: the form is encoded once.
  const auto again = upload.toUploadable();
  EXPECT_EQ(std::get<Uploadable::File>(again.storage).url, file.url);

  // An empty form stays in memory, empty.
  auto empty = std::make_shared<MultipartFormData>(nullptr, kBoundary);
  // With a threshold of 1, an empty form's 0 bytes fall below it and stay in memory, empty.
  const auto nothing = MultipartUpload(1, request(), empty).toUploadable();
  EXPECT_TRUE(std::get<Uploadable::Data>(nothing.storage).data.empty());
}

TEST_F(MultipartUploadTest, AFailureIsTheAnswerEveryTimeAndLeavesNoFile) {
  auto broken = std::make_shared<MultipartFormData>(nullptr, kBoundary);
  broken->appendFile(URL::fileURLWithPath(directory_ + "/missing.txt", false), "m");
  // A threshold of 0 sends any body to a file.
  MultipartUpload upload(0, request(), broken);
  // The failure is reported on every call, with the same reason each time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_TRUE(caseOf<Reason::BodyPartFileNotReachableWithError>(
        thrownBy([&] { upload.toUploadable(); })));
  }

  // A write that fails half way takes its partial file with it.
  auto shortStream = std::make_shared<MultipartFormData>(nullptr, kBoundary);
  // Only 10 bytes are supplied against 20 announced, so the write fails partway through the part.
  shortStream->appendStreamNamed(platform::InputStream::withData(Bytes(10, 'x')), 20, "s", "s.bin",
                                 "x/y");
  MultipartUpload failing(0, request(), shortStream);
  EXPECT_TRUE(unexpectedLength(thrownBy([&] { failing.toUploadable(); })));
  // The body directory exists but is empty, so the partial file was deleted.
  EXPECT_TRUE(std::filesystem::is_empty(bodyDirectory()));
}

TEST_F(MultipartUploadTest, ADirectoryThatIsNotPrivateIsNotUsed) {
  // The directories are created before the upload, with the inner one open to everyone.
  std::filesystem::create_directories(bodyDirectory());
  // The outer directory's mode is set explicitly because create_directories applies the umask.
  chmod((directory_ + "/org.tovarine.halyard.manager").c_str(), 0700);
  chmod(bodyDirectory().c_str(), 0777);
  auto form = std::make_shared<MultipartFormData>(nullptr, kBoundary);
  form->appendData(Bytes(10, 'x'), "x");
  MultipartUpload upload(1, request(), form);
  try {
    // toUploadable must throw; reaching the next line fails the test.
    upload.toUploadable();
    FAIL() << "a body file went into a directory others can enter";
  } catch (...) {
    // currentError turns the exception in flight into an error object for inspection.
    const auto error = halyard::currentError();
    const auto* fileError = dynamic_cast<const platform::FileError*>(error.get());
    ASSERT_NE(fileError, nullptr) << error->debugDescription();
    // The error names the directory that was refused.
    EXPECT_EQ(fileError->path(), bodyDirectory());
  }
  // Nothing was written into the refused directory.
  EXPECT_TRUE(std::filesystem::is_empty(bodyDirectory()));
}

}  // namespace
