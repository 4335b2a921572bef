// Publishing this process's element tree on the bus, so that other processes read it through their
// AXBusBackend (see AXBusProtocol.h for what crosses the bus).
//
//   auto tree = AXElementTree::make();
//   auto app = tree->addApplication(::getpid(), {{"AXTitle", std::string("Xcode")}});
//   Task<std::unique_ptr<AXTreePublication>> publishing = publishAXTree(bus::Connection::session(), tree);
//   auto publication = co_await std::move(publishing);  // dropped: the tree is withdrawn
//
// Only the tree of this process's own pid is published. Calls of another user are refused. Readers
// make their attribute calls over the publication's direct link (AXDirectService, named to them by
// the bus method "DirectLink"): plain reads are answered on the link's threads under the tree's lock;
// parameterised attributes, actions and sets run on the given executor (a strand of the shared pool by
// default), as do the calls that come over the bus, so the tree's action and parameterised-attribute
// handlers run there: an application whose handlers touch its user interface passes its main executor. A
// reader's observer becomes an observer of the tree, so what the application posts on its tree
// (`tree->post(element, "AXValueChanged")`) reaches the readers that registered for it, as signals; it ends
// when the reader removes it or leaves the bus.
#pragma once

#include "Accessibility/AXElementTree.h"
#include "Bus/Connection.h"
#include "Concurrency/Concurrency.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace tarvix {

/// The tree on the bus while this lives.
class AXTreePublication {
 public:
  virtual ~AXTreePublication() = default;
  /// The process whose tree is published (this one).
  virtual pid_t pid() const = 0;
  /// "com.orvan.tarvix.Accessibility.p<pid>".
  virtual const std::string& busName() const = 0;
};

/// Exports the tree, opens its direct link and takes the bus name of this process. Throws
/// bus::BusError when the name is taken by another connection or the bus refuses, std::system_error
/// when the link's socket cannot be made.
Task<std::unique_ptr<AXTreePublication>> publishAXTree(std::shared_ptr<bus::Connection> connection,
                                                       std::shared_ptr<AXElementTree> tree,
                                                       ExecutorRef executor = nullptr);

}  // namespace tarvix
