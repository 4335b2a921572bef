// The debug check of a threading contract: "this runs on executor X". A class whose header says where
// its members run (an actor's executor, the main executor) states it again, as one line at the top of
// each public entry, so that a call from the wrong executor stops the program where it happens rather
// than racing somewhere later:
//
//   void WidgetViewModel::show() {
//     TARVIX_CHECK_ON_MAIN_EXECUTOR();
//     ...
//   Task<void> ChatService::send(...) {
//     TARVIX_CHECK_ON_ACTOR(ChatServiceActor);
//   void AutoManagedChatMemory::...
//     TARVIX_CHECK_ON_EXECUTOR(self->actor_, "the memory's actor");
//
// In a coroutine the check runs where its body starts, which is the executor it was spawned on or
// entered with `runOn`: a task bound to an actor that its caller awaited without entering the actor
// stops there.
//
// When it is on: in every build without NDEBUG, that is the Debug builds, the sanitizer build that CI
// runs among them. Defining TARVIX_EXECUTOR_CHECKS to 0 or 1 turns it off or on whatever NDEBUG says.
// When it is off, the macros expand to nothing and their arguments are not evaluated.
//
// When it fires: it writes one line to standard error naming the function (class and method), the
// executor it must run on, and the file and line of the check, then aborts (a death test sees it).
#pragma once

#include "Concurrency/Executor.h"

#include <memory>

#ifndef TARVIX_EXECUTOR_CHECKS
#ifdef NDEBUG
#define TARVIX_EXECUTOR_CHECKS 0
#else
#define TARVIX_EXECUTOR_CHECKS 1
#endif
#endif

namespace tarvix::detail {

inline bool runsOn(const Executor& executor) {
  return executor.isCurrent();
}
inline bool runsOn(const ExecutorRef& executor) {
  return executor && executor->isCurrent();
}
inline bool runsOn(const std::shared_ptr<MainExecutor>& executor) {
  return executor && executor->isCurrent();
}
// An object-owned actor (Concurrency/Task.h's `Actor`, or anything else that knows its executor).
template <class Owner>
requires requires(const Owner& owner) {
  owner.executor();
}
bool runsOn(const Owner& owner) {
  return runsOn(owner.executor());
}

/// Reports the broken contract and aborts.
[[noreturn]] void executorCheckFailed(const char* function, const char* expected, const char* file, int line);

}  // namespace tarvix::detail

#if TARVIX_EXECUTOR_CHECKS
/// Aborts unless the calling thread runs `executor`'s work (an ExecutorRef, an Executor or an object
/// with `executor()`); `expected` names that executor in the message.
#define TARVIX_CHECK_ON_EXECUTOR(executor, expected)                                            \
  do {                                                                                          \
    if (!::tarvix::detail::runsOn(executor))                                                    \
      ::tarvix::detail::executorCheckFailed(__PRETTY_FUNCTION__, expected, __FILE__, __LINE__); \
  } while (false)
#else
#define TARVIX_CHECK_ON_EXECUTOR(executor, expected) \
  do {                                               \
  } while (false)
#endif

/// Aborts unless the calling thread runs the work of the global actor `GlobalActor` (a class whose static
/// `executor()` is its executor: ServiceActor, ChatServiceActor, ...).
#define TARVIX_CHECK_ON_ACTOR(GlobalActor) TARVIX_CHECK_ON_EXECUTOR(GlobalActor::executor(), #GlobalActor)

/// Aborts unless the calling thread is the main executor's (Qt's GUI thread in the programs, the test's
/// own thread in tests).
#define TARVIX_CHECK_ON_MAIN_EXECUTOR() \
  TARVIX_CHECK_ON_EXECUTOR(::tarvix::MainExecutor::shared(), "the main executor")
