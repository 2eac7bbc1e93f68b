// The calling thread as an ordinary user (user and group 65534, "nobody",
// with no other groups) for as long as an OrdinaryUser lives, so that a
// test run as root meets what permissions deny a user. The raw system
// calls change this thread only (the C library's wrappers would change
// every thread), and the saved user stays root's, which lets the
// destructor take root back. A process that is not root is an ordinary
// user already and stays as it is; one that is root but cannot change
// (a user namespace without that user) gets a reason to skip with.
#pragma once

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

class OrdinaryUser {
 public:
  static constexpr unsigned ID = 65534;

  OrdinaryUser() {
    if (geteuid() != 0) {
      active_ = true;
      return;
    }
    int count = getgroups(0, nullptr);
    groups_.resize(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0) getgroups(count, groups_.data());
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, ID, ID, 0) != 0 ||
        syscall(SYS_setresuid, ID, ID, 0) != 0) {
      reason_ =
          std::string("cannot become user ") + std::to_string(ID) + ": " + std::strerror(errno);
      restore();
      return;
    }
    changed_ = active_ = true;
  }
  ~OrdinaryUser() {
    if (changed_) restore();
  }
  OrdinaryUser(const OrdinaryUser&) = delete;
  OrdinaryUser& operator=(const OrdinaryUser&) = delete;

  bool Active() const { return active_; }
  const std::string& Reason() const { return reason_; }

 private:
  void restore() {
    syscall(SYS_setresuid, 0, 0, 0);
    syscall(SYS_setresgid, 0, 0, 0);
    syscall(SYS_setgroups, groups_.size(), groups_.data());
    // A change of user makes the process undumpable; debuggers and the
    // sanitizers' stack walks want it as it was.
    prctl(PR_SET_DUMPABLE, 1);
  }

  std::vector<gid_t> groups_;
  bool active_ = false, changed_ = false;
  std::string reason_;
};
