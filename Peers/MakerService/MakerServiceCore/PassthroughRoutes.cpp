/*
 * Registers routes that reflect or distort what a client sends: an echo, chosen statuses, bodies
 * of a chosen size and redirects. The handlers keep no state and work from the request alone.
 * Numbers in the path go through one strict parser, and values outside a route's range are
 * answered with 400.
 */
#include "MakerServiceCore/PassthroughRoutes.h"

#include <algorithm>
#include <charconv>

namespace tarvix::maker {
namespace {

constexpr std::size_t kLargestBody = 64 * 1024 * 1024;

Reply echo(const Request& request) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) {
    // Indexing creates a null on first sight of a name, so the first value is stored as it is and
    // later ones are appended: "a" then "b" gives "a, b".
    auto& field = headers[name];
    field = field.is_string() ? field.get<std::string>() + ", " + value : value;
  }
  return Reply::json({{"method", request.method},
                      {"path", request.path},
                      {"query", request.query},
                      {"headers", std::move(headers)},
                      {"body", request.body}});
}

// The whole text must be digits: "", "-1", "12x" and values too large for the type all give no
// number.
std::optional<std::size_t> number(const std::string& text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Reply withStatus(const Request& request) {
  const auto code = number(request.parameter("code"));
  if (!code || *code < 100 || *code > 599) return Reply::json({{"error", "no such status"}}, 400);
  return Reply::json({{"status", *code}}, static_cast<int>(*code));
}

Reply oversized(const Request& request) {
  const auto bytes = number(request.parameter("bytes"));
  // The lower bound of 2 leaves room for the two quotes, which count towards the size: 5 gives
  // three letters between quotes. Without it the subtraction below would wrap around.
  if (!bytes || *bytes < 2 || *bytes > kLargestBody) return Reply::json({{"error", "no such size"}}, 400);
  return Reply::text("\"" + std::string(*bytes - 2, 'x') + "\"", 200, "application/json");
}

Reply redirect(const Request& request) {
  const auto code = number(request.parameter("code"));
  const auto target = request.queryItem("to");
  // An absent "to" is refused, while a present but empty one passes.
  if (!code || *code < 300 || *code > 399 || !target)
    return Reply::json({{"error", "no such redirect"}}, 400);
  Reply reply = Reply::empty(static_cast<int>(*code));
  reply.headers.emplace_back("Location", *target);
  return reply;
}

}  // namespace

void installPassthroughRoutes(Server& server) {
  // Both patterns are needed because a pattern matches only paths with the same number of
  // segments.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    server.route(method, "/echo", echo);
    server.route(method, "/echo/{name}", echo);
  }
  server.route("GET", "/status/{code}", withStatus);
  server.route("GET", "/array", [](const Request&) { return Reply::json({1, 2, 3}); });
  server.route("GET", "/empty", [](const Request&) { return Reply::text("", 200, "application/json"); });
  server.route("GET", "/oversized/{bytes}", oversized);
  for (const char* method : {"GET", "POST"}) server.route(method, "/redirect/{code}", redirect);
}

}  // namespace tarvix::maker
