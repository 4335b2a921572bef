// A small HTTP/1.1 server on 127.0.0.1 for tests and the local demo: a route table, a record of
// every request it received, and faults a test can inject (a status, malformed JSON, a closed
// connection, an answer held until the test releases it, an answer that stalls after its headers).
//
//   maker::Server server;
//   server.route("GET", "/api/key/type/{key}", [](const maker::Request& request) {
//     return maker::Reply::json({{"status", "OK"}, {"key", request.parameter("key")}});
//   });
//   server.start();                                  // an ephemeral port; server.baseURL()
//   server.inject("GET", "/api/key/type/{key}", maker::Fault::status(503));
//   auto gate = server.holdAnswers("POST", "/stats"); ... gate->release();
//
// Routes and handlers run on the server's own thread; handlers must not block. Everything else may be
// called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvix::maker {

using Fields = std::vector<std::pair<std::string, std::string>>;

/// One request as it arrived.
struct Request {
  std::string method;
  /// The path as sent, percent escapes kept, without the query.
  std::string path;
  /// The query as sent, without "?"; empty when there was none.
  std::string query;
  Fields headers;
  std::string body;
  /// The route pattern's "{name}" segments, percent-decoded.
  std::map<std::string, std::string> parameters;

  /// The first header field of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  /// The decoded value of the first query item of that name.
  std::optional<std::string> queryItem(std::string_view name) const;
  std::string parameter(const std::string& name) const;
  /// The body parsed as JSON; throws nlohmann's parse error when it is not JSON.
  nlohmann::json jsonBody() const { return nlohmann::json::parse(body); }
};

/// The body of a reply that is written piece by piece (chunked), for streaming endpoints. Thread-safe;
/// pieces sent before the reply goes out are kept until it does.
class ReplyStream {
 public:
  struct Piece {
    enum class Kind { data, end, abort };
    Kind kind = Kind::data;
    std::string bytes;
  };

  void send(std::string chunk);
  /// Ends the body; the connection closes after the last piece.
  void finish();
  /// Closes the connection without ending the body: a transfer cut short, for the client.
  void abort();

  /// For the server: takes the pieces so far and, from then on, hands every piece to `writer`.
  void attach(std::function<void(Piece)> writer);

 private:
  void deliver(Piece piece);

  std::mutex mutex_;
  std::vector<Piece> pending_;
  bool ended_ = false;
  std::function<void(Piece)> writer_;
};

struct Reply {
  int status = 200;
  Fields headers;
  std::string body;
  /// When set, the body comes from the stream instead (and `body` is ignored).
  std::shared_ptr<ReplyStream> stream;

  static Reply json(const nlohmann::json& value, int status = 200);
  static Reply text(std::string body, int status = 200,
                    std::string contentType = "text/plain; charset=utf-8");
  static Reply empty(int status);
  /// A streamed reply, "text/event-stream" unless another content type is given.
  static Reply streamed(std::shared_ptr<ReplyStream> stream, std::string contentType = "text/event-stream");
  /// `inflatedSize` zero bytes sent gzip-compressed ("Content-Encoding: gzip"), about a thousandth of
  /// that on the wire: a gzip bomb for a client that inflates without bound.
  static Reply gzipBomb(std::uint64_t inflatedSize, std::string contentType = "application/json");
};

using Handler = std::function<Reply(const Request&)>;

/// Holds answers back until the test releases it; released, it holds nothing back.
class Gate {
 public:
  static std::shared_ptr<Gate> make() { return std::make_shared<Gate>(); }
  void release();
  bool isReleased() const;
  /// For the server: runs `action` on release, or at once when already released.
  void whenReleased(std::function<void()> action);

 private:
  mutable std::mutex mutex_;
  bool released_ = false;
  std::vector<std::function<void()>> waiting_;
};

/// Something that goes wrong on purpose, instead of or on top of the route's answer.
struct Fault {
  enum class Kind { status, malformedJSON, closeConnection, hold, stallAfterHeaders };
  Kind kind = Kind::status;
  int status = 500;
  std::string body;
  std::shared_ptr<Gate> gate;

  /// Answers with this status and body (JSON content type when the body is JSON).
  static Fault withStatus(int status, std::string body = {});
  /// Answers 200 with a JSON content type and a body that is not JSON.
  static Fault malformedJSON();
  /// Closes the connection without answering: a transport failure for the client.
  static Fault closeConnection();
  /// Answers as the route would, once `gate` is released.
  static Fault hold(std::shared_ptr<Gate> gate);
  /// Sends the route's status and headers (its Content-Length included), then nothing more, and keeps
  /// the connection open until the server stops: a peer that stalls mid-answer.
  static Fault stallAfterHeaders();
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds 127.0.0.1 (port 0: an ephemeral one) and starts serving on a thread of its own. Throws
  /// boost::system::system_error when the port cannot be bound.
  void start(std::uint16_t port = 0);
  /// Stops serving and closes every connection, for good (a test that wants the endpoint down stops
  /// it). Also done by the destructor.
  void stop();
  std::uint16_t port() const;
  /// "http://127.0.0.1:<port>".
  std::string baseURL() const;

  /// Adds a route; a pattern is a path whose "{name}" segments match any one segment. A later route
  /// for the same request wins over an earlier one. Requests no route matches get 404.
  void route(std::string method, std::string pattern, Handler handler);

  /// Applies `fault` to the matching requests, `times` times (none: until cleared). A later fault wins.
  void inject(std::string method, std::string pattern, Fault fault, std::optional<int> times = std::nullopt);
  /// Injects a hold on the matching requests and returns its gate.
  std::shared_ptr<Gate> holdAnswers(std::string method, std::string pattern);
  void clearFaults();

  /// Every request received so far, in arrival order.
  std::vector<Request> requests() const;
  /// Those of one method and path (the path as sent, without the query).
  std::vector<Request> requests(std::string_view method, std::string_view path) const;
  void clearRequests();
  /// Waits, bounded by `timeout` of real time, until at least `count` requests have arrived.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix::maker
