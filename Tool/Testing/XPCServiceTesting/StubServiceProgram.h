// The body of a stub service program's main(): it listens on the service's Mach name under the
// bundle identifier base "com.orvan.tarvix", exports `service` to every connection, and serves on
// the main executor until a signal (or the private bus that started it) ends the process.
#pragma once

#include "XPCShared/XPCServiceProtocol.h"

#include <memory>

namespace tarvix::testing {

/// Never returns once listening; returns 1 (after writing `programName` and the reason to standard
/// error) when the listener cannot start.
int serveStubXPCService(std::shared_ptr<XPCServiceProtocol> service, const char* programName);

}  // namespace tarvix::testing
