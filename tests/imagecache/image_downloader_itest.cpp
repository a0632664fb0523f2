/*
 * Drives an image downloader end to end against local HTTP servers that can hold an answer back,
 * release it, stream it or refuse it. Each case asks for images through a downloader built by the
 * fixture, or by hand with its own session, slot count and order, then waits on a recorder, a gate
 * or a counter until callbacks arrive on the main queue. The cases cover shared requests and
 * withdrawals, the image cache and its keys, slot limits and queue order, decode limits, failures
 * and body bounds, credentials and progress, lifetimes, stress and the URL cache defaults. Helper
 * subclasses of the serializer, filter, file manager and downloader count or gate what the
 * downloader asks of them, so the cases can see which steps ran and in what order.
 */
#include "imagecache/image_downloader.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "halyard/core/http_header_views.h"
#include "imagecache/support/downloader_fixture.h"
#include "platform/concurrency/wait_for.h"
#include "platform/graphics/image_decoding.h"
#include "platform/graphics/support/format_encoding.h"
#include "platform/graphics/support/image_encoding.h"
#include "platform/graphics/support/jxl_encoding.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session.h"

namespace imagetest {
namespace {

using halyard::HalyardError;
using Policy = platform::URLRequest::CachePolicy;
using Order = ImageDownloader::DownloadPrioritization;

// A convertible whose URL request cannot be built.
class Unbuildable : public halyard::URLRequestConvertible {
 public:
  // Throwing here makes building the URL request fail. The downloader then reports that to each
  // caller as a create-URL-request failure instead of sending anything.
  platform::URLRequest toURLRequest() const override {
    throw std::runtime_error("no request for you");
  }
};

// Counts the decodes it is asked for, to show that the subclass is the one used.
class CountingSerializer : public imagecache::ImageResponseSerializer {
 public:
  // The count is bumped before decoding, so a decode that fails is still counted.
  ImagePtr decodeImage(const platform::Bytes& data) const override {
    ++decodes;
    return ImageResponseSerializer::decodeImage(data);
  }
  // Mutable and atomic because decodeImage is const and the counter is read from the test thread
  // while decodes run elsewhere.
  mutable std::atomic<int> decodes = 0;
};

using ImageDownloaderTest = DownloaderTest;

// ---- Sharing, withdrawing, the cache and the queue ---------------------------------------------

TEST_F(ImageDownloaderTest, TwoDownloadsInFlightShareOneRequestAndEachGetsItsFilter) {
  // The expected widths assume the fixture JPEG decodes 40 wide and that a TestFilter narrows it
  // by its number, here giving 39 and 38.
  server.serve("/a", jpeg, "image/jpeg");
  // Held so that the second download arrives while the first is still in flight and has to join it
  // instead of starting its own.
  server.hold("/a");
  auto downloader = makeDownloader();
  auto first = std::make_shared<TestFilter>("first", 1);
  auto second = std::make_shared<TestFilter>("second", 2);
  auto r1 = downloader->download(convertibleFor(server.url("/a")), {}, "1", nullptr, first, nullptr,
                                 platform::DispatchQueue::main(), recorder.completion("first"));
  auto r2 =
      downloader->download(convertibleFor(server.url("/a")), {}, "2", nullptr, second, nullptr,
                           platform::DispatchQueue::main(), recorder.completion("second"));
  ASSERT_TRUE(r1 && r2);
  // Both receipts point at one shared request object, not two requests for the same address.
  EXPECT_EQ(r1->request(), r2->request());
  // Exactly one connection waits at the server, which confirms that the second call sent nothing
  // of its own.
  ASSERT_TRUE(waitUntil([&] { return server.waiting("/a") == 1; }));
  server.release("/a");
  ASSERT_TRUE(waitUntil([&] { return recorder.has("first") && recorder.has("second"); }));
  // Callers joined on one request are completed in the order they joined.
  EXPECT_EQ(recorder.order(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(recorder.width("first"), 39);
  EXPECT_EQ(recorder.width("second"), 38);
  // A single hit serves both callers, each with its own filtered copy.
  EXPECT_EQ(server.hits("/a"), 1);
}

// Only the caller that started the request chooses its cache key, serializer and progress handler;
// a joiner's are dropped.
TEST_F(ImageDownloaderTest, AJoinersKeySerializerAndProgressAreIgnored) {
  server.serve("/a", jpeg, "image/jpeg");
  server.hold("/a");
  auto downloader = makeDownloader();
  auto joinerSerializer = std::make_shared<CountingSerializer>();
  std::atomic<int> joinerProgress = 0;
  downloader->download(convertibleFor(server.url("/a")), std::string("first-key"), "1", nullptr,
                       nullptr, nullptr, platform::DispatchQueue::main(),
                       recorder.completion("first"));
  downloader->download(
      convertibleFor(server.url("/a")), std::string("joiner-key"), "2", joinerSerializer, nullptr,
      [&](const halyard::ProgressPtr&) { ++joinerProgress; }, platform::DispatchQueue::main(),
      recorder.completion("joiner"));
  server.release("/a");
  ASSERT_TRUE(waitUntil([&] { return recorder.has("first") && recorder.has("joiner"); }));
  EXPECT_TRUE(cache->imageWithIdentifier("first-key"));
  // The joiner's key stays empty because the shared response is cached only under the first
  // caller's key.
  EXPECT_FALSE(cache->imageWithIdentifier("joiner-key"));
  // Zero decodes shows the first caller's default serializer decoded the body, not the joiner's.
  EXPECT_EQ(joinerSerializer->decodes, 0);
  EXPECT_EQ(joinerProgress, 0);
}

TEST_F(ImageDownloaderTest, WithdrawingOneOfTwoCancelsOnlyThatCaller) {
  server.serve("/a", jpeg, "image/jpeg");
  server.hold("/a");
  auto downloader = makeDownloader();
  auto r1 =
      downloader->download(convertibleFor(server.url("/a")), {}, "1", nullptr, nullptr, nullptr,
                           platform::DispatchQueue::main(), recorder.completion("withdrawn"));
  downloader->download(convertibleFor(server.url("/a")), {}, "2", nullptr, nullptr, nullptr,
                       platform::DispatchQueue::main(), recorder.completion("kept"));
  // Cancelling by receipt withdraws just this caller; the shared request keeps running for the
  // other.
  downloader->cancelRequest(*r1);
  // The cancellation completion is always posted, never called from inside cancelRequest, so
  // nothing reentrant runs under the caller's feet.
  EXPECT_FALSE(recorder.has("withdrawn"));  // never inside the call
  // At once: the server still holds the answer.
  ASSERT_TRUE(waitUntil([&] { return recorder.has("withdrawn"); }));
  EXPECT_TRUE(recorder.cancelled("withdrawn"));
  // The kept caller has nothing yet because the server still holds the answer.
  EXPECT_FALSE(recorder.has("kept"));
  server.release("/a");
  ASSERT_TRUE(waitUntil([&] { return recorder.has("kept"); }));
  EXPECT_EQ(recorder.width("kept"), 40);
  // The withdrawn caller is completed exactly once, with no second completion when the data later
  // arrives.
  EXPECT_EQ(recorder.count("withdrawn"), 1);
}

TEST_F(ImageDownloaderTest, WithdrawingTheOnlyReceiptCancelsTheRequestAndFreesTheSlot) {
  server.serve("/a", jpeg, "image/jpeg");
  server.serve("/fence", jpeg, "image/jpeg");
  server.hold("/a");
  // One slot, so a leaked slot after the cancel would stop the fence download from ever starting.
  auto downloader = makeDownloader(1);
  auto receipt =
      downloader->download(convertibleFor(server.url("/a")), {}, "1", nullptr, nullptr, nullptr,
                           platform::DispatchQueue::main(), recorder.completion("only"));
  ASSERT_TRUE(waitUntil([&] { return server.waiting("/a") == 1; }));
  downloader->cancelRequest(*receipt);
  // With no caller left, the request itself is cancelled and its slot is freed.
  ASSERT_TRUE(waitUntil([&] { return downloader->activeRequestCount() == 0; }));
  const auto requestError = receipt->request()->error();
  // The request's own error marks an explicit cancel, not a network failure.
  EXPECT_TRUE(requestError && requestError->isExplicitlyCancelled());
  // With the one slot free again, a later download runs; its completion comes after anything
  // scheduled before it.
  downloader->download(convertibleFor(server.url("/fence")), {}, "f", nullptr, nullptr, nullptr,
                       platform::DispatchQueue::main(), recorder.completion("fence"));
  ASSERT_TRUE(waitUntil([&] { return recorder.has("fence"); }));
  // Once the fence has completed, every earlier completion has run, so "only" must already have
  // been counted exactly once.
  EXPECT_EQ(recorder.count("only"), 1);
  EXPECT_TRUE(recorder.cancelled("only"));
}

// A download answered from the image cache returns no receipt and still completes asynchronously.
TEST_F(ImageDownloaderTest, ACacheHitGivesNoReceiptAndALaterCompletionWithoutResponse) {
  server.serve("/a", jpeg, "image/jpeg");
  auto downloader = makeDownloader();
  downloader->download(convertibleFor(server.url("/a")), {}, "1", nullptr, nullptr, nullptr,
                       platform::DispatchQueue::main(), recorder.completion("fetch"));
  ASSERT_TRUE(waitUntil([&] { return recorder.has("fetch"); }));
  const auto receipt =
      downloader->download(convertibleFor(server.url("/a")), {}, "2", nullptr, nullptr, nullptr,
                           platform::DispatchQueue::main(), recorder.completion("hit"));
  // No receipt means there is nothing to cancel and no request was made.
  EXPECT_FALSE(receipt);
  // The cache hit is not delivered inside the download call.
  EXPECT_FALSE(recorder.has("hit"));
  ASSERT_TRUE(waitUntil([&] { return recorder.has("hit"); }));
  const ImageDownloadResponse hit = recorder.response("hit");
  ASSERT_TRUE(hit.result);
  // The cached image equals the one the first fetch delivered.
  EXPECT_EQ(*hit.result, *recorder.response("fetch").result);
  ASSERT_TRUE(hit.request);
  EXPECT_EQ(hit.request->url->absoluteString(), server.url("/a"));
  // A cache hit carries the request it was asked for but no HTTP response, body or metrics, and a
  // serialization time of zero.
  EXPECT_FALSE(hit.response);
  EXPECT_FALSE(hit.data);
  EXPECT_FALSE(hit.metrics);
  EXPECT_EQ(hit.serializationDuration, 0);
  // Only the first download reached the server.
  EXPECT_EQ(server.hits("/a"), 1);
}

// A reload-ignoring-cache policy skips the image-cache lookup, so each call gets a receipt and a
// fresh request, yet the result is still stored.
TEST_F(ImageDownloaderTest, ReloadIgnoringLocalDataAlwaysDownloadsAndStillCaches) {
  server.serve("/a", jpeg, "image/jpeg");
  auto downloader = makeDownloader();
  for (const char* tag : {"1", "2"}) {
    auto receipt = downloader->download(
        convertibleFor(server.url("/a"), Policy::reloadIgnoringLocalCacheData), {}, tag, nullptr,
        nullptr, nullptr, platform::DispatchQueue::main(), recorder.completion(tag));
    EXPECT_TRUE(receipt) << tag;
    ASSERT_TRUE(waitUntil([&] { return recorder.has(tag); }));
  }
  // Two hits, one per call, because neither call was answered from the cache.
  EXPECT_EQ(server.hits("/a"), 2);
  // With no cache key given, the image is stored under the URL string.
  EXPECT_TRUE(cache->imageWithIdentifier(server.url("/a")));
}

// With four slots and six held downloads, four start and two wait; the order decides which waiter
// starts when a slot frees.
TEST_F(ImageDownloaderTest, SixDownloadsRunAsFourPlusTwoInPriorityOrder) {
  struct Row {
    Order order;
    // The path that takes the first freed slot: the oldest waiter under fifo, the newest under
    // lifo.
    const char* startsFirst;
    const char* waitsLonger;
  };
  for (const Row& row : {Row{Order::fifo, "/5", "/6"}, Row{Order::lifo, "/6", "/5"}}) {
    SCOPED_TRACE(row.startsFirst);
    // A fresh server and recorder for each row, so holds and hits from the fifo row cannot spill
    // into the lifo row.
    ImageServer local;
    for (int i = 1; i <= 6; ++i) {
      local.serve("/" + std::to_string(i), jpeg, "image/jpeg");
      local.hold("/" + std::to_string(i));
    }
    auto downloader = makeDownloader(4, row.order);
    Recorder done;
    for (int i = 1; i <= 6; ++i) {
      downloader->download(convertibleFor(local.url("/" + std::to_string(i))), {},
                           std::to_string(i), nullptr, nullptr, nullptr,
                           platform::DispatchQueue::main(), done.completion(std::to_string(i)));
    }
    ASSERT_TRUE(waitUntil([&] { return local.inFlight() == 4; }));
    // Four active and two queued, so the slot count, not the server, limits the start.
    EXPECT_EQ(downloader->activeRequestCount(), 4);
    EXPECT_EQ(downloader->queuedRequestCount(), 2u);
    local.release("/1");
    // After /1 finishes, exactly one waiter starts, and it is the one the order chooses.
    ASSERT_TRUE(waitUntil([&] { return local.hits(row.startsFirst) == 1; }));
    EXPECT_EQ(local.hits(row.waitsLonger), 0);
    // Still four active, because the freed slot was taken at once by the waiter.
    EXPECT_EQ(downloader->activeRequestCount(), 4);
    local.releaseAll();
    ASSERT_TRUE(waitUntil([&] { return done.order().size() == 6; }));
    // The server never saw more than four at a time over the whole run.
    EXPECT_EQ(local.maxInFlight(), 4);
    // Each slot is freed before its completions are scheduled.
    EXPECT_EQ(downloader->activeRequestCount(), 0);
  }
}

// A derived downloader whose overrides note each call and hand on to the downloader's own.
class NotingDownloader : public ImageDownloader {
 public:
  // One slot and fifo order, so a second image must go through enqueue and dequeue.
  NotingDownloader(platform::URLSessionConfiguration configuration, ImageRequestCachePtr imageCache)
      : ImageDownloader(makeSession(std::move(configuration)), DownloadPrioritization::fifo, 1,
                        std::move(imageCache)) {}

  std::optional<platform::URLCredential> credential() const override {
    note("credential");
    return ImageDownloader::credential();
  }
  imagecache::ImageResponseSerializerPtr imageResponseSerializer() const override {
    note("imageResponseSerializer");
    return ImageDownloader::imageResponseSerializer();
  }
  void addCredential(platform::URLCredential credential) override {
    note("addCredential");
    ImageDownloader::addCredential(std::move(credential));
  }
  std::optional<imagecache::RequestReceipt> download(
      halyard::URLRequestConvertiblePtr convertible, std::optional<std::string> cacheKey,
      std::string receiptID, imagecache::ImageResponseSerializerPtr serializer,
      imagecache::ImageFilterPtr filter, ProgressHandler progress,
      platform::DispatchQueuePtr progressQueue,
      imagecache::ImageDownloadCompletion completion) override {
    note("download");
    return ImageDownloader::download(
        std::move(convertible), std::move(cacheKey), std::move(receiptID), std::move(serializer),
        std::move(filter), std::move(progress), std::move(progressQueue), std::move(completion));
  }
  ResponseHandlerPtr fetchResponseHandler(const std::string& urlID) const override {
    note("fetchResponseHandler");
    return ImageDownloader::fetchResponseHandler(urlID);
  }
  ResponseHandlerPtr removeResponseHandler(const std::string& urlID) override {
    note("removeResponseHandler");
    return ImageDownloader::removeResponseHandler(urlID);
  }
  void enqueue(const halyard::DataRequestPtr& request) override {
    note("enqueue");
    ImageDownloader::enqueue(request);
  }
  halyard::DataRequestPtr dequeue() override {
    note("dequeue");
    return ImageDownloader::dequeue();
  }

  // Returns how many times a member was reached, read under the same lock the notes take because
  // calls come from several threads.
  int calls(const std::string& member) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(calls_.count(member));
  }

 private:
  // Records one call to the named member; the multiset keeps duplicates so repeated calls are all
  // counted.
  void note(const std::string& member) const {
    std::lock_guard lock(mutex_);
    calls_.insert(member);
  }
  mutable std::mutex mutex_;
  // Mutable so the const overrides can note their calls.
  mutable std::multiset<std::string> calls_;
};

// One download at a time, two images: the second waits its turn and starts when the first is
// handled; each overridden member is reached by the downloader's own steps.
TEST_F(ImageDownloaderTest, ADerivedDownloadersMembersAreReachedByItsOwnSteps) {
  server.serve("/a", jpeg, "image/jpeg");
  server.serve("/b", jpeg, "image/jpeg");
  server.hold("/a");
  auto downloader = std::make_shared<NotingDownloader>(
      configurationWithoutURLCache(),
      imagecache::AutoPurgingImageCache<platform::Image>::make(100'000'000, 60'000'000));
  // Added through the convenience call, which still reaches the overridden addCredential once.
  downloader->addCredentialForUser("painter", "s3cret",
                                   platform::URLCredential::Persistence::forSession);
  const auto receipts = downloader->downloadAll(
      {convertibleFor(server.url("/a")), convertibleFor(server.url("/b"))}, nullptr, nullptr,
      platform::DispatchQueue::main(), recorder.completion("image"));
  ASSERT_EQ(receipts.size(), 2u);
  // Only /a runs; /b waits for the single slot.
  ASSERT_TRUE(waitUntil([&] { return server.inFlight() == 1; }));
  EXPECT_EQ(downloader->queuedRequestCount(), 1u);
  server.release("/a");
  ASSERT_TRUE(waitUntil([&] { return recorder.count("image") == 2; }));
  // Both completions carry the unfiltered 40-wide image.
  EXPECT_EQ(recorder.width("image"), 40);

  struct Row {
    const char* member;
    int calls;
  };
  // The count each member must reach for two images with one slot: one enqueue because only /b
  // found the slot taken, and two of the per-request steps, one for each image.
  const Row rows[] = {
      {"addCredential", 1},
      {"download", 2},
      {"credential", 2},
      {"imageResponseSerializer", 2},
      {"enqueue", 1},
      {"dequeue", 2},
      {"fetchResponseHandler", 2},
      {"removeResponseHandler", 2},
  };
  for (const Row& row : rows)
    EXPECT_EQ(downloader->calls(row.member), row.calls) << row.member;
}

// A filter that waits, bounded, until the test lets it go.
class GatedFilter : public imagecache::ImageFilter {
 public:
  // Holds the gate by reference, so the gate must outlive every filter call.
  explicit GatedFilter(Gate& gate) : gate_(gate) {}
  imagecache::ImageFilterFunction filter() const override {
    // Captures this, so the filter object must stay alive until the returned function has run.
    return [this](ImagePtr image) {
      // Blocks whichever thread runs the filter until the gate opens, holding up handling of the
      // shared response.
      gate_.wait();
      return image;
    };
  }
  std::string identifier() const override { return "gated"; }

 private:
  Gate& gate_;
};

// What a completion finds of its own request: it is no longer active, and the request that was
// waiting for its slot has started. The second caller's filter holds the response's handling
// until the first caller's completion has looked.
TEST_F(ImageDownloaderTest, ACompletionFindsItsRequestNoLongerActive) {
  struct Row {
    const char* name;
    bool another;  // a second address waits for the only slot
    int active;
    std::size_t queued;
  };
  // First row: with nothing waiting, the first completion sees no active and no queued request.
  // Second row: /b took the freed slot, so one is active and none is queued.
  for (const Row& row : {Row{"the only download", false, 0, 0}, Row{"one waiting", true, 1, 0}}) {
    SCOPED_TRACE(row.name);
    server.serve("/a", jpeg, "image/jpeg");
    server.serve("/b", jpeg, "image/jpeg");
    server.hold("/a");
    // Held too, so that the waiting request is still active when the first completion looks,
    // however long that completion takes to be run.
    server.hold("/b");
    // One slot and no image cache, so each row starts its request for /a afresh and /b can only
    // wait.
    auto downloader = makeDownloader(1, Order::fifo, /*withImageCache=*/false);
    Gate looked;
    Recorder done;
    // Holds the active and queued counts the first completion saw, stored so the waiting loop can
    // check them.
    std::optional<std::pair<int, std::size_t>> seen;
    downloader->download(convertibleFor(server.url("/a")), {}, "first", nullptr, nullptr, nullptr,
                         platform::DispatchQueue::main(), [&](const ImageDownloadResponse&) {
                           seen.emplace(downloader->activeRequestCount(),
                                        downloader->queuedRequestCount());
                           // Opening the gate here lets the second caller's filter go on only
                           // after the counts were read.
                           looked.open();
                         });
    // Joins the /a request; its gated filter keeps the response in handling while the first
    // completion runs.
    downloader->download(convertibleFor(server.url("/a")), {}, "second", nullptr,
                         std::make_shared<GatedFilter>(looked), nullptr,
                         platform::DispatchQueue::main(), done.completion("second"));
    if (row.another) {
      downloader->download(convertibleFor(server.url("/b")), {}, "b", nullptr, nullptr, nullptr,
                           platform::DispatchQueue::main(), done.completion("b"));
    }
    server.release("/a");
    ASSERT_TRUE(waitUntil([&] { return seen.has_value(); }));
    EXPECT_EQ(seen->first, row.active);
    EXPECT_EQ(seen->second, row.queued);
    // Released by name: after releaseAll the server would hold nothing in the next row.
    server.release("/b");
    // Both rows wait for every download they started before the next row reuses the server.
    ASSERT_TRUE(waitUntil([&] { return done.has("second") && (!row.another || done.has("b")); }));
  }
}

// Decodes `slow` only when the test lets it go, and counts how many decodes run at once.
class GatedSerializer : public imagecache::ImageResponseSerializer {
 public:
  // Keeps the slow body as bytes so each decode can tell it apart from the fast image.
  GatedSerializer(std::string slow, Gate& gate) : slow_(bytesOf(std::move(slow))), gate_(gate) {}
  ImagePtr decodeImage(const platform::Bytes& data) const override {
    // Counts decodes running now; the loop then raises atMostAtOnce to that value.
    // compare_exchange_weak reloads most when it fails, so if two decodes race at 2 and 3, the
    // peak still ends at 3.
    const int now = ++running;
    for (int most = atMostAtOnce; now > most && !atMostAtOnce.compare_exchange_weak(most, now);) {
    }
    // Only the slow body waits at the gate, so the fast image can decode while slow ones are held.
    if (data == slow_) {
      ++slowStarted;
      gate_.wait();
    }
    auto image = ImageResponseSerializer::decodeImage(data);
    // Decremented after the decode, so a decode that throws never lowers the count.
    --running;
    return image;
  }
  mutable std::atomic<int> running = 0;
  mutable std::atomic<int> atMostAtOnce = 0;
  mutable std::atomic<int> slowStarted = 0;

 private:
  platform::Bytes slow_;
  Gate& gate_;
};

// A picture slow to decode holds back only itself while a decode slot is free; no more than
// the slots decode at once, however many are slow.
TEST_F(ImageDownloaderTest, ASlowDecodeHoldsBackOnlyItself) {
  // A hardware concurrency of 0 clamps to 1. The upper bound is the downloader's own limit on
  // decodes at once.
  const int slots = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1,
                               ImageDownloader::kMaximumConcurrentDecodes);
  struct Row {
    const char* name;
    int slowPictures;
  };
  // First row: one slow picture leaves a free decode slot. Second row: more slow pictures than
  // slots fill every slot and leave two over.
  for (const Row& row : {Row{"one slow picture", 1}, Row{"more than the slots", slots + 2}}) {
    SCOPED_TRACE(row.name);
    const std::string slow = makeJPEG(41, 20);
    Gate gate;
    auto serializer = std::make_shared<GatedSerializer>(slow, gate);
    // One more download slot than slow pictures, so the network never keeps the fast image waiting
    // and only decoding can.
    auto downloader = makeDownloader(row.slowPictures + 1, Order::fifo, /*withImageCache=*/false);
    Recorder done;
    for (int i = 0; i < row.slowPictures; ++i) {
      const std::string path = "/slow" + std::to_string(i);
      server.serve(path, slow, "image/jpeg");
      downloader->download(convertibleFor(server.url(path)), {}, path, serializer, nullptr, nullptr,
                           platform::DispatchQueue::main(), done.completion("slow"));
    }
    // Number of slow decodes expected to be blocked; with 8 slots and 10 slow pictures that is 8.
    const int busy = std::min(row.slowPictures, slots);
    ASSERT_TRUE(waitUntil([&] { return serializer->slowStarted == busy; }));
    // A separate server, so the fast image arrives whatever the first server holds.
    ImageServer fast;
    fast.serve("/fast", jpeg, "image/jpeg");
    downloader->download(convertibleFor(fast.url("/fast")), {}, "fast", serializer, nullptr,
                         nullptr, platform::DispatchQueue::main(), done.completion("fast"));
    // Only when a decode slot is still free must the fast image finish while the slow ones are
    // blocked.
    if (busy < slots) {
      ASSERT_TRUE(waitUntil([&] { return done.has("fast"); }));
      EXPECT_EQ(done.width("fast"), 40);
      EXPECT_EQ(done.count("slow"), 0);
    }
    gate.open();
    ASSERT_TRUE(
        waitUntil([&] { return done.count("slow") == row.slowPictures && done.has("fast"); }));
    // The peak is capped by the slots. For example, one slow and one fast picture with 4 slots
    // gives 2, and with 1 slot gives 1.
    EXPECT_EQ(serializer->atMostAtOnce, std::min(row.slowPictures + 1, slots));
    // A slow picture, built 41 wide, is told apart from the 40-wide fast one.
    EXPECT_EQ(done.width("slow"), 41);
  }
}

// The bound is the downloader's, whatever the hosts: six images on six hosts run as four and
// two, and the two wait in the downloader's order.
TEST_F(ImageDownloaderTest, SixImagesOnSixHostsRunAsFourPlusTwoInPriorityOrder) {
  struct Row {
    Order order;
    // Hosts 4 and 5 are the two queued downloads, since four slots went to hosts 0 to 3.
    int startsFirst;  // index of the host whose image starts when the first one finishes
    int waitsLonger;
  };
  for (const Row& row : {Row{Order::fifo, 4, 5}, Row{Order::lifo, 5, 4}}) {
    SCOPED_TRACE(row.startsFirst);
    std::vector<std::unique_ptr<ImageServer>> hosts;
    auto downloader = makeDownloader(4, row.order);
    Recorder done;
    for (int h = 0; h < 6; ++h) {
      hosts.push_back(std::make_unique<ImageServer>());
      hosts.back()->serve("/a", jpeg, "image/jpeg");
      hosts.back()->hold("/a");
      downloader->download(convertibleFor(hosts.back()->url("/a")), {}, std::to_string(h), nullptr,
                           nullptr, nullptr, platform::DispatchQueue::main(),
                           done.completion(std::to_string(h)));
    }
    // Total hits across all six hosts, which is how many downloads have started.
    const auto started = [&] {
      int total = 0;
      for (const auto& host : hosts)
        total += host->hits("/a");
      return total;
    };
    ASSERT_TRUE(waitUntil([&] { return started() == 4; }));
    EXPECT_EQ(downloader->activeRequestCount(), 4);
    EXPECT_EQ(downloader->queuedRequestCount(), 2u);
    // The queued two have not reached their hosts, so the limit is the downloader's, not per host.
    EXPECT_EQ(hosts[4]->hits("/a") + hosts[5]->hits("/a"), 0);
    // Finishing host 0 frees one slot for the order to give away.
    hosts[0]->releaseAll();
    ASSERT_TRUE(waitUntil([&] { return hosts[row.startsFirst]->hits("/a") == 1; }));
    EXPECT_EQ(hosts[row.waitsLonger]->hits("/a"), 0);
    // The freed slot is refilled at once, so four stay active.
    EXPECT_EQ(downloader->activeRequestCount(), 4);
    for (const auto& host : hosts)
      host->releaseAll();
    ASSERT_TRUE(waitUntil([&] { return done.order().size() == 6; }));
    EXPECT_EQ(started(), 6);
  }
}

// Four slow hosts take every slot; the fifth image, on a host that answers at once, waits for a
// slot and gets one as soon as the slow-transfer rule ends a slow download.
TEST_F(ImageDownloaderTest, ASlotFreedByTheSlowTransferRuleStartsTheNextImage) {
  platform::URLSessionConfiguration configuration = configurationWithoutURLCache();
  // One second instead of the default, so stalled hosts are cut off quickly.
  configuration.lowSpeedSeconds = 1;  // the rule as it stands, only sooner
  // No image cache, and four slots that the four stalled hosts fill.
  auto downloader = ImageDownloader::initWithConfiguration(configuration, Order::fifo, 4, nullptr);
  std::vector<std::unique_ptr<ImageServer>> slow;
  Recorder done;
  for (int h = 0; h < 4; ++h) {
    slow.push_back(std::make_unique<ImageServer>());
    slow.back()->serve("/a", jpeg, "image/jpeg");
    // Held and never released: these hosts send nothing, so only the slow-transfer rule ends their
    // downloads.
    slow.back()->hold("/a");
    downloader->download(convertibleFor(slow.back()->url("/a")), {}, std::to_string(h), nullptr,
                         nullptr, nullptr, platform::DispatchQueue::main(),
                         done.completion("slow"));
  }
  ImageServer fast;
  fast.serve("/fast", jpeg, "image/jpeg");
  downloader->download(convertibleFor(fast.url("/fast")), {}, "fast", nullptr, nullptr, nullptr,
                       platform::DispatchQueue::main(), done.completion("fast"));
  // The fifth image is queued behind the four stalled ones.
  EXPECT_EQ(downloader->queuedRequestCount(), 1u);
  ASSERT_TRUE(waitUntil([&] { return done.has("fast"); }));
  EXPECT_EQ(done.width("fast"), 40);
  // The fifth started only once the rule had ended a slow download, whose failure was scheduled
  // before the fifth was resumed.
  ASSERT_EQ(done.order().front(), "slow");
  // An ended slow download has no image.
  EXPECT_FALSE(done.response("slow").result);
  ASSERT_TRUE(waitUntil([&] { return done.count("slow") == 4; }));
  for (const auto& server : slow)
    EXPECT_EQ(server->hits("/a"), 1);
  // Every slot is eventually given back, including those of the four failed downloads.
  EXPECT_TRUE(waitUntil([&] { return downloader->activeRequestCount() == 0; }));
}

// Filters are matched by identifier, not by object: three callers using two filter objects named
// "same" share one run.
TEST_F(ImageDownloaderTest, OneFilterIdentifierRunsOnce) {
  server.serve("/a", jpeg, "image/jpeg");
  server.hold("/a");
  auto downloader = makeDownloader();
  auto one = std::make_shared<TestFilter>("same", 3);
  auto other = std::make_shared<TestFilter>("same", 3);
  for (const auto& [tag, filter] :
       {std::pair{"1", one}, std::pair{"2", other}, std::pair{"3", one}}) {
    downloader->download(convertibleFor(server.url("/a")), {}, tag, nullptr, filter, nullptr,
                         platform::DispatchQueue::main(), recorder.completion(tag));
  }
  server.release("/a");
  ASSERT_TRUE(waitUntil([&] { return recorder.order().size() == 3; }));
  // One run in total whichever object ran, and every caller still gets the 37-wide result.
  EXPECT_EQ(one->runs() + other->runs(), 1);
  for (const char* tag : {"1", "2", "3"})
    EXPECT_EQ(recorder.width(tag), 37) << tag;
}

TEST_F(ImageDownloaderTest, TwoUnbuildableConvertiblesShareOneRequest) {
  // Until the session's root queue is let go, the first request cannot even fail, so it is
  // still in flight when the second download comes. A held download keeps the only slot, so
  // both wait in the queue, which they must leave when they fail there.
  auto rootQueue = platform::DispatchQueue::serial("org.tovarine.test.root");
  Gate rootHeld;
  rootQueue->async([&] { rootHeld.wait(); });
  auto session = halyard::Session::initWithConfiguration(
      configurationWithoutURLCache(),
      std::make_shared<halyard::SessionDelegate>(platform::FileManager::defaultManager()),
      rootQueue,
      /*startRequestsImmediately=*/false);
  server.serve("/busy", jpeg, "image/jpeg");
  server.hold("/busy");
  // One slot, taken by the held /busy download.
  auto downloader = ImageDownloader::initWithSession(session, Order::fifo, 1, nullptr);
  downloader->download(convertibleFor(server.url("/busy")), {}, "busy", nullptr, nullptr, nullptr,
                       platform::DispatchQueue::main(), recorder.completion("busy"));
  auto r1 =
      downloader->download(std::make_shared<const Unbuildable>(), {}, "1", nullptr, nullptr,
                           nullptr, platform::DispatchQueue::main(), recorder.completion("1"));
  // A second unbuildable joins the first one's request, as shared requests do for equal addresses.
  auto r2 =
      downloader->download(std::make_shared<const Unbuildable>(), {}, "2", nullptr, nullptr,
                           nullptr, platform::DispatchQueue::main(), recorder.completion("2"));
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->request(), r2->request());
  // Unblocks the root queue so the queued request can try to build its URL request and fail.
  rootHeld.open();
  ASSERT_TRUE(waitUntil([&] { return recorder.has("1") && recorder.has("2"); }));
  for (const char* tag : {"1", "2"}) {
    const auto response = recorder.response(tag);
    ASSERT_FALSE(response.result) << tag;
    ASSERT_TRUE(response.result.error().underlyingError()) << tag;
    // Both callers see the create-URL-request failure from the throwing convertible.
    EXPECT_TRUE(response.result.error().underlyingError()->isCreateURLRequestFailed()) << tag;
  }
  // The failed request has left the queue instead of staying behind as a stale entry.
  ASSERT_TRUE(waitUntil([&] { return downloader->queuedRequestCount() == 0; }));
  server.release("/busy");
  // /busy still completes after the queued request failed.
  ASSERT_TRUE(waitUntil([&] { return recorder.has("busy"); }));
  EXPECT_TRUE(waitUntil([&] { return downloader->activeRequestCount() == 0; }));
}

// downloadAll returns receipts only for the addresses it had to fetch, in the order given; cache
// hits get none but still complete.
TEST_F(ImageDownloaderTest, DownloadAllGivesReceiptsForWhatWasNotCachedInOrder) {
  for (const char* path : {"/x", "/y", "/z"})
    server.serve(path, jpeg, "image/jpeg");
  auto downloader = makeDownloader();
  // Warms the cache with /y so that downloadAll finds it there.
  downloader->download(convertibleFor(server.url("/y")), {}, "warm", nullptr, nullptr, nullptr,
                       platform::DispatchQueue::main(), recorder.completion("warm"));
  ASSERT_TRUE(waitUntil([&] { return recorder.has("warm"); }));
  const auto receipts = downloader->downloadAll(
      {convertibleFor(server.url("/x")), convertibleFor(server.url("/y")),
       convertibleFor(server.url("/z"))},
      nullptr, nullptr, platform::DispatchQueue::main(), recorder.completion("all"));
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0].request()->convertible()->toURLRequest().url->absoluteString(),
            server.url("/x"));
  EXPECT_EQ(receipts[1].request()->convertible()->toURLRequest().url->absoluteString(),
            server.url("/z"));
  // Each fetched address gets its own receipt ID.
  EXPECT_NE(receipts[0].receiptID(), receipts[1].receiptID());
  // Three completions: two downloads and the cache hit.
  ASSERT_TRUE(waitUntil([&] { return recorder.count("all") == 3; }));
}

// ---- Outcomes callers see -----------------------------------------------------------------------

// The client error inside a failure, or none.
std::optional<HalyardError> underlying(const ImageDownloadResponse& response) {
  // A success has no underlying error, so nothing is returned.
  if (response.result) return std::nullopt;
  return response.result.error().underlyingError();
}

// True only when the failure is a custom serialization failure wrapping an image decoding error;
// any other kind at any step gives false.
bool carriesImageSerializationFailure(const HalyardError& error) {
  const auto* failed = error.as<HalyardError::ResponseSerializationFailed>();
  if (!failed) return false;
  const auto* custom =
      std::get_if<HalyardError::ResponseSerializationFailureReason::CustomSerializationFailed>(
          &failed->reason.storage);
  const auto* image =
      custom ? dynamic_cast<const HalyardImageError*>(custom->error.get()) : nullptr;
  return image && image->isDecodingFailure();
}

TEST_F(ImageDownloaderTest, FailuresReachCallersAsTheClientsErrors) {
  server.serve("/missing", "gone", "text/plain", 404);
  server.serve("/html", "<p>hello</p>", "text/html");
  server.serve("/broken", "certainly not a picture", "image/png");
  // Gets a port that had a server and then none: the server's scope ends at once, so connecting
  // there later fails.
  int closedPort = 0;
  {
    ImageServer closed;
    // Strips the fixed scheme-and-host prefix; stoi reads the digits and stops at the first
    // character that is not one.
    closedPort = std::stoi(closed.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  struct Row {
    std::string address;
    std::function<bool(const HalyardError&)> expected;
  };
  // Each row pairs an address with a check of the error the caller must see: a rejected 404, a
  // refused content type, a body that will not decode, and a connection that fails.
  const std::vector<Row> rows = {
      {server.url("/missing"), [](const HalyardError& e) { return e.rejectedStatusCode() == 404; }},
      {server.url("/html"),
       [](const HalyardError& e) { return e.receivedContentType() == "text/html"; }},
      {server.url("/broken"), carriesImageSerializationFailure},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/a",
       [](const HalyardError& e) { return e.isSessionTaskFailed(); }},
  };
  auto downloader = makeDownloader();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    downloader->download(convertibleFor(row.address), {}, row.address, nullptr, nullptr, nullptr,
                         platform::DispatchQueue::main(), recorder.completion(row.address));
    // Each row finishes before the next starts, so recorder entries never overlap.
    ASSERT_TRUE(waitUntil([&] { return recorder.has(row.address); }));
    const auto error = underlying(recorder.response(row.address));
    ASSERT_TRUE(error);
    // The error's debug description is shown if the check fails.
    EXPECT_TRUE(row.expected(*error)) << error->debugDescription();
  }
}

// The image is in the cache before the completion runs, so a download started from inside the
// completion is a cache hit.
TEST_F(ImageDownloaderTest, AnImageIsCachedBeforeItsCompletionAndADownloadFromThereHitsTheCache) {
  server.serve("/a", jpeg, "image/jpeg");
  auto downloader = makeDownloader();
  bool cachedAtCompletion = false;
  // The outer optional records that the completion ran; the inner one is the receipt it got, empty
  // for a cache hit.
  std::optional<std::optional<imagecache::RequestReceipt>> secondReceipt;
  downloader->download(convertibleFor(server.url("/a")), {}, "1", nullptr, nullptr, nullptr,
                       platform::DispatchQueue::main(), [&](const ImageDownloadResponse& response) {
                         cachedAtCompletion =
                             cache->imageForRequest(*response.request, std::nullopt) != nullptr;
                         secondReceipt = downloader->download(
                             convertibleFor(server.url("/a")), {}, "2", nullptr, nullptr, nullptr,
                             platform::DispatchQueue::main(), recorder.completion("again"));
                       });
  ASSERT_TRUE(waitUntil([&] { return recorder.has("again"); }));
  EXPECT_TRUE(cachedAtCompletion);
  ASSERT_TRUE(secondReceipt);
  // No receipt: the second download found the cached image.
  EXPECT_FALSE(*secondReceipt);
  // The server was reached only by the first download.
  EXPECT_EQ(server.hits("/a"), 1);
}

// `responseAsImage` makes a serializer of its own, so only the downloader reaches a subclass.
TEST_F(ImageDownloaderTest, ASubclassesDecoderIsUsedByTheDownloaderNotByResponseAsImage) {
  server.serve("/a", jpeg, "image/jpeg");
  server.serve("/b", jpeg, "image/jpeg");
  server.serve("/c", jpeg, "image/jpeg");
  auto byDefault = std::make_shared<CountingSerializer>();
  auto perCall = std::make_shared<CountingSerializer>();
  auto downloader = makeDownloader();
  // Sets the downloader's default serializer for calls that pass none.
  downloader->setImageResponseSerializer(byDefault);
  EXPECT_EQ(downloader->imageResponseSerializer(), byDefault);
  downloader->download(convertibleFor(server.url("/a")), {}, "a", nullptr, nullptr, nullptr,
                       platform::DispatchQueue::main(), recorder.completion("a"));
  // A serializer passed with the call takes over from the default for this download only.
  downloader->download(convertibleFor(server.url("/b")), {}, "b", perCall, nullptr, nullptr,
                       platform::DispatchQueue::main(), recorder.completion("b"));
  std::optional<halyard::DataResponse<ImagePtr>> plain;
  auto session = halyard::Session::initWithConfiguration();
  auto request = session->makeDataRequestFromParameters(halyard::URLConvertible(server.url("/c")));
  // responseAsImage with a null serializer decodes with one of its own, so neither counting
  // serializer sees /c.
  imagecache::responseAsImage(*request, nullptr,
                              [&](const halyard::DataResponse<ImagePtr>& r) { plain = r; });
  ASSERT_TRUE(
      waitUntil([&] { return recorder.has("a") && recorder.has("b") && plain.has_value(); }));
  EXPECT_EQ(byDefault->decodes, 1);
  EXPECT_EQ(perCall->decodes, 1);
  // Two decodes in all: one for /a by the default and one for /b by the per-call serializer, none
  // for /c.
  EXPECT_EQ(byDefault->decodes + perCall->decodes, 2);
  ASSERT_TRUE(plain->result);
  EXPECT_EQ((*plain->result)->width(), 40);
}

TEST_F(ImageDownloaderTest, EachFormatArrivesDecodedOnTheMainQueueAndSitsInTheCache) {
  // A 24 by 16 test picture with transparency, encoded into each still format below.
  const graphics_test::Picture picture = graphics_test::tiledPicture(24, 16, 4, true);
  graphics_test::GifSpec gif{12, 10, {{255, 0, 0, 255}, {0, 0, 255, 255}}, {}};
  // One frame covering the 12 by 10 canvas; its 120 index bytes fill every pixel, one byte each.
  gif.frames.push_back({0, 0, 12, 10, false, {}, std::vector<std::uint8_t>(120, 1), -1});
  struct Row {
    std::string path, type;
    graphics_test::Bytes body;
    int width, height;
  };
  // Each row's width and height are what the decoded image must report.
  const std::vector<Row> rows = {
      {"/p.png", "image/png", graphics_test::encodePng(picture), 24, 16},
      {"/p.jpg", "image/jpeg", graphics_test::encodeJpeg(picture), 24, 16},
      {"/p.gif", "image/gif", graphics_test::encodeGif(gif), 12, 10},
      {"/p.webp", "image/webp", graphics_test::encodeWebp(picture, true, true), 24, 16},
      {"/p.avif", "image/avif",
       graphics_test::encodeHeif(picture, false, graphics_test::HeifCodec::av1), 24, 16},
  };
  auto downloader = makeDownloader();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    server.serve(row.path, std::string(row.body.begin(), row.body.end()), row.type);
    bool onMain = false;
    std::optional<ImageDownloadResponse> received;
    downloader->download(convertibleFor(server.url(row.path)), {}, row.path, nullptr, nullptr,
                         nullptr, platform::DispatchQueue::main(),
                         [&](const ImageDownloadResponse& response) {
                           // Records whether the completion ran on the main queue, checked after
                           // waiting.
                           onMain = platform::DispatchQueue::main()->isCurrent();
                           received = response;
                         });
    ASSERT_TRUE(waitUntil([&] { return received.has_value(); }));
    EXPECT_TRUE(onMain);
    ASSERT_TRUE(received->result && *received->result);
    EXPECT_EQ((*received->result)->width(), row.width);
    EXPECT_EQ((*received->result)->height(), row.height);
    // The cache holds the same image object that was delivered, not a copy.
    EXPECT_EQ(cache->imageForRequest(*received->request, std::nullopt), *received->result);
  }
}

// JPEG XL pictures arrive as the pictures they hold (an animation as its first frame); one whose
// header claims a hostile size fails without pixel storage.
TEST_F(ImageDownloaderTest, JpegXlPicturesArriveDecodedAndHostileOnesFail) {
  const graphics_test::Picture opaque = graphics_test::tiledPicture(24, 16, 4, false);
  const graphics_test::Picture translucent = graphics_test::tiledPicture(24, 16, 4, true);
  struct Row {
    std::string path;
    graphics_test::Bytes body;
    // A null pointer marks a row whose download must fail.
    const graphics_test::Picture* expected;  // none: the download fails
  };
  const std::vector<Row> rows = {
      {"/still.jxl", graphics_test::encodeJxl({{opaque}}), &opaque},
      {"/alpha.jxl", graphics_test::encodeJxl({{translucent}, true}), &translucent},
      {"/animated.jxl", graphics_test::encodeJxl({{translucent, opaque}, true}), &translucent},
      {"/huge.jxl", graphics_test::jxlHeaderOnly(100'000, 100'000), nullptr},
  };
  auto downloader = makeDownloader();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    server.serve(row.path, std::string(row.body.begin(), row.body.end()), "image/jxl");
    // A global count of pixel allocations made by decoding, read before the download; it must not
    // grow for the hostile file.
    const std::uint64_t allocationsBefore = platform::imageDecodingPixelAllocations();
    downloader->download(convertibleFor(server.url(row.path)), {}, row.path, nullptr, nullptr,
                         nullptr, platform::DispatchQueue::main(), recorder.completion(row.path));
    ASSERT_TRUE(waitUntil([&] { return recorder.has(row.path); }));
    const ImageDownloadResponse& response = recorder.response(row.path);
    if (!row.expected) {
      const auto error = underlying(response);
      ASSERT_TRUE(error);
      EXPECT_TRUE(carriesImageSerializationFailure(*error)) << error->debugDescription();
      // The decoder refused the claimed size before allocating pixel storage.
      EXPECT_EQ(platform::imageDecodingPixelAllocations(), allocationsBefore);
      continue;
    }
    ASSERT_TRUE(response.result && *response.result);
    const platform::Image& image = **response.result;
    ASSERT_EQ(image.width(), row.expected->width);
    ASSERT_EQ(image.height(), row.expected->height);
    int mismatches = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        // Decoded pixels come out premultiplied, so each expected pixel is premultiplied before
        // comparing.
        mismatches += graphics_test::pixelAt(image, x, y) !=
                      graphics_test::premultiplied(row.expected->at(x, y));
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST_F(ImageDownloaderTest, ASmallPNGClaimingAHugePictureFailsAtOnce) {
  // A small file whose header claims 100000 by 100000, so a decoder that trusted it would have to
  // allocate storage for the whole picture.
  server.serve("/bomb.png", makePNGHeaderClaiming(100'000, 100'000), "image/png");
  auto downloader = makeDownloader();
  const std::uint64_t allocationsBefore = platform::imageDecodingPixelAllocations();
  downloader->download(convertibleFor(server.url("/bomb.png")), {}, "bomb", nullptr, nullptr,
                       nullptr, platform::DispatchQueue::main(), recorder.completion("bomb"));
  ASSERT_TRUE(waitUntil([&] { return recorder.has("bomb"); }));
  const auto error = underlying(recorder.response("bomb"));
  ASSERT_TRUE(error);
  EXPECT_TRUE(carriesImageSerializationFailure(*error)) << error->debugDescription();
  // The allocation count did not move, so the failure came from the header alone.
  EXPECT_EQ(platform::imageDecodingPixelAllocations(), allocationsBefore);
}

// What awaiting an image task gives: the width, or the failure's kind.
platform::Task<std::string> awaitImage(halyard::DataTask<ImagePtr> task) {
  try {
    const ImagePtr image = co_await task.value();
    // A null image, as a 204 response gives, becomes "empty"; otherwise the width as text.
    co_return image->isNull() ? std::string("empty") : std::to_string(image->width());
  } catch (const HalyardError& error) {
    // A content-type rejection is told apart from every other failure.
    co_return error.receivedContentType() ? "content type" : "other failure";
  }
}

TEST_F(ImageDownloaderTest, APublisherAndATaskOfARequestsImage) {
  server.serve("/a", jpeg, "image/jpeg");
  server.serve("/html", "<p>no</p>", "text/html");
  // An answer with status 204 and no body.
  server.route("/nothing",
               [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  struct Row {
    const char* path;
    std::string expected;
  };
  auto session = halyard::Session::initWithConfiguration();
  // Each row is checked both by awaiting the image task and through the publisher; both must give
  // the same text.
  for (const Row& row : {Row{"/a", "40"}, Row{"/html", "content type"}, Row{"/nothing", "empty"}}) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(platform::waitFor(awaitImage(imagecache::imageTask(
                                    session->makeDataRequestFromParameters(server.url(row.path)))),
                                20),
              row.expected);
    std::optional<std::string> published;
    auto cancellable =
        imagecache::imagePublisher(session->makeDataRequestFromParameters(server.url(row.path)))
            .result()
            .sink([](platform::Completion<platform::Never>) {},
                  [&](std::expected<ImagePtr, HalyardError> result) {
                    if (!result) {
                      // Only the content-type row fails in this table, so the other failure text
                      // is never compared.
                      published = result.error().receivedContentType() ? "content type" : "other";
                    } else {
                      published =
                          (*result)->isNull() ? "empty" : std::to_string((*result)->width());
                    }
                  });
    ASSERT_TRUE(waitUntil([&] { return published.has_value(); }));
    EXPECT_EQ(*published, row.expected);
  }
}

// ---- Credentials and progress -------------------------------------------------------------------

TEST_F(ImageDownloaderTest, BasicAuthenticationIsAnsweredWithTheDownloadersCredential) {
  // The exact header value the route accepts; anything else gets a 401 challenge.
  const std::string expected = std::string("Basic cGFpbnRlcjpzM2NyZXQ=");
  server.route("/private", [&](const httplib::Request& request, httplib::Response& response) {
    // A request without the header gets the challenge first, which the downloader must answer with
    // its stored credential.
    if (request.get_header_value("Authorization") != expected) {
      response.status = 401;
      response.set_header("WWW-Authenticate", "Basic realm=\"pictures\"");
      response.set_content("who are you", "text/plain");
      return;
    }
    response.set_content(jpeg, "image/jpeg");
  });
  auto downloader = makeDownloader();
  downloader->addCredentialForUser("painter", "s3cret",
                                   platform::URLCredential::Persistence::forSession);
  // The credential was stored and can be read back.
  ASSERT_TRUE(downloader->credential());
  downloader->download(convertibleFor(server.url("/private")), {}, "1", nullptr, nullptr, nullptr,
                       platform::DispatchQueue::main(), recorder.completion("private"));
  ASSERT_TRUE(waitUntil([&] { return recorder.has("private"); }));
  EXPECT_EQ(recorder.width("private"), 40);
  // The last Authorization header the server saw is the one the route accepts.
  EXPECT_EQ(server.lastAuthorization(), expected);
}

TEST_F(ImageDownloaderTest, AChunkedImageReportsProgressOnTheProgressQueue) {
  // A 400 by 300 JPEG, large enough to arrive in many 1 KiB chunks.
  const std::string big = makeJPEG(400, 300);
  server.route("/chunked", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(
        "image/jpeg", [&big](std::size_t offset, httplib::DataSink& sink) {
          // The provider is called with the offset reached so far; at or past the end it closes
          // the stream.
          if (offset >= big.size()) {
            sink.done();
            return true;
          }
          // Sends at most 1024 bytes, fewer for the last piece: a 5000-byte body goes as four full
          // chunks and one of 904 bytes.
          return sink.write(big.data() + offset, std::min<std::size_t>(1024, big.size() - offset));
        });
  });
  auto progressQueue = platform::DispatchQueue::serial("org.tovarine.test.progress");
  std::atomic<int> reports = 0;
  std::atomic<int> offQueue = 0;
  std::atomic<std::int64_t> lastCompleted = 0;
  auto downloader = makeDownloader();
  downloader->download(
      convertibleFor(server.url("/chunked")), {}, "1", nullptr, nullptr,
      [&](const halyard::ProgressPtr& progress) {
        ++reports;
        // Counts reports that ran anywhere but the progress queue given with the download.
        if (!progressQueue->isCurrent()) ++offQueue;
        lastCompleted = progress->completedUnitCount();
      },
      progressQueue, recorder.completion("chunked"));
  ASSERT_TRUE(waitUntil([&] { return recorder.has("chunked"); }));
  // An empty sync on the serial queue waits until every report posted before it has run, so the
  // counters are final.
  progressQueue->sync([] {});
  EXPECT_EQ(recorder.width("chunked"), 400);
  EXPECT_GT(reports, 0);
  EXPECT_EQ(offQueue, 0);
  // The last report counts the whole body.
  EXPECT_EQ(lastCompleted, static_cast<std::int64_t>(big.size()));
}

// ---- Faults that must not come back -------------------------------------------------------------

bool endedAtTheBound(const ImageDownloadResponse& response) {
  // True only for a session task failure whose wrapped URL error says the body passed the maximum
  // length.
  const auto error = underlying(response);
  if (!error || !error->isSessionTaskFailed()) return false;
  const auto* urlError = dynamic_cast<const platform::URLError*>(error->wrappedError().get());
  return urlError && urlError->code() == platform::URLError::Code::dataLengthExceedsMaximum;
}

TEST_F(ImageDownloaderTest, BodiesBeyondTheBoundAreRefused) {
  // 100 MiB, declared up front as the response length.
  constexpr std::size_t kDeclared = 100u * 1024 * 1024;
  std::atomic<std::size_t> declaredSent = 0;
  server.route("/declared", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(
        kDeclared, "image/jpeg",
        [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // Streams 64 KiB blocks and records how far the server got.
          static const std::string block(64 * 1024, 'x');
          const std::size_t size = std::min(length, block.size());
          declaredSent = offset + size;
          return sink.write(block.data(), size);
        });
  });
  server.route("/endless", [](const httplib::Request&, httplib::Response& response) {
    // A chunked body with no declared length that never ends, 256 KiB at a time.
    response.set_chunked_content_provider("image/jpeg", [](std::size_t, httplib::DataSink& sink) {
      static const std::string block(256 * 1024, 'y');
      return sink.write(block.data(), block.size());
    });
  });
  auto downloader = makeDownloader();
  for (const char* path : {"/declared", "/endless"}) {
    SCOPED_TRACE(path);
    downloader->download(convertibleFor(server.url(path)), {}, path, nullptr, nullptr, nullptr,
                         platform::DispatchQueue::main(), recorder.completion(path));
    // Longer wait, because the endless body is cut only after enough data arrives.
    ASSERT_TRUE(waitUntil([&] { return recorder.has(path); }, 60));
    EXPECT_TRUE(endedAtTheBound(recorder.response(path)));
    const auto data = recorder.response(path).data;
    // Whatever body data the response keeps stays within the downloader's default maximum.
    EXPECT_LE(data ? data->size() : 0u,
              static_cast<std::size_t>(ImageDownloader::kDefaultMaximumBodyBytes));
  }
  // Refused at the head: far less than the declared length was ever asked for.
  EXPECT_LT(declaredSent.load(), kDeclared / 2);
}

TEST_F(ImageDownloaderTest, AWithdrawnQueuedRequestLeavesTheQueueAndIsNeverCounted) {
  server.serve("/running", jpeg, "image/jpeg");
  server.serve("/queued", jpeg, "image/jpeg");
  server.serve("/later", jpeg, "image/jpeg");
  server.hold("/running");
  // Held so that `/later` is still running when its slot is counted: an answer served at once
  // frees the slot on the downloader's own queue before the test could look.
  server.hold("/later");
  // One slot, held by /running, so /queued must wait in the queue.
  auto downloader = makeDownloader(1);
  downloader->download(convertibleFor(server.url("/running")), {}, "r", nullptr, nullptr, nullptr,
                       platform::DispatchQueue::main(), recorder.completion("running"));
  auto queued =
      downloader->download(convertibleFor(server.url("/queued")), {}, "q", nullptr, nullptr,
                           nullptr, platform::DispatchQueue::main(), recorder.completion("queued"));
  EXPECT_EQ(downloader->queuedRequestCount(), 1u);
  downloader->cancelRequest(*queued);
  // Withdrawing the only caller of a queued request removes it from the queue during the call.
  EXPECT_EQ(downloader->queuedRequestCount(), 0u);
  // The queued request never held a slot, so the active count is unchanged.
  EXPECT_EQ(downloader->activeRequestCount(), 1);
  ASSERT_TRUE(waitUntil([&] { return recorder.has("queued"); }));
  EXPECT_TRUE(recorder.cancelled("queued"));
  // The withdrawn request's own completion must neither free the running one's slot nor start
  // anything.
  EXPECT_EQ(downloader->activeRequestCount(), 1);
  server.release("/running");
  ASSERT_TRUE(waitUntil([&] { return recorder.has("running"); }));
  ASSERT_TRUE(waitUntil([&] { return downloader->activeRequestCount() == 0; }));
  downloader->download(convertibleFor(server.url("/later")), {}, "l", nullptr, nullptr, nullptr,
                       platform::DispatchQueue::main(), recorder.completion("later"));
  // The new download is counted as active right after the call returns.
  EXPECT_EQ(downloader->activeRequestCount(), 1);
  server.release("/later");
  ASSERT_TRUE(waitUntil([&] { return recorder.has("later"); }));
  ASSERT_TRUE(waitUntil([&] { return downloader->activeRequestCount() == 0; }));
  // The withdrawn caller was completed exactly once over the whole run.
  EXPECT_EQ(recorder.count("queued"), 1);
}

// A receipt whose request was already withdrawn must not cancel a later request made with the same
// receipt ID.
TEST_F(ImageDownloaderTest, AStaleReceiptWithdrawsNobody) {
  server.serve("/a", jpeg, "image/jpeg");
  server.hold("/a");
  auto downloader = makeDownloader();
  auto old =
      downloader->download(convertibleFor(server.url("/a")), {}, "same", nullptr, nullptr, nullptr,
                           platform::DispatchQueue::main(), recorder.completion("old"));
  // Withdraws the only caller, cancelling the first request.
  downloader->cancelRequest(*old);
  auto fresh =
      downloader->download(convertibleFor(server.url("/a")), {}, "same", nullptr, nullptr, nullptr,
                           platform::DispatchQueue::main(), recorder.completion("fresh"));
  ASSERT_TRUE(fresh);
  // The next download with the same ID gets a new request instead of the cancelled one.
  EXPECT_NE(fresh->request(), old->request());
  // Cancelling through the stale receipt again leaves the new request running.
  downloader->cancelRequest(*old);
  server.releaseAll();
  ASSERT_TRUE(waitUntil([&] { return recorder.has("old") && recorder.has("fresh"); }));
  EXPECT_TRUE(recorder.cancelled("old"));
  EXPECT_EQ(recorder.width("fresh"), 40);
  // The new request was not cancelled along the way.
  EXPECT_FALSE(fresh->request()->isCancelled());
}

TEST_F(ImageDownloaderTest, AFailingFilterFailsOnlyItsOwnCallers) {
  server.serve("/a", jpeg, "image/jpeg");
  server.hold("/a");
  // One slot, which must be free again after the filter failures.
  auto downloader = makeDownloader(1);
  // A filter that throws and one that yields nothing, beside a normal filter and a caller with
  // none.
  auto throwing = std::make_shared<TestFilter>("throws", 0, TestFilter::Mode::throwing);
  auto nothing = std::make_shared<TestFilter>("nothing", 0, TestFilter::Mode::nothing);
  auto fine = std::make_shared<TestFilter>("fine", 5);
  const std::vector<std::pair<std::string, imagecache::ImageFilterPtr>> callers = {
      {"throws", throwing}, {"fine", fine}, {"nothing", nothing}, {"plain", nullptr}};
  for (const auto& [tag, filter] : callers) {
    downloader->download(convertibleFor(server.url("/a")), {}, tag, nullptr, filter, nullptr,
                         platform::DispatchQueue::main(), recorder.completion(tag));
  }
  server.release("/a");
  ASSERT_TRUE(waitUntil([&] { return recorder.order().size() == 4; }));
  // Both failing filters surface as custom serialization failures carrying an error.
  for (const char* tag : {"throws", "nothing"}) {
    SCOPED_TRACE(tag);
    const auto error = underlying(recorder.response(tag));
    ASSERT_TRUE(error);
    const auto* failed = error->as<HalyardError::ResponseSerializationFailed>();
    ASSERT_TRUE(failed);
    const auto* custom =
        std::get_if<HalyardError::ResponseSerializationFailureReason::CustomSerializationFailed>(
            &failed->reason.storage);
    ASSERT_TRUE(custom && custom->error);
    // A failed filter stores nothing under its identifier.
    EXPECT_FALSE(cache->imageForRequest(*recorder.response(tag).request, std::string(tag)));
  }
  // The thrown message passes through to the wrapped error's description.
  EXPECT_NE(underlying(recorder.response("throws"))
                ->wrappedError()
                ->localizedDescription()
                .find("filter throws broke"),
            std::string::npos);
  // The other callers of the same response are unaffected: 40 less 5 gives 35, and the unfiltered
  // one stays 40.
  EXPECT_EQ(recorder.width("fine"), 35);
  EXPECT_EQ(recorder.width("plain"), 40);
  EXPECT_TRUE(cache->imageForRequest(*recorder.response("fine").request, std::string("fine")));
  // The slot is free again for the next download.
  ASSERT_TRUE(waitUntil([&] { return downloader->activeRequestCount() == 0; }));
}

// A 204 gives an empty image that is delivered but never cached, so a second call downloads again.
TEST_F(ImageDownloaderTest, AnEmptyAnswerIsDeliveredButNotCached) {
  server.route("/nothing",
               [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  auto downloader = makeDownloader();
  for (const char* tag : {"1", "2"}) {
    const auto receipt =
        downloader->download(convertibleFor(server.url("/nothing")), {}, tag, nullptr, nullptr,
                             nullptr, platform::DispatchQueue::main(), recorder.completion(tag));
    // Both calls get a receipt, so neither was answered from the cache.
    EXPECT_TRUE(receipt) << tag;
    ASSERT_TRUE(waitUntil([&] { return recorder.has(tag); }));
    const auto response = recorder.response(tag);
    ASSERT_TRUE(response.result && *response.result) << tag;
    EXPECT_TRUE((*response.result)->isNull()) << tag;
  }
  EXPECT_EQ(server.hits("/nothing"), 2);
  // The image cache holds no memory after two empty answers.
  EXPECT_EQ(cache->usedMemory(), 0u);
}

TEST_F(ImageDownloaderTest, ACacheKeyHoldsTheImageOfTheCallerThatGaveIt) {
  server.serve("/a", jpeg, "image/jpeg");
  server.hold("/a");
  auto downloader = makeDownloader();
  auto narrow = std::make_shared<TestFilter>("narrow", 10);
  // The first caller's key names the cache entry for the unfiltered image.
  downloader->download(convertibleFor(server.url("/a")), std::string("avatar"), "1", nullptr,
                       nullptr, nullptr, platform::DispatchQueue::main(),
                       recorder.completion("keyed"));
  // A joiner with a filter and no key; its filtered result is cached under the request and the
  // filter's identifier.
  downloader->download(convertibleFor(server.url("/a")), {}, "2", nullptr, narrow, nullptr,
                       platform::DispatchQueue::main(), recorder.completion("joiner"));
  server.release("/a");
  ASSERT_TRUE(waitUntil([&] { return recorder.has("keyed") && recorder.has("joiner"); }));
  const ImagePtr keyed = cache->imageWithIdentifier("avatar");
  ASSERT_TRUE(keyed);
  // The keyed entry is the full 40-wide image, not the joiner's filtered one.
  EXPECT_EQ(keyed->width(), 40);
  const ImagePtr joined =
      cache->imageForRequest(*recorder.response("joiner").request, std::string("narrow"));
  ASSERT_TRUE(joined);
  // The joiner's entry is its own, 30 wide after its filter narrowed the image by 10.
  EXPECT_EQ(joined->width(), 30);
}

// A caller's filter that is Sizable and names no identifier: it crops the image to its target
// width, so two sizes make two different images.
class CropToWidth : public imagecache::ImageFilter, public imagecache::Sizable {
 public:
  explicit CropToWidth(double width) : width_(width) {}
  // Height 20 is fixed; only the width varies, and that alone must keep two entries apart.
  imagecache::ImageSize targetSize() const override { return {width_, 20}; }
  imagecache::ImageFilterFunction filter() const override {
    return [width = static_cast<int>(width_)](ImagePtr image) -> ImagePtr {
      // Views the leading columns of the same pixels at the original row stride and passes the
      // source image as owner, so no pixels are copied.
      auto cropped = platform::Image::wrap(image->pixels(), width, image->height(),
                                           image->bytesPerRow(), image, image->pixelFormat());
      // A failed wrap yields a null image.
      return cropped ? std::make_shared<const platform::Image>(*cropped) : nullptr;
    };
  }

 private:
  double width_;
};

TEST_F(ImageDownloaderTest, TwoSizesOfOneURLAreCachedApart) {
  server.serve("/a", jpeg, "image/jpeg");
  auto downloader = makeDownloader();
  struct Row {
    const char* tag;
    double width;
    // Rows one and two download; rows three and four must be served from the cache by target size.
    bool downloads;  // false: answered from the image cache
  };
  for (const Row& row : {Row{"narrow", 10, true}, Row{"wide", 30, true},
                         Row{"narrowAgain", 10, false}, Row{"wideAgain", 30, false}}) {
    SCOPED_TRACE(row.tag);
    const auto receipt =
        downloader->download(convertibleFor(server.url("/a")), {}, row.tag, nullptr,
                             std::make_shared<CropToWidth>(row.width), nullptr,
                             platform::DispatchQueue::main(), recorder.completion(row.tag));
    // A receipt exists only when a download had to be made.
    EXPECT_EQ(receipt.has_value(), row.downloads);
    ASSERT_TRUE(waitUntil([&] { return recorder.has(row.tag); }));
    EXPECT_EQ(recorder.width(row.tag), static_cast<int>(row.width));
  }
  // One download per distinct width, so the two sizes did not overwrite each other.
  EXPECT_EQ(server.hits("/a"), 2);
}

// ---- Lifetimes ----------------------------------------------------------------------------------

TEST_F(ImageDownloaderTest, ADownloaderLetGoMidFlightStillCompletesEveryCallerOnce) {
  // Watches the downloader without keeping it alive.
  std::weak_ptr<ImageDownloader> watch;
  {
    // Two slots for five held downloads, so three are still queued when the last strong reference
    // is dropped.
    auto downloader = makeDownloader(2);
    watch = downloader;
    for (int i = 0; i < 5; ++i) {
      const std::string path = "/" + std::to_string(i);
      server.serve(path, jpeg, "image/jpeg");
      server.hold(path);
      downloader->download(convertibleFor(server.url(path)), {}, path, nullptr, nullptr, nullptr,
                           platform::DispatchQueue::main(), recorder.completion(path));
    }
  }
  // Releasing after the downloader is let go: both running and queued requests must still
  // complete.
  server.releaseAll();
  ASSERT_TRUE(waitUntil([&] { return recorder.order().size() == 5; }));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(recorder.count("/" + std::to_string(i)), 1);
  // The downloader is freed once its work has drained.
  EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

TEST_F(ImageDownloaderTest, AProcessExitingMidDownloadOfTheSharedDownloaderExitsCleanly) {
  server.serve("/slow", jpeg, "image/jpeg");
  server.hold("/slow");
  // Runs in a child process: the shared downloader is mid-request when the process exits, and the
  // child must still exit with status 0.
  EXPECT_EXIT(
      {
        ImageDownloader::shared()->download(convertibleFor(server.url("/slow")));
        waitUntil([&] { return server.waiting("/slow") > 0; });
        // The child's own caches folder; its fixture never tears down.
        std::error_code ignored;
        std::filesystem::remove_all(cacheHome(), ignored);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Stress
// ---------------------------------------------------------------------------------------

TEST_F(ImageDownloaderTest, ManyThreadsDownloadingAndWithdrawingGetEveryCompletionOnce) {
  // 8 threads times 250 gives 2000 downloads over 25 addresses, so many of them join requests
  // already in flight.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  constexpr int kAddresses = 25;
  for (int i = 0; i < kAddresses; ++i)
    server.serve("/" + std::to_string(i), jpeg, "image/jpeg");
  // Four slots and no image cache, so every download goes to the server or joins a request.
  auto downloader = makeDownloader(4, Order::fifo, /*withImageCache=*/false);

  // Shared by the worker threads and the completions; every field is touched only under its mutex.
  struct Tally {
    std::mutex mutex;
    std::map<std::string, int> completions;
    std::set<std::string> withdrawn;
    std::vector<std::string> wrongOutcomes;
  } tally;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread makes each thread's choices repeat from run to run.
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        const std::string address = server.url("/" + std::to_string(random() % kAddresses));
        auto receipt = downloader->download(
            convertibleFor(address), {}, id, nullptr, nullptr, nullptr,
            platform::DispatchQueue::main(), [&tally, id](const ImageDownloadResponse& response) {
              std::lock_guard lock(tally.mutex);
              ++tally.completions[id];
              const bool image = response.result && *response.result;
              const bool cancelled = !response.result && response.result.error().isCancellation();
              // Only an image or a cancellation of a withdrawn caller is accepted; anything else
              // is recorded as a wrong outcome.
              if (!image && !(cancelled && tally.withdrawn.contains(id))) {
                tally.wrongOutcomes.push_back(id);
              }
            });
        // About one in five downloads is withdrawn. The ID is recorded before cancelRequest, so
        // the cancelled completion already finds it there.
        if (random() % 5 == 0) {
          {
            std::lock_guard lock(tally.mutex);
            tally.withdrawn.insert(id);
          }
          // A cache hit gives no receipt, so there is nothing to cancel.
          if (receipt) downloader->cancelRequest(*receipt);
        }
        // Now and then adds a content type while downloads run, so that changes to the shared list
        // race with decoding.
        if (random() % 50 == 0) {
          imagecache::ImageResponseSerializer::addAcceptableContentTypes(
              {"image/x-stress-" + std::to_string(t)});
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard lock(tally.mutex);
        // Every one of the 2000 IDs has completed at least once; the per-ID counts are checked
        // below.
        return tally.completions.size() == kThreads * kPerThread;
      },
      120));
  ASSERT_TRUE(waitUntil([&] { return downloader->activeRequestCount() == 0; }));
  std::lock_guard lock(tally.mutex);
  for (const auto& [id, count] : tally.completions)
    EXPECT_EQ(count, 1) << id;
  // gtest streams the message only when the check fails, so front() is reached only with a
  // nonempty list.
  EXPECT_TRUE(tally.wrongOutcomes.empty()) << tally.wrongOutcomes.front();
  // The server never saw more than the four slots at once.
  EXPECT_LE(server.maxInFlight(), 4);
  EXPECT_EQ(downloader->queuedRequestCount(), 0u);
}

// ---- Over the URL cache
// --------------------------------------------------------------------------

TEST_F(ImageDownloaderTest, AFreshImageComesFromTheURLCacheOfANewDownloaderOverTheSameDirectory) {
  server.route("/fresh", [&](const httplib::Request&, httplib::Response& response) {
    // A one-hour lifetime makes the response reusable from the URL cache.
    response.set_header("Cache-Control", "max-age=3600");
    response.set_content(jpeg, "image/jpeg");
  });
  for (const char* tag : {"first", "second"}) {
    // Each downloader has its own URL cache object and image cache; only the folder is shared.
    auto downloader = ImageDownloader::initWithConfiguration();
    downloader->download(convertibleFor(server.url("/fresh")), {}, tag, nullptr, nullptr, nullptr,
                         platform::DispatchQueue::main(), recorder.completion(tag));
    ASSERT_TRUE(waitUntil([&] { return recorder.has(tag); }));
    EXPECT_EQ(recorder.width(tag), 40) << tag;
  }
  // The second downloader's request was served from the disk cache left by the first.
  EXPECT_EQ(server.hits("/fresh"), 1);
}

// A file manager that knows no caches directory.
class NoCachesDirectory : public platform::FileManager {
 public:
  // Reports no caches directory at all.
  std::vector<std::string> pathsForDirectory(platform::SearchPathDirectory,
                                             platform::SearchPathDomainMask) const override {
    return {};
  }
};

TEST_F(ImageDownloaderTest, TheDefaultConfigurationAndURLCache) {
  const platform::URLSessionConfiguration configuration =
      ImageDownloader::defaultURLSessionConfiguration();
  ASSERT_TRUE(configuration.urlCache);
  const auto headers = halyard::httpHeaders(configuration);
  struct Row {
    const char* setting;
    std::string value;
    std::string expected;
  };
  // Encoding and user-agent headers match the client library's defaults. The body bound is 64 MiB,
  // the URL cache holds 20 MiB in memory and 150 MiB on disk, and the disk folder sits under the
  // caches home.
  const std::vector<Row> rows = {
      {"Accept-Encoding", headers.valueForName("Accept-Encoding").value_or(""),
       halyard::HTTPHeaders::defaultHeaders().valueForName("Accept-Encoding").value_or("?")},
      {"User-Agent", headers.valueForName("User-Agent").value_or(""),
       halyard::HTTPHeaders::defaultHeaders().valueForName("User-Agent").value_or("?")},
      {"set cookies", std::to_string(configuration.httpShouldSetCookies), "1"},
      {"cache policy", std::to_string(static_cast<unsigned>(configuration.requestCachePolicy)),
       "0"},
      {"request time-out", std::to_string(configuration.timeoutIntervalForRequest), "60.000000"},
      {"body bound", std::to_string(configuration.maximumBodyBytes), "67108864"},
      // A host trickling a byte a second gives its slot back within the minute.
      {"minimum rate", std::to_string(configuration.minimumBytesPerSecond), "1024"},
      {"low-speed seconds", std::to_string(configuration.lowSpeedSeconds), "30"},
      {"whole-transfer time-out", std::to_string(configuration.timeoutIntervalForResource),
       "120.000000"},
      {"memory capacity", std::to_string(configuration.urlCache->memoryCapacity()), "20971520"},
      {"disk capacity", std::to_string(configuration.urlCache->diskCapacity()), "157286400"},
      {"disk path", configuration.urlCache->directory().value_or("none"),
       cacheHome() + "/org.tovarine.imagecache.imagedownloader"},
      {"disk path without a caches directory",
       ImageDownloader::defaultURLCache(std::make_shared<NoCachesDirectory>())
           ->directory()
           .value_or("none"),
       "none"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.value, row.expected) << row.setting;
}

// Every download's request is a command posted to the session's I/O thread by the downloader,
// mostly right after the previous one ended and the loop went quiet: none of them may wait
// for the loop's timer to notice it.
TEST_F(ImageDownloaderTest, ManyDownloadsNeverWaitForTheIOThreadsTimer) {
  // Enough downloads through four slots that most start right after another one ends.
  constexpr int kImages = 500;
  for (int i = 0; i < kImages; ++i)
    server.serve("/" + std::to_string(i), jpeg, "image/jpeg");
  auto downloader = makeDownloader(4, Order::fifo, /*withImageCache=*/false);
  // A global count of wake-ups the I/O loop noticed only on its timer, read before the run.
  const std::uint64_t lostBefore = platform::net_detail::lostWakeUps();
  for (int i = 0; i < kImages; ++i) {
    downloader->download(convertibleFor(server.url("/" + std::to_string(i))), {}, std::to_string(i),
                         nullptr, nullptr, nullptr, platform::DispatchQueue::main(),
                         recorder.completion(std::to_string(i)));
  }
  // A long bound, since 500 downloads run four at a time.
  ASSERT_TRUE(waitUntil([&] { return recorder.order().size() == kImages; }, 120));
  int decoded = 0;
  for (int i = 0; i < kImages; ++i)
    decoded += recorder.width(std::to_string(i)) == 40 ? 1 : 0;
  EXPECT_EQ(decoded, kImages);
  // No command posted during the run waited for the loop's timer to be noticed.
  EXPECT_EQ(platform::net_detail::lostWakeUps() - lostBefore, 0u);
}

}  // namespace
}  // namespace imagetest
