#include "Updater/Transfers.h"

#include "Updater/UpdateFeed.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

namespace tarvix::updater {
namespace {

constexpr long kTimeoutSeconds = 60;
constexpr long kConnectTimeoutSeconds = 30;

size_t appendToString(char* data, size_t size, size_t count, void* context) {
  static_cast<std::string*>(context)->append(data, size * count);
  return size * count;
}

size_t appendToFile(char* data, size_t size, size_t count, void* context) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(context)) * size;
}

// One GET; the body goes to `write`. Throws UpdaterError unless the answer was 200.
void get(const std::string& url, curl_write_callback write, void* context, bool wholeTransferTimeout) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(initialised ? curl_easy_init() : nullptr,
                                                           &curl_easy_cleanup);
  if (!easy) throw UpdaterError("The update could not be fetched: curl is not available.");
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // An archive may take long; what ends a download is a minute without progress.
  if (wholeTransferTimeout) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTimeoutSeconds);
  } else {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
  }
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, context);
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    throw UpdaterError("The update could not be fetched from " + url + ": " +
                       (*errorBuffer ? std::string(errorBuffer) : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) throw UpdaterError(url + " answered with status " + std::to_string(status) + ".");
}

}  // namespace

std::string fetch(const std::string& url) {
  std::string body;
  get(url, &appendToString, &body, true);
  return body;
}

void download(const std::string& url, const std::filesystem::path& file) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!out) throw UpdaterError("The update could not be saved to " + file.string() + ".");
  get(url, &appendToFile, out.get(), false);
  if (std::fflush(out.get()) != 0) throw UpdaterError("The update could not be saved to " + file.string() + ".");
}

}  // namespace tarvix::updater
