// The live factories of the agent's dependency values.
#include "Taskweave/TaskweaveDependencies.h"

#include "Taskweave/ClientImpl.h"
#include "Taskweave/Service.h"

namespace tarvix {

// Building the factory creates no service; `Service::make()` runs each time the returned lambda is
// called, so two calls give two services.
TaskweaveServiceDependencyKey::Value TaskweaveServiceDependencyKey::liveValue() {
  return [] { return std::static_pointer_cast<TaskweaveService>(Taskweave::Service::make()); };
}

TaskweaveClientDependencyKey::Value TaskweaveClientDependencyKey::liveValue() {
  // The cast hands callers the `Client` interface, not the concrete type.
  return
      [] { return std::static_pointer_cast<Taskweave::Client>(std::make_shared<Taskweave::ClientImpl>()); };
}

}  // namespace tarvix
