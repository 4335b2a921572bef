// A notification: a name, an optional object and optional user information, as the notification
// centres pass them around. The object and the user information's values may be of any type; readers
// ask for the type they expect.
#pragma once

#include <any>
#include <map>
#include <string>

namespace tarvix {

using UserInfo = std::map<std::string, std::any>;

struct Notification {
  std::string name;
  /// Empty when the notification has none; a distributed notification's object is a std::string.
  std::any object;
  UserInfo userInfo;

  /// The object as `T`, or nullptr when there is none or it is of another type.
  template <class T>
  const T* objectAs() const {
    return std::any_cast<T>(&object);
  }
  /// The user information's value under `key` as `T`, or nullptr.
  template <class T>
  const T* userInfoValue(const std::string& key) const {
    auto found = userInfo.find(key);
    return found == userInfo.end() ? nullptr : std::any_cast<T>(&found->second);
  }
};

}  // namespace tarvix
