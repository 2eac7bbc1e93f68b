// The program's entry: descriptors 0 to 2 are made sure to be open, a
// write past the file size limit made an error instead of the end, the
// start-up's part of the heap is made present, the platform records the
// process's arguments, the
// composition root is installed, and the portable main runs; its result is
// the process's exit status unchanged. Standard output is line-buffered
// even when it is a pipe or a file, so whoever reads it sees each line as it
// is printed. The process ends right after the run, so the VM's objects are
// left for the end of the process to return rather than freed one by one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>

#include "engine/engine.h"
#include "platform/linux/platform.h"
#include "root/root.h"
#include "runtime/runtime.h"

namespace {

// What start-up itself allocates in small blocks (the VM's tables, every
// library's command closures and names, the X connection's buffers) fills
// about this much of the heap, whatever the applet.
constexpr size_t START_HEAP = 320 * 1024;

// Makes the pages that start-up's small blocks will take present in one
// request, instead of a page fault at each page as start-up first writes
// it; on a virtual machine each of those faults costs more than the whole
// request. The heap's tuning comes first, so that the block comes from the
// heap and its free top is kept once the block is freed; the next blocks
// are then cut from the same pages. A kernel without the request leaves
// them to fault in as before.
void prefaultStartHeap() {
  VmTuneHeap();
  void* probe = std::malloc(START_HEAP);
  if (!probe) return;
  uintptr_t from = reinterpret_cast<uintptr_t>(probe) & ~uintptr_t(4095);
  std::free(probe);
  madvise(reinterpret_cast<void*>(from), START_HEAP, MADV_POPULATE_WRITE);
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, before anything opens a file: a started player whose
  // standard input, output or error was closed must not hand those numbers
  // to its own files and sockets.
  ReserveStandardDescriptors();
  IgnoreFileSizeSignal();
  prefaultStartHeap();
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  RecordProcessArguments(&argc, &argv);
  InstallPlayerComposition();
  VmLeaveMemoryToProcessEnd();
  return PlayerMain(argc, argv);
}
