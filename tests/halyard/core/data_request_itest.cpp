/*
 * Drives Session data requests against a local test server whose routes return JSON, a 404, HTML,
 * empty 204 and 200 responses, a Latin-1 body and an echo of request headers. Each test starts a
 * request, lets its response handler fill an optional slot, waits through await, then checks
 * result, error, body and metadata. Together they cover decoding on the main queue, the order of
 * several serializers on one request, status and content-type validation, which empty bodies are
 * accepted, charset conversion, loose JSON, default headers, and requests that fail before any
 * task is made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "halyard/core/data_request.h"
#include "halyard/core/http_headers.h"
#include "halyard/core/session.h"
#include "halyard/support/test_server.h"
#include "halyard/support/wait.h"

namespace {

using halyard::DataResponse;
using halyard::HalyardError;
using halyard::Session;
using halyardtest::TestServer;
using halyardtest::waitUntil;

struct Release {
  std::string name;
  std::string releaseVersion;
  int buildVersion = 0;
  bool isMandatory = false;

  // The keyed reads follow the field order, since the values fill Release by brace initialisation;
  // the keys match the /release JSON.
  static Release decode(platform::Decoder& decoder) {
    auto container = decoder.container();
    return {container->decode<std::string>("name"),
            container->decode<std::string>("releaseVersion"),
            container->decode<int>("buildVersion"), container->decode<bool>("isMandatory")};
  }
};

class DataRequestITest : public ::testing::Test {
 protected:
  // Routes are registered before start(), whose returned address prefixes every request URL.
  void SetUp() override {
    auto& s = server.server();
    s.Get("/release", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          R"({"name":"Tovarine","releaseVersion":"1.2.0","buildVersion":42,"isMandatory":true})",
          "application/json");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("gone", "text/plain");
    });
    s.Get("/html", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<p>hi</p>", "text/html; charset=utf-8");
    });
    s.Get("/nothing",
          [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
    s.Get("/empty",
          [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    s.Get("/latin", [](const httplib::Request&, httplib::Response& response) {
      // A single Latin-1 byte for the last letter, declared through the charset, which the string
      // serializer must convert to UTF-8.
      response.set_content(std::string("caf\xE9", 4), "text/plain; charset=iso-8859-1");
    });
    // The handler runs on a server thread, so it stores the headers under the mutex the header
    // test also takes before reading them.
    s.Get("/headers", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      received = request.headers;
      response.set_content("ok", "text/plain");
    });
    base = server.start();
  }

  // Returns a copy of the slot, empty if the wait timed out, so ASSERT_TRUE(await(...)) stops the
  // test instead of dereferencing nothing.
  template <class T>
  std::optional<DataResponse<T>> await(std::optional<DataResponse<T>>& slot) {
    EXPECT_TRUE(waitUntil([&] { return slot.has_value(); }));
    return slot;
  }

  TestServer server;
  std::string base;
  std::shared_ptr<Session> session = Session::initWithConfiguration();
  std::mutex mutex;
  httplib::Headers received;
};

TEST_F(DataRequestITest, GetIsDecodedIntoAValueOnTheMainQueue) {
  std::optional<DataResponse<Release>> received;
  bool deliveredOnMain = false;
  session->makeDataRequestFromParameters(base + "/release")
      ->validateStatusAndContentType()
      .responseAsDecodable<Release>([&](const DataResponse<Release>& response) {
        // Checked inside the handler: delivery goes to the main queue when no queue is given.
        deliveredOnMain = platform::DispatchQueue::main()->isCurrent();
        received = response;
      });
  ASSERT_TRUE(await(received));
  EXPECT_TRUE(deliveredOnMain);
  ASSERT_TRUE(received->result.has_value()) << received->debugDescription();
  EXPECT_EQ(received->result->name, "Tovarine");
  EXPECT_EQ(received->result->releaseVersion, "1.2.0");
  EXPECT_EQ(received->result->buildVersion, 42);
  EXPECT_TRUE(received->result->isMandatory);
  ASSERT_TRUE(received->response);
  EXPECT_EQ(received->response->statusCode(), 200);
  EXPECT_EQ(received->request->url->absoluteString(), base + "/release");
  EXPECT_TRUE(received->metrics);
  EXPECT_GE(received->serializationDuration, 0.0);
}

TEST_F(DataRequestITest, TextThenDecodedValueOnOneRequestBothArriveInOrder) {
  std::vector<std::string> order;
  session->makeDataRequestFromParameters(base + "/release")
      ->validateStatusAndContentType()
      .responseAsString([&](const DataResponse<std::string>& r) {
        order.push_back(r.result ? "text" : "text failed");
      })
      .responseAsDecodable<Release>([&](const DataResponse<Release>& r) {
        order.push_back(r.result ? "value" : "value failed");
      });
  ASSERT_TRUE(waitUntil([&] { return order.size() == 2; }));
  // Serializers added to one request run in the order they were added, after a single transfer.
  EXPECT_EQ(order, (std::vector<std::string>{"text", "value"}));
}

TEST_F(DataRequestITest, ValidationRejectsBadStatusesAndContentTypes) {
  std::optional<DataResponse<platform::Bytes>> missing;
  session->makeDataRequestFromParameters(base + "/missing")
      ->validateStatusAndContentType()
      .responseAsData([&](const auto& r) { missing = r; });
  ASSERT_TRUE(await(missing));
  ASSERT_FALSE(missing->result);
  // The 404 is refused by validation, and the error records the status.
  EXPECT_EQ(missing->result.error().rejectedStatusCode(), 404);
  // The body is still delivered alongside the error.
  EXPECT_EQ(missing->data, (platform::Bytes{'g', 'o', 'n', 'e'}));

  std::optional<DataResponse<std::string>> html;
  // An Accept of application/json makes validation refuse text/html; the received type is reported
  // without its charset parameter.
  session
      ->makeDataRequestFromParameters(
          base + "/html", halyard::HTTPMethod::GET, std::nullopt, nullptr,
          halyard::HTTPHeaders{halyard::HTTPHeader::makeAccept("application/json")})
      ->validateStatusAndContentType()
      .responseAsString([&](const auto& r) { html = r; });
  ASSERT_TRUE(await(html));
  ASSERT_FALSE(html->result);
  EXPECT_EQ(html->result.error().allowedContentTypes(),
            std::vector<std::string>{"application/json"});
  EXPECT_EQ(html->result.error().receivedContentType(), "text/html");

  std::optional<DataResponse<std::string>> custom;
  // An explicit set of codes replaces the default range, so a 200 fails when only 201 is allowed.
  session->makeDataRequestFromParameters(base + "/release")
      ->validateStatusCodes(std::vector<int>{201})
      .responseAsString([&](const auto& r) { custom = r; });
  ASSERT_TRUE(await(custom));
  EXPECT_EQ(custom->result.error().rejectedStatusCode(), 200);
}

TEST_F(DataRequestITest, EmptyBodiesDependOnStatusAndMethod) {
  std::optional<DataResponse<platform::Bytes>> noContent;
  // A 204 with no body passes validation and gives an empty byte result, not a failure.
  session->makeDataRequestFromParameters(base + "/nothing")
      ->validateStatusAndContentType()
      .responseAsData([&](const auto& r) { noContent = r; });
  ASSERT_TRUE(await(noContent));
  ASSERT_TRUE(noContent->result) << noContent->debugDescription();
  EXPECT_TRUE(noContent->result->empty());

  std::optional<DataResponse<halyard::Empty>> empty;
  session->makeDataRequestFromParameters(base + "/nothing")
      ->responseAsDecodable<halyard::Empty>([&](const auto& r) { empty = r; });
  ASSERT_TRUE(await(empty));
  EXPECT_TRUE(empty->result);

  std::optional<DataResponse<std::string>> emptyGet;
  // A 200 GET with no body cannot be made into a string; the error text is the serializer's fixed
  // message.
  session->makeDataRequestFromParameters(base + "/empty")->responseAsString([&](const auto& r) {
    emptyGet = r;
  });
  ASSERT_TRUE(await(emptyGet));
  ASSERT_FALSE(emptyGet->result);
  EXPECT_EQ(emptyGet->result.error().errorDescription(),
            "Response could not be serialized, input data was nil or zero length.");

  std::optional<DataResponse<std::optional<platform::Bytes>>> unserialized;
  // Unserialized responses succeed with no data instead of failing, and no serialization time is
  // counted.
  session->makeDataRequestFromParameters(base + "/empty")->responseUnserialized([&](const auto& r) {
    unserialized = r;
  });
  ASSERT_TRUE(await(unserialized));
  ASSERT_TRUE(unserialized->result);
  EXPECT_FALSE(*unserialized->result);
  EXPECT_EQ(unserialized->serializationDuration, 0);

  std::optional<DataResponse<std::string>> head;
  // HEAD responses have no body by rule, so the string result is empty instead of a failure.
  session->makeDataRequestFromParameters(base + "/release", halyard::HTTPMethod::HEAD)
      ->responseAsString([&](const auto& r) { head = r; });
  ASSERT_TRUE(await(head));
  ASSERT_TRUE(head->result) << head->debugDescription();
  EXPECT_EQ(*head->result, "");
}

TEST_F(DataRequestITest, TextUsesTheResponsesCharset) {
  std::optional<DataResponse<std::string>> latin;
  session->makeDataRequestFromParameters(base + "/latin")->responseAsString([&](const auto& r) {
    latin = r;
  });
  ASSERT_TRUE(await(latin));
  ASSERT_TRUE(latin->result);
  EXPECT_EQ(*latin->result, "caf\xC3\xA9");
}

TEST_F(DataRequestITest, JSONBecomesALooseValue) {
  std::optional<DataResponse<platform::Value>> json;
  session->makeDataRequestFromParameters(base + "/release")->responseAsJSON([&](const auto& r) {
    json = r;
  });
  ASSERT_TRUE(await(json));
  ASSERT_TRUE(json->result);
  ASSERT_TRUE(json->result->find("name"));
  EXPECT_EQ(*json->result->find("name")->asString(), "Tovarine");
}

TEST_F(DataRequestITest, DefaultHeadersGoOutWithEveryRequest) {
  std::optional<DataResponse<std::string>> done;
  session->makeDataRequestFromParameters(base + "/headers")->responseAsString([&](const auto& r) {
    done = r;
  });
  ASSERT_TRUE(await(done));
  std::lock_guard lock(mutex);
  // "(absent)" tells a missing header apart from an empty one in the failure message.
  auto header = [&](const char* name) {
    auto found = received.find(name);
    return found == received.end() ? std::string("(absent)") : found->second;
  };
  // The Accept-Encoding value is compared exactly, q-values included; the User-Agent is checked
  // only by its platform part and its ending.
  EXPECT_EQ(header("Accept-Encoding"), "br;q=1.0, gzip;q=0.9, deflate;q=0.8");
  EXPECT_EQ(header("Accept-Language"),
            halyard::HTTPHeaders::defaultHeaders().valueForName("Accept-Language"));
  EXPECT_NE(header("User-Agent").find("; Linux "), std::string::npos) << header("User-Agent");
  EXPECT_TRUE(header("User-Agent").ends_with(" Halyard/1.0.0")) << header("User-Agent");
}

TEST_F(DataRequestITest, RequestsThatCannotBeBuiltFailBeforeAnyTask) {
  std::optional<DataResponse<std::string>> invalid;
  // The space makes the URL invalid, so the request fails with the text as given and never creates
  // a task.
  auto bad = session->makeDataRequestFromParameters(std::string("http://bad host/"));
  bad->responseAsString([&](const auto& r) { invalid = r; });
  ASSERT_TRUE(await(invalid));
  ASSERT_FALSE(invalid->result);
  EXPECT_TRUE(invalid->result.error().isInvalidURL());
  EXPECT_EQ(*invalid->result.error().invalidURLValue()->text(), "http://bad host/");
  EXPECT_TRUE(bad->tasks().empty());

  std::optional<DataResponse<std::string>> withBody;
  // A GET carrying a body, even an empty one, fails request validation.
  auto get = session->makeDataRequestFromParameters(
      base + "/release", halyard::HTTPMethod::GET, std::nullopt, nullptr, std::nullopt, nullptr,
      [](platform::URLRequest& request) { request.httpBody = platform::Bytes{}; });
  get->responseAsString([&](const auto& r) { withBody = r; });
  ASSERT_TRUE(await(withBody));
  ASSERT_FALSE(withBody->result);
  EXPECT_NE(withBody->result.error().as<HalyardError::URLRequestValidationFailed>(), nullptr);

  std::optional<DataResponse<std::string>> modifierThrew;
  // An exception from the request modifier becomes a createURLRequestFailed error wrapping it,
  // with its message kept.
  session
      ->makeDataRequestFromParameters(base + "/release", halyard::HTTPMethod::GET, std::nullopt,
                                      nullptr, std::nullopt, nullptr,
                                      [](platform::URLRequest&) { throw std::runtime_error("no"); })
      ->responseAsString([&](const auto& r) { modifierThrew = r; });
  ASSERT_TRUE(await(modifierThrew));
  ASSERT_FALSE(modifierThrew->result);
  EXPECT_TRUE(modifierThrew->result.error().isCreateURLRequestFailed());
  EXPECT_EQ(modifierThrew->result.error().wrappedError()->localizedDescription(), "no");
}

}  // namespace
