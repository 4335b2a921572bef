// The XML property-list format, read and written here rather than by libplist: libplist 2.2 turns
// malformed numbers into 0, drops keys without values and keeps dates in 32-bit seconds, and a
// property list must either read back exactly or fail with a clear message.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/PropertyList.h"
#include "Foundation/PropertyListFormats.h"
#include "Foundation/Text.h"

namespace tarvix::property_list_formats {

namespace {

// ---- Dates: "yyyy-MM-ddTHH:mm:ssZ", with a fraction of a second when there is one.

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 in the proleptic Gregorian calendar (Howard Hinnant's algorithm).
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as months of the year before, so a leap day is the last day of its
  // year and does not shift the other months.
  year -= month <= 2;
  // Rounds down for negative years too, where plain division would round towards zero. An era is
  // 400 years, after which the calendar repeats.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Months are numbered from March = 0, and (153 * m + 2) / 5 is the number of days before month
  // m: April, m = 1, gives 155 / 5 = 31.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // For 1970-01-01 the shifted year is 1969, so era 4, year 369 and day of year 306. The day of
  // the era is 134685 + 92 - 3 + 306 = 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of daysFromCivil, with the same eras and years starting in March.
constexpr CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. Day 135080 of an era gives (135080 - 92 + 3 -
  // 0) / 365 = 369.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  // January and February go back to the calendar year they belong to, undoing the shift at the top
  // of daysFromCivil.
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

// Day 11323 counted from 1970. Subtracting it turns a day number into days since the property-list
// reference date.
constexpr std::int64_t kReferenceDay = daysFromCivil(2001, 1, 1);
// The four-digit years of the format.
constexpr std::int64_t kFirstSecond = (daysFromCivil(1, 1, 1) - kReferenceDay) * kSecondsPerDay;
// Exclusive: the first second of the year 10000, which would need a fifth digit.
constexpr std::int64_t kEndSecond = (daysFromCivil(10000, 1, 1) - kReferenceDay) * kSecondsPerDay;

bool isLeapYear(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned daysInMonth(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12, as it indexes the table; parseDate tests it before calling.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

void appendPadded(std::string& out, std::int64_t number, int width) {
  std::string digits = std::to_string(number);
  // Pads with zeros on the left: 7 in width 2 becomes "07". A number already wider is left whole.
  out.append(digits.size() < static_cast<std::size_t>(width) ? width - digits.size() : 0, '0');
  out += digits;
}

std::string formatDate(double seconds) {
  // Besides keeping the year to four digits, this makes the cast to int64 below valid, which it
  // would not be for NaN, infinities or huge values.
  if (!std::isfinite(seconds) || seconds < static_cast<double>(kFirstSecond) ||
      seconds >= static_cast<double>(kEndSecond)) {
    throw PropertyListError("Cannot write a date outside the years 0001 to 9999 as XML");
  }
  const double whole = std::floor(seconds);
  const double fraction = seconds - whole;  // exact: the fraction of a double is a double
  const auto wholeSeconds = static_cast<std::int64_t>(whole);
  std::int64_t days = wholeSeconds / kSecondsPerDay;
  std::int64_t secondOfDay = wholeSeconds % kSecondsPerDay;
  // Division rounds towards zero, so second -1 gives day 0 and second -1. The correction makes
  // that day -1, second 86399: 2000-12-31T23:59:59Z.
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civilFromDays(days + kReferenceDay);

  std::string out;
  appendPadded(out, date.year, 4);
  out += '-';
  appendPadded(out, date.month, 2);
  out += '-';
  appendPadded(out, date.day, 2);
  out += 'T';
  appendPadded(out, secondOfDay / 3600, 2);
  out += ':';
  appendPadded(out, secondOfDay / 60 % 60, 2);
  out += ':';
  appendPadded(out, secondOfDay % 60, 2);
  if (fraction != 0) {
    // The shortest text that reads back as the same fraction; whole + fraction is then exact again.
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, fraction, std::chars_format::fixed);
    out.append(buffer + 1, result.ptr);  // without the leading "0"
  }
  out += 'Z';
  return out;
}

// Reads exactly `count` ASCII digits, with no sign or space allowed, and gives nullopt if they
// would run past the end. Callers ask for at most four, far from overflowing.
std::optional<unsigned> digitsAt(std::string_view text, std::size_t position, std::size_t count) {
  if (position + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = position; i < position + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

std::optional<double> parseDate(std::string_view text) {
  // yyyy-MM-ddTHH:mm:ss then an optional fraction, then Z
  static constexpr std::string_view kShape = "0000-00-00T00:00:00";
  // Twenty characters at least, the shape and the "Z", so the indexing below stays inside the
  // text.
  if (text.size() < kShape.size() + 1 || text.back() != 'Z') return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    // A '0' in the shape marks a digit, left to digitsAt; the other characters must match exactly.
    if (kShape[i] != '0' && text[i] != kShape[i]) return std::nullopt;
  }
  const auto year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
  const auto hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The order matters: daysInMonth is reached only once the month is known to be valid. 2001-02-29
  // stops here, while 2000-02-29 passes.
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) {
    return std::nullopt;
  }
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  double fraction = 0;
  // What lies between the seconds and the final "Z": ".25" for 2001-01-01T00:00:00.25Z, empty when
  // there is no fraction.
  const std::string_view rest = text.substr(kShape.size(), text.size() - kShape.size() - 1);
  if (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '.' || !digitsAt(rest, 1, 1)) return std::nullopt;
    const std::string decimal = "0" + std::string(rest);
    const auto result = std::from_chars(decimal.data(), decimal.data() + decimal.size(), fraction);
    if (result.ec != std::errc() || result.ptr != decimal.data() + decimal.size()) return std::nullopt;
  }
  const std::int64_t days = daysFromCivil(*year, *month, *day) - kReferenceDay;
  // The day count is signed and 64 bits wide, so dates before 2001 come out negative:
  // 2000-12-31T23:59:59Z is -86400 + 86399 = -1.
  const std::int64_t wholeSeconds = days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
  return static_cast<double>(wholeSeconds) + fraction;
}

// ---- Numbers and data

std::string formatReal(double value) {
  // The special values are spelled out here because to_chars would write infinities as "inf".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "+infinity" : "-infinity";
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Reads what formatReal writes, and the other spellings of the special values ("inf", "NaN", ...).
std::optional<double> parseReal(std::string_view text) {
  // from_chars does not accept a leading plus, so one is removed. "+-5" keeps its plus and is
  // therefore refused instead of being read as -5.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: from_chars stops quietly at the "x" of "1.5x". Values out of
  // range, such as 1e999, are refused as well.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || text.empty())
    return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Numbers beyond int64, such as 9223372036854775808, come back as an error from from_chars and
  // are refused, not clamped.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || text.empty())
    return std::nullopt;
  return value;
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(const PropertyListData& data) {
  std::string out;
  // Four characters for each group of three bytes begun: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, data.size() - i);
    // Bytes are packed from the top of a 24-bit group, so a short last group has zeros in its low
    // bits.
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (count > 1) group |= std::uint32_t{data[i + 1]} << 8;
    if (count > 2) group |= data[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of `count` bytes yields count + 1 characters and then padding. The single byte
      // 0x4D gives the indexes 19 and 16 and so "TQ==".
      out += k <= count ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

bool isXMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::optional<PropertyListData> decodeBase64(std::string_view text) {
  PropertyListData data;
  std::uint32_t group = 0;
  int sextets = 0, padding = 0;
  for (const char c : text) {
    // White space may stand anywhere, since <data> is often wrapped and indented.
    if (isXMLSpace(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const std::size_t index = kBase64Alphabet.find(c);
    // Once a "=" has been seen, another character of the alphabet is an error: padding belongs at
    // the end.
    if (index == std::string_view::npos || padding > 0) return std::nullopt;
    group = group << 6 | static_cast<std::uint32_t>(index);
    if (++sextets == 4) {
      data.push_back(static_cast<std::uint8_t>(group >> 16));
      data.push_back(static_cast<std::uint8_t>(group >> 8));
      data.push_back(static_cast<std::uint8_t>(group));
      // Cleared so that the final partial group below holds nothing but its own bits.
      group = 0;
      sextets = 0;
    }
  }
  // A last group of two or three characters carries one or two bytes, padded to four.
  if (sextets == 1 || (sextets == 0 && padding > 0) || (sextets > 0 && sextets + padding != 4)) {
    return std::nullopt;
  }
  // Two characters carry 12 bits, of which the top 8 are the byte: "TQ" is 19 << 6 | 16 = 1232,
  // and 1232 >> 4 = 77 = 0x4D.
  if (sextets == 2) data.push_back(static_cast<std::uint8_t>(group >> 4));
  if (sextets == 3) {
    // Three characters carry 18 bits: two bytes and two spare bits, which are dropped.
    data.push_back(static_cast<std::uint8_t>(group >> 10));
    data.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return data;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isXMLSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXMLSpace(text.back())) text.remove_suffix(1);
  return text;
}

// ---- Writing

class XMLWriter {
 public:
  std::string write(const PropertyList& root) {
    out_ =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    // The root is not indented beneath <plist>.
    writeValue(root, 0);
    out_ += "</plist>\n";
    return std::move(out_);
  }

 private:
  void writeValue(const PropertyList& value, std::size_t indent) {
    out_.append(indent, '\t');
    // Overload resolution on the variant's type picks the writeKind; the scalar ones take the
    // indent just to share one signature. Containers come back through writeValue, with a
    // recursion depth that checkWritable has bounded.
    std::visit([&](const auto& v) { writeKind(v, indent); }, value.value());
  }

  void writeElement(std::string_view name, std::string_view text) {
    out_ += '<';
    out_ += name;
    out_ += '>';
    out_ += text;
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }

  void writeEscaped(std::string_view name, std::string_view text) {
    writeElement(name, escapedPropertyListText(text));
  }

  void writeKind(bool value, std::size_t) { out_ += value ? "<true/>\n" : "<false/>\n"; }
  void writeKind(std::int64_t value, std::size_t) { writeElement("integer", std::to_string(value)); }
  void writeKind(double value, std::size_t) { writeElement("real", formatReal(value)); }
  void writeKind(const std::string& value, std::size_t) { writeEscaped("string", value); }
  void writeKind(const PropertyListData& value, std::size_t) { writeElement("data", encodeBase64(value)); }
  void writeKind(const PropertyListDate& value, std::size_t) {
    // May throw for years that the XML form cannot write; checkWritable does not look at dates.
    writeElement("date", formatDate(value.secondsSinceReferenceDate));
  }

  void writeKind(const PropertyListArray& array, std::size_t indent) {
    if (array.empty()) {
      out_ += "<array/>\n";
      return;
    }
    out_ += "<array>\n";
    // writeValue indents its own first line, so a container indents just its closing tag.
    for (const auto& element : array) writeValue(element, indent + 1);
    out_.append(indent, '\t');
    out_ += "</array>\n";
  }

  void writeKind(const PropertyListDictionary& dictionary, std::size_t indent) {
    if (dictionary.empty()) {
      out_ += "<dict/>\n";
      return;
    }
    out_ += "<dict>\n";
    for (const auto& [key, element] : dictionary) {
      out_.append(indent + 1, '\t');
      // Keys are escaped like strings. They come out in the map's sorted order, so equal
      // dictionaries give the same text.
      writeEscaped("key", key);
      writeValue(element, indent + 1);
    }
    out_.append(indent, '\t');
    out_ += "</dict>\n";
  }

  std::string out_;
};

// ---- Reading

class XMLReader {
 public:
  // Keeps a view, not a copy: the text must outlive the reader and each Tag, whose name points
  // into it.
  explicit XMLReader(std::string_view text) : text_(text) {}

  PropertyList readDocument() {
    // Steps over a UTF-8 byte order mark.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    skipMisc(true);
    // readStartTag steps over one character without looking at it, so its callers make sure that
    // it is "<".
    if (!startsWith("<")) fail("expected the <plist> element");
    const Tag root = readStartTag();
    if (root.name != "plist") fail("expected the <plist> element, found <" + std::string(root.name) + ">");
    if (root.empty) fail("the property list holds no value");
    skipMisc(false);
    if (startsWith("</")) fail("the property list holds no value");
    // Depth starts at 1 as in checkWritable, so reader and writer share the same nesting limit.
    PropertyList value = readValue(1);
    skipMisc(false);
    // A second value beside the first fails here, since </plist> must come next.
    readEndTag("plist");
    skipMisc(false);
    if (pos_ != text_.size()) fail("unexpected content after </plist>");
    return value;
  }

 private:
  struct Tag {
    std::string_view name;
    bool empty = false;  // <name/>
  };

  [[noreturn]] void fail(const std::string& message) const {
    std::size_t line = 1;
    // The line is counted from the newlines before pos_, so it names the place that parsing had
    // reached when the error was raised.
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) line += text_[i] == '\n';
    throw PropertyListError("Invalid XML property list, line " + std::to_string(line) + ": " + message);
  }

  bool startsWith(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }

  void skipPast(std::string_view terminator, std::string_view what) {
    const std::size_t end = text_.find(terminator, pos_);
    if (end == std::string_view::npos) fail("unterminated " + std::string(what));
    pos_ = end + terminator.size();
  }

  void skipDoctype() {
    int brackets = 0;
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      // Quoted text is jumped over whole, so a ">" or bracket inside it does not count.
      if (c == '"' || c == '\'') {
        const std::size_t end = text_.find(c, pos_ + 1);
        if (end == std::string_view::npos) break;
        pos_ = end;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        ++pos_;
        return;
      }
    }
    fail("unterminated <!DOCTYPE>");
  }

  // White space, comments and processing instructions; before the root element also the DOCTYPE.
  void skipMisc(bool inProlog) {
    // Loops because these pieces may follow one another in any number and order. Reaching the end
    // of the text is no error here; callers test for it.
    while (pos_ < text_.size()) {
      if (isXMLSpace(text_[pos_])) {
        ++pos_;
      } else if (startsWith("<!--")) {
        skipPast("-->", "comment");
      } else if (startsWith("<?")) {
        skipPast("?>", "processing instruction");
      } else if (inProlog && startsWith("<!DOCTYPE")) {
        skipDoctype();
      } else {
        return;
      }
    }
  }

  static bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
  }

  std::string_view readName() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isNameCharacter(text_[pos_])) ++pos_;
    if (pos_ == start) fail("expected a name");
    return text_.substr(start, pos_ - start);
  }

  void skipSpace() {
    while (pos_ < text_.size() && isXMLSpace(text_[pos_])) ++pos_;
  }

  // At "<": the element's name; attributes are checked for form and otherwise ignored.
  Tag readStartTag() {
    ++pos_;
    Tag tag{readName()};
    while (true) {
      skipSpace();
      if (startsWith("/>")) {
        // <name/> has no end tag, so callers must look at `empty` before reading contents.
        pos_ += 2;
        tag.empty = true;
        return tag;
      }
      if (startsWith(">")) {
        ++pos_;
        return tag;
      }
      readName();
      skipSpace();
      if (!startsWith("=")) fail("expected \"=\" after an attribute name");
      ++pos_;
      skipSpace();
      if (!startsWith("\"") && !startsWith("'")) fail("expected a quoted attribute value");
      // Searches for the same quote that opened the value, so the other kind may appear inside it.
      const std::size_t end = text_.find(text_[pos_], pos_ + 1);
      if (end == std::string_view::npos) fail("unterminated attribute value");
      pos_ = end + 1;
    }
  }

  void readEndTag(std::string_view name) {
    if (!startsWith("</")) fail("expected </" + std::string(name) + ">");
    pos_ += 2;
    if (readName() != name) fail("expected </" + std::string(name) + ">");
    skipSpace();
    if (!startsWith(">")) fail("expected </" + std::string(name) + ">");
    ++pos_;
  }

  void appendCodePoint(std::string& out, char32_t c) {
    // Refuses what UTF-8 cannot carry (surrogates and numbers above 0x10FFFF) as well as NUL,
    // which the writers would reject.
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) fail("invalid character reference");
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes, for example 0xE9: 0xC0 | 3 = C3, then 0x80 | 0x29 = A9. The longer forms below
      // cut off six bits at a time in the same way.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // At "&".
  void readReference(std::string& out) {
    const std::size_t end = text_.find(';', pos_);
    // The limit keeps a stray "&" from swallowing text up to some distant ";". The longest usual
    // reference, &#x10FFFF;, has its ";" nine characters after the "&".
    if (end == std::string_view::npos || end - pos_ > 12) fail("unterminated entity reference");
    const std::string_view name = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, character] : kEntities) {
      if (name == entity) {
        out += character;
        return;
      }
    }
    if (!name.starts_with('#') || name.size() < 2) fail("unknown entity &" + std::string(name) + ";");
    // Hexadecimal takes a lowercase "x", as XML has it; "&#X41;" is tried as decimal and fails.
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    std::uint32_t code = 0;
    // Parsing into an unsigned type refuses a minus sign, and a number beyond 32 bits is reported
    // as an error instead of wrapping.
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size()) {
      fail("invalid character reference &" + std::string(name) + ";");
    }
    appendCodePoint(out, code);
  }

  // The character data of a scalar element, up to and including its end tag.
  std::string readText(const Tag& tag) {
    std::string out;
    if (tag.empty) return out;
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated <" + std::string(tag.name) + ">");
      const char c = text_[pos_];
      if (c == '&') {
        // A CR written as "&#13;" arrives through here and stays a CR, unlike a raw one in the
        // next branch. That is how a string with a CR survives writing and reading.
        readReference(out);
      } else if (c == '\r') {
        // Line ends read as LF, as in every XML reader.
        out += '\n';
        pos_ += startsWith("\r\n") ? 2 : 1;
      } else if (c == '\0') {
        fail("NUL character in <" + std::string(tag.name) + ">");
      } else if (c != '<') {
        out += c;
        ++pos_;
      } else if (startsWith("<![CDATA[")) {
        // The opening is nine characters and "]]>" three. What lies between is copied as it
        // stands, so "&amp;" in there stays five characters.
        const std::size_t start = pos_ + 9;
        skipPast("]]>", "CDATA section");
        out.append(text_.substr(start, pos_ - 3 - start));
      } else if (startsWith("<!--")) {
        skipPast("-->", "comment");
      } else if (startsWith("</")) {
        readEndTag(tag.name);
        // Checked on the finished text, once plain characters, references and CDATA sections have
        // been joined.
        if (!text::isValidUTF8(out)) fail("text that is not UTF-8 in <" + std::string(tag.name) + ">");
        return out;
      } else {
        fail("unexpected element inside <" + std::string(tag.name) + ">");
      }
    }
  }

  PropertyList readValue(int depth) {
    // Each nested container adds one C++ call level, so this limit bounds the stack as well.
    if (depth > kMaxDepth) fail("nested too deep");
    if (!startsWith("<") || startsWith("</")) fail("expected a value");
    const Tag tag = readStartTag();
    const std::string_view name = tag.name;
    if (name == "dict") return readDictionary(tag, depth);
    if (name == "array") return readArray(tag, depth);
    // Returned untrimmed: white space in a string is part of its value, while numbers and dates
    // are trimmed below.
    if (name == "string") return readText(tag);
    if (name == "true" || name == "false") {
      // Accepts <true></true> as well as <true/>, and white space between the tags.
      if (!trimmed(readText(tag)).empty()) fail("<" + std::string(name) + "> holds text");
      return name == "true";
    }
    const std::string text = readText(tag);
    if (name == "integer") {
      if (auto value = parseInteger(trimmed(text))) return *value;
      fail("invalid or out-of-range integer \"" + text + "\"");
    }
    if (name == "real") {
      if (auto value = parseReal(trimmed(text))) return *value;
      fail("invalid real \"" + text + "\"");
    }
    if (name == "date") {
      if (auto value = parseDate(trimmed(text))) return PropertyListDate{*value};
      fail("invalid date \"" + text + "\"");
    }
    if (name == "data") {
      // Not trimmed, because decodeBase64 skips white space itself.
      if (auto value = decodeBase64(text)) return std::move(*value);
      fail("invalid base64 in <data>");
    }
    if (name == "key") fail("<key> outside a dictionary");
    fail("unknown element <" + std::string(name) + ">");
  }

  // Before each child of a container: false at the container's end tag.
  bool atChild(std::string_view container) {
    // Comments between children are dropped here. Stray text is left where it is and fails in
    // readValue or at the check for <key>.
    skipMisc(false);
    if (pos_ >= text_.size()) fail("unterminated <" + std::string(container) + ">");
    return !startsWith("</");
  }

  PropertyList readArray(const Tag& tag, int depth) {
    PropertyListArray array;
    if (tag.empty) return array;
    while (atChild("array")) array.push_back(readValue(depth + 1));
    readEndTag("array");
    return array;
  }

  PropertyList readDictionary(const Tag& tag, int depth) {
    PropertyListDictionary dictionary;
    if (tag.empty) return dictionary;
    while (atChild("dict")) {
      // Guards readStartTag, which would skip one character of any stray text.
      if (!startsWith("<")) fail("expected <key>");
      const Tag keyTag = readStartTag();
      if (keyTag.name != "key") fail("expected <key>, found <" + std::string(keyTag.name) + ">");
      std::string key = readText(keyTag);
      skipMisc(false);
      // Catches a last <key> without a value, where readValue would give a less helpful message.
      if (startsWith("</")) fail("key \"" + key + "\" has no value");
      PropertyList value = readValue(depth + 1);
      // The key is copied into the map, not moved, so it is still intact for the error message.
      if (!dictionary.emplace(key, std::move(value)).second) fail("duplicate key \"" + key + "\"");
    }
    readEndTag("dict");
    return dictionary;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

PropertyList readXML(std::string_view text) {
  // The reader's views end with this call; the value returned owns its strings.
  return XMLReader(text).readDocument();
}

std::string writeXML(const PropertyList& value) {
  return XMLWriter().write(value);
}

}  // namespace tarvix::property_list_formats

namespace tarvix {

std::string escapedPropertyListText(std::string_view text) {
  std::string escaped;
  // A lower bound that suits text with nothing to escape; each entity makes the string grow beyond
  // it.
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '\r':
        escaped += "&#13;";
        break;
      // Quotes need no escape in character data, and the bytes of longer UTF-8 sequences are all
      // 0x80 or above, so they never match a case and pass through whole.
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace tarvix
