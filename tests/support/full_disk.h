// A small file system that tests fill up: a tmpfs of a few hundred KiB
// mounted on a fresh directory (in a mount namespace of the test's own when
// the process may make one, else a plain mount), a filler file that takes
// every byte left, and the unmount at the end. A process that may not mount
// gets a reason to skip with instead.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

class FullDisk {
 public:
  explicit FullDisk(size_t bytes) {
    char pattern[] = "/tmp/qm-fulldisk-XXXXXX";
    if (!mkdtemp(pattern)) {
      reason_ = std::string("no directory: ") + std::strerror(errno);
      return;
    }
    dir_ = pattern;
    // A namespace of the process's own keeps the mount from every other
    // process; a process with threads cannot make one and mounts plainly.
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    // Device nodes work on it, so that a test can write to one that is not
    // the system's own.
    if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID, options.c_str()) != 0) {
      reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      rmdir(dir_.c_str());
      dir_.clear();
      return;
    }
    mounted_ = true;
  }
  ~FullDisk() {
    if (!dir_.empty() && mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes the filler until the file system refuses a single byte more.
  bool Fill() {
    int fd = open(Path(FILLER).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
  }
  void Free() { unlink(Path(FILLER).c_str()); }

  // The names in a directory of the file system ("" for its top), sorted,
  // without the filler.
  std::vector<std::string> Entries(const std::string& sub = "") const {
    std::vector<std::string> names;
    DIR* d = opendir(sub.empty() ? dir_.c_str() : Path(sub).c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && !(sub.empty() && name == FILLER)) names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr const char* FILLER = "filler";

 private:
  std::string dir_;
  std::string reason_;
  bool mounted_ = false;
};
