// `XPCService`: the process's one connection to the background service, and what rebuilds it.
//
// The connection is made on first use. Its invalidation and interruption handlers only flag the
// holder; the next read of `connection()` then drops the old connection (its handlers emptied first, so
// they never flag the holder again) and builds a new one. Reads and the flag are safe from any thread.
#pragma once

#include "XPC/XPCConnection.h"

#include <memory>
#include <mutex>

namespace tarvix {

class XPCService : public std::enable_shared_from_this<XPCService> {
 public:
  /// The process-wide holder, made on first use and kept to the end of the process.
  static const std::shared_ptr<XPCService>& shared();

  XPCService() = default;
  /// Empties the connection's handlers and invalidates it.
  ~XPCService();
  XPCService(const XPCService&) = delete;
  XPCService& operator=(const XPCService&) = delete;

  /// Set by the connection's handlers; acted on by the next `connection()`.
  bool isInvalidated() const;
  /// The connection to use: rebuilt first when flagged, built when there is none yet.
  std::shared_ptr<XPCConnection> connection();

  /// A new, resumed connection to the Mach service named by the main bundle's Info.plist value
  /// BUNDLE_IDENTIFIER_BASE followed by ".xpcservice". A bundle without that value is a packaging
  /// fault: the process stops.
  std::shared_ptr<XPCConnection> buildConnection();

 private:
  void flag(const std::weak_ptr<XPCConnection>& source);

  mutable std::mutex mutex_;
  bool isInvalidated_ = false;
  std::shared_ptr<XPCConnection> connection_;
};

}  // namespace tarvix
