// The open-file limit raised for the length of a scope, so that a test can
// hold descriptors past 1023 (beyond what an fd_set holds): the soft limit
// goes up to 4096, or to the hard limit when that is lower, and back when
// the scope ends.
#pragma once

#include <sys/resource.h>

#include <algorithm>

class RaisedFileLimit {
 public:
  RaisedFileLimit() {
    if (getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    // Room for the 1,030 files the tests open and the descriptors after them.
    if (old_.rlim_max != RLIM_INFINITY && old_.rlim_max < 1100) return;
    rlimit raised = old_;
    raised.rlim_cur = old_.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(old_.rlim_max, 4096);
    raised_ = setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~RaisedFileLimit() {
    if (raised_) setrlimit(RLIMIT_NOFILE, &old_);
  }
  RaisedFileLimit(const RaisedFileLimit&) = delete;
  RaisedFileLimit& operator=(const RaisedFileLimit&) = delete;
  // False when the hard limit leaves no room past 1023.
  bool raised() const { return raised_; }

 private:
  rlimit old_ = {};
  bool raised_ = false;
};
