// The connection holder: built on first use, flagged by its handlers, rebuilt on the next read.
#include "XPCClient/XPCService.h"

#include "Foundation/Bundle.h"
#include "Foundation/RequiredOutput.h"
#include "Logger/Logger.h"
#include "XPC/XPCServiceInterface.h"

#include <cstdlib>

namespace tarvix {

namespace {

void dropHandlers(XPCConnection& connection) {
  connection.setInvalidationHandler({});
  connection.setInterruptionHandler({});
}

}  // namespace

const std::shared_ptr<XPCService>& XPCService::shared() {
  // Never destroyed: the connection lives as long as the process, and nothing of it runs after exit.
  static const auto* holder = new std::shared_ptr<XPCService>(std::make_shared<XPCService>());
  return *holder;
}

XPCService::~XPCService() {
  if (!connection_) return;
  dropHandlers(*connection_);
  connection_->invalidate();
}

bool XPCService::isInvalidated() const {
  std::lock_guard lock(mutex_);
  return isInvalidated_;
}

std::shared_ptr<XPCConnection> XPCService::connection() {
  std::lock_guard lock(mutex_);
  if (isInvalidated_ && connection_) {
    dropHandlers(*connection_);
    isInvalidated_ = false;
    connection_->invalidate();
    Logger::client().info("XPCService rebuild");
    connection_ = buildConnection();
  }
  if (!connection_) connection_ = buildConnection();
  return connection_;
}

// A handler may still be running on the old connection's queue while the holder rebuilds, so it flags
// the holder only while its own connection is the current one.
void XPCService::flag(const std::weak_ptr<XPCConnection>& source) {
  std::lock_guard lock(mutex_);
  if (connection_ && connection_ == source.lock()) isInvalidated_ = true;
}

std::shared_ptr<XPCConnection> XPCService::buildConnection() {
  const auto base = Bundle::main()->string("BUNDLE_IDENTIFIER_BASE");
  if (!base) {
    Logger::client().error("The bundle has no BUNDLE_IDENTIFIER_BASE: the service cannot be found.");
    printRequiredLine("The bundle has no BUNDLE_IDENTIFIER_BASE: the service cannot be found.",
                      OutputStream::standardError);
    std::abort();
  }
  auto connection = XPCConnection::forMachService(xpcServiceName(*base), xpcServiceInterface(*base));
  std::weak_ptr<XPCService> holder = weak_from_this();
  std::weak_ptr<XPCConnection> source = connection;
  connection->setInvalidationHandler([holder, source] {
    Logger::client().info("XPCService Invalidated");
    if (auto strong = holder.lock()) strong->flag(source);
  });
  connection->setInterruptionHandler([holder, source] {
    Logger::client().info("XPCService interrupted");
    if (auto strong = holder.lock()) strong->flag(source);
  });
  connection->resume();
  return connection;
}

}  // namespace tarvix
