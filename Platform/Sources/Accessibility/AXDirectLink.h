// The reading side of a direct link (see AXDirectProtocol.h): the sockets to one publisher, each
// carrying one call at a time, so that a call is written and its answer read by the calling thread
// itself, with no other thread woken on this side.
//
// A socket is taken only from a peer whose socket credentials (SO_PEERCRED) are the process and user
// that the bus names as the publisher; any other peer is refused (`failure`) and the socket closed.
// Calls fail as the bus's did:
// - no answer within the timeout (on `Clock::current()`): `cannotComplete`, and the socket is closed
//   so that the late answer goes nowhere;
// - nobody listens at the address any more, or the socket ends before the answer: `invalidUIElement`;
// - a peer that refuses this user: `apiDisabled`;
// - a frame too long to be one of ours: `failure`.
// Threading: any thread may call; idle sockets are kept under a mutex, never across a wait.
#pragma once

#include "Accessibility/AXUIElement.h"
#include "Concurrency/Clock.h"

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace tarvix {

class AXDirectLink {
 public:
  /// Who the bus says publishes: its process and user.
  struct Credentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
  };

  /// Nothing is connected until the first call. `readerName` is this reader's unique bus name.
  AXDirectLink(std::string address, Credentials publisher, std::string readerName);
  ~AXDirectLink();
  AXDirectLink(const AXDirectLink&) = delete;
  AXDirectLink& operator=(const AXDirectLink&) = delete;

  /// Sends one request frame and answers the reply's bytes, within `timeout`.
  AXResult<std::string> call(const std::string& request, Clock::Duration timeout);

  /// Whether `address` is one a publisher could have named (an abstract socket name).
  static bool isValidAddress(const std::string& address);

 private:
  class Deadline;
  AXResult<int> connectSocket(Deadline& deadline);
  void giveBack(int socket);
  /// Reads the answer to the request just written on `socket`, which is kept or closed after.
  AXResult<std::string> answerOn(int socket, Deadline& deadline);

  std::string address_;
  Credentials publisher_;
  std::string readerName_;
  std::mutex mutex_;
  std::vector<int> idle_;
};

}  // namespace tarvix
