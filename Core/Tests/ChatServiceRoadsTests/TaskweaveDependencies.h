// The Taskweave client and service that the chat service's Taskweave road reaches through the
// dependencies: the account's client, and a service on `project` with src/App.m as its document.
#pragma once

#include "Taskweave/ClientImpl.h"
#include "Taskweave/Service.h"
#include "Taskweave/TaskweaveDependencies.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace tarvix::testing {

inline std::function<void(DependencyValues&)> taskweaveDependencies(
    std::shared_ptr<Taskweave::ClientImpl> client, UserService* account, std::filesystem::path project) {
  return [client = std::move(client), account, project = std::move(project)](DependencyValues& values) {
    values.set<TaskweaveClientDependencyKey>(
        [client] { return std::static_pointer_cast<Taskweave::Client>(client); });
    values.set<TaskweaveServiceDependencyKey>([account, project]() -> std::shared_ptr<TaskweaveService> {
      return Taskweave::Service::make(
          {.account = account,
           .projectRoot = [project] { return std::optional<std::filesystem::path>(project); },
           .documentURL =
               [project] { return std::optional<std::filesystem::path>(project / "src" / "App.m"); },
           .clock = {}});
    });
  };
}

}  // namespace tarvix::testing
