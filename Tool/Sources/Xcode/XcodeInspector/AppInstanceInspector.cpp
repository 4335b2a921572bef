// An application as the Xcode model sees it.
#include "XcodeInspector/AppInstanceInspector.h"

#include "AXExtension/AXExtension.h"
#include "AppKit/RunningApplication.h"
#include "Foundation/Bundle.h"

namespace tarvix {

// Uses new because the constructor is protected, out of reach of std::make_shared.
std::shared_ptr<AppInstanceInspector> AppInstanceInspector::make(RunningApplicationRef runningApplication) {
  return std::shared_ptr<AppInstanceInspector>(new AppInstanceInspector(std::move(runningApplication)));
}

// The application must not be null. The parameter is moved from first, so the other fields read
// the member, which has to stay declared before them.
AppInstanceInspector::AppInstanceInspector(RunningApplicationRef runningApplication)
    : runningApplication_(std::move(runningApplication)),
      processIdentifier_(runningApplication_->processIdentifier()),
      bundleURL_(runningApplication_->bundleURL()),
      bundleIdentifier_(runningApplication_->bundleIdentifier()) {}

// The timeout is set on each new element, so a hanging application delays a request by about 2
// seconds at most.
AXUIElement AppInstanceInspector::appElement() const {
  auto element = AXUIElementCreateApplication(runningApplication_->processIdentifier());
  ax::setMessagingTimeout(element, 2.0F);
  return element;
}

bool AppInstanceInspector::isTerminated() const {
  return runningApplication_->isTerminated();
}

bool AppInstanceInspector::isActive() const {
  return !isTerminated() && runningApplication_->isActive();
}

bool AppInstanceInspector::isXcode() const {
  // The qualifier is needed: inside the class the plain name finds this method, not the free
  // function.
  return !isTerminated() && tarvix::isXcode(*runningApplication_);
}

bool AppInstanceInspector::isCurrentApp() const {
  return !isTerminated() && tarvix::isCurrentApp(*runningApplication_);
}

bool AppInstanceInspector::activate() const {
  return runningApplication_->activate();
}

bool isCurrentApp(const RunningApplication& application) {
  return application.bundleIdentifier() == Bundle::main()->bundleIdentifier();
}

bool isDirectory(const std::filesystem::path& path) {
  // With an error code, a missing or unreadable path gives false where the other overload would
  // throw.
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace tarvix
