// Property lists: every kind of value through both formats, foreign files, and bad input.
#include "Foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CommonTesting/TemporaryHome.h"

namespace tarvix {

// Failures show the value as XML.
void PrintTo(const PropertyList& value, std::ostream* out) {
  // Some tests hold values that serialize refuses, such as strings with a NUL. Printing one in a
  // failure message must not throw in turn, so the error text stands in for the value. The
  // function is outside the unnamed namespace so that googletest finds it by the type of its
  // argument.
  try {
    *out << value.serialize(PropertyListFormat::xml);
  } catch (const PropertyListError& error) {
    *out << "(" << error.what() << ")";
  }
}

namespace {

using Format = PropertyListFormat;
constexpr Format kFormats[] = {Format::xml, Format::binary};

std::string formatName(Format format) {
  return format == Format::xml ? "xml" : "binary";
}

// parse is not told the format, so each round trip also checks that it recognises the format from
// the bytes.
PropertyList roundTrip(const PropertyList& value, Format format) {
  return PropertyList::parse(value.serialize(format));
}

// Wraps the seconds, counted from 2001-01-01 00:00 UTC, in the date type; a bare double would
// become a real.
PropertyList date(double seconds) {
  return PropertyListDate{seconds};
}

// Wraps the leaf in one array per level: nested(2) is [["leaf"]]. 400 levels have to round-trip
// and 600 have to be refused.
PropertyList nested(int depth) {
  PropertyList value = "leaf";
  for (int i = 0; i < depth; ++i) value = PropertyListArray{value};
  return value;
}

// Gathers awkward shapes in one small value: empty containers, an empty key, a key outside ASCII,
// a date before 2001 with a fraction, and data with NUL at both ends. The truncation, damage and
// file tests use it too, so a change here reaches them all.
PropertyList sampleTree() {
  return PropertyListDictionary{
      {"list",
       PropertyListArray{PropertyListDictionary{{"inner", PropertyListArray{}}}, PropertyListDictionary{}}},
      {"", "empty key"},
      {"ключ", PropertyListDictionary{{"deeper", PropertyListDictionary{{"deepest", -7}}}}},
      {"when", date(-12.75)},
      {"bytes", PropertyListData{0, 9, 0}},
  };
}

// The name only labels failures. The same type also serves the values that must be refused on
// writing.
struct RoundTripCase {
  std::string name;
  PropertyList value;
};

std::vector<RoundTripCase> roundTripCases() {
  using Limits = std::numeric_limits<std::int64_t>;
  PropertyListData allBytes;
  // 7 is odd, so its multiples modulo 256 pass through every byte value within the first 256
  // steps; for example i = 37 gives 259, stored as 3. A thousand bytes also need a separate length
  // in the binary format, where short lengths sit in the marker byte.
  for (int i = 0; i < 1000; ++i) allBytes.push_back(static_cast<std::uint8_t>(i * 7));
  // Many values sit at a border where an encoding changes: 255 and 65535 are the largest that fit
  // one and two unsigned bytes. "dates beside equal reals" catches a writer that shares equal
  // values and takes date(1), 1.0 and 1 for the same object. The unix epoch is 11323 days before
  // 2001, and 11323 * 86400 = 978307200. The accents in "unicode string" must come back as the
  // same code points, not normalised.
  return {
      {"true", true},
      {"false", false},
      {"zero", 0},
      {"minus one", -1},
      {"minus forty-two", std::int64_t{-42}},
      {"one byte", 255},
      {"two bytes", 65535},
      {"int32 max", std::int64_t{2147483647}},
      {"int32 min", std::int64_t{-2147483648LL}},
      {"two to the 32", std::int64_t{1} << 32},
      {"minus two to the 32", -(std::int64_t{1} << 32)},
      {"int64 max", Limits::max()},
      {"int64 min", Limits::min()},
      {"real zero", 0.0},
      {"real tenth", 0.1},
      {"real exact in float", -1.5},
      {"real large", 1e308},
      {"real tiny", 1e-300},
      {"real denormal", 4.9406564584124654e-324},
      {"real pi", 3.141592653589793},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"minus infinity", -std::numeric_limits<double>::infinity()},
      {"empty string", ""},
      {"ascii string", "Tarvix_for_Xcode"},
      {"unicode string", "ü ñ 中文 😀 \u00e9\u0301"},
      {"markup characters", "a&b<c>d\"e'f ]]> &amp;"},
      {"line ends", "one\r\ntwo\rthree\n"},
      {"white space", "  \t padded \t  "},
      {"control characters", "bell\x07 escape\x1b"},
      {"empty data", PropertyListData{}},
      {"data with NUL bytes", PropertyListData{0, 1, 0, 255, 0}},
      {"data of one byte", PropertyListData{0x41}},
      {"data of two bytes", PropertyListData{0x41, 0x42}},
      {"long data", allBytes},
      {"reference date", date(0)},
      {"half a second", date(0.5)},
      {"before 2001 with a fraction", date(-3600.25)},
      {"a nanosecond", date(1e-9)},
      {"unix epoch", date(-978307200)},
      {"1900", date(-3187296000)},
      {"year 1", date(-63113904000)},
      {"after 2038", date(1.5e9)},
      {"far future", date(2.5e11)},
      {"fractional far from 2001", date(123456789.123456789)},
      {"empty array", PropertyListArray{}},
      {"empty dictionary", PropertyListDictionary{}},
      {"mixed array", PropertyListArray{true, 1, 2.5, "three", PropertyListData{4}, date(5)}},
      {"dates beside equal reals", PropertyListArray{date(0), 0.0, date(1), 1.0, 1, date(1)}},
      {"shared values", PropertyListArray{"same", "same", date(7.5), date(7.5)}},
      {"nested containers", sampleTree()},
      {"deep nesting", nested(400)},
  };
}

TEST(PropertyListTest, EveryKindRoundTripsThroughBothFormats) {
  for (const auto& testCase : roundTripCases()) {
    for (const Format format : kFormats) {
      SCOPED_TRACE(testCase.name + " as " + formatName(format));
      EXPECT_EQ(roundTrip(testCase.value, format), testCase.value);
      // As the root and as a dictionary entry, since writers treat the root specially.
      const PropertyList wrapped = PropertyListDictionary{{"value", testCase.value}};
      EXPECT_EQ(roundTrip(wrapped, format), wrapped);
    }
  }
}

// Plain comparison cannot check these two: NaN is unequal even to itself, and -0.0 equals 0.0. So
// the test asks for the NaN class and for the sign bit.
TEST(PropertyListTest, SpecialRealsKeepTheirIdentity) {
  for (const Format format : kFormats) {
    SCOPED_TRACE(formatName(format));
    const PropertyList nan = roundTrip(std::numeric_limits<double>::quiet_NaN(), format);
    // get gives null when the value came back as another kind, for example as an integer, so this
    // is asserted before the pointer is used.
    ASSERT_NE(nan.get<double>(), nullptr);
    EXPECT_TRUE(std::isnan(*nan.get<double>()));
    const PropertyList negativeZero = roundTrip(-0.0, format);
    ASSERT_NE(negativeZero.get<double>(), nullptr);
    EXPECT_TRUE(std::signbit(*negativeZero.get<double>()));
  }
}

TEST(PropertyListTest, DatesKeepEveryBitInBothFormats) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 random(2001);
  // The range runs from about the year 100 to about 9900, inside the four-digit years that the XML
  // form can carry.
  std::uniform_real_distribution<double> seconds(-6e10, 2.5e11);
  for (int i = 0; i < 500; ++i) {
    // Dividing by 1 to 7 in turn spreads the values over more magnitudes and gives them varied low
    // bits, which the decimal text of a date has to preserve.
    const double value = seconds(random) / (i % 7 + 1);
    for (const Format format : kFormats) {
      const PropertyList back = roundTrip(date(value), format);
      ASSERT_NE(back.get<PropertyListDate>(), nullptr);
      // Comparing the bits is stricter than comparing the numbers, and it needs the XML fraction
      // to have enough digits to give back the very same double.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(back.get<PropertyListDate>()->secondsSinceReferenceDate),
                std::bit_cast<std::uint64_t>(value))
          << formatName(format) << " " << value;
    }
  }
}

TEST(PropertyListTest, WritesXMLAsTheMacDoes) {
  // The entries are deliberately out of order: the expected text has the keys sorted, whatever the
  // order they were given in. "Later" lies half a second before 1970, so its fraction counts
  // forward from the earlier whole second: 23:59:59.5. "Stamp" has no fraction and is written
  // without one.
  const PropertyList value = PropertyListDictionary{
      {"Label", "com.orvan.tarvix.xpcservice"},
      {"Count", -3},
      {"Ratio", 0.5},
      {"On", true},
      {"Stamp", date(0)},
      {"Later", date(-978307200.5)},
      {"Bytes", PropertyListData{0, 1, 2}},
      {"List", PropertyListArray{"a", PropertyListArray{}}},
      {"Empty", PropertyListDictionary{}},
  };
  // The whole text is compared byte for byte, so indentation by tabs, short forms such as <dict/>
  // and the final line feed are part of what is fixed here.
  EXPECT_EQ(value.serialize(Format::xml),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Bytes</key>\n"
            "\t<data>AAEC</data>\n"
            "\t<key>Count</key>\n"
            "\t<integer>-3</integer>\n"
            "\t<key>Empty</key>\n"
            "\t<dict/>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.orvan.tarvix.xpcservice</string>\n"
            "\t<key>Later</key>\n"
            "\t<date>1969-12-31T23:59:59.5Z</date>\n"
            "\t<key>List</key>\n"
            "\t<array>\n"
            "\t\t<string>a</string>\n"
            "\t\t<array/>\n"
            "\t</array>\n"
            "\t<key>On</key>\n"
            "\t<true/>\n"
            "\t<key>Ratio</key>\n"
            "\t<real>0.5</real>\n"
            "\t<key>Stamp</key>\n"
            "\t<date>2001-01-01T00:00:00Z</date>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(PropertyListTest, ReadsXMLWrittenByOthers) {
  // The text varies what the writer here does not produce: a byte order mark, CRLF line ends,
  // single quotes, comments between key and value, <false></false> in place of the short form,
  // character references, CDATA followed by plain text, blanks and a plus sign around a number,
  // and base64 broken over lines.
  const std::string text =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\r\n"
      "<!-- written by hand -->\r\n"
      "<plist version='1.0'>\r\n"
      "<dict>\r\n"
      "  <key>Menu Key Bindings</key>\r\n"
      "  <dict>\r\n"
      "    <key>Key Bindings</key>\r\n"
      "    <array>\r\n"
      "      <dict>\r\n"
      "        <key>CommandID</key> <!-- between key and value -->\r\n"
      "        <string>com.orvan.tarvix.editor.Tarvix.AcceptSuggestionCommand</string>\r\n"
      "        <key>Alternate</key><false></false>\r\n"
      "      </dict>\r\n"
      "    </array>\r\n"
      "  </dict>\r\n"
      "  <key>Escaped &amp; &lt;tagged&gt; &#233;&#x1F600;</key><string><![CDATA[<raw> & ]]>kept</string>\r\n"
      "  <key>Lines</key><string>a\r\nb</string>\r\n"
      "  <key>Empty</key><string/>\r\n"
      "  <key>Numbers</key><array><integer> +12 </integer><real>-1E3</real><real>+infinity</real></array>\r\n"
      "  <key>Stamp</key><date>1999-12-31T23:59:59Z</date>\r\n"
      "  <key>Bytes</key><data>\r\n\tAAEC\r\n\tAw==\r\n\t</data>\r\n"
      "</dict>\r\n"
      "</plist>\r\n";
  // The line end inside "Lines" becomes a single line feed, as XML requires. The CDATA part and
  // the text after it join into one string, and the two base64 lines into one run of four bytes.
  // "Stamp" is 366 days and one second before 2001, or -31622401.
  const PropertyList expected = PropertyListDictionary{
      {"Menu Key Bindings",
       PropertyListDictionary{
           {"Key Bindings", PropertyListArray{PropertyListDictionary{
                                {"CommandID", "com.orvan.tarvix.editor.Tarvix.AcceptSuggestionCommand"},
                                {"Alternate", false},
                            }}},
       }},
      {"Escaped & <tagged> \u00e9\U0001F600", "<raw> & kept"},
      {"Lines", "a\nb"},
      {"Empty", ""},
      {"Numbers", PropertyListArray{12, -1000.0, std::numeric_limits<double>::infinity()}},
      {"Stamp", date(-366 * 86400 - 1)},  // 2000 is a leap year
      {"Bytes", PropertyListData{0, 1, 2, 3}},
  };
  EXPECT_EQ(PropertyList::parse(text), expected);
}

// A binary property list laid out from the given objects, in the order given; references are one byte.
std::string binaryPlist(const std::vector<std::string>& objects, std::uint8_t top = 0) {
  std::string bytes = "bplist00";
  // Offsets count from the start of the file, so the first object is at 8, right after the header.
  std::vector<std::size_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(bytes.size());
    bytes += object;
  }
  const std::size_t table = bytes.size();
  // The table lies behind all the objects, so a width that can hold its position can hold each
  // object's offset too: with the table at 300, offsets take two bytes.
  const std::size_t offsetSize = table > 0xFFFF ? 4 : table > 0xFF ? 2 : 1;
  for (const std::size_t offset : offsets) {
    // Numbers in this format have their highest byte first, so the shift goes down from the top
    // byte.
    for (std::size_t i = offsetSize; i-- > 0;) bytes += static_cast<char>(offset >> (8 * i) & 0xFF);
  }
  // Byte 6 of the trailer holds the width of an offset and byte 7 that of a reference. Three
  // eight-byte numbers follow: the object count, the top object and the position of the offset
  // table.
  std::string trailer(32, '\0');
  trailer[6] = static_cast<char>(offsetSize);
  trailer[7] = 1;
  auto put = [&](std::size_t at, std::uint64_t value) {
    // Fills the eight bytes from the last to the first, taking the lowest byte each time: put(8,
    // 5) sets byte 15 to 5 and bytes 8 to 14 to 0.
    for (std::size_t i = 8; i-- > 0; value >>= 8) trailer[at + i] = static_cast<char>(value & 0xFF);
  };
  put(8, objects.size());
  put(16, top);
  put(24, table);
  return bytes + trailer;
}

// Takes int so that values above 127 can be listed without a cast each. Unlike a plain string
// literal, the result keeps NUL bytes. Values are expected to lie within 0 to 255, since a larger
// one would lose its upper bits.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) out += static_cast<char>(value);
  return out;
}

// The marker and the letter are separate literals because a hex escape takes every hex digit that
// follows: "\x51a" would be read as one escape, not as a marker and an "a".
TEST(PropertyListTest, ReadsBinaryWrittenByOthers) {
  // {"a": date -0.5, "é": 7, "n": -2 as 16 bytes, "u": 0xFFFFFFFF as 4 bytes unsigned}
  const std::string file = binaryPlist({
      bytes({0xD4, 1, 2, 3, 4, 5, 6, 7, 8}),
      "\x51"
      "a",
      bytes({0x61, 0x00, 0xE9}),
      "\x51"
      "n",
      "\x51"
      "u",
      bytes({0x33, 0xBF, 0xE0, 0, 0, 0, 0, 0, 0}),
      bytes({0x10, 7}),
      bytes({0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
             0xFE}),
      bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF}),
  });
  // The two integers show that width decides the sign: four bytes of 0xFF are 4294967295 and not
  // -1, while the sixteen-byte number is signed and gives -2.
  const PropertyList expected =
      PropertyListDictionary{{"a", date(-0.5)}, {"\u00e9", 7}, {"n", -2}, {"u", std::int64_t{0xFFFFFFFF}}};
  EXPECT_EQ(PropertyList::parse(file), expected);
}

// The bytes are a std::string, not a C string, since several cases contain NUL bytes that must
// reach the parser.
struct BadInputCase {
  std::string name;
  std::string bytes;
};

// The text is well formed and its arrays are empty, so depth is the only reason to refuse it.
std::string deepXML(int depth) {
  std::string text = "<plist version=\"1.0\">";
  for (int i = 0; i < depth; ++i) text += "<array>";
  for (int i = 0; i < depth; ++i) text += "</array>";
  return text + "</plist>";
}

// Wraps the body in a correct document, so that the body alone decides whether parsing fails.
std::string plistXML(const std::string& body) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
}

// A chain of one-element arrays, as long as asked.
std::string deepBinary(std::size_t depth) {
  // One-byte references reach only 255 objects, so this layout uses two-byte references.
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  // The loop includes depth itself, so there is one object more than there are links: a depth of 2
  // gives object 0 holding 1, 1 holding 2, and 2 as the empty array that ends the chain.
  for (std::size_t i = 0; i <= depth; ++i) {
    offsets.push_back(out.size());
    if (i == depth) {
      out += bytes({0xA0});
    } else {
      out += bytes({0xA1, static_cast<int>((i + 1) >> 8), static_cast<int>((i + 1) & 0xFF)});
    }
  }
  const std::size_t table = out.size();
  for (const std::size_t offset : offsets) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>(offset >> (8 * i) & 0xFF);
  }
  std::string trailer(32, '\0');
  // These widths have to match what was written above: four bytes for each offset and two for each
  // reference.
  trailer[6] = 4;
  trailer[7] = 2;
  // Both numbers are filled from their last byte backwards: the object count ends at byte 15 and
  // the table position at byte 31. Bytes 16 to 23 stay zero, which makes object 0 the top.
  for (int i = 0; i < 8; ++i) {
    trailer[15 - i] = static_cast<char>((depth + 1) >> (8 * i) & 0xFF);
    trailer[31 - i] = static_cast<char>(table >> (8 * i) & 0xFF);
  }
  return out + trailer;
}

// Each array refers to the next one twice: tiny on disk, 2^200 values once expanded.
std::string exponentialBinary() {
  std::vector<std::string> objects;
  // Object i refers twice to object i + 1, so 200 arrays and one final value stay within one-byte
  // references. The nesting is only 200 deep, less than the 400 levels accepted elsewhere, so a
  // limit on depth alone would not stop the expansion.
  for (int i = 0; i < 200; ++i) objects.push_back(bytes({0xA2, i + 1, i + 1}));
  objects.push_back(bytes({0x09}));
  return binaryPlist(objects);
}

std::vector<BadInputCase> badInputCases() {
  // Most entries keep the surroundings valid, so that the named fault is what parsing meets.
  // 9223372036854775808 is one above the largest int64, and its negative neighbour one below the
  // smallest. "raw NUL" passes the length 20 because the literal would otherwise end after the a.
  // The array that contains itself has reference 0, its own number, and the one past the end
  // announces 100 entries that the file does not hold.
  return {
      {"empty", ""},
      {"plain text", "hello world"},
      {"json", "{\"a\": 1}"},
      {"no value", plistXML("")},
      {"empty plist element", "<plist version=\"1.0\"/>"},
      {"unterminated", "<plist version=\"1.0\"><dict><key>a</key><string>b</string>"},
      {"unknown element", plistXML("<bogus>1</bogus>")},
      {"two values", plistXML("<string>a</string><string>b</string>")},
      {"text after the end", plistXML("<true/>") + "trailing"},
      {"mismatched end tag", plistXML("<string>a</integer>")},
      {"bad integer", plistXML("<integer>12abc</integer>")},
      {"empty integer", plistXML("<integer></integer>")},
      {"integer above int64", plistXML("<integer>9223372036854775808</integer>")},
      {"integer below int64", plistXML("<integer>-9223372036854775809</integer>")},
      {"bad real", plistXML("<real>1.2.3</real>")},
      {"bad date", plistXML("<date>garbage</date>")},
      {"month 13", plistXML("<date>2001-13-01T00:00:00Z</date>")},
      {"no leap day", plistXML("<date>2001-02-29T00:00:00Z</date>")},
      {"second 60", plistXML("<date>2001-01-01T00:00:60Z</date>")},
      {"date without zone", plistXML("<date>2001-01-01T00:00:00</date>")},
      {"bad base64", plistXML("<data>!!!!</data>")},
      {"base64 without padding", plistXML("<data>QQ</data>")},
      {"base64 after padding", plistXML("<data>QQ==QQ==</data>")},
      {"key without value", plistXML("<dict><key>a</key></dict>")},
      {"value without key", plistXML("<dict><string>a</string></dict>")},
      {"duplicate key", plistXML("<dict><key>a</key><true/><key>a</key><false/></dict>")},
      {"key outside a dictionary", plistXML("<key>a</key>")},
      {"element inside a string", plistXML("<string>a<b/></string>")},
      {"text inside true", plistXML("<true>yes</true>")},
      {"unknown entity", plistXML("<string>&nbsp;</string>")},
      {"NUL reference", plistXML("<string>&#0;</string>")},
      {"surrogate reference", plistXML("<string>&#xD800;</string>")},
      {"raw NUL", plistXML(std::string("<string>a\0b</string>", 20))},
      {"invalid UTF-8", plistXML("<string>\xC3\x28</string>")},
      {"unterminated comment", plistXML("<!-- <true/>")},
      {"nested too deep as XML", deepXML(600)},
      {"unknown binary version", "bplist15" + std::string(40, '\0')},
      {"binary header only", "bplist00"},
      {"binary with zeroed trailer", "bplist00" + std::string(40, '\0')},
      {"binary top object out of range", binaryPlist({bytes({0x09})}, 5)},
      {"binary reference out of range", binaryPlist({bytes({0xA1, 9})})},
      {"binary array containing itself", binaryPlist({bytes({0xA1, 0})})},
      {"binary cycle through two arrays", binaryPlist({bytes({0xA1, 1}), bytes({0xA1, 0})})},
      {"binary array past the end", binaryPlist({bytes({0xAF, 0x10, 100, 0})})},
      {"binary truncated date", binaryPlist({bytes({0x33, 0, 0})})},
      {"binary integer beyond int64",
       binaryPlist({bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})})},
      {"binary dictionary with a number as key", binaryPlist({bytes({0xD1, 1, 1}), bytes({0x10, 1})})},
      {"binary uid", binaryPlist({bytes({0x80, 1})})},
      {"binary nested too deep", deepBinary(100000)},
      {"binary exponential sharing", exponentialBinary()},
  };
}

TEST(PropertyListTest, BadInputIsAnErrorNeverACrash) {
  for (const auto& testCase : badInputCases()) {
    SCOPED_TRACE(testCase.name);
    // The exact type matters: any other exception, such as one from a failed allocation or a bad
    // string index, also fails the test.
    EXPECT_THROW(PropertyList::parse(testCase.bytes), PropertyListError);
  }
}

TEST(PropertyListTest, EveryTruncationIsAnError) {
  const PropertyList value = sampleTree();
  for (const Format format : kFormats) {
    const std::string full = value.serialize(format);
    // The XML text ends in a line feed that the document does not need.
    const std::size_t complete = format == Format::xml ? full.size() - 1 : full.size();
    // The complete document is left out because it must parse. Each shorter length is tried,
    // including the empty one.
    for (std::size_t length = 0; length < complete; ++length) {
      // The view ends inside a longer text that goes on correctly. A parser that read beyond the
      // given length would find the missing part there and might succeed, and the test would
      // notice.
      EXPECT_THROW(PropertyList::parse(std::string_view(full).substr(0, length)), PropertyListError)
          << formatName(format) << " cut at " << length;
    }
  }
}

TEST(PropertyListTest, DamagedFilesReadOrFailCleanly) {
  const PropertyList value = PropertyListArray{sampleTree(), date(3.5), "text", 1e100};
  // A fixed seed makes the same damage on every run, so a crash can be repeated.
  std::mt19937 random(7);
  for (const Format format : kFormats) {
    const std::string original = value.serialize(format);
    for (int round = 0; round < 3000; ++round) {
      std::string damaged = original;
      // One to three bytes are replaced. Two may hit the same place, and a byte may be replaced by
      // itself, so a round can leave the file unchanged.
      const int flips = 1 + static_cast<int>(random() % 3);
      for (int i = 0; i < flips; ++i) damaged[random() % damaged.size()] = static_cast<char>(random());
      // Both outcomes are fine: a changed letter inside a string still gives a valid list, while a
      // broken marker or tag gives the error. Another kind of exception is not caught and fails
      // the test.
      try {
        PropertyList::parse(damaged);
      } catch (const PropertyListError&) {
      }
    }
  }
}

TEST(PropertyListTest, RefusesToWriteWhatTheFormatsCannotCarry) {
  // The NUL strings are built with an explicit length, which a plain literal would lose.
  // "\xC0\x80" is an overlong form of NUL, which is not valid UTF-8. 600 levels are refused on
  // writing just as the XML case of that depth is on reading.
  const std::vector<RoundTripCase> cases = {
      {"string with NUL", std::string("a\0b", 3)},
      {"string not UTF-8", "\xFF"},
      {"key not UTF-8", PropertyListDictionary{{"\xC0\x80", 1}}},
      {"key with NUL", PropertyListDictionary{{std::string("a\0", 2), 1}}},
      {"nested too deep", nested(600)},
  };
  for (const auto& testCase : cases) {
    for (const Format format : kFormats) {
      SCOPED_TRACE(testCase.name + " as " + formatName(format));
      EXPECT_THROW(testCase.value.serialize(format), PropertyListError);
    }
  }
}

TEST(PropertyListTest, DatesBeyondFourDigitYearsAreBinaryOnly) {
  // 1e13 seconds are more than 300000 years, far beyond what a four-digit year can express. The
  // binary format stores the double itself, so even infinity comes back equal.
  for (const double seconds : {1e13, -1e13, std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(date(seconds).serialize(Format::xml), PropertyListError) << seconds;
    EXPECT_EQ(roundTrip(date(seconds), Format::binary), date(seconds)) << seconds;
  }
}

TEST(PropertyListTest, ValueAccess) {
  // A default-made value is an empty dictionary, not a null state of its own.
  EXPECT_EQ(PropertyList(), PropertyList(PropertyListDictionary{}));
  EXPECT_EQ(*PropertyList(7).get<std::int64_t>(), 7);
  EXPECT_EQ(*PropertyList("text").get<std::string>(), "text");
  // get does not convert between kinds: an integer asked for as a double gives null. Equality is
  // just as strict, so 1, 1.0 and true are three different values.
  EXPECT_EQ(PropertyList(7).get<double>(), nullptr);
  EXPECT_NE(PropertyList(1), PropertyList(1.0));
  EXPECT_NE(PropertyList(true), PropertyList(1));

  // get returns a pointer to the stored dictionary, not to a copy, so the entry added through it
  // below is seen by the next find.
  PropertyList dictionary = PropertyListDictionary{{"key", "value"}};
  ASSERT_NE(dictionary.find("key"), nullptr);
  EXPECT_EQ(*dictionary.find("key"), PropertyList("value"));
  EXPECT_EQ(dictionary.find("missing"), nullptr);
  // Asking a value that is not a dictionary is allowed and gives null, the same answer as for a
  // missing key.
  EXPECT_EQ(PropertyList("not a dictionary").find("key"), nullptr);
  (*dictionary.get<PropertyListDictionary>())["other"] = 2;
  EXPECT_EQ(*dictionary.find("other"), PropertyList(2));
}

class PropertyListFileTest : public ::testing::Test {
 protected:
  // googletest makes a new fixture object for each test, so each test gets its own instance of
  // this member.
  testing::TemporaryHome home_;
};

TEST_F(PropertyListFileTest, WritesAndReadsFilesInBothFormats) {
  const PropertyList value = sampleTree();
  for (const Format format : kFormats) {
    // The format in the name gives each format its own file, so the second pass does not overwrite
    // the first.
    const auto path = home_.path() / ("file-" + formatName(format) + ".plist");
    value.writeFile(path, format);
    EXPECT_EQ(PropertyList::readFile(path), value);
    // Writing again replaces the contents.
    PropertyList(false).writeFile(path, format);
    // The second value is much shorter than the first in both formats, so bytes left over from the
    // first write would spoil this read.
    EXPECT_EQ(PropertyList::readFile(path), PropertyList(false));
  }
}

TEST_F(PropertyListFileTest, FileErrorsNameTheFile) {
  const auto missing = home_.path() / "missing.plist";
  try {
    PropertyList::readFile(missing);
    FAIL() << "read a missing file";
  } catch (const PropertyListError& error) {
    // The message has to contain the path, since the parser's own errors cannot say which file was
    // being read.
    EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos) << error.what();
  }

  const auto truncated = home_.path() / "truncated.plist";
  const std::string full = sampleTree().serialize(Format::binary);
  // The temporary stream is closed at the end of the statement, so the half file is on disk before
  // readFile opens it.
  std::ofstream(truncated, std::ios::binary) << full.substr(0, full.size() / 2);
  EXPECT_THROW(PropertyList::readFile(truncated), PropertyListError);

  // On Linux a folder can be opened for reading and only the read itself fails, so this reaches a
  // later step than the missing file does.
  EXPECT_THROW(PropertyList::readFile(home_.path()), PropertyListError);
  // writeFile does not create missing parent folders; it reports them with the same error type as
  // reading does.
  EXPECT_THROW(PropertyList(1).writeFile(home_.path() / "no-such-folder" / "x.plist", Format::xml),
               PropertyListError);
}

}  // namespace
}  // namespace tarvix
