// Heap blocks for the whole system and the allocation fault-injection hook.
// Invariant: AllocMemory never returns a block smaller than asked for; a size
// it cannot serve (larger than the machine's memory, refused before the C
// library sees it, or a failure injected by the test hook) gives null.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/linux/platform.h"
#include "platform/linux/system_private.h"

namespace {

// The hook is read on every allocation from any thread, so its state is
// atomic; tests set it from one thread while nothing else allocates.
std::atomic<uint64_t> failAt{0};          // 0: hook off
std::atomic<uint64_t> allocsSinceSet{0};  // counted allocations since set
std::atomic<bool> failPersistent{false};
std::atomic<uint64_t> failedCount{0};
std::atomic<bool> tracking{false};  // the largest-request observer
std::atomic<size_t> largest{0};

void noteSize(size_t size) {
  if (!tracking.load(std::memory_order_relaxed)) return;
  size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

bool injectFailure() {
  uint64_t at = failAt.load(std::memory_order_relaxed);
  if (at == 0) return false;
  uint64_t n = allocsSinceSet.fetch_add(1, std::memory_order_relaxed) + 1;
  bool fail = failPersistent.load(std::memory_order_relaxed) ? n >= at : n == at;
  if (fail) failedCount.fetch_add(1, std::memory_order_relaxed);
  return fail;
}

// The largest block worth asking the C library for: the machine's memory.
// No larger block can ever be served, and asking for one is not harmless:
// under the address sanitizer such a request ends the program, and without
// it a lazily mapped block may be granted and then fail page by page as it
// is filled. Never more than 1 TiB, the most the address sanitizer serves.
size_t allocationLimit() {
  static const size_t limit = [] {
    constexpr size_t CEILING = size_t{1} << 40;
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    size_t bytes;
    if (pages <= 0 || pageSize <= 0 ||
        __builtin_mul_overflow(static_cast<size_t>(pages), static_cast<size_t>(pageSize), &bytes))
      return CEILING;
    return std::min(bytes, CEILING);
  }();
  return limit;
}

// A cleared block this large is cleared page by page (ClearFreshBlock)
// rather than by calloc.
constexpr size_t CLEAR_BY_PAGES = size_t{64} << 10;

// Advice for every page that holds a byte of the block; errno is kept.
[[maybe_unused]] void advisePages(void* block, size_t size, int advice) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (!block || page == 0 || (page & (page - 1)) != 0) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size + page - 1) & ~(page - 1);
  const int saved = errno;
  madvise(reinterpret_cast<void*>(start), end - start, advice);
  errno = saved;
}

// The end of the stretch of the heap made present so far (PresentHeapGrowth).
std::atomic<uintptr_t> heapPresentEnd{0};

// The heap grows at its top in steps (the C library asks for its padding
// beyond each request), and each first touch of a fresh page costs a
// fault, which on a virtual machine is tens of microseconds: a program
// that keeps many small blocks (objects, layers) would pay one every few
// blocks. A block reaching past what was made present has the heap up to
// its top made present in one request instead, a few microseconds a page.
// Blocks of mappings (above the program break) are left as they are: they
// come at any address and may be sparse.
//
// A heap that has grown past LARGE_HEAP_FROM since the first block holds
// a program's many records (layers, their images and names): read at
// random places, 4 KB pages would make nearly every read wait on an
// address translation too, which on a virtual machine walks two sets of
// tables. From there on the heap grows in steps of LARGE_HEAP_STEP and its
// fresh stretches are asked to come in 2 MB pages before they are made
// present; a small program's heap stays in 4 KB pages and grows in small
// steps, so that start-up and idle memory are as they were.
constexpr uintptr_t LARGE_PAGE = uintptr_t{2} << 20;
constexpr uintptr_t LARGE_HEAP_FROM = uintptr_t{2} << 20;
constexpr int LARGE_HEAP_STEP = 8 << 20;
constexpr int SMALL_HEAP_STEP = 128 << 10;  // the C library's own padding
std::atomic<uintptr_t> heapFirstTop{0};
std::atomic<bool> heapLarge{false};
std::atomic<bool> heapNarrowed{false};

}  // namespace

void PresentHeapGrowth(void* block, size_t size) {
  const uintptr_t end = reinterpret_cast<uintptr_t>(block) + size;
  const uintptr_t known = heapPresentEnd.load(std::memory_order_relaxed);
  if (end <= known) return;
  // The program break is kept by the C library: reading it is no call to
  // the system.
  const uintptr_t top = reinterpret_cast<uintptr_t>(sbrk(0));
  if (top == ~uintptr_t{0} || end > top) return;
  const uintptr_t from = std::max(known, reinterpret_cast<uintptr_t>(block));
  uintptr_t first = heapFirstTop.load(std::memory_order_relaxed);
  if (!first) heapFirstTop.store(first = top, std::memory_order_relaxed);
  if (top - first >= LARGE_HEAP_FROM) {
    if (!heapLarge.exchange(true, std::memory_order_relaxed)) mallopt(M_TOP_PAD, LARGE_HEAP_STEP);
    // From the start of the large page the stretch begins in, if the heap
    // holds it since the first block.
    const uintptr_t start = std::max(from & ~(LARGE_PAGE - 1), first);
    AskLargePages(reinterpret_cast<void*>(start), top - start);
  }
  MakeMemoryPresent(reinterpret_cast<void*>(from), top - from);
  heapPresentEnd.store(top, std::memory_order_relaxed);
}

bool NarrowHeapSteps() {
  if (!heapLarge.load(std::memory_order_relaxed) ||
      heapNarrowed.exchange(true, std::memory_order_relaxed))
    return false;
  mallopt(M_TOP_PAD, SMALL_HEAP_STEP);
  return true;
}

void ClearFreshBlock(void* block, size_t size) {
  // calloc writes zeros over whatever part of the new block was the heap's
  // free top before the call: pages that nothing has touched since the
  // heap grew over them are faulted in only to be cleared (on a virtual
  // machine a fault costs several microseconds). Here the pages wholly
  // inside the block that are not in memory (never touched, or swapped
  // out) are dropped with MADV_DONTNEED, after which a private anonymous
  // page reads as zero when first touched; only the pages in memory and
  // the partial pages at both ends are written. Whatever fails is written
  // too.
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto* bytes = static_cast<unsigned char*>(block);
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t last = (start + size) & ~(page - 1);
  if (page == 0 || (page & (page - 1)) != 0 || last <= first) {
    std::memset(block, 0, size);
    return;
  }
  std::memset(bytes, 0, first - start);
  std::memset(reinterpret_cast<void*>(last), 0, start + size - last);
  const int saved = errno;
  constexpr size_t BATCH = 1024;  // pages asked about at once
  unsigned char resident[BATCH];
  for (uintptr_t at = first; at < last;) {
    const size_t pages = std::min<size_t>(BATCH, (last - at) / page);
    if (mincore(reinterpret_cast<void*>(at), pages * page, resident) != 0) {
      std::memset(reinterpret_cast<void*>(at), 0, pages * page);
      at += pages * page;
      continue;
    }
    for (size_t i = 0; i < pages;) {
      const bool inMemory = resident[i] & 1;
      size_t j = i + 1;
      while (j < pages && static_cast<bool>(resident[j] & 1) == inMemory) j++;
      void* run = reinterpret_cast<void*>(at + i * page);
      const size_t runBytes = (j - i) * page;
      if (inMemory || madvise(run, runBytes, MADV_DONTNEED) != 0) std::memset(run, 0, runBytes);
      i = j;
    }
    at += pages * page;
  }
  errno = saved;
}

void MakeMemoryPresent(void* block, size_t size) {
#ifdef MADV_POPULATE_WRITE
  advisePages(block, size, MADV_POPULATE_WRITE);
#else
  (void)block;
  (void)size;
#endif
}

void AskLargePages(void* start, size_t size) {
#ifdef MADV_HUGEPAGE
  advisePages(start, size, MADV_HUGEPAGE);
#else
  (void)start;
  (void)size;
#endif
}

namespace {

// A block of AllocMemory; present: the heap's fresh pages up to its top
// made present with it.
void* allocate(size_t size, int clear, bool present) {
  if (size == 0) return nullptr;
  noteSize(size);
  if (size > allocationLimit() || injectFailure()) {
    errno = ENOMEM;  // as a failing malloc leaves it
    return nullptr;
  }
  void* block;
  do {
    if (clear && size >= CLEAR_BY_PAGES) {
      block = std::malloc(size);
      if (block) ClearFreshBlock(block, size);
    } else {
      block = clear ? std::calloc(1, size) : std::malloc(size);
    }
  } while (!block && NarrowHeapSteps());
  if (block && present) PresentHeapGrowth(block, size);
  return block;
}

}  // namespace

void* AllocMemory(size_t size, int clear) { return allocate(size, clear, true); }

void* AllocUntouchedMemory(size_t size) { return allocate(size, 1, size < CLEAR_BY_PAGES); }

void* AllocMemoryArray(size_t count, size_t elemSize, int clear) {
  size_t total;
  if (__builtin_mul_overflow(count, elemSize, &total)) return nullptr;
  return AllocMemory(total, clear);
}

void FreeMemory(void* block) { std::free(block); }

void SetAllocFailure(uint64_t n, bool persistent) {
  failAt.store(0, std::memory_order_relaxed);
  allocsSinceSet.store(0, std::memory_order_relaxed);
  failedCount.store(0, std::memory_order_relaxed);
  failPersistent.store(persistent, std::memory_order_relaxed);
  failAt.store(n, std::memory_order_relaxed);
}

uint64_t GetAllocFailureCount() { return failedCount.load(std::memory_order_relaxed); }

void TrackLargestAllocation(bool on) {
  largest.store(0, std::memory_order_relaxed);
  tracking.store(on, std::memory_order_relaxed);
}

size_t GetLargestAllocation() { return largest.load(std::memory_order_relaxed); }
