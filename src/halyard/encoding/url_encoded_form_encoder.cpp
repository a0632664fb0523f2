/*
 * Encodes a value as an application/x-www-form-urlencoded string in two stages. First, FormEncoder
 * and its keyed, unkeyed and single-value containers write each value as a string leaf into one
 * shared tree of strings, arrays and ordered objects. Each value lands at its coding path through
 * setValueAtPath. Second, encodeWith requires the tree's root to be an object, and
 * URLEncodedFormSerializer flattens it into `key=value` pairs joined by `&`. The serializer
 * applies the key, key-path, array and space encodings and percent-escapes every byte outside the
 * allowed set. All containers of one run share the context and a reference to options that live
 * only for the duration of encodeWith. Date formatters run under one process-wide lock.
 */
#include "halyard/encoding/url_encoded_form_encoder.h"

#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "halyard/core/unfair_lock.h"
#include "halyard/core/value_text.h"
#include "halyard/encoding/query_value_characters.h"
#include "platform/foundation/utf8.h"
#include "platform/time/text_case.h"
#include "platform/time/time_zone.h"

namespace halyard {

namespace {

using platform::CodingKey;
using platform::CodingPath;

// ---- The tree a value writes itself into -----------------------------------------------------

struct URLEncodedFormComponent;
struct Pair;
using Array = std::vector<URLEncodedFormComponent>;

// Pairs keep their first-insertion place; writing a key again replaces its value there. The
// index finds a key's place at once, so an object of many keys is built in linear time.
struct Object {
  std::vector<Pair> pairs;
  // Maps each key to its position in `pairs`, set when the key is first added.
  std::unordered_map<std::string, std::size_t> index;

  // The pointer points into `pairs`, so it is valid only until the next key is added to this
  // object.
  URLEncodedFormComponent* find(const std::string& key);
  void set(const std::string& key, URLEncodedFormComponent value);
};

struct URLEncodedFormComponent {
  // A fresh component is an empty object. A run that writes nothing therefore still has an object
  // root, which serializes to the empty string.
  std::variant<std::string, Array, Object> value = Object{};
};
struct Pair {
  std::string key;
  URLEncodedFormComponent value;
};

URLEncodedFormComponent* Object::find(const std::string& key) {
  auto found = index.find(key);
  return found == index.end() ? nullptr : &pairs[found->second].value;
}

void Object::set(const std::string& key, URLEncodedFormComponent value) {
  // try_emplace records pairs.size() as the position only when the key is new. For a known key,
  // the existing position is returned and the value is replaced there.
  auto [place, added] = index.try_emplace(key, pairs.size());
  if (added) {
    pairs.push_back(Pair{key, std::move(value)});
  } else {
    pairs[place->second].value = std::move(value);
  }
}

// Describes a tree for error messages; string leaves are not escaped. For example, {"a": ["x"]}
// renders as `object(["a": array([string("x")])])`.
std::string render(const URLEncodedFormComponent& component) {
  if (const auto* text = std::get_if<std::string>(&component.value)) {
    std::string out = "string(\"";
    out += *text;
    return out + "\")";
  }
  std::string out;
  if (const auto* array = std::get_if<Array>(&component.value)) {
    out = "array([";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ", ";
      out += render((*array)[i]);
    }
  } else {
    const auto& pairs = std::get<Object>(component.value).pairs;
    out = "object([";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) out += ", ";
      out += "\"" + pairs[i].key + "\": " + render(pairs[i].value);
    }
  }
  return out + "])";
}

// Stores `value` at `path` below `target`, making the lists and objects on the way. Whether a
// step is a list index depends only on whether its key carries an integer.
void setValueAtPath(URLEncodedFormComponent& target, URLEncodedFormComponent value,
                    std::span<const CodingKey> path) {
  if (path.empty()) {
    target = std::move(value);
    return;
  }
  const CodingKey& key = path.front();
  // The child for this step is built first (taken from target when it already exists) and then put
  // back into target below.
  URLEncodedFormComponent child;
  if (path.size() == 1) {
    child = std::move(value);
  } else {
    // For an inner index step, the existing element is reused only when target is already an array
    // and the index is in range. Otherwise the child starts as an empty array; the next step turns
    // it into an object if its key is a name.
    if (key.intValue) {
      auto* array = std::get_if<Array>(&target.value);
      const auto n = static_cast<std::size_t>(*key.intValue);
      if (array && *key.intValue >= 0 && array->size() > n) {
        child = std::move((*array)[n]);
      } else {
        child.value = Array{};
      }
    } else {
      child.value = Object{};
      if (auto* object = std::get_if<Object>(&target.value)) {
        if (auto* found = object->find(key.stringValue)) child = std::move(*found);
      }
    }
    // Recurses with the rest of the path, so the value ends up at the deepest step.
    setValueAtPath(child, std::move(value), path.subspan(1));
  }
  if (key.intValue) {
    auto* array = std::get_if<Array>(&target.value);
    // A target that is not an array is replaced by a one-element array, and whatever it held is
    // lost.
    if (!array) {
      target.value = Array{std::move(child)};
      return;
    }
    const auto n = static_cast<std::size_t>(*key.intValue);
    // A negative or out-of-range index appends instead. For example, index 5 on a 2-element array
    // stores the child at position 2.
    if (*key.intValue >= 0 && n < array->size()) {
      (*array)[n] = std::move(child);
    } else {
      array->push_back(std::move(child));
    }
    return;
  }
  // A string leaf or an array at a name step is replaced by an empty object before the key is set.
  if (!std::holds_alternative<Object>(target.value)) target.value = Object{};
  std::get<Object>(target.value).set(key.stringValue, std::move(child));
}

// ---- Writing dates -------------------------------------------------------------------------

// A date formatter must not serve two threads at once: every formatter the form encoder uses,
// the shared ISO 8601 one and those of `formatted` encodings, runs under this lock.
UnfairLock& dateFormattingLock() {
  static UnfairLock lock;
  return lock;
}

platform::DateFormatter& iso8601Formatter() {
  static platform::DateFormatter* formatter = [] {
    auto* made = new platform::DateFormatter();  // lives for the rest of the process
    // A fixed POSIX locale and GMT make the text independent of the process's locale and time
    // zone.
    made->setLocale(platform::Locale("en_US_POSIX"));
    made->setTimeZone(platform::TimeZone::gmt());
    made->setDateFormat("yyyy-MM-dd'T'HH:mm:ssXXXXX");
    return made;
  }();
  return *formatter;
}

// ---- The first stage: encoder and containers -------------------------------------------------

struct Options {
  // The per-run subset of settings that the first stage needs; the serializer reads the rest
  // directly from the encoder.
  URLEncodedFormEncoder::BoolEncoding boolEncoding;
  URLEncodedFormEncoder::DataEncoding dataEncoding;
  URLEncodedFormEncoder::DateEncoding dateEncoding;
  URLEncodedFormEncoder::NilEncoding nilEncoding;
};

// Shared through shared_ptr by every encoder and container of a run, so all their writes go into
// this one root.
struct URLEncodedFormContext {
  URLEncodedFormComponent component;
};

// Forms nest a few levels; a value nested deeper than this is refused with an error before its
// writing recurses far enough to exhaust the stack.
constexpr std::size_t kMaximumDepth = 256;

CodingPath appending(const CodingPath& path, CodingKey key) {
  // The check runs before each key is added, so a path that already has 256 keys cannot take a
  // 257th.
  if (path.size() >= kMaximumDepth) {
    throw platform::EncodingError(
        "nested value",
        {path, "The value nests deeper than " + std::to_string(kMaximumDepth) + " levels.",
         nullptr});
  }
  CodingPath result = path;
  result.push_back(std::move(key));
  return result;
}

// A list position as a key: its text is the number itself, not "Index N".
CodingKey indexKey(int index) {
  // Setting intValue makes setValueAtPath treat this step as a list position.
  return CodingKey{std::to_string(index), index};
}

class FormEncoder final : public platform::Encoder {
 public:
  // `options` is held by reference, so an encoder or container must not outlive the encodeWith
  // call that made the options.
  FormEncoder(CodingPath path, std::shared_ptr<URLEncodedFormContext> context,
              const Options& options)
      : path_(std::move(path)), context_(std::move(context)), options_(options) {}
  const CodingPath& codingPath() const override { return path_; }
  std::unique_ptr<platform::KeyedEncodingContainer> container() override;
  std::unique_ptr<platform::UnkeyedEncodingContainer> unkeyedContainer() override;
  std::unique_ptr<platform::SingleValueEncodingContainer> singleValueContainer() override;

 private:
  CodingPath path_;
  std::shared_ptr<URLEncodedFormContext> context_;
  const Options& options_;
};

class SingleValueContainer final : public platform::SingleValueEncodingContainer {
 public:
  SingleValueContainer(CodingPath path, std::shared_ptr<URLEncodedFormContext> context,
                       const Options& options)
      : path_(std::move(path)), context_(std::move(context)), options_(options) {}

  const CodingPath& codingPath() const override { return path_; }

  void encodeNil() override {
    // When nilEncoding gives no text (omitKey), nothing is stored and the container stays
    // unclaimed, so a later value can still be written.
    if (auto text = options_.nilEncoding.encoding()) store(*text, *text);
  }
  void encodeBool(bool value) override {
    const bool numeric = options_.boolEncoding == URLEncodedFormEncoder::BoolEncoding::numeric;
    // The stored text follows boolEncoding ("1"/"0" or "true"/"false"); the description used in
    // errors is always "true" or "false".
    store(numeric ? (value ? "1" : "0") : (value ? "true" : "false"), value ? "true" : "false");
  }
  void encodeSigned(std::int64_t value) override {
    const std::string text = std::to_string(value);
    store(text, text);
  }
  void encodeUnsigned(std::uint64_t value) override {
    const std::string text = std::to_string(value);
    store(text, text);
  }
  void encodeDouble(double value) override {
    const std::string text = shortestDecimal(value);
    store(text, text);
  }
  void encodeString(std::string_view value) override { store(value, value); }

  void encodeDate(platform::Date value) override {
    using Kind = URLEncodedFormEncoder::DateEncoding::Kind;
    const auto& encoding = options_.dateEncoding;
    std::string text;
    switch (encoding.kind()) {
      case Kind::deferredToDate:
        deferred("Date", [&](platform::SingleValueEncodingContainer& fresh) {
          // The qualified call reaches the base-class default, not this override, so there is no
          // recursion. The fresh container is needed because this one is already claimed.
          fresh.platform::SingleValueEncodingContainer::encodeDate(value);
        });
        return;
      case Kind::secondsSince1970:
        text = shortestDecimal(value.timeIntervalSince1970());
        break;
      case Kind::millisecondsSince1970:
        // Seconds are scaled to milliseconds; for example, 1.5 s gives "1500".
        text = shortestDecimal(value.timeIntervalSince1970() * 1000.0);
        break;
      case Kind::iso8601: {
        text = dateFormattingLock().runLocked([&] { return iso8601Formatter().string(value); });
        break;
      }
      case Kind::formatted: {
        // A caller-supplied formatter is used under the same lock as the shared ISO 8601 one. A
        // custom function runs without the lock.
        text = dateFormattingLock().runLocked([&] { return encoding.formatter()->string(value); });
        break;
      }
      case Kind::custom:
        text = encoding.function()(value);
        break;
    }
    store(text, text);
  }

  void encodeBytes(const std::vector<std::uint8_t>& value) override {
    using Kind = URLEncodedFormEncoder::DataEncoding::Kind;
    const auto& encoding = options_.dataEncoding;
    std::string text;
    switch (encoding.kind()) {
      case Kind::deferredToData:
        deferred("Data", [&](platform::SingleValueEncodingContainer& fresh) {
          fresh.platform::SingleValueEncodingContainer::encodeBytes(value);
        });
        return;
      case Kind::base64:
        text = base64(value);
        break;
      case Kind::custom:
        text = encoding.function()(value);
        break;
    }
    store(text, text);
  }

  void encodeDynamicValue(const platform::Value& value) override;

  // For values that write themselves: one such value per container, like any other.
  platform::Encoder& encoder() override {
    // Claims this container. The nested encoder has the same path and context, so what the value
    // writes lands where this container's value would.
    claim("Value");
    if (!nested_) nested_ = std::make_unique<FormEncoder>(path_, context_, options_);
    return *nested_;
  }

 private:
  void claim(std::string_view valueDescription) {
    // Every store, deferral and encoder() call goes through here, so a second value in one
    // container throws.
    if (!canEncodeNewValue_) {
      throw platform::EncodingError(
          std::string(valueDescription),
          {path_,
           "Attempt to encode value through single value container when previously value "
           "already encoded.",
           nullptr});
    }
    canEncodeNewValue_ = false;
  }

  void store(std::string_view text, std::string_view valueDescription) {
    claim(valueDescription);
    URLEncodedFormComponent leaf;
    leaf.value = std::string(text);
    // Puts the leaf at path_ in the shared tree and replaces whatever was there.
    setValueAtPath(context_->component, std::move(leaf), path_);
  }

  // Lets a date or byte buffer write its own default form through a fresh encoder here.
  template <class Write>
  void deferred(std::string_view valueDescription, Write write) {
    claim(valueDescription);
    // Same path and context as this container, but with a fresh claim flag, so the default form
    // can write its one value.
    SingleValueContainer fresh(path_, context_, options_);
    write(fresh);
  }

  CodingPath path_;
  std::shared_ptr<URLEncodedFormContext> context_;
  const Options& options_;
  bool canEncodeNewValue_ = true;
  std::unique_ptr<FormEncoder> nested_;
};

class KeyedContainer final : public platform::KeyedEncodingContainer {
 public:
  KeyedContainer(CodingPath path, std::shared_ptr<URLEncodedFormContext> context,
                 const Options& options)
      : path_(std::move(path)), context_(std::move(context)), options_(options) {}

  const CodingPath& codingPath() const override { return path_; }
  void encodeNil(std::string_view key) override {
    // The nil text goes in as a string; with omitKey the key gets no entry at all.
    if (auto text = options_.nilEncoding.encoding()) single(key).encodeString(*text);
  }
  // Absence is written exactly as nil.
  void encodeAbsent(std::string_view key) override { encodeNil(key); }
  void encodeBool(bool value, std::string_view key) override { single(key).encodeBool(value); }
  void encodeSigned(std::int64_t value, std::string_view key) override {
    single(key).encodeSigned(value);
  }
  void encodeUnsigned(std::uint64_t value, std::string_view key) override {
    single(key).encodeUnsigned(value);
  }
  void encodeDouble(double value, std::string_view key) override {
    single(key).encodeDouble(value);
  }
  void encodeString(std::string_view value, std::string_view key) override {
    single(key).encodeString(value);
  }
  // Every nested container gets path_ plus the key, and appending enforces the depth limit on each
  // step.
  std::unique_ptr<platform::Encoder> encoderForKey(std::string_view key) override {
    return std::make_unique<FormEncoder>(nested(key), context_, options_);
  }
  std::unique_ptr<platform::KeyedEncodingContainer> nestedContainer(std::string_view key) override {
    return std::make_unique<KeyedContainer>(nested(key), context_, options_);
  }
  std::unique_ptr<platform::UnkeyedEncodingContainer> nestedUnkeyedContainer(
      std::string_view key) override;

 private:
  CodingPath nested(std::string_view key) const {
    return appending(path_, CodingKey::key(std::string(key)));
  }
  // A new container for each call, so writing the same key twice raises no error: the second value
  // replaces the first in the first one's place.
  SingleValueContainer single(std::string_view key) {
    return SingleValueContainer(nested(key), context_, options_);
  }

  CodingPath path_;
  std::shared_ptr<URLEncodedFormContext> context_;
  const Options& options_;
};

class UnkeyedContainer final : public platform::UnkeyedEncodingContainer {
 public:
  UnkeyedContainer(CodingPath path, std::shared_ptr<URLEncodedFormContext> context,
                   const Options& options)
      : path_(std::move(path)), context_(std::move(context)), options_(options) {}

  const CodingPath& codingPath() const override { return path_; }
  // The number of positions used so far. An omitted nil does not advance it, so it leaves no gap
  // in the indexes.
  int count() const override { return count_; }
  void encodeNil() override {
    if (auto text = options_.nilEncoding.encoding()) next().encodeString(*text);
  }
  void encodeBool(bool value) override { next().encodeBool(value); }
  void encodeSigned(std::int64_t value) override { next().encodeSigned(value); }
  void encodeUnsigned(std::uint64_t value) override { next().encodeUnsigned(value); }
  void encodeDouble(double value) override { next().encodeDouble(value); }
  void encodeString(std::string_view value) override { next().encodeString(value); }
  std::unique_ptr<platform::Encoder> encoderForNextElement() override {
    return std::make_unique<FormEncoder>(advance(), context_, options_);
  }
  std::unique_ptr<platform::KeyedEncodingContainer> nestedContainer() override {
    return std::make_unique<KeyedContainer>(advance(), context_, options_);
  }
  std::unique_ptr<platform::UnkeyedEncodingContainer> nestedUnkeyedContainer() override {
    return std::make_unique<UnkeyedContainer>(advance(), context_, options_);
  }

 private:
  // Post-increment: the first element is at index 0, the next at 1, and so on.
  CodingPath advance() { return appending(path_, indexKey(count_++)); }
  SingleValueContainer next() { return SingleValueContainer(advance(), context_, options_); }

  CodingPath path_;
  std::shared_ptr<URLEncodedFormContext> context_;
  const Options& options_;
  int count_ = 0;
};

std::unique_ptr<platform::UnkeyedEncodingContainer> KeyedContainer::nestedUnkeyedContainer(
    std::string_view key) {
  return std::make_unique<UnkeyedContainer>(nested(key), context_, options_);
}

std::unique_ptr<platform::KeyedEncodingContainer> FormEncoder::container() {
  return std::make_unique<KeyedContainer>(path_, context_, options_);
}
std::unique_ptr<platform::UnkeyedEncodingContainer> FormEncoder::unkeyedContainer() {
  return std::make_unique<UnkeyedContainer>(path_, context_, options_);
}
std::unique_ptr<platform::SingleValueEncodingContainer> FormEncoder::singleValueContainer() {
  return std::make_unique<SingleValueContainer>(path_, context_, options_);
}

// Scalars go to the matching encode call. Arrays and dictionaries claim this container through
// encoder(), then write each element through its own fresh single-value container at the next
// index or at the element's key.
void SingleValueContainer::encodeDynamicValue(const platform::Value& value) {
  struct Visitor {
    SingleValueContainer& self;
    void operator()(const platform::Value::Null&) const { self.encodeNil(); }
    void operator()(bool b) const { self.encodeBool(b); }
    void operator()(std::int64_t i) const { self.encodeSigned(i); }
    void operator()(std::uint64_t u) const { self.encodeUnsigned(u); }
    void operator()(double d) const { self.encodeDouble(d); }
    void operator()(const std::string& s) const { self.encodeString(s); }
    void operator()(const platform::Value::Bytes& b) const { self.encodeBytes(b); }
    void operator()(const platform::Value::Array& array) const {
      auto container = self.encoder().unkeyedContainer();
      for (const auto& element : array)
        container->encoderForNextElement()->singleValueContainer()->encodeDynamicValue(element);
    }
    void operator()(const platform::Value::Dictionary& dictionary) const {
      auto container = self.encoder().container();
      for (const auto& [key, element] : dictionary)
        container->encoderForKey(key)->singleValueContainer()->encodeDynamicValue(element);
    }
  };
  std::visit(Visitor{*this}, value.storage());
}

// ---- The second stage: flattening and escaping -----------------------------------------------

class URLEncodedFormSerializer {
 public:
  // The options of one run, copied from the encoder.
  URLEncodedFormSerializer(const URLEncodedFormEncoder& encoder, platform::URLCharacterSet allowed)
      : alphabetizeKeyValuePairs_(encoder.alphabetizeKeyValuePairs()),
        arrayEncoding_(encoder.arrayEncoding()),
        keyEncoding_(encoder.keyEncoding()),
        keyPathEncoding_(encoder.keyPathEncoding()),
        spaceEncoding_(encoder.spaceEncoding()),
        allowedCharacters_(allowed.adding(" ")) {}

  std::string serializeRoot(const Object& root) const {
    std::vector<std::string> segments;
    // Each top-level key starts the composed key of everything beneath it.
    for (const auto& pair : root.pairs)
      segments.push_back(serializeComponent(pair.value, pair.key));
    return joined(std::move(segments));
  }

 private:
  std::string serializeComponent(const URLEncodedFormComponent& component,
                                 const std::string& key) const {
    if (const auto* text = std::get_if<std::string>(&component.value)) {
      // The key encoding sees the whole composed key, not each subkey. With brackets, {"user":
      // {"tags": ["a"]}} reaches this point as key "user[tags][]" and value "a".
      return escape(keyEncoding_.encode(key)) + "=" + escape(*text);
    }
    if (const auto* array = std::get_if<Array>(&component.value)) {
      return serializeArray(*array, key);
    }
    return serializeObject(std::get<Object>(component.value), key);
  }

  std::string serializeObject(const Object& object, const std::string& key) const {
    std::vector<std::string> segments;
    for (const auto& pair : object.pairs) {
      // Nested keys are joined by the key-path encoding only; they get no key encoding of their
      // own here.
      segments.push_back(serializeComponent(pair.value, key + keyPathEncoding_.encoding(pair.key)));
    }
    return joined(std::move(segments));
  }

  std::string serializeArray(const Array& array, const std::string& key) const {
    std::vector<std::string> segments;
    for (std::size_t i = 0; i < array.size(); ++i) {
      // Each element's key comes from the array encoding; for example, "tags" at index 1 becomes
      // "tags[1]" with indexInBrackets.
      segments.push_back(
          serializeComponent(array[i], arrayEncoding_.encode(key, static_cast<int>(i))));
    }
    return joined(std::move(segments));
  }

  // Sorted, when asked, by the finished pair texts at every level, so list elements too come
  // out in text order. A part that wrote nothing leaves no stray "&".
  std::string joined(std::vector<std::string> segments) const {
    // Empty segments come from empty objects and arrays. For example, {"a": {}, "b": "x"} gives
    // segments "" and "b=x", joined as "b=x". An emptyValue nil gives "a=", which is kept.
    std::erase(segments, std::string());
    if (alphabetizeKeyValuePairs_) std::sort(segments.begin(), segments.end());
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) out += '&';
      out += segments[i];
    }
    return out;
  }

  // Every byte outside the allowed set is escaped, invalid UTF-8 included, so no value's "&",
  // "=" or "#" can ever reach the text raw.
  std::string escape(const std::string& text) const {
    // The space is in the allowed set so it survives percent-encoding and can be replaced here.
    // For example, "a b" gives "a+b" with plusReplaced and "a%20b" otherwise.
    const std::string escaped = platform::addingPercentEncoding(text, allowedCharacters_);
    const char* space =
        spaceEncoding_ == URLEncodedFormEncoder::SpaceEncoding::plusReplaced ? "+" : "%20";
    std::string out;
    out.reserve(escaped.size());
    for (char c : escaped) {
      if (c == ' ') {
        out += space;
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  const bool alphabetizeKeyValuePairs_;
  const URLEncodedFormEncoder::ArrayEncoding arrayEncoding_;
  const URLEncodedFormEncoder::KeyEncoding keyEncoding_;
  const URLEncodedFormEncoder::KeyPathEncoding keyPathEncoding_;
  const URLEncodedFormEncoder::SpaceEncoding spaceEncoding_;
  const platform::URLCharacterSet allowedCharacters_;
};

// ---- Key texts -------------------------------------------------------------------------------

struct CodePoint {
  char32_t value;
  std::size_t offset;  // of its first byte
};

// Code points with their byte offsets; a byte that starts no valid sequence stands for itself.
std::vector<CodePoint> codePoints(const std::string& text) {
  std::vector<CodePoint> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto character = platform::utf8::sequenceAt(text, i);
    if (character.valid) {
      out.push_back({character.codePoint, i});
      i += character.length;
    } else {
      // An invalid byte keeps its own value (0x80–0xFF) as a code point and advances by one, so
      // the loop always moves forward.
      out.push_back({static_cast<unsigned char>(text[i]), i});
      ++i;
    }
  }
  return out;
}

}  // namespace

// ---- Option types ----------------------------------------------------------------------------

std::string URLEncodedFormEncoder::ArrayEncoding::encode(const std::string& key, int index) const {
  // For key "tags" and index 2: brackets gives "tags[]", noBrackets gives "tags", indexInBrackets
  // gives "tags[2]", and custom gives whatever the function returns.
  switch (kind_) {
    case Kind::custom:
      return function_(key, index);
    case Kind::brackets:
      return key + "[]";
    case Kind::noBrackets:
      return key;
    case Kind::indexInBrackets:
      return key + "[" + std::to_string(index) + "]";
  }
  return key;
}

std::string URLEncodedFormEncoder::KeyEncoding::encode(const std::string& key) const {
  switch (kind_) {
    case Kind::custom:
      return function_(key);
    case Kind::useDefaultKeys:
      return key;
    case Kind::convertToSnakeCase:
      return splitCamelCase(key, "_");
    case Kind::convertToKebabCase:
      return splitCamelCase(key, "-");
    case Kind::capitalized: {
      if (key.empty()) return key;
      const auto points = codePoints(key);
      // Cuts at the second code point's byte offset, so a multi-byte first letter is uppercased
      // whole. For example, "name" becomes "Name".
      const std::size_t end = points.size() > 1 ? points[1].offset : key.size();
      return platform::uppercased(std::string_view(key).substr(0, end)) + key.substr(end);
    }
    case Kind::uppercased:
      return platform::uppercased(key);
    case Kind::lowercased:
      return platform::lowercased(key);
  }
  return key;
}

std::string URLEncodedFormEncoder::KeyEncoding::splitCamelCase(const std::string& key,
                                                               const std::string& separator) {
  // Splits at capitals into code-point ranges, lowercases each range and joins them with
  // `separator`. A run of capitals before a lowercase letter forms one word, except its last
  // capital, which starts the next word.
  if (key.empty()) return key;
  const auto points = codePoints(key);
  const std::size_t n = points.size();
  auto offset = [&](std::size_t index) { return index < n ? points[index].offset : key.size(); };
  auto find = [&](std::size_t from, bool upper) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < n; ++i) {
      const bool match = upper ? platform::isUppercaseLetter(points[i].value)
                               : platform::isLowercaseLetter(points[i].value);
      if (match) return i;
    }
    return std::nullopt;
  };

  std::vector<std::pair<std::size_t, std::size_t>> words;  // code-point index ranges
  std::size_t wordStart = 0;
  // The search starts at 1, so a leading capital gives no empty first word. For example, "FooBar"
  // splits into "Foo" and "Bar".
  std::size_t searchStart = 1;
  while (true) {
    const auto upper = find(searchStart, true);
    if (!upper) break;
    words.emplace_back(wordStart, *upper);
    const auto lower = find(*upper, false);
    if (!lower) {
      wordStart = *upper;
      break;
    }
    // A single capital followed by a lowercase letter starts a new word. For example, "fooBar"
    // gives [0,3) and [3,6), so "foo_bar".
    if (*lower == *upper + 1) {
      wordStart = *upper;
    } else {
      // A run of capitals becomes its own word. For example, "myURLValue" gives upper 2 and lower
      // 6, so "my", then "URL" as [2,5), then "Value" from 5, which makes "my_url_value".
      words.emplace_back(*upper, *lower - 1);
      wordStart = *lower - 1;
    }
    searchStart = *lower + 1;
  }
  // Whatever follows the last split is the final word; a key with no later capital stays one word.
  words.emplace_back(wordStart, n);

  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    const auto [from, to] = words[i];
    out +=
        platform::lowercased(std::string_view(key).substr(offset(from), offset(to) - offset(from)));
  }
  return out;
}

URLEncodedFormEncoder::KeyPathEncoding URLEncodedFormEncoder::KeyPathEncoding::bracketed() {
  // Subkey "name" under "user" becomes "user[name]"; with dotted, it becomes "user.name".
  return {[](const std::string& subkey) { return "[" + subkey + "]"; }};
}
URLEncodedFormEncoder::KeyPathEncoding URLEncodedFormEncoder::KeyPathEncoding::dotted() {
  return {[](const std::string& subkey) { return "." + subkey; }};
}

URLEncodedFormEncoder::NilEncoding URLEncodedFormEncoder::NilEncoding::omitKey() {
  // No text means containers store nothing for nil. emptyValue gives "key=" and nullLiteral gives
  // "key=null".
  return {[]() -> std::optional<std::string> { return std::nullopt; }};
}
URLEncodedFormEncoder::NilEncoding URLEncodedFormEncoder::NilEncoding::emptyValue() {
  return {[]() -> std::optional<std::string> { return std::string(); }};
}
URLEncodedFormEncoder::NilEncoding URLEncodedFormEncoder::NilEncoding::nullLiteral() {
  return {[]() -> std::optional<std::string> { return std::string("null"); }};
}

std::string URLEncodedFormEncoder::Error::localizedDescription() const {
  return "The value could not be written as a form: it must encode a keyed object at the top "
         "level, but produced " +
         description_ + ".";
}
std::string URLEncodedFormEncoder::Error::debugDescription() const {
  return "invalidRootObject(\"" + description_ + "\")";
}

// ---- The encoder -----------------------------------------------------------------------------

URLEncodedFormEncoder::URLEncodedFormEncoder(
    bool alphabetizeKeyValuePairs, ArrayEncoding arrayEncoding, BoolEncoding boolEncoding,
    DataEncoding dataEncoding, DateEncoding dateEncoding, KeyEncoding keyEncoding,
    KeyPathEncoding keyPathEncoding, NilEncoding nilEncoding, SpaceEncoding spaceEncoding,
    std::optional<platform::URLCharacterSet> allowedCharacters)
    : alphabetizeKeyValuePairs_(alphabetizeKeyValuePairs),
      arrayEncoding_(std::move(arrayEncoding)),
      boolEncoding_(boolEncoding),
      dataEncoding_(std::move(dataEncoding)),
      dateEncoding_(std::move(dateEncoding)),
      keyEncoding_(std::move(keyEncoding)),
      keyPathEncoding_(std::move(keyPathEncoding)),
      nilEncoding_(std::move(nilEncoding)),
      spaceEncoding_(spaceEncoding),
      allowedCharacters_(allowedCharacters ? *allowedCharacters : queryValueAllowedCharacters()) {}

platform::URLCharacterSet URLEncodedFormEncoder::allowedCharacters() const {
  // The lambda returns by value, so the caller gets its own copy of the set, which a later
  // setAllowedCharacters does not change.
  return allowedCharacters_.readValue(
      [](const platform::URLCharacterSet& characters) { return characters; });
}

void URLEncodedFormEncoder::setAllowedCharacters(platform::URLCharacterSet characters) {
  allowedCharacters_.replaceValue(std::move(characters));
}

std::string URLEncodedFormEncoder::encodeWith(
    const std::function<void(platform::Encoder&)>& write) const {
  // Copied for this run; every container of the run refers to this local, which lives until
  // encodeWith returns.
  const Options options{boolEncoding_, dataEncoding_, dateEncoding_, nilEncoding_};
  auto context = std::make_shared<URLEncodedFormContext>();
  FormEncoder encoder({}, context, options);
  write(encoder);
  const auto* root = std::get_if<Object>(&context->component.value);
  // A run that wrote a single string or a list at the top fails here. For example, writing "x"
  // alone reports `string("x")`.
  if (!root) throw Error::invalidRootObject(render(context->component));
  // The allowed set is read once, so a concurrent change cannot affect a run halfway through.
  return URLEncodedFormSerializer(*this, allowedCharacters()).serializeRoot(*root);
}

}  // namespace halyard
