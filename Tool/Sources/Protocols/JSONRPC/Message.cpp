/*
 * Translates JSON-RPC messages to and from their text. The encode functions write the envelope by
 * hand and leave ids, strings and nested values to the append helpers, which all add to one output
 * string. Decoding parses a body with simdjson, sorts it by the members it has into a request,
 * notification or response, and copies the values out of the parser's memory. A body that does not
 * fit is reported as a decodingFailed error.
 */
#include "JSONRPC/Message.h"

#include "JSONRPC/Framing.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstring>

// decode() tells simdjson not to copy the body, so the parser may read this far past its end; the
// build stops if the frame decoder's padding is ever too small for that.
static_assert(tarvix::jsonrpc::kBodyPadding >= simdjson::SIMDJSON_PADDING);

namespace tarvix::jsonrpc {
namespace {

// MARK: Writing
//
// The same text as nlohmann's compact dump, written here because the link's bodies are mostly one
// large string of source code: a table lookup per byte, with runs copied whole, is about four times
// faster on a 64 KB body than the dump's per-byte UTF-8 decoding (bench/JSONRPCBench, BM_BodyText).

// For each byte: 0 when it is written as it is, otherwise the letter of its short escape, or 'u'.
constexpr std::array<char, 256> makeEscapeTable() {
  std::array<char, 256> table{};
  // Control characters all get 'u' first, and the short escapes then overwrite their own entries,
  // so this loop has to come first. Bytes from 0x80 up stay 0, which lets multi-byte UTF-8 through
  // unchanged.
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr auto kEscapes = makeEscapeTable();

void appendEscaped(std::string& out, std::string_view text) {
  // Invalid UTF-8 takes the slow path: the dump puts U+FFFD in place of bad bytes instead of
  // throwing, and adds the quotes itself.
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    out += JSON(std::string(text)).dump(-1, ' ', false, JSON::error_handler_t::replace);
    return;
  }
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // Start of the bytes not yet copied. For a"b the quote at index 1 flushes "a", writes \" and
  // sets this to 2; the append after the loop then adds "b".
  std::size_t runStart = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char escape = kEscapes[static_cast<unsigned char>(text[index])];
    if (!escape) continue;
    out.append(text.data() + runStart, index - runStart);
    runStart = index + 1;
    if (escape != 'u') {
      out.push_back('\\');
      out.push_back(escape);
      continue;
    }
    static constexpr char hex[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(text[index]);
    const char unicode[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xf]};
    out.append(unicode, sizeof unicode);
  }
  out.append(text.data() + runStart, text.size() - runStart);
  out.push_back('"');
}

template <class Number>
void appendInteger(std::string& out, Number value) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so the conversion cannot run out of room and `error` needs no check.
  char digits[24];
  const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, end);
}

// MARK: Reading

JSON toJSON(simdjson::dom::element element) {
  using Type = simdjson::dom::element_type;
  // Each case has settled the type, which is what allows value_unsafe() to skip the error check.
  switch (element.type()) {
    case Type::OBJECT: {
      JSON object = JSON::object();
      auto& fields = object.get_ref<JSON::object_t&>();
      const simdjson::dom::object members = element.get_object().value_unsafe();
      // Assignment lets the last of several equal keys win. Keys and strings are copied because
      // simdjson's views point into memory that the next parse overwrites.
      for (auto field : members) fields[std::string(field.key)] = toJSON(field.value);
      return object;
    }
    case Type::ARRAY: {
      JSON array = JSON::array();
      auto& values = array.get_ref<JSON::array_t&>();
      const simdjson::dom::array elements = element.get_array().value_unsafe();
      for (auto value : elements) values.push_back(toJSON(value));
      return array;
    }
    case Type::STRING:
      return JSON(std::string(element.get_string().value_unsafe()));
    case Type::INT64: {
      // As nlohmann reads them: non-negative integers are unsigned.
      const auto value = element.get_int64().value_unsafe();
      if (value >= 0) return JSON(static_cast<std::uint64_t>(value));
      return JSON(value);
    }
    case Type::UINT64:
      return JSON(element.get_uint64().value_unsafe());
    case Type::DOUBLE:
      return JSON(element.get_double().value_unsafe());
    case Type::BOOL:
      return JSON(element.get_bool().value_unsafe());
    case Type::NULL_VALUE:
      break;
  }
  return JSON(nullptr);
}

// Being noreturn, it can end a branch of a function that returns a value, as in readID.
[[noreturn]] void fail(const std::string& description) {
  throw JSONRPCError::decodingFailed(description);
}

std::optional<RequestID> readID(simdjson::dom::element element) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::INT64:
      return RequestID(element.get_int64().value_unsafe());
    case Type::STRING:
      return RequestID(std::string(element.get_string().value_unsafe()));
    case Type::NULL_VALUE:
      return std::nullopt;
    // An integer above the int64 range, such as 9223372036854775808, has the type UINT64 and is
    // refused here, as is 1.5.
    default:
      fail("the id is neither an integer nor a string");
  }
}

ResponseError readError(simdjson::dom::element element) {
  simdjson::dom::object object;
  if (element.get_object().get(object)) fail("the error is not an object");
  ResponseError error;
  int64_t code = 0;
  std::string_view message;
  // The lookup yields an error for a missing key and get_int64() for a wrong type, so one test
  // covers both.
  if (object["code"].get_int64().get(code)) fail("the error has no integer code");
  if (object["message"].get_string().get(message)) fail("the error has no message text");
  error.code = code;
  error.message = std::string(message);
  simdjson::dom::element data;
  // Data is optional: a missing member leaves it unset, while an explicit null is kept as a JSON
  // null.
  if (!object["data"].get(data)) error.data = toJSON(data);
  return error;
}

Message readMessage(simdjson::dom::element root) {
  simdjson::dom::object object;
  if (root.get_object().get(object)) fail("the body is not a JSON object");
  // One pass collects the known members in whatever order they come; the last duplicate wins and
  // other keys, "jsonrpc" included, are ignored.
  std::optional<simdjson::dom::element> id, method, params, result, error;
  for (auto field : object) {
    if (field.key == "id") {
      id = field.value;
    } else if (field.key == "method") {
      method = field.value;
    } else if (field.key == "params") {
      params = field.value;
    } else if (field.key == "result") {
      result = field.value;
    } else if (field.key == "error") {
      error = field.value;
    }
  }
  // The method decides first: an object that has one is never read as a response, even if it also
  // carries a result.
  if (method) {
    std::string_view name;
    if (method->get_string().get(name)) fail("the method is not a string");
    std::optional<JSON> parameters;
    if (params) parameters = toJSON(*params);
    std::optional<RequestID> requestID;
    if (id) requestID = readID(*id);
    // A null id reads as no id, so {"id":null,"method":"x"} becomes a notification.
    if (requestID) return Request{std::move(*requestID), std::string(name), std::move(parameters)};
    return Notification{std::string(name), std::move(parameters)};
  }
  if (!id || (!result && !error)) fail("the object is neither a request, a notification nor a response");
  Response response;
  response.id = readID(*id);
  // A null error counts as absent, so {"id":1,"error":null,"result":5} is a success, while
  // {"id":1,"error":null} fails below. A real error wins over a result.
  if (error && !error->is_null()) {
    response.error = readError(*error);
  } else if (result) {
    response.result = toJSON(*result);
  } else {
    fail("the response has neither a result nor an error");
  }
  // A null id is accepted with an error, since a peer that could not read a request's id has none
  // to return; a result without an id could not be matched to its request.
  if (!response.id && !response.error) fail("a result without an id");
  return response;
}

}  // namespace

JSON idToJSON(const RequestID& id) {
  return std::visit([](const auto& value) { return JSON(value); }, id);
}

std::optional<RequestID> idFromJSON(const JSON& value) {
  // True for signed and unsigned integers but not for floats, so 1.0 gives no id.
  if (value.is_number_integer()) return RequestID(value.get<std::int64_t>());
  if (value.is_string()) return RequestID(value.get<std::string>());
  return std::nullopt;
}

std::string describeID(const RequestID& id) {
  if (const auto* number = std::get_if<std::int64_t>(&id)) return std::to_string(*number);
  // Dumping adds quotes, which keeps the string id "1" apart from the number 1.
  return JSON(std::get<std::string>(id)).dump();
}

void appendJSONText(std::string& out, const JSON& value) {
  switch (value.type()) {
    case JSON::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const JSON::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        appendEscaped(out, key);
        out.push_back(':');
        appendJSONText(out, member);
      }
      out.push_back('}');
      return;
    }
    case JSON::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const JSON::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        appendJSONText(out, element);
      }
      out.push_back(']');
      return;
    }
    case JSON::value_t::string:
      appendEscaped(out, value.get_ref<const std::string&>());
      return;
    case JSON::value_t::number_integer:
      appendInteger(out, value.get<std::int64_t>());
      return;
    case JSON::value_t::number_unsigned:
      appendInteger(out, value.get<std::uint64_t>());
      return;
    case JSON::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case JSON::value_t::number_float:
      // Left to nlohmann, which writes a float so that it reads back as the same value, and NaN or
      // infinity as null.
      out += value.dump();
      return;
    case JSON::value_t::null:
    // Discarded and binary values have no JSON form; writing null keeps the surrounding text
    // valid.
    case JSON::value_t::discarded:
    case JSON::value_t::binary:
      out += "null";
      return;
  }
}

namespace {

void appendID(std::string& out, const RequestID& id) {
  if (const auto* number = std::get_if<std::int64_t>(&id)) {
    appendInteger(out, *number);
  } else {
    appendEscaped(out, std::get<std::string>(id));
  }
}

void appendParams(std::string& out, const JSON& params) {
  // JSON-RPC allows just an object or an array as params, so null is expressed by leaving the
  // member out.
  if (params.is_null() || params.is_discarded()) return;
  out += ",\"params\":";
  appendJSONText(out, params);
}

}  // namespace

std::string encodeRequest(const RequestID& id, std::string_view method, const JSON& params) {
  // Keys are written in alphabetical order: id 7, method "shutdown" and null params give
  // {"id":7,"jsonrpc":"2.0","method":"shutdown"}.
  std::string out = "{\"id\":";
  appendID(out, id);
  out += ",\"jsonrpc\":\"2.0\",\"method\":";
  appendEscaped(out, method);
  appendParams(out, params);
  out.push_back('}');
  return out;
}

std::string encodeNotification(std::string_view method, const JSON& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
  appendEscaped(out, method);
  appendParams(out, params);
  out.push_back('}');
  return out;
}

std::string encodeResponse(const RequestID& id, const JSON& result) {
  std::string out = "{\"id\":";
  appendID(out, id);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  // Unlike params, a null result is written out, because a successful response must have a
  // "result" member.
  appendJSONText(out, result);
  out.push_back('}');
  return out;
}

std::string encodeErrorResponse(const std::optional<RequestID>& id, const ResponseError& error) {
  JSON object = {{"code", error.code}, {"message", error.message}};
  if (error.data) object["data"] = *error.data;
  std::string out = "{\"error\":";
  appendJSONText(out, object);
  out += ",\"id\":";
  if (id) {
    appendID(out, *id);
  } else {
    // The member stays, as null, when the id of the failed request is not known.
    out += "null";
  }
  out += ",\"jsonrpc\":\"2.0\"}";
  return out;
}

JSON messageToJSON(const Message& message) {
  // The double braces make an object with one member; single braces would make an array of two
  // strings.
  JSON object = {{"jsonrpc", "2.0"}};
  if (const auto* request = std::get_if<Request>(&message)) {
    object["id"] = idToJSON(request->id);
    object["method"] = request->method;
    // Params that are present but null are kept here, whereas encodeRequest drops them.
    if (request->params) object["params"] = *request->params;
  } else if (const auto* notification = std::get_if<Notification>(&message)) {
    object["method"] = notification->method;
    if (notification->params) object["params"] = *notification->params;
  } else {
    const auto& response = std::get<Response>(message);
    object["id"] = response.id ? idToJSON(*response.id) : JSON(nullptr);
    if (response.error) {
      object["error"] = {{"code", response.error->code}, {"message", response.error->message}};
      if (response.error->data) object["error"]["data"] = *response.error->data;
    } else {
      object["result"] = response.result;
    }
  }
  return object;
}

class MessageDecoder::Parser {
 public:
  // Kept between messages so that its buffers are reused. Each parse overwrites the last one's
  // results, so one decoder must not be used from two threads at once.
  simdjson::dom::parser parser;
};

MessageDecoder::MessageDecoder() : parser_(std::make_unique<Parser>()) {}
// Defined here because destroying the unique_ptr needs the complete Parser type.
MessageDecoder::~MessageDecoder() = default;

Message MessageDecoder::decode(std::string_view body) {
  simdjson::dom::element root;
  // `false` makes simdjson read the body in place, so the caller must provide readable padding
  // after it. `root` points into the parser and is good until the next parse; readMessage copies
  // what it keeps, so the message outlives both.
  if (const auto error = parser_->parser.parse(body.data(), body.size(), false).get(root)) {
    fail(std::string("the body is not valid JSON (") + simdjson::error_message(error) + ")");
  }
  return readMessage(root);
}

Message MessageDecoder::decodeCopy(std::string_view body) {
  // For a body without padding behind it. The copy may go when this returns, since the decoded
  // message holds no views into it.
  const simdjson::padded_string padded(body);
  return decode(std::string_view(padded.data(), body.size()));
}

}  // namespace tarvix::jsonrpc
