/*
 * Tests the property-list decoders against binary and XML documents that are built with libplist
 * or assembled byte by byte by the fixtures. Each decoded Value tree is compared with an expected
 * tree, or the input is checked to be refused. decodePropertyList is the general reader and takes
 * an optional DecodeLimits (maxDepth, maxElements, maxBytes). dictionaryWithContentsOfData is a
 * stricter reader for a peer's dictionary: keys must be text without NUL, and dates come back as
 * text. checkXmlPropertyListShape is the pre-scan that counts XML elements before any tree is
 * built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "platform/coding/support/plist_fixtures.h"
#include "platform/coding/value.h"
#include "platform/coding/value_description.h"
#include "platform/coding/value_plist_scan.h"

namespace platform {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::PlistPtr;

// A tree that uses every kind of node libplist can write.
PlistPtr everyKind() {
  // Only the root is held by PlistPtr; each child node is handed to its parent container through
  // the libplist set or append calls.
  PlistPtr root(plist_new_dict());
  plist_t r = root.get();
  plist_dict_set_item(r, "name", plist_new_string("Tablet \xC3\xA9\xE2\x82\xAC"));
  plist_dict_set_item(r, "yes", plist_new_bool(1));
  plist_dict_set_item(r, "no", plist_new_bool(0));
  plist_dict_set_item(r, "small", plist_new_uint(7));
  plist_dict_set_item(r, "big", plist_new_uint(4000000000ULL));
  // Stored as the unsigned bit pattern 2^64 - 42; the expected tree wants Value(-42), so the
  // decoder must read these bits back as signed.
  plist_dict_set_item(r, "negative", plist_new_uint(static_cast<std::uint64_t>(-42)));
  // INT64_MIN stored as the bit pattern 2^63; it is expected back as the signed minimum, not as an
  // unsigned 2^63.
  plist_dict_set_item(r, "min", plist_new_uint(static_cast<std::uint64_t>(INT64_MIN)));
  plist_dict_set_item(r, "real", plist_new_real(-1.25));
  plist_dict_set_item(r, "data", plist_new_data("\x00\x01\xFF", 3));
  // 10 seconds and 500000 microseconds after the reference date; the binary form keeps the
  // fraction, so the expected value is 10.5.
  plist_dict_set_item(r, "date", plist_new_date(10, 500000));
  plist_t nested = plist_new_dict();
  plist_t sizes = plist_new_array();
  plist_array_append_item(sizes, plist_new_uint(1024));
  // An empty string and an empty array check that zero-length nodes survive the round trip.
  plist_array_append_item(sizes, plist_new_string(""));
  plist_array_append_item(sizes, plist_new_array());
  plist_dict_set_item(nested, "list", sizes);
  plist_dict_set_item(nested, "empty", plist_new_dict());
  plist_dict_set_item(r, "nested", nested);
  return root;
}

// The tree decodePropertyList should build from everyKind: data becomes Value::Bytes and dates
// become plain seconds as a double.
Value everyKindExpected() {
  return Value(Value::Dictionary{
      {"name", Value("Tablet \xC3\xA9\xE2\x82\xAC")},
      {"yes", Value(true)},
      {"no", Value(false)},
      {"small", Value(7)},
      {"big", Value(std::int64_t{4000000000LL})},
      {"negative", Value(-42)},
      {"min", Value(std::int64_t{INT64_MIN})},
      {"real", Value(-1.25)},
      {"data", Value(Value::Bytes{0x00, 0x01, 0xFF})},
      {"date", Value(10.5)},
      {"nested", Value(Value::Dictionary{
                     {"list", Value(Value::Array{Value(1024), Value(""), Value(Value::Array{})})},
                     {"empty", Value(Value::Dictionary{})}})},
  });
}

TEST(PropertyList, BinaryRoundTripKeepsEveryKind) {
  PlistPtr root = everyKind();
  auto decoded = decodePropertyList(testing::toBinary(root.get()));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, everyKindExpected());
}

// Past 65,535 bytes or objects libplist writes offsets and references three bytes wide; any
// width from one to eight bytes is the format's.
TEST(PropertyList, BinaryListsWithOddIntegerWidthsAreRead) {
  // Each row picks a size that pushes libplist's writer past one of its 65,535 thresholds, plus
  // the widths that are then expected in the trailer.
  struct Row {
    const char* what;
    int entries;
    std::size_t valueBytes;
    std::uint8_t offsetWidth;
    std::uint8_t refWidth;
  };
  // Row one: 100 values of about 700 bytes each come to more than 70,000 bytes, but there are only
  // 201 objects, so references stay one byte. Row two: 1 dictionary + 33000 keys + 33000 values =
  // 66001 objects, past 65,535.
  const Row rows[] = {
      {"3-byte offsets past 65,535 bytes", 100, 700, 3, 1},
      {"3-byte offsets and references past 65,535 objects", 33000, 1, 3, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PlistPtr root(plist_new_dict());
    Value::Dictionary expected;
    for (int i = 0; i < row.entries; ++i) {
      const std::string key = "key" + std::to_string(i);
      // The index suffix makes every value distinct, so the object count stays at two per entry.
      const std::string value = std::string(row.valueBytes, 'a' + i % 26) + std::to_string(i);
      plist_dict_set_item(root.get(), key.c_str(), plist_new_string(value.c_str()));
      expected.emplace(key, Value(value));
    }
    const Bytes binary = testing::toBinary(root.get());
    ASSERT_GT(binary.size(), 65535u);
    // In the 32-byte trailer, the byte 26 from the end holds the offset width and the byte 25 from
    // the end holds the reference width; BrokenStructureIsAnError corrupts these same bytes.
    ASSERT_EQ(binary[binary.size() - 26], row.offsetWidth);
    ASSERT_EQ(binary[binary.size() - 25], row.refWidth);
    auto decoded = decodePropertyList(binary);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, Value(std::move(expected)));
  }
}

TEST(PropertyList, XmlRoundTripKeepsEveryKind) {
  PlistPtr root = everyKind();
  auto decoded = decodePropertyList(testing::toXml(root.get()));
  ASSERT_TRUE(decoded) << decoded.error().message;
  // XML dates carry whole seconds only.
  auto expected = everyKindExpected();
  // take() moves the variant storage out of the Value, so the date entry can be replaced before
  // the tree is rebuilt.
  auto storage = std::move(expected).take();
  std::get<Value::Dictionary>(storage)["date"] = Value(10.0);
  EXPECT_EQ(*decoded, Value(std::get<Value::Dictionary>(std::move(storage))));
}

TEST(PropertyList, IntegersKeepTheirSignAtTheEdgesOf64Bits) {
  // The last two values are above INT64_MAX and are expected as uint64_t; the first three fit
  // int64_t and keep their sign.
  const std::string xml =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
      "<integer>-1</integer>"
      "<integer>-9223372036854775808</integer>"
      "<integer>9223372036854775807</integer>"
      "<integer>9223372036854775808</integer>"
      "<integer>18446744073709551615</integer>"
      "</array></plist>";
  auto fromXml = decodePropertyList(bytesOf(xml));
  ASSERT_TRUE(fromXml) << fromXml.error().message;
  const Value expected(Value::Array{
      Value(-1),
      Value(std::int64_t{INT64_MIN}),
      Value(std::int64_t{INT64_MAX}),
      Value(std::uint64_t{9223372036854775808ULL}),
      Value(std::numeric_limits<std::uint64_t>::max()),
  });
  EXPECT_EQ(*fromXml, expected);

  // Through libplist's binary writer, which uses 16-byte integers above INT64_MAX.
  plist_t parsed = nullptr;
  // The same XML is parsed by libplist and then written as binary, so both of the decoder's
  // readers must agree on one expected tree.
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &parsed);
  PlistPtr root(parsed);
  ASSERT_TRUE(root);
  auto fromBinary = decodePropertyList(testing::toBinary(root.get()));
  ASSERT_TRUE(fromBinary) << fromBinary.error().message;
  EXPECT_EQ(*fromBinary, expected);
}

TEST(PropertyList, WideBinaryIntegersMustFit64Bits) {
  // With 0 as the first argument the wide integer fits in 64 bits and decodes normally; the
  // UINT64_MAX case shows that the full unsigned range is kept.
  auto small = decodePropertyList(testing::binaryWideInteger(0, 5));
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(*small, Value(Value::Array{Value(5)}));

  auto top = decodePropertyList(testing::binaryWideInteger(0, UINT64_MAX));
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_EQ(*top, Value(Value::Array{Value(std::numeric_limits<std::uint64_t>::max())}));

  // Would otherwise come back as its low 64 bits, 5.
  EXPECT_FALSE(decodePropertyList(testing::binaryWideInteger(1, 5)));
}

TEST(PropertyList, UidBecomesAnUnsignedNumber) {
  PlistPtr root(plist_new_dict());
  plist_dict_set_item(root.get(), "ref", plist_new_uid(3));
  auto decoded = decodePropertyList(testing::toBinary(root.get()));
  ASSERT_TRUE(decoded) << decoded.error().message;
  // A UID is read as a plain number: UID 3 compares equal to Value(3).
  EXPECT_EQ(*decoded->find("ref"), Value(3));
}

TEST(PropertyList, TextMustBeUtf8) {
  auto good = decodePropertyList(testing::binaryDictionaryWithAsciiName("Pad"));
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(*good->find("name"), Value("Pad"));

  // A byte that is not valid UTF-8 inside an ASCII-typed binary string is refused. The two XML
  // cases check the same rule for a string and for a key.
  EXPECT_FALSE(
      decodePropertyList(testing::binaryDictionaryWithAsciiName("P\xFF"
                                                                "d")));
  EXPECT_FALSE(decodePropertyList(
      bytesOf("<?xml version=\"1.0\"?><plist version=\"1.0\"><string>\xC0\xAF</string></plist>")));
  EXPECT_FALSE(decodePropertyList(
      bytesOf("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>\xED\xA0\x80</key>"
              "<true/></dict></plist>")));
}

// With maxDepth 16, 16 nested XML arrays pass and 17 fail. The binary chain counts objects, and
// its last object is the true leaf, so 17 objects hold 16 arrays and 18 objects hold one array too
// many.
TEST(PropertyList, NestingUpToTheLimitIsAcceptedAndOneMoreIsNot) {
  DecodeLimits limits;
  limits.maxDepth = 16;
  EXPECT_TRUE(decodePropertyList(bytesOf(testing::xmlNestedArrays(16)), limits));
  EXPECT_FALSE(decodePropertyList(bytesOf(testing::xmlNestedArrays(17)), limits));
  EXPECT_TRUE(decodePropertyList(testing::binaryChain(17, 1), limits));  // 16 arrays + true
  EXPECT_FALSE(decodePropertyList(testing::binaryChain(18, 1), limits));

  // The default limit.
  EXPECT_TRUE(decodePropertyList(bytesOf(testing::xmlNestedArrays(64))));
  EXPECT_FALSE(decodePropertyList(bytesOf(testing::xmlNestedArrays(65))));
}

TEST(PropertyList, HostileShapesAreRefusedBeforeTheyExhaustStackOrMemory) {
  // Each of these crashes or exhausts memory inside libplist when handed to it directly.
  auto deepBinary = decodePropertyList(testing::binaryChain(200000, 1));
  ASSERT_FALSE(deepBinary);
  EXPECT_NE(deepBinary.error().message.find("nesting"), std::string::npos);

  EXPECT_FALSE(decodePropertyList(bytesOf(testing::xmlNestedArrays(1000000))));

  // 40 objects that expand to 2^40 values.
  auto laughs = decodePropertyList(testing::binaryChain(40, 2));
  ASSERT_FALSE(laughs);
  EXPECT_NE(laughs.error().message.find("elements"), std::string::npos);

  auto cycle = decodePropertyList(testing::binarySelfReference());
  ASSERT_FALSE(cycle);
}

// binaryChain(11, 2) gives 1024 leaves plus 1023 arrays = 2047 uses. A budget of 2000 refuses it
// and exactly 2047 accepts it, so the limit is inclusive and shared objects are not deduplicated.
TEST(PropertyList, SharedObjectsCountOncePerUse) {
  // 2^10 leaves plus 2^10 - 1 arrays: fine by default, too many under a tight budget.
  EXPECT_TRUE(decodePropertyList(testing::binaryChain(11, 2)));
  DecodeLimits limits;
  limits.maxElements = 2000;
  EXPECT_FALSE(decodePropertyList(testing::binaryChain(11, 2), limits));
  limits.maxElements = 2047;
  EXPECT_TRUE(decodePropertyList(testing::binaryChain(11, 2), limits));
}

TEST(PropertyList, SizeLimitIsCheckedFirst) {
  PlistPtr root = everyKind();
  Bytes binary = testing::toBinary(root.get());
  DecodeLimits limits;
  // One byte under the document size is refused with a "larger" message; a limit equal to the size
  // is accepted.
  limits.maxBytes = binary.size() - 1;
  auto decoded = decodePropertyList(binary, limits);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().message.find("larger"), std::string::npos);
  limits.maxBytes = binary.size();
  EXPECT_TRUE(decodePropertyList(binary, limits));
}

TEST(PropertyList, BrokenStructureIsAnError) {
  PlistPtr root = everyKind();
  const Bytes binary = testing::toBinary(root.get());

  // Empty input, and input cut in half so that the trailer is gone, are both refused.
  EXPECT_FALSE(decodePropertyList({}));
  EXPECT_FALSE(decodePropertyList(Bytes(binary.begin(), binary.begin() + binary.size() / 2)));

  // 0 and 9 lie just outside the one-to-eight-byte range the format allows, and 255 is far outside
  // it; each is tried on both width fields.
  for (const std::uint8_t width : {0, 9, 255}) {
    Bytes badOffsetSize = binary;
    badOffsetSize[badOffsetSize.size() - 26] = width;
    EXPECT_FALSE(decodePropertyList(badOffsetSize)) << int{width};
    Bytes badRefSize = binary;
    badRefSize[badRefSize.size() - 25] = width;
    EXPECT_FALSE(decodePropertyList(badRefSize)) << int{width};
  }

  Bytes badTop = binary;
  // This byte is the low byte of the top-object index in the trailer; 0xFF points past the few
  // dozen objects that everyKind writes.
  badTop[badTop.size() - 9] = 0xFF;
  EXPECT_FALSE(decodePropertyList(badTop));

  Bytes badTable = binary;
  // The last two bytes are the low bytes of the offset-table position; 0xFF in both puts the table
  // outside the document.
  badTable[badTable.size() - 1] = 0xFF;
  badTable[badTable.size() - 2] = 0xFF;
  EXPECT_FALSE(decodePropertyList(badTable));

  // Mismatched closing tags, an unclosed comment and plain text are all refused by the XML path.
  EXPECT_FALSE(decodePropertyList(bytesOf("<plist><array><true/></dict></plist>")));
  EXPECT_FALSE(decodePropertyList(bytesOf("<plist><array><!-- open")));
  EXPECT_FALSE(decodePropertyList(bytesOf("not a property list")));
}

TEST(PropertyList, MarkupThatHidesNestingIsStillCounted) {
  DecodeLimits limits;
  // With maxDepth 2, the three arrays in quoted must be refused, while decorated's single array
  // passes only if the comment and CDATA contents are skipped.
  limits.maxDepth = 2;
  // A quoted "/>" must not make the scan think an element closed itself.
  const std::string quoted =
      "<plist version=\"1.0\"><array a=\"/>\"><array a='/>'><array><true/></array></array>"
      "</array></plist>";
  EXPECT_FALSE(decodePropertyList(bytesOf(quoted), limits));
  // Comments, declarations and CDATA are skipped, not counted.
  const std::string decorated =
      "<?xml version=\"1.0\"?><!DOCTYPE plist><!-- <array><array><array> -->"
      "<plist version=\"1.0\"><array><string><![CDATA[<array><array>]]></string></array>"
      "</plist>";
  auto decoded = decodePropertyList(bytesOf(decorated), limits);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, Value(Value::Array{Value("<array><array>")}));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

using testing::Bytes;
using testing::bytesOf;

// {key: "v"} with the key as the given encoded object.
Bytes dictionaryWithKey(Bytes key, Bytes value = testing::binaryAsciiObject("v")) {
  // Object 0 is a dictionary whose single entry pairs object 1 as key with object 2 as value.
  return testing::binaryFromObjects(
      {testing::binaryDictionaryObject({{1, 2}}), std::move(key), std::move(value)});
}

// Runs through dictionaryWithContentsOfData, which refuses more than the general decoder: non-text
// keys, a NUL in any key, unpaired surrogates, null objects, unknown kinds and a three-byte UID.
TEST(PropertyList, DictionaryKeysMustBeTextWithoutNul) {
  struct Case {
    const char* what;
    Bytes document;
    std::optional<Value::Dictionary> expected;  // nullopt: refused
  };
  const Case cases[] = {
      {"ASCII key", dictionaryWithKey(testing::binaryAsciiObject("name")),
       Value::Dictionary{{"name", Value("v")}}},
      {"UTF-16 key", dictionaryWithKey(testing::binaryUtf16Object({0xE9, 0xD83D, 0xDE00})),
       Value::Dictionary{{"\xC3\xA9\xF0\x9F\x98\x80", Value("v")}}},
      {"ASCII key with NUL", dictionaryWithKey(testing::binaryAsciiObject({"a\0b", 3})),
       std::nullopt},
      {"UTF-16 key with NUL", dictionaryWithKey(testing::binaryUtf16Object({'a', 0, 'b'})),
       std::nullopt},
      {"UTF-16 key that is only NUL", dictionaryWithKey(testing::binaryUtf16Object({0})),
       std::nullopt},
      {"lone surrogate key", dictionaryWithKey(testing::binaryUtf16Object({0xD800, 'a'})),
       std::nullopt},
      {"number key", dictionaryWithKey(Bytes{0x10, 0x07}), std::nullopt},
      {"truncated text key", dictionaryWithKey(Bytes{0x65, 0x00, 0x41}), std::nullopt},
      // A value may hold NUL: it is read with its length.
      {"UTF-16 value with NUL",
       dictionaryWithKey(testing::binaryAsciiObject("k"), testing::binaryUtf16Object({'a', 0})),
       Value::Dictionary{{"k", Value(std::string("a\0", 2))}}},
      {"null object", dictionaryWithKey(testing::binaryAsciiObject("k"), Bytes{0x00}),
       std::nullopt},
      {"UID of three bytes",
       dictionaryWithKey(testing::binaryAsciiObject("k"), Bytes{0x82, 1, 2, 3}), std::nullopt},
      {"unknown kind", dictionaryWithKey(testing::binaryAsciiObject("k"), Bytes{0x70}),
       std::nullopt},
  };
  // A case with an expected dictionary must decode to it exactly; a case with nullopt only has to
  // fail.
  for (const Case& c : cases) {
    auto decoded = dictionaryWithContentsOfData(c.document);
    if (c.expected) {
      ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, *c.expected) << c.what;
    } else {
      EXPECT_FALSE(decoded) << c.what;
    }
  }
}

// Wraps the given elements in a single top-level array so that each case decodes to a one-item
// array.
std::string xmlArray(const std::string& items) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>" + items + "</array></plist>";
}

// An integer is read only when the text is plain decimal with an optional sign and fits 64 bits; a
// leading zero, hex, a leading space, an empty element or an overflow keeps the text as a string.
// A real that does not parse in full is kept as text too.
TEST(PropertyList, XmlNumbersAreReadWithoutLossOrKeptAsText) {
  struct Case {
    const char* element;
    Value expected;
  };
  const Case cases[] = {
      {"<integer>12</integer>", Value(12)},
      {"<integer>-42</integer>", Value(-42)},
      {"<integer>+7</integer>", Value(7)},
      {"<integer>0</integer>", Value(0)},
      {"<integer>18446744073709551615</integer>", Value(std::uint64_t{UINT64_MAX})},
      {"<integer>-9223372036854775808</integer>", Value(std::int64_t{INT64_MIN})},
      {"<integer>12abc</integer>", Value("12abc")},
      {"<integer>-99999999999999999999999999</integer>", Value("-99999999999999999999999999")},
      {"<integer>18446744073709551616</integer>", Value("18446744073709551616")},
      {"<integer>010</integer>", Value("010")},
      {"<integer>0x10</integer>", Value("0x10")},
      {"<integer> 5</integer>", Value(" 5")},
      {"<integer/>", Value("")},
      {"<real>1.5</real>", Value(1.5)},
      {"<real>-2e3</real>", Value(-2000.0)},
      {"<real>.5</real>", Value(0.5)},
      {"<real>2abc</real>", Value("2abc")},
      {"<real>1e</real>", Value("1e")},
  };
  for (const Case& c : cases) {
    auto decoded = decodePropertyList(bytesOf(xmlArray(c.element)));
    ASSERT_TRUE(decoded) << c.element << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, Value(Value::Array{c.expected})) << c.element;
  }
  // Markup inside a number is no number at all.
  EXPECT_FALSE(decodePropertyList(bytesOf(xmlArray("<integer>1<!-- -->2</integer>"))));
}

TEST(PropertyList, XmlElementsCharactersAndSizeAreBoundedBeforeParsing) {
  DecodeLimits limits;
  // many holds 101 "<true/>" of 7 characters each. substr(14) leaves 99 plus the array = 100
  // elements, which is accepted; substr(7) leaves 100 plus the array = 101, which is refused.
  limits.maxElements = 100;
  std::string many;
  for (int i = 0; i < 101; ++i)
    many += "<true/>";
  struct Case {
    const char* what;
    std::string document;
    bool accepted;
  };
  const Case cases[] = {
      {"elements up to the limit", xmlArray(many.substr(14)), true},
      {"one element more", xmlArray(many.substr(7)), false},
      {"keys do not count",
       "<plist><dict>" + std::string(50, ' ') +
           [] {
             std::string s;
             for (int i = 0; i < 99; ++i)
               s += "<key>k" + std::to_string(i) + "</key><true/>";
             return s;
           }() +
           "</dict></plist>",
       true},
      {"a NUL byte", xmlArray(std::string("<string>a\0b</string>", 20)), false},
      {"a reference to NUL", "<plist><dict><key>a&#0;b</key><true/></dict></plist>", false},
      {"a reference to ESC", xmlArray("<string>&#x1B;</string>"), false},
      {"a reference to a surrogate", xmlArray("<string>&#xD800;</string>"), false},
      {"a reference to e acute", xmlArray("<string>&#233;</string>"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodePropertyList(bytesOf(c.document), limits).has_value(), c.accepted) << c.what;
  }
}

// Calls the pre-scan directly: it returns an error when it refuses. 99 items plus the array is
// 100, which is allowed; 100 items plus the array is 101, which is refused.
TEST(PropertyList, TheXmlScanCountsElementsBeforeTheParserBuildsAny) {
  DecodeLimits limits;
  limits.maxElements = 100;
  struct Case {
    int elements;  // inside the array, which is one more
    bool refused;
  };
  for (const Case c : {Case{99, false}, Case{100, true}, Case{100000, true}}) {
    std::string items;
    for (int i = 0; i < c.elements; ++i)
      items += "<true/>";
    const auto error = checkXmlPropertyListShape(bytesOf(xmlArray(items)), limits);
    EXPECT_EQ(error.has_value(), c.refused) << c.elements;
  }
}

// The peer reader turns a date into text in UTC; the binary date here is expected to read as 10
// seconds past the reference date.
TEST(PropertyList, APeersDatesAreTextNotNumbers) {
  const Bytes binaryDate = dictionaryWithKey(testing::binaryAsciiObject("Width"),
                                             Bytes{0x33, 0x40, 0x24, 0, 0, 0, 0, 0, 0});
  const std::string xmlDate =
      "<plist><dict><key>Width</key><date>2001-01-01T00:17:04Z</date></dict></plist>";
  const std::pair<Bytes, std::string> cases[] = {
      {binaryDate, "2001-01-01T00:00:10Z"},
      {bytesOf(xmlDate), "2001-01-01T00:17:04Z"},
  };
  for (const auto& [document, expected] : cases) {
    auto decoded = dictionaryWithContentsOfData(document);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->at("Width"), Value(expected));
  }
  // The general decoder keeps dates as seconds since 2001.
  EXPECT_EQ(decodePropertyList(bytesOf(xmlDate))->asDictionary()->at("Width"), Value(1024.0));
}

// A peer's date as text exists for the years 1 to 9999 only; any other double, the far
// ones a hostile tablet sends included, is refused rather than rendered as a malformed date.
TEST(PropertyList, APeersDateOutsideTheYearsOneToNineThousandIsRefused) {
  struct Case {
    double seconds;
    std::optional<std::string> text;  // none: refused
  };
  // -63113904000 is the first second of year 1 and 252423993599 the last second of year 9999. Half
  // a second earlier or one second later is already refused.
  const Case cases[] = {
      {-63113904000.0, "0001-01-01T00:00:00Z"},
      {252423993599.0, "9999-12-31T23:59:59Z"},
      {-63113904000.5, std::nullopt},
      {252423993600.0, std::nullopt},
      {1e189, std::nullopt},
      {-1e189, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Case& c : cases) {
    // The double's bits are written big-endian after the same lead byte that binaryDate uses.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &c.seconds, sizeof bits);
    Bytes date{0x33};
    for (int shift = 56; shift >= 0; shift -= 8)
      date.push_back(static_cast<std::uint8_t>(bits >> shift));
    auto decoded =
        dictionaryWithContentsOfData(dictionaryWithKey(testing::binaryAsciiObject("Width"), date));
    if (c.text) {
      ASSERT_TRUE(decoded) << c.seconds << ": " << decoded.error().message;
      EXPECT_EQ(decoded->at("Width"), Value(*c.text)) << c.seconds;
    } else {
      // describeValue shows what an accepted value became, should a refusal case pass by mistake.
      EXPECT_FALSE(decoded) << c.seconds << " became " << describeValue(decoded->at("Width"));
    }
  }
}

}  // namespace
}  // namespace platform
