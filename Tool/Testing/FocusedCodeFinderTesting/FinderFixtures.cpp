// See FinderFixtures.h.
#include "FocusedCodeFinderTesting/FinderFixtures.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>

#include "EditorModel/TextLines.h"

namespace tarvix {

// Supplies finder tests with documents, numbered text, readable failure output and a thread of
// limited stack. For the last, runWithSmallStack() hands a job to runJob(), which calls the body
// and keeps what it throws, and the exception is thrown again on the calling thread after the
// join.
void PrintTo(const CursorRange& range, std::ostream* out) {
  *out << "(" << range.start.line << ", " << range.start.character << ")-(" << range.end.line << ", "
       << range.end.character << ")";
}

void PrintTo(const FocusedScope& scope, std::ostream* out) {
  *out << "{\"" << scope.signature << "\", \"" << scope.name << "\"}";
}

}  // namespace tarvix

namespace tarvix::testing {

FocusedCodeFinder::Document makeDocument(std::string_view text, std::string path) {
  return {std::move(path), std::string(text), breakLines(text, std::nullopt, false)};
}

std::string numberedLines(std::size_t lines, const std::function<std::string(std::size_t)>& line) {
  std::string text;
  for (std::size_t index = 0; index < lines; ++index) text += line(index) + "\n";
  return text;
}

namespace {

// Borrows the body and lives on the caller's stack, which works because the caller joins the
// thread before returning.
struct SmallStackJob {
  const std::function<void()>* body;
  std::exception_ptr failure;
};

void* runJob(void* argument) {
  auto* job = static_cast<SmallStackJob*>(argument);
  try {
    (*job->body)();
  } catch (...) {
    // An exception leaving a thread's start function would end the process, so it is carried back
    // in the job.
    job->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

void runWithSmallStack(const std::function<void()>& body, std::size_t stackBytes) {
  SmallStackJob job{&body, nullptr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, runJob, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) throw std::runtime_error("cannot start a thread with a small stack");
  // The join comes before `failure` is read, so the thread has finished writing it.
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace tarvix::testing
