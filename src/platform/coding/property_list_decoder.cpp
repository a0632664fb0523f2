/*
 * Builds decoders for property lists on libplist's parsed tree. `topLevelDecoder` checks and
 * parses the bytes with `plist_detail::parse`, moves the tree into one `PlistReader`, and hands it
 * to the shared tree decoder; every container that decoder creates reads nodes through the
 * reader's typed accessors. The reader owns the tree, so node pointers stay valid for as long as
 * any decoder or container holds the reader. Each failing read throws a DecodingError carrying the
 * coding path of the value at fault.
 */
#include "platform/coding/property_list_decoder.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/coding/tree_decoder.h"
#include "platform/coding/value_plist_tree.h"
#include "platform/foundation/utf8.h"

namespace platform {

namespace {

using coding_detail::throwMismatch;

// A dataCorrupted error with no underlying error, used for text, key, date and number failures
// below the top level.
[[noreturn]] void throwCorrupted(const CodingPath& path, std::string description) {
  throw DecodingError::dataCorrupted({path, std::move(description), nullptr});
}

// libplist's tree and the decoder's limits, read through the shared containers. A property
// list has no null, so no value is ever nil.
struct PlistReader {
  using Node = plist_t;
  plist_detail::PlistTree root;
  DecodeLimits limits;
  // Item lists keyed by array node, filled on first use and kept for the reader's lifetime;
  // `mutable` lets the const accessors fill it.
  mutable std::unordered_map<Node, std::vector<Node>> arrayItems_;

  static plist_type type(Node node) { return plist_get_node_type(node); }

  bool isNull(Node) const { return false; }
  bool isDictionary(Node node) const { return type(node) == PLIST_DICT; }
  bool isArray(Node node) const { return type(node) == PLIST_ARRAY; }
  std::string describeKind(Node node) const {
    switch (type(node)) {
      case PLIST_BOOLEAN:
        return "a boolean";
      case PLIST_UINT:
      case PLIST_REAL:
        return "a number";
      case PLIST_STRING:
      case PLIST_KEY:
        return "a string";
      case PLIST_DATE:
        return "a date";
      case PLIST_DATA:
        return "data";
      case PLIST_ARRAY:
        return "an array";
      case PLIST_DICT:
        return "a dictionary";
      case PLIST_UID:
        return "a UID";
      default:
        return "an unknown value";
    }
  }
  std::size_t arraySize(Node node) const { return plist_array_get_size(node); }
  // libplist keeps no index of an array's items: reading item i walks i links, so reading an
  // array item by item by number grew with the square of its size. Each array's items are
  // listed once, with an iterator, the first time one of them is asked for.
  Node arrayElement(Node node, std::size_t index) const {
    // The entry is created empty only the first time an array is asked for; `inserted` says
    // whether it still has to be filled.
    auto [entry, inserted] = arrayItems_.try_emplace(node);
    if (inserted) {
      entry->second.reserve(plist_array_get_size(node));
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      // The iterator libplist allocates is freed on scope exit, even if `push_back` throws.
      std::unique_ptr<void, decltype(&std::free)> iterGuard(it, &std::free);
      for (plist_t item = nullptr;;) {
        plist_array_next_item(node, it, &item);
        if (!item) break;
        entry->second.push_back(item);
      }
    }
    // An index past the end answers nullptr rather than throwing.
    return index < entry->second.size() ? entry->second[index] : nullptr;
  }
  template <class F>
  void forEachEntry(Node node, const CodingPath& path, F&& f) const {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    std::unique_ptr<void, decltype(&std::free)> iterGuard(it, &std::free);
    while (true) {
      char* rawKey = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, it, &rawKey, &item);
      // The key is taken into ownership every round, the last one included, where `item` is null
      // and the loop stops.
      std::unique_ptr<char, decltype(&std::free)> key(rawKey, &std::free);
      if (!item) break;
      // A null key is read as the empty string.
      std::string_view keyView(key ? key.get() : "");
      if (!utf8::isValid(keyView)) throwCorrupted(path, "A dictionary key is not valid UTF-8.");
      f(std::string(keyView), item);
    }
  }

  bool readBool(Node node, const CodingPath& path) const {
    if (type(node) != PLIST_BOOLEAN) throwMismatch(*this, "Bool", path, node);
    std::uint8_t b = 0;
    plist_get_bool_val(node, &b);
    return b != 0;
  }

  // An integer, or a real that is a whole number, as the generic reader stores it.
  Value readInteger(Node node, const CodingPath& path, std::string_view type) const {
    // Integer nodes go through `integerValue`, which settles whether the 64 bits are signed or
    // unsigned.
    if (this->type(node) == PLIST_UINT) return plist_detail::integerValue(node);
    if (this->type(node) != PLIST_REAL) throwMismatch(*this, type, path, node);
    double d = 0;
    plist_get_real_val(node, &d);
    // A real must be finite, whole and within [-2^63, 2^64): 3.0 passes, 2.5 and 2^64 fail with
    // the number in the message.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
        d >= 18446744073709551616.0) {
      throwDoesNotFit(type, path, fmt::format("{}", d));
    }
    // Values below 2^63, negatives included, become int64; 1.5e19 becomes uint64.
    if (d < 9223372036854775808.0) return Value(static_cast<std::int64_t>(d));
    return Value(static_cast<std::uint64_t>(d));
  }

  std::int64_t readSigned(Node node, const CodingPath& path, std::int64_t min, std::int64_t max,
                          std::string_view type) const {
    const Value v = readInteger(node, path, type);
    // Only the int64 alternative can pass, so any value stored as uint64 (above INT64_MAX) fails.
    // For a range of -128 to 127, 200 throws "does not fit" with "200".
    if (const auto* s = std::get_if<std::int64_t>(&v.storage()); s && *s >= min && *s <= max) {
      return *s;
    }
    throwDoesNotFit(type, path, describeNumber(v));
  }

  std::uint64_t readUnsigned(Node node, const CodingPath& path, std::uint64_t max,
                             std::string_view type) const {
    const Value v = readInteger(node, path, type);
    // A negative int64 fails here: -1 does not fit any unsigned type.
    if (const auto* s = std::get_if<std::int64_t>(&v.storage());
        s && *s >= 0 && static_cast<std::uint64_t>(*s) <= max) {
      return static_cast<std::uint64_t>(*s);
    }
    // Values above INT64_MAX arrive as uint64 and pass when within `max`.
    if (const auto* u = std::get_if<std::uint64_t>(&v.storage()); u && *u <= max) return *u;
    throwDoesNotFit(type, path, describeNumber(v));
  }

  double readDouble(Node node, const CodingPath& path, std::string_view type) const {
    // Integers are accepted where a floating-point number is asked for.
    if (this->type(node) == PLIST_UINT) return *plist_detail::integerValue(node).asDouble();
    if (this->type(node) != PLIST_REAL) throwMismatch(*this, type, path, node);
    double d = 0;
    plist_get_real_val(node, &d);
    // Only a Float refuses finite values past FLT_MAX: 1e39 fails as Float and passes as Double.
    // Infinities and NaN pass unchanged.
    if (type == "Float" && std::isfinite(d) && std::fabs(d) > FLT_MAX) {
      throwDoesNotFit(type, path, fmt::format("{}", d));
    }
    return d;
  }

  std::string readString(Node node, const CodingPath& path) const {
    if (type(node) != PLIST_STRING && type(node) != PLIST_KEY) {
      throwMismatch(*this, "String", path, node);
    }
    std::uint64_t length = 0;
    const char* data = plist_get_string_ptr(node, &length);
    // A null string pointer is read as empty text.
    std::string_view text(data ? data : "", data ? length : 0);
    if (!utf8::isValid(text)) throwCorrupted(path, "The text is not valid UTF-8.");
    return std::string(text);
  }

  Date readDate(Node node, const CodingPath& path, SingleValueDecodingContainer&) const {
    if (type(node) != PLIST_DATE) throwMismatch(*this, "Date", path, node);
    auto seconds = plist_detail::dateSeconds(node);
    // `dateSeconds` fails for a date it cannot read back and for one that is not finite.
    if (!seconds) throwCorrupted(path, "The date is not a finite time.");
    return Date(*seconds);
  }

  std::vector<std::uint8_t> readBytes(Node node, const CodingPath& path,
                                      SingleValueDecodingContainer&) const {
    if (type(node) != PLIST_DATA) throwMismatch(*this, "Data", path, node);
    std::uint64_t length = 0;
    const char* data = plist_get_data_ptr(node, &length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // A null data pointer yields an empty buffer.
    return data ? std::vector<std::uint8_t>(bytes, bytes + length) : std::vector<std::uint8_t>();
  }

  Value readDynamic(Node node, const CodingPath& path) const {
    // Converts the whole subtree into a generic Value under the same limits; a conversion failure
    // becomes dataCorrupted at this path.
    auto value = plist_detail::toValue(node, limits);
    if (!value) throwCorrupted(path, value.error().message);
    return std::move(*value);
  }

 private:
  static std::string describeNumber(const Value& v) {
    if (const auto* s = std::get_if<std::int64_t>(&v.storage())) return std::to_string(*s);
    if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return std::to_string(*u);
    return "?";
  }
  [[noreturn]] static void throwDoesNotFit(std::string_view type, const CodingPath& path,
                                           const std::string& number) {
    throwCorrupted(
        path, fmt::format("Parsed property list number <{}> does not fit in {}.", number, type));
  }
};

}  // namespace

std::unique_ptr<Decoder> PropertyListDecoder::topLevelDecoder(
    std::span<const std::uint8_t> data) const {
  // Size, shape and element limits are enforced here, before libplist builds any tree.
  auto tree = plist_detail::parse(data, limits);
  if (!tree) {
    throw DecodingError::dataCorrupted({{},
                                        "The given data was not a valid property list.",
                                        makeError(PropertyListError(tree.error().message))});
  }
  // The reader is filled while still mutable, then shared as const with every container.
  auto reader = std::make_shared<PlistReader>();
  reader->root = std::move(*tree);
  reader->limits = limits;
  // The root pointer is taken after the move, so it points into the tree the reader now owns and
  // keeps alive.
  plist_t root = reader->root.get();
  return std::make_unique<coding_detail::TreeValueDecoder<PlistReader>>(
      std::shared_ptr<const PlistReader>(std::move(reader)), root, CodingPath{});
}

}  // namespace platform
