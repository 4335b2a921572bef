// Decoding errors, the decoder view, and JSON text in and out.
#include "JSONCoding/JSONCoding.h"

#include <cmath>

#include "JSONCoding/Base64.h"

namespace tarvix {
namespace {

// Reads JSON through views that know their place in the document, so a failed read can say where
// it happened. Each JSONDecoder points to a value and carries its path; stepping into a key or an
// element yields a new view with a longer path. The failure helpers meet in fail, which throws a
// DecodingError, and parse errors are turned into the same type. The views don't own the JSON,
// which must outlive them.
std::string_view kindText(DecodingError::Kind kind) {
  switch (kind) {
    case DecodingError::Kind::typeMismatch:
      return "Type mismatch";
    case DecodingError::Kind::valueNotFound:
      return "Value not found";
    case DecodingError::Kind::keyNotFound:
      return "Key not found";
    case DecodingError::Kind::dataCorrupted:
      return "Data corrupted";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new kind isn't handled.
  return "Decoding failed";
}

std::string errorMessage(DecodingError::Kind kind, const CodingPath& path, const std::string& description) {
  return std::string(kindText(kind)) + " at " + describeCodingPath(path) + ": " + description;
}

std::string_view jsonKindName(const JSON& value) {
  switch (value.type()) {
    case JSON::value_t::object:
      return "an object";
    case JSON::value_t::array:
      return "an array";
    case JSON::value_t::string:
      return "a string";
    case JSON::value_t::boolean:
      return "a boolean";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float:
      return "a number";
    case JSON::value_t::null:
      return "null";
    default:
      return "an unsupported value";
  }
}

// Works on a copy, so sibling views never share or alter each other's path.
CodingPath appending(const CodingPath& path, CodingKey key) {
  CodingPath longer = path;
  longer.push_back(std::move(key));
  return longer;
}

}  // namespace

// Writes keys with dots and indexes in brackets: the keys "messages", 2, "id" become
// "messages[2].id".
std::string describeCodingPath(const CodingPath& path) {
  if (path.empty()) return "the top level";
  std::string text;
  for (const CodingKey& key : path) {
    if (const auto* index = std::get_if<std::size_t>(&key)) {
      text.append("[").append(std::to_string(*index)).append("]");
      continue;
    }
    if (!text.empty()) text += '.';
    text += std::get<std::string>(key);
  }
  return text;
}

// The base class is initialised first, so the message is built before the path and description are
// moved away.
DecodingError::DecodingError(Kind kind, CodingPath path, std::string description)
    : std::runtime_error(errorMessage(kind, path, description)),
      kind_(kind),
      path_(std::move(path)),
      description_(std::move(description)) {}

JSONDecoder::JSONDecoder(const JSON& value, CodingPath path) : value_(&value), path_(std::move(path)) {}

void JSONDecoder::fail(DecodingError::Kind kind, std::string description) const {
  throw DecodingError(kind, path_, std::move(description));
}

void JSONDecoder::failExpected(std::string_view expected) const {
  fail(DecodingError::Kind::typeMismatch, "Expected " + std::string(expected) + " but found " +
                                              std::string(jsonKindName(*value_)) + " instead.");
}

// Text is quoted as it is; another value is dumped as JSON and labelled "Int".
void JSONDecoder::failInvalidRawValue(std::string_view typeName) const {
  const std::string raw = value_->is_string() ? value_->get<std::string>() : dumpJSON(*value_);
  const std::string rawKind = value_->is_string() ? "String" : "Int";
  fail(DecodingError::Kind::dataCorrupted,
       "Cannot initialize " + std::string(typeName) + " from invalid " + rawKind + " value " + raw);
}

// A missing key is reported at this view's path, but a null value at the path that includes the
// key.
JSONDecoder JSONDecoder::operator[](std::string_view key) const {
  if (!value_->is_object()) failExpected("an object");
  const auto found = value_->find(key);
  if (found == value_->end()) {
    fail(DecodingError::Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\".");
  }
  JSONDecoder nested(*found, appending(path_, std::string(key)));
  if (nested.isNull())
    nested.fail(DecodingError::Kind::valueNotFound, "Expected a value but found null instead.");
  return nested;
}

// Treats a missing key and a null alike as absent, yet still throws when the value isn't an
// object.
std::optional<JSONDecoder> JSONDecoder::ifPresent(std::string_view key) const {
  if (!value_->is_object()) failExpected("an object");
  const auto found = value_->find(key);
  if (found == value_->end() || found->is_null()) return std::nullopt;
  return JSONDecoder(*found, appending(path_, std::string(key)));
}

// Keys outside the list are ignored, and a listed key counts even if its value is null. The result
// views the caller's text and not the JSON, so it lives as long as that text.
std::string_view JSONDecoder::singleCaseKey(std::initializer_list<std::string_view> caseKeys) const {
  if (!value_->is_object()) failExpected("an object");
  std::string_view found;
  std::size_t count = 0;
  for (const std::string_view key : caseKeys) {
    if (!value_->contains(key)) continue;
    found = key;
    ++count;
  }
  if (count != 1) fail(DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
  return found;
}

// Null elements are kept, unlike null values reached by key, so the caller has to test for them.
std::vector<JSONDecoder> JSONDecoder::elements() const {
  if (!value_->is_array()) failExpected("an array");
  std::vector<JSONDecoder> elements;
  elements.reserve(value_->size());
  for (std::size_t index = 0; index < value_->size(); ++index) {
    elements.emplace_back((*value_)[index], appending(path_, index));
  }
  return elements;
}

std::string JSONDecoder::string() const {
  if (!value_->is_string()) failExpected("a string");
  return value_->get<std::string>();
}

bool JSONDecoder::boolean() const {
  if (!value_->is_boolean()) failExpected("a boolean");
  return value_->get<bool>();
}

// Integers are accepted too; beyond 2^53 they may be rounded.
double JSONDecoder::number() const {
  if (!value_->is_number()) failExpected("a number");
  return value_->get<double>();
}

// Accepts whole numbers in any notation, so 3.0 and 1e3 pass while 3.5 fails. The unsigned branch
// compares only with max, so callers need min <= 0 <= max.
std::int64_t JSONDecoder::integer(std::int64_t min, std::int64_t max) const {
  const auto outOfRange = [this] {
    fail(DecodingError::Kind::dataCorrupted,
         "Parsed JSON number <" + dumpJSON(*value_) + "> does not fit the integer type.");
  };
  // Must come first: the library also counts unsigned values as integers, and reading one above
  // the int64 range as signed would wrap it.
  if (value_->is_number_unsigned()) {
    const auto value = value_->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(max)) outOfRange();
    return static_cast<std::int64_t>(value);
  }
  if (value_->is_number_integer()) {
    const auto value = value_->get<std::int64_t>();
    if (value < min || value > max) outOfRange();
    return value;
  }
  const double value = number();
  // 2^63 is the first double past the int64 range; whole values below it convert exactly.
  constexpr double kLimit = 9223372036854775808.0;
  // Checked before the cast, which is undefined for a double outside the int64 range. NaN fails
  // the first comparison, since it never equals itself.
  if (std::trunc(value) != value || value < -kLimit || value >= kLimit) outOfRange();
  const auto whole = static_cast<std::int64_t>(value);
  if (whole < min || whole > max) outOfRange();
  return whole;
}

std::vector<std::uint8_t> JSONDecoder::data() const {
  // A value that isn't text fails in string() as a type mismatch; bad Base64 is reported as
  // corrupted data.
  auto bytes = base64Decode(string());
  if (!bytes) fail(DecodingError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
  return std::move(*bytes);
}

JSON encodeData(const std::vector<std::uint8_t>& bytes) {
  return JSON(base64Encode(bytes));
}

std::string dumpJSON(const JSON& value, int indent) {
  // Invalid UTF-8 is written as the replacement character, where the library's default would
  // throw; this also lets error messages quote such values. Other non-ASCII text is left
  // unescaped.
  return value.dump(indent, ' ', false, JSON::error_handler_t::replace);
}

JSON parseJSON(std::string_view text) {
  try {
    return JSON::parse(text);
  } catch (const JSON::parse_error& error) {
    // The path is empty because nothing has been entered yet, so the message reads "at the top
    // level".
    throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                        std::string("The given data was not valid JSON. ") + error.what());
  }
}

}  // namespace tarvix
