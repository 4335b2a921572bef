// The two dependency values through which the chat service reaches the agent: "taskweave", a new
// agent service, and "client", a new client to the maker's service. Each is a factory, so every
// resolution makes a new object; tests replace either with their own.
//
//   auto service = DependencyValues::current().get<TaskweaveServiceDependencyKey>()();
#pragma once

#include "Dependencies/Dependencies.h"
#include "Taskweave/Client.h"
#include "Taskweave/TaskweaveService.h"

#include <functional>
#include <memory>
#include <string_view>

namespace tarvix {

/// "taskweave": a new `Taskweave::Service` per call.
struct TaskweaveServiceDependencyKey {
  static constexpr std::string_view name = "taskweave";
  using Value = std::function<std::shared_ptr<TaskweaveService>()>;
  static Value liveValue();
  static Value testValue() { return unimplemented<std::shared_ptr<TaskweaveService>()>(std::string(name)); }
};

/// "client": a new `Taskweave::ClientImpl` per call.
struct TaskweaveClientDependencyKey {
  static constexpr std::string_view name = "client";
  using Value = std::function<std::shared_ptr<Taskweave::Client>()>;
  static Value liveValue();
  static Value testValue() { return unimplemented<std::shared_ptr<Taskweave::Client>()>(std::string(name)); }
};

}  // namespace tarvix
