// The XPC layer in one include: NSXPCConnection and NSXPCListener for a Mach service, on the session
// bus through the Bus module, with Foundation's NSError as it crosses them.
//
//   auto connection = XPCConnection::forMachService(xpcServiceName(base), xpcServiceInterface(base));
//   connection->setInterruptionHandler([] { ... });
//   connection->resume();
//   connection->sendMessage(member, bus::pack(...), onReply, onError);   // one of the two runs
//
//   auto listener = XPCListener::forMachService(xpcServiceName(base), xpcServiceInterface(base), executor);
//   listener->setShouldAcceptNewConnection([](XPCIncomingConnection& c) { c.setExportedObject(obj); return
//   true; }); co_await listener->resume();
#pragma once

#include "XPC/NSError.h"
#include "XPC/XPCConnection.h"
#include "XPC/XPCInterface.h"
#include "XPC/XPCListener.h"
#include "XPC/XPCServiceInterface.h"
