// Tests run as root here, and root writes read-only files. This drops the calling thread's right to
// override file permissions for a scope, so a read-only file stays read-only for it.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarvix::testing {

class WithoutFileOverrideRights {
 public:
  WithoutFileOverrideRights() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    saved_ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    if (!saved_ok_) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    ::syscall(SYS_capset, &header_, reduced);
  }
  ~WithoutFileOverrideRights() {
    if (saved_ok_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileOverrideRights(const WithoutFileOverrideRights&) = delete;
  WithoutFileOverrideRights& operator=(const WithoutFileOverrideRights&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool saved_ok_ = false;
};

}  // namespace tarvix::testing
