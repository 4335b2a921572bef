// The curl thread: one multi handle that drives every transfer of the process.
#include "HTTPClient/CurlEngine.h"

#include "Concurrency/Cancellation.h"
#include "HTTPClient/HTTPError.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvix::detail {
namespace {

// Runs HTTP transfers on one dedicated thread that owns curl's multi handle. Calling threads check
// a request, queue transfers and cancellations under a mutex and wake the loop. The loop empties
// both queues, gives each new transfer a configured easy handle, lets curl make progress and
// collects what has finished. On the way, curl's callbacks gather headers and pass the head and
// body pieces to the transfer's sink. A transfer that ends is taken out of both lookup maps before
// its sink completes, and those left at shutdown complete with CancellationError.
constexpr long kMaxRedirects = 10;

// Prefers the text curl wrote for this transfer and falls back to the general text for the code
// when the buffer is null or empty. Codes not singled out here keep Kind::other.
std::exception_ptr transportError(CURLcode code, const char* errorBuffer) {
  std::string message = errorBuffer && *errorBuffer ? errorBuffer : curl_easy_strerror(code);
  auto kind = HTTPTransportError::Kind::other;
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
    kind = HTTPTransportError::Kind::invalidURL;
  if (code == CURLE_OPERATION_TIMEDOUT) kind = HTTPTransportError::Kind::timedOut;
  return std::make_exception_ptr(HTTPTransportError(kind, code, message));
}

bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Refuses control characters and space (up to 32), DEL and non-ASCII bytes (127 and up), and
    // the separators listed below. "X-Id" passes, while "X Id" fails at its space.
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A method or header that could split into two lines would let outside text add fields or a second
// request.
std::string invalidRequestReason(const HTTPRequest& request) {
  if (!isToken(request.method)) return "The method \"" + request.method + "\" is not a valid token.";
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return "The header field name \"" + name + "\" is not a valid token.";
    // The explicit length of 3 keeps the NUL in the search set; built from the bare literal, the
    // view would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "The value of the header field " + name + " holds a line break or NUL.";
    }
  }
  return {};
}

// Loopback never goes through a proxy: the local stand-ins and the tests talk to 127.0.0.1.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value && *value) return list + "," + value;
  }
  return list;
}

}  // namespace

class CurlEngine::Impl {
 public:
  // curl and the TLS library keep per-thread state: the curl thread sets them up and, at exit,
  // takes them down, so that nothing of them is left to other threads.
  Impl() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      multi_ = curl_multi_init();
      cookies_ = curl_share_init();
      curl_share_setopt(cookies_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      ready.set_value();
      run();
      curl_multi_cleanup(multi_);
      curl_share_cleanup(cookies_);
      curl_global_cleanup();
    });
    // Waits until the thread has stored multi_, because start and cancel call curl_multi_wakeup on
    // it from other threads. The wait also keeps the local promise alive while the thread still
    // refers to it.
    started.wait();
  }

  ~Impl() {
    stopping_ = true;
    curl_multi_wakeup(multi_);
    thread_.join();
  }

  TransferId start(HTTPRequest request, std::shared_ptr<HTTPTransferSink> sink) {
    const TransferId id = nextId_.fetch_add(1);
    // A refused request completes on the caller's thread, before start returns. Its id is never
    // queued, so a later cancel finds nothing to end.
    if (auto reason = invalidRequestReason(request); !reason.empty()) {
      sink->complete(
          std::make_exception_ptr(HTTPTransportError(HTTPTransportError::Kind::invalidRequest, 0, reason)));
      return id;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->id = id;
    transfer->sink = std::move(sink);
    transfer->request = std::move(request);
    {
      std::lock_guard lock(mutex_);
      // Tested under the same lock with which run sets stopped_ and takes the last queue. A
      // transfer is therefore either queued in time for run to complete it, or still held here and
      // completed below.
      if (!stopped_) {
        toAdd_.push_back(std::move(transfer));
        transfer.reset();
      }
    }
    if (transfer) {  // the process is exiting
      transfer->sink->complete(std::make_exception_ptr(CancellationError()));
      return id;
    }
    curl_multi_wakeup(multi_);
    return id;
  }

  // Only queues the id; the curl thread does the ending, since the multi handle and the maps
  // belong to it. An id that has already finished is ignored in end.
  void cancel(TransferId id) {
    {
      std::lock_guard lock(mutex_);
      toCancel_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  // Must stay at one address while curl uses it: the easy handle holds pointers to errorBuffer and
  // to the Transfer itself as callback context. It is therefore passed around by unique_ptr and
  // never moved as an object.
  struct Transfer {
    TransferId id = 0;
    HTTPRequest request;
    std::shared_ptr<HTTPTransferSink> sink;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    HTTPHeaders receivedHeaders;
    bool headerBlockHasLocation = false;
    bool headDelivered = false;

    ~Transfer() {
      // The handle goes first because curl refers to the header list without copying it.
      if (easy) curl_easy_cleanup(easy);
      if (headerList) curl_slist_free_all(headerList);
    }
  };

  void run() {
    while (!stopping_) {
      applyQueued();
      int running = 0;
      curl_multi_perform(multi_, &running);
      collectFinished();
      // Sleeps until a socket is ready, a wakeup arrives or a second has passed. curl remembers a
      // wakeup sent before the poll begins, so work queued since applyQueued does not wait out the
      // second.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // The ids are copied first because end erases from byId_, which would invalidate the iterator
    // of a loop over the map itself.
    std::vector<TransferId> unfinished;
    for (const auto& [id, transfer] : byId_) unfinished.push_back(id);
    for (TransferId id : unfinished) end(id);
    std::vector<std::unique_ptr<Transfer>> neverStarted;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      neverStarted.swap(toAdd_);
    }
    for (auto& transfer : neverStarted)
      transfer->sink->complete(std::make_exception_ptr(CancellationError()));
  }

  void applyQueued() {
    std::vector<std::unique_ptr<Transfer>> added;
    std::vector<TransferId> cancelled;
    {
      std::lock_guard lock(mutex_);
      added.swap(toAdd_);
      cancelled.swap(toCancel_);
    }
    // Additions come before cancellations, so a transfer started and cancelled within the same
    // round is already in byId_ when end looks for it. In the other order the cancellation would
    // be lost and the transfer would run on.
    for (auto& transfer : added) begin(std::move(transfer));
    for (TransferId id : cancelled) end(id);
  }

  void begin(std::unique_ptr<Transfer> transfer) {
    // A transfer that gets no easy handle completes here and enters neither map.
    if (!configure(*transfer, cookies_)) {
      transfer->sink->complete(transportError(CURLE_FAILED_INIT, nullptr));
      return;
    }
    curl_multi_add_handle(multi_, transfer->easy);
    byId_[transfer->id] = transfer.get();
    byHandle_[transfer->easy] = std::move(transfer);
  }

  void end(TransferId id) {
    auto found = byId_.find(id);
    if (found == byId_.end()) return;
    auto transfer = release(found->second->easy);
    transfer->sink->complete(std::make_exception_ptr(CancellationError()));
  }

  // Detaches the transfer from curl and from both maps and hands ownership to the caller. The
  // handle must be in byHandle_, as the extracted node is used unchecked. The easy handle itself
  // lives until the returned Transfer is destroyed, so finish can still query it.
  std::unique_ptr<Transfer> release(CURL* easy) {
    auto node = byHandle_.extract(easy);
    curl_multi_remove_handle(multi_, easy);
    byId_.erase(node.mapped()->id);
    return std::move(node.mapped());
  }

  void collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Copied before release, because removing the handle from the multi handle invalidates the
      // message.
      const CURLcode code = message->data.result;
      auto transfer = release(message->easy_handle);
      finish(*transfer, code);
    }
  }

  static void finish(Transfer& transfer, CURLcode code) {
    if (code != CURLE_OK) {
      transfer.sink->complete(transportError(code, transfer.errorBuffer));
      return;
    }
    if (!transfer.headDelivered) deliverHead(transfer);  // an answer without a header block
    transfer.sink->complete(nullptr);
  }

  static void deliverHead(Transfer& transfer) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.headDelivered = true;
    transfer.sink->head(static_cast<int>(status), std::move(transfer.receivedHeaders));
  }

  // `cookies` is used on the curl thread only, so the share needs no lock callbacks.
  static bool configure(Transfer& transfer, CURLSH* cookies) {
    transfer.easy = curl_easy_init();
    if (!transfer.easy) return false;
    CURL* easy = transfer.easy;
    const HTTPRequest& request = transfer.request;
    static const std::string noProxy = noProxyList();

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followsRedirects ? 1L : 0L);
    // An eleventh redirect fails the transfer, and transportError reports it as Kind::other.
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps curl from using signals for timeouts, which does not suit a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    // Without this, a proxy's 200 answer to CONNECT would reach onHeader and be taken for the
    // final head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    if (request.timeout)
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    if (request.connectTimeout) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout->count()));
    }
    // Less than a byte a second for the whole span counts as a stall; curl measures in whole seconds.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Zero would switch curl's stall check off, so a stallTimeout of 0 becomes 1 second.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(request.stallTimeout.count())));

    if (request.sharesCookies) {
      curl_easy_setopt(easy, CURLOPT_SHARE, cookies);
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the engine on, no file read
    }
    // Sets the lowest version accepted; newer ones can still be negotiated.
    if (request.requiresTLS12)
      curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

    configureMethod(easy, request);
    transfer.headerList = headerList(request);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    return true;
  }

  static void configureMethod(CURL* easy, const HTTPRequest& request) {
    const std::string& method = request.method;
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      return;
    }
    const bool sendsBody = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (sendsBody) {
      // The size has to be set before the copy: without it curl would measure the body as a C
      // string and cut it at the first NUL.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    }
    if (method != "GET" && method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Setting post fields turns the handle into a POST, so a GET with a body needs its name put
    // back. A plain GET needs no option, and a DELETE without a body gets only the custom name
    // from the line above.
    if (method == "GET" && sendsBody) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
  }

  // The caller's fields exactly; curl's own "Expect: 100-continue" and form content type are left out.
  static curl_slist* headerList(const HTTPRequest& request) {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is curl's spelling of a field with an empty value ("Name:" would remove the field).
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    if (!request.headers.contains("Expect")) list = curl_slist_append(list, "Expect:");
    if (!request.headers.contains("Content-Type")) list = curl_slist_append(list, "Content-Type:");
    return list;
  }

  // curl calls this once per header line, and returning anything but the full length would abort
  // the transfer. For a followed 302 and then a 200, the 302's fields are collected, its empty
  // line delivers nothing, the next "HTTP/" line clears them, and the empty line after the 200's
  // fields delivers the head.
  static size_t onHeader(char* buffer, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const size_t length = size * count;
    std::string_view line(buffer, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {  // a new header block: interim answers and redirects start over
      transfer.receivedHeaders = HTTPHeaders();
      transfer.headerBlockHasLocation = false;
    } else if (line.empty()) {
      if (isFinalBlock(transfer)) deliverHead(transfer);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (sameHeaderName(name, "Location")) transfer.headerBlockHasLocation = true;
      transfer.receivedHeaders.add(std::move(name), std::string(value));
    }
    return length;
  }

  static bool isFinalBlock(const Transfer& transfer) {
    if (transfer.headDelivered) return false;  // trailers
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return false;
    if (!transfer.request.followsRedirects) return true;
    // With redirects followed, a 302 carrying Location is not final, but a 302 without Location
    // is, and so is a 304, since curl stops there.
    const bool followed = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    return !(followed && transfer.headerBlockHasLocation);
  }

  static size_t onData(char* buffer, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const size_t length = size * count;
    // Keeps the sink's order of head before data even when no header block came first.
    if (!transfer.headDelivered) deliverHead(transfer);
    if (!transfer.sink->data(std::string_view(buffer, length))) return 0;  // ends it with a write error
    return length;
  }

  CURLM* multi_ = nullptr;
  CURLSH* cookies_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::atomic<TransferId> nextId_{1};
  // Guards toAdd_, toCancel_ and stopped_, the state that calling threads share with the curl
  // thread.
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> toAdd_;
  std::vector<TransferId> toCancel_;
  bool stopped_ = false;
  // Touched only on the curl thread.
  std::map<CURL*, std::unique_ptr<Transfer>> byHandle_;
  // Points into the transfers owned by byHandle_; begin fills both maps and release empties both,
  // so no pointer outlives its transfer.
  std::map<TransferId, Transfer*> byId_;
};

CurlEngine::CurlEngine() : impl_(std::make_unique<Impl>()) {}

// Defaulted here, where Impl is a complete type, as unique_ptr needs to destroy it.
CurlEngine::~CurlEngine() = default;

CurlEngine& CurlEngine::shared() {
  static CurlEngine engine;  // stopped at exit: transfers still running end with CancellationError
  return engine;
}

CurlEngine::TransferId CurlEngine::start(HTTPRequest request, std::shared_ptr<HTTPTransferSink> sink) {
  return impl_->start(std::move(request), std::move(sink));
}

void CurlEngine::cancel(TransferId id) {
  impl_->cancel(id);
}

}  // namespace tarvix::detail
