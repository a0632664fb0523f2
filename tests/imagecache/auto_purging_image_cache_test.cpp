/*
 * Unit tests of AutoPurgingImageCache over a FakeImage whose size `imageSize` reports. They cover
 * the byte-cost rule, the limits `make` accepts, least-recently-used purging from capacity down to
 * the preferred usage, removal, keys derived from requests, members overridden by a derived cache,
 * and exact accounting under threads. `costing(b)` builds an image whose cost is exactly b, so
 * every expected usage below is simply a sum of the costs added.
 */
#include "imagecache/auto_purging_image_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace imagecache {
namespace {

struct FakeImage {
  double width = 0;
  double height = 0;
};

ImageSize imageSize(const FakeImage& image) {
  return {image.width, image.height};
}

using Cache = AutoPurgingImageCache<FakeImage>;

// An image costing exactly `bytes` (a multiple of 4): `bytes / 4` points wide, one high.
std::shared_ptr<const FakeImage> costing(std::uint64_t bytes) {
  // For example, `costing(100)` is 25 wide and 1 high, and 25 × 4 × 1 gives a cost of 100.
  return std::make_shared<const FakeImage>(FakeImage{static_cast<double>(bytes) / 4.0, 1.0});
}

platform::URLRequest requestFor(const std::string& address) {
  return platform::URLRequest(*platform::URL::fromString(address));
}

}  // namespace

TEST(ImageByteCost, TruncatesWidthTimesFourAndHeight) {
  // Width times four and height are truncated separately: 10.5 × 4 = 42 and 3.9 becomes 3, so 42 ×
  // 3 = 126.
  EXPECT_EQ(imageByteCost({10.5, 3.9}), 126u);
  EXPECT_EQ(imageByteCost({100, 50}), 20000u);
  EXPECT_EQ(imageByteCost({0, 50}), 0u);
  EXPECT_EQ(imageSize(FakeImage{2, 3}).width, 2);
}

// Negative, NaN or infinite dimensions give no cost, and so does a product past 2^64. For example,
// 1e9 × 4 × 1e10 = 4e19, which exceeds the roughly 1.8e19 that 64 bits can hold.
TEST(ImageByteCost, RefusesSizesWithoutARepresentableCost) {
  EXPECT_EQ(imageByteCost({-1, 10}), std::nullopt);
  EXPECT_EQ(imageByteCost({10, -0.5}), std::nullopt);
  EXPECT_EQ(imageByteCost({std::nan(""), 10}), std::nullopt);
  EXPECT_EQ(imageByteCost({std::numeric_limits<double>::infinity(), 1}), std::nullopt);
  EXPECT_EQ(imageByteCost({1e19, 1}), std::nullopt);  // 4e19 is past 2^64
  EXPECT_EQ(imageByteCost({1e9, 1e10}), std::nullopt);
}

TEST(AutoPurgingImageCache, RefusesACapacityBelowThePreferredUsage) {
  // A preferred usage greater than the capacity makes `make` return null. Equal values are
  // accepted.
  EXPECT_EQ(Cache::make(10, 11), nullptr);
  auto cache = Cache::make(10, 10);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->memoryCapacity(), 10u);
  EXPECT_EQ(cache->preferredMemoryUsageAfterPurge(), 10u);
  EXPECT_EQ(cache->usedMemory(), 0u);
}

TEST(AutoPurgingImageCache, QueueLabelsAreDistinct) {
  auto a = Cache::make(10, 5);
  auto b = Cache::make(10, 5);
  const std::string& label = a->synchronizationQueue()->label();
  // Each cache's queue label is the fixed prefix followed by 16 more characters, and two caches
  // never share one.
  EXPECT_TRUE(label.starts_with("org.tovarine.imagecache.autopurgingimagecache-")) << label;
  EXPECT_EQ(label.size(),
            std::string("org.tovarine.imagecache.autopurgingimagecache-").size() + 16);
  EXPECT_NE(label, b->synchronizationQueue()->label());
}

TEST(AutoPurgingImageCache, AddLookUpAndReplace) {
  auto cache = Cache::make(1000, 500);
  auto first = costing(100);
  auto second = costing(40);
  cache->addWithIdentifier(first, "a");
  EXPECT_EQ(cache->imageWithIdentifier("a"), first);
  EXPECT_EQ(cache->usedMemory(), 100u);
  // Adding under an existing identifier replaces the entry, and the usage reflects only the new
  // image: 100 becomes 40.
  cache->addWithIdentifier(second, "a");
  EXPECT_EQ(cache->imageWithIdentifier("a"), second);
  EXPECT_EQ(cache->usedMemory(), 40u);
  EXPECT_EQ(cache->imageWithIdentifier("b"), nullptr);
}

TEST(AutoPurgingImageCache, RefusedImagesLeaveTheUsageAlone) {
  auto cache = Cache::make(1000, 500);
  cache->addWithIdentifier(costing(100), "a");
  // Images without a computable cost are not stored. The one under "a" also does not displace the
  // image already there, so the usage stays at 100.
  cache->addWithIdentifier(std::make_shared<const FakeImage>(FakeImage{-3, 4}), "b");
  cache->addWithIdentifier(std::make_shared<const FakeImage>(FakeImage{std::nan(""), 4}), "a");
  EXPECT_EQ(cache->usedMemory(), 100u);
  EXPECT_EQ(cache->imageWithIdentifier("b"), nullptr);
  EXPECT_NE(cache->imageWithIdentifier("a"), nullptr);
}

TEST(AutoPurgingImageCache, PurgesOnlyAboveCapacityDownToPreferredUsage) {
  auto cache = Cache::make(300, 200);
  cache->addWithIdentifier(costing(100), "a");
  cache->addWithIdentifier(costing(100), "b");
  cache->addWithIdentifier(costing(100), "c");
  EXPECT_EQ(cache->usedMemory(), 300u);  // exactly at capacity: nothing goes
  // Adding 4 to 300 makes 304, which exceeds the capacity of 300. This is the first time a purge
  // happens.
  cache->addWithIdentifier(costing(4), "d");
  // 304 - 200 = 104 bytes to purge: the two oldest go, overshooting to 104 left.
  EXPECT_EQ(cache->usedMemory(), 104u);
  EXPECT_EQ(cache->imageWithIdentifier("a"), nullptr);
  EXPECT_EQ(cache->imageWithIdentifier("b"), nullptr);
  EXPECT_NE(cache->imageWithIdentifier("c"), nullptr);
  EXPECT_NE(cache->imageWithIdentifier("d"), nullptr);
}

TEST(AutoPurgingImageCache, LookupPostponesEviction) {
  // After the third add, usage is 204, which is over 200, so 100 bytes must go. "new" is the least
  // recently used because "old" was just looked up, so "new" is evicted and 104 remain.
  auto cache = Cache::make(200, 104);
  cache->addWithIdentifier(costing(100), "old");
  cache->addWithIdentifier(costing(100), "new");
  ASSERT_NE(cache->imageWithIdentifier("old"), nullptr);  // now the most recently used
  cache->addWithIdentifier(costing(4), "third");
  EXPECT_NE(cache->imageWithIdentifier("old"), nullptr);
  EXPECT_EQ(cache->imageWithIdentifier("new"), nullptr);
  EXPECT_EQ(cache->usedMemory(), 104u);
}

TEST(AutoPurgingImageCache, EvictionOrderIsDefinedForBackToBackAdditions) {
  // Many additions within one clock tick: the order of use still decides.
  auto cache = Cache::make(1000, 0);
  for (int i = 0; i < 10; ++i)
    cache->addWithIdentifier(costing(100), std::to_string(i));
  EXPECT_EQ(cache->usedMemory(), 1000u);
  ASSERT_NE(cache->imageWithIdentifier("0"), nullptr);
  cache->addWithIdentifier(costing(4), "x");
  // Everything goes, oldest first, until 1004 bytes are purged: that is every entry.
  EXPECT_EQ(cache->usedMemory(), 0u);

  auto partial = Cache::make(400, 300);
  for (int i = 0; i < 4; ++i)
    partial->addWithIdentifier(costing(100), std::to_string(i));
  ASSERT_NE(partial->imageWithIdentifier("0"), nullptr);
  // 404 is over 400, so 104 bytes must go. "1" and then "2" are the oldest after "0" was looked
  // up. Removing "1" frees only 100, so "2" goes too, leaving 204 in "0", "3" and "x".
  partial->addWithIdentifier(costing(4), "x");
  EXPECT_EQ(partial->imageWithIdentifier("1"), nullptr);
  EXPECT_EQ(partial->imageWithIdentifier("2"), nullptr);
  EXPECT_NE(partial->imageWithIdentifier("0"), nullptr);
  EXPECT_NE(partial->imageWithIdentifier("3"), nullptr);
}

TEST(AutoPurgingImageCache, AnImageLargerThanTheCapacityTakesEverythingWithIt) {
  auto cache = Cache::make(100, 50);
  cache->addWithIdentifier(costing(40), "small");
  // 440 is over 100, so 390 bytes must go. "small" goes first and frees only 40, so the new "huge"
  // entry is purged as well.
  cache->addWithIdentifier(costing(400), "huge");
  EXPECT_EQ(cache->usedMemory(), 0u);
  EXPECT_EQ(cache->imageWithIdentifier("huge"), nullptr);
  EXPECT_EQ(cache->imageWithIdentifier("small"), nullptr);
}

TEST(AutoPurgingImageCache, Removal) {
  auto cache = Cache::make(1000, 500);
  // Both removals report false when nothing was there to remove.
  EXPECT_FALSE(cache->removeAllImages());
  EXPECT_FALSE(cache->removeWithIdentifier("a"));
  cache->addWithIdentifier(costing(100), "a");
  cache->addWithIdentifier(costing(60), "b");
  EXPECT_TRUE(cache->removeWithIdentifier("a"));
  EXPECT_FALSE(cache->removeWithIdentifier("a"));
  EXPECT_EQ(cache->usedMemory(), 60u);
  EXPECT_TRUE(cache->removeAllImages());
  EXPECT_EQ(cache->usedMemory(), 0u);
  EXPECT_FALSE(cache->removeAllImages());
}

TEST(AutoPurgingImageCache, CacheKeys) {
  auto cache = Cache::make(1000, 500);
  platform::URLRequest noURL;
  // The key is the URL string followed by "-identifier". Without a URL the address part is empty,
  // which gives "-blur".
  EXPECT_EQ(cache->cacheKey(noURL, std::nullopt), "");
  EXPECT_EQ(cache->cacheKey(noURL, "blur"), "-blur");
  auto request = requestFor("https://example.org/a.png");
  EXPECT_EQ(cache->cacheKey(request, std::nullopt), "https://example.org/a.png");
  EXPECT_EQ(cache->cacheKey(request, "round"), "https://example.org/a.png-round");
}

TEST(AutoPurgingImageCache, RequestOperationsUseTheCacheKey) {
  auto cache = Cache::make(1000, 500);
  auto request = requestFor("https://example.org/a.png");
  auto plain = costing(8);
  auto filtered = costing(12);
  cache->addForRequest(plain, request, std::nullopt);
  cache->addForRequest(filtered, request, "round");
  EXPECT_EQ(cache->imageForRequest(request, std::nullopt), plain);
  EXPECT_EQ(cache->imageForRequest(request, "round"), filtered);
  EXPECT_EQ(cache->imageWithIdentifier("https://example.org/a.png-round"), filtered);
  // Removing the "round" variant leaves the plain one, whose 8 bytes remain.
  EXPECT_TRUE(cache->removeForRequest(request, "round"));
  EXPECT_FALSE(cache->removeForRequest(request, "round"));
  EXPECT_EQ(cache->usedMemory(), 8u);
}

// Removal by address goes by the start of the key, whichever way an image was stored: a variant
// stored under its identifier alone goes with the rest, and so do the images of every longer
// address that begins with this one. A request without an address matches every key.
TEST(AutoPurgingImageCache, RemovingByAddressRemovesEveryKeyThatBeginsWithIt) {
  const auto a = requestFor("https://example.org/a.png");
  struct Row {
    const char* name;
    platform::URLRequest request;
    std::uint64_t left;
  };
  const Row rows[] = {
      {"an address", a, 128 + 256},
      {"no address", platform::URLRequest(), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto cache = Cache::make(1000, 500);
    cache->addForRequest(costing(4), a, std::nullopt);
    cache->addForRequest(costing(8), a, "round");
    cache->addWithIdentifier(costing(16), "https://example.org/a.png-f1");
    cache->addForRequest(costing(32), requestFor("https://example.org/a.png-large"), std::nullopt);
    cache->addForRequest(costing(64), requestFor("https://example.org/a.png?size=2"), "round");
    cache->addForRequest(costing(128), platform::URLRequest(), "x");
    cache->addWithIdentifier(costing(256), "https://example.org/b.png");

    EXPECT_TRUE(cache->removeMatchingRequestURL(row.request));
    EXPECT_EQ(cache->imageForRequest(a, std::nullopt), nullptr);
    EXPECT_EQ(cache->imageForRequest(a, "round"), nullptr);
    EXPECT_EQ(cache->imageWithIdentifier("https://example.org/a.png-f1"), nullptr);
    EXPECT_EQ(cache->usedMemory(), row.left);
    // A second removal finds nothing left that matches and reports false.
    EXPECT_EQ(cache->removeMatchingRequestURL(row.request), false);
  }
}

// A derived cache that keys by its own rule and notes every overridden member the cache's own
// request operations reach.
class KeyingCache : public Cache {
 public:
  // Built directly rather than through `make`, with a capacity of 1000 and a preferred usage of
  // 500.
  KeyingCache() : Cache(1000, 500) {}
  std::string cacheKey(const platform::URLRequest& request,
                       const std::optional<std::string>& identifier) const override {
    calls.push_back("cacheKey");
    return "k:" + Cache::cacheKey(request, identifier);
  }
  void addWithIdentifier(ImagePtr image, const std::string& identifier) override {
    calls.push_back("add " + identifier);
    Cache::addWithIdentifier(std::move(image), identifier);
  }
  bool removeWithIdentifier(const std::string& identifier) override {
    calls.push_back("remove " + identifier);
    return Cache::removeWithIdentifier(identifier);
  }
  ImagePtr imageWithIdentifier(const std::string& identifier) override {
    calls.push_back("image " + identifier);
    return Cache::imageWithIdentifier(identifier);
  }
  // Mutable so that the const `cacheKey` override can record its call.
  mutable std::vector<std::string> calls;
};

TEST(AutoPurgingImageCache, ADerivedCachesMembersAreReachedByTheRequestOperations) {
  KeyingCache cache;
  const auto request = requestFor("https://example.org/a.png");
  const auto other = requestFor("https://example.org/b.png");
  const auto image = costing(8);
  struct Row {
    const char* name;
    std::function<void()> call;
    std::vector<std::string> calls;
  };
  // The rows run in order on one cache and build on each other. The add stores the image and the
  // lookup then finds it. The match removal removes only the a.png entry and leaves b.png's 8
  // bytes. The final removal brings the usage to 0. The match removal reaches `cacheKey` only,
  // never the `removeWithIdentifier` override.
  const Row rows[] = {
      {"addForRequest",
       [&] { cache.addForRequest(image, request, "round"); },
       {"cacheKey", "add k:https://example.org/a.png-round"}},
      {"imageForRequest",
       [&] { EXPECT_EQ(cache.imageForRequest(request, "round"), image); },
       {"cacheKey", "image k:https://example.org/a.png-round"}},
      // The derived key of the bare address finds the variants stored through the request.
      {"removeMatchingRequestURL",
       [&] {
         cache.addForRequest(image, other, std::nullopt);
         // Clears the calls made by the setup add, so only the match removal's own calls are
         // compared.
         cache.calls.clear();
         EXPECT_TRUE(cache.removeMatchingRequestURL(request));
         EXPECT_EQ(cache.usedMemory(), 8u);
       },
       {"cacheKey"}},
      {"removeForRequest",
       [&] { EXPECT_TRUE(cache.removeForRequest(other, std::nullopt)); },
       {"cacheKey", "remove k:https://example.org/b.png"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cache.calls.clear();
    row.call();
    EXPECT_EQ(cache.calls, row.calls);
  }
  EXPECT_EQ(cache.usedMemory(), 0u);
}

TEST(AutoPurgingImageCache, ConcurrentUseKeepsTheCountExact) {
  // Four threads each run 200 operations over 50 identifiers, with costs from 4 to 28 and every
  // fifth step removing its entry. At most 200 × 28 = 5600 bytes are live, far below the capacity,
  // so no purge can happen and the usage must equal the sum of the survivors.
  auto cache = Cache::make(1'000'000, 500'000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([cache, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i % 50);
        cache->addWithIdentifier(costing(4 * (1 + i % 7)), id);
        cache->imageWithIdentifier(id);
        if (i % 5 == 0) cache->removeWithIdentifier(id);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  // The count must equal the sum of what is left: read back every survivor's cost.
  std::uint64_t sum = 0;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 50; ++i) {
      if (auto image = cache->imageWithIdentifier(std::to_string(t) + "-" + std::to_string(i))) {
        // Every stored image had a computable cost, so dereferencing the result here always finds
        // a value.
        sum += *imageByteCost(imageSize(*image));
      }
    }
  }
  EXPECT_EQ(cache->usedMemory(), sum);
}

}  // namespace imagecache
