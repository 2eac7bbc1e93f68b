// A pool of records of one type for owners that make and free a great many
// of them: blocks of records that double in size and never move, with the
// places given back chained through their first word. Taking and giving a
// record allocates nothing (a new block comes once the pool is full) and
// frees nothing, so no per-record work of the C library's allocator and no
// consolidation of its many small free blocks comes with them; the records
// taken together lie together; the place given back last is the first
// taken again. The newest block is handed out from its start as records
// are needed, so that a fresh block's memory is first written by the
// record that takes it, and what is never needed is never touched.
//
// Every place has a number (its slot), counted through the blocks in
// order, and a bit that says whether a record is taken there, kept beside
// the block: whether a pointer names a taken record is told without
// reading the record, so an owner may ask it of a pointer to a record it
// may have given back. Giving back a place that is not taken stops the
// program. Under AddressSanitizer a place given back is unaddressable, so
// that a use after it was given back is still reported.
//
// A place holds one record of sizeof(T), which may not be less than a
// pointer; blocks start on a cache line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/linux/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define RECORD_POOL_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RECORD_POOL_POISON 1
#endif
#endif
#ifdef RECORD_POOL_POISON
#include <sanitizer/asan_interface.h>
#endif

template <typename T>
class RecordPool {
 public:
  RecordPool() = default;
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // A record of all zero bytes, or null when memory runs out.
  T* take() {
    unsigned char* place = static_cast<unsigned char*>(free_);
    if (place) {
      unpoison(place, sizeof(T));
      std::memcpy(&free_, place, sizeof free_);
    } else {
      if ((!blocks_ || used_ == sizeOf(blocks_ - 1)) && !grow()) return nullptr;
      place = block_[blocks_ - 1] + used_++ * sizeof(T);
    }
    std::memset(place, 0, sizeof(T));
    T* record = reinterpret_cast<T*>(place);
    setTaken(record, true);
    count_++;
    return record;
  }
  // The record's place is free again; its first word links the free places.
  void give(T* record) {
    if (!taken(record)) __builtin_trap();
    setTaken(record, false);
    count_--;
    std::memcpy(static_cast<void*>(record), &free_, sizeof free_);
    free_ = record;
    poison(record, sizeof(T));
  }
  // Whether the pointer names a record taken and not given back. The
  // record is not read.
  bool taken(const void* record) const {
    int block = 0;
    size_t index = 0;
    if (!locate(record, &block, &index)) return false;
    return (bitsOf(block)[index / 64] >> (index % 64)) & 1;
  }
  // The number of the place of a record of the pool, and the place of a
  // number: counted through the blocks in order, from 0.
  size_t slotOf(const T* record) const {
    int block = 0;
    size_t index = 0;
    locate(record, &block, &index);
    return firstSlot(block) + index;
  }
  T* atSlot(size_t slot) const {
    const int block = 63 - __builtin_clzll(slot + FIRST_BLOCK) - FIRST_SHIFT;
    return reinterpret_cast<T*>(block_[block] + (slot - firstSlot(block)) * sizeof(T));
  }
  // How many records are taken.
  size_t count() const { return count_; }
  // Calls f on every record taken.
  template <typename F>
  void forEachTaken(F f) {
    for (int i = 0; i < blocks_; i++) {
      const uint64_t* bits = bitsOf(i);
      for (size_t j = 0; j < handedOut(i); j++)
        if ((bits[j / 64] >> (j % 64)) & 1) f(reinterpret_cast<T*>(block_[i] + j * sizeof(T)));
    }
  }
  // Every place free again; the blocks past the first go back to memory,
  // all of them with everything.
  void reset(bool everything) {
    const int keep = everything ? 0 : 1;
    for (int i = 0; i < blocks_; i++) unpoison(block_[i], sizeOf(i) * sizeof(T));
    for (int i = keep; i < blocks_; i++) FreeMemory(memory_[i]);
    blocks_ = blocks_ < keep ? blocks_ : keep;
    if (blocks_) std::memset(bitsOf(0), 0, bitBytes(0));
    free_ = nullptr;
    used_ = 0;
    count_ = 0;
  }
  ~RecordPool() {
    for (int i = 0; i < blocks_; i++) unpoison(block_[i], sizeOf(i) * sizeof(T));
  }

 private:
  static constexpr int BLOCKS = 40;  // 64 << 39 records: more than memory holds
  static constexpr int FIRST_SHIFT = 6;
  static constexpr size_t FIRST_BLOCK = size_t{1} << FIRST_SHIFT;
  static constexpr uintptr_t LINE = 64;
  static constexpr size_t LARGE_BLOCK = size_t{4} << 20;
  static_assert(sizeof(T) >= sizeof(void*), "a place holds the free places' link");

  static size_t sizeOf(int block) { return FIRST_BLOCK << block; }
  static size_t firstSlot(int block) { return FIRST_BLOCK * ((size_t{1} << block) - 1); }
  static size_t bitBytes(int block) { return sizeOf(block) / 8; }
  // The bits of a block lie after its places.
  uint64_t* bitsOf(int block) const {
    return reinterpret_cast<uint64_t*>(block_[block] + sizeOf(block) * sizeof(T));
  }
  // The places of the block handed out so far: all of every block but the
  // newest.
  size_t handedOut(int block) const { return block == blocks_ - 1 ? used_ : sizeOf(block); }
  // The block and index of the place the pointer starts; false when it
  // starts no place handed out.
  bool locate(const void* record, int* block, size_t* index) const {
    for (int i = 0; i < blocks_; i++) {
      const size_t offset = static_cast<size_t>(reinterpret_cast<uintptr_t>(record) -
                                                reinterpret_cast<uintptr_t>(block_[i]));
      if (offset < handedOut(i) * sizeof(T)) {
        if (offset % sizeof(T) != 0) return false;
        *block = i;
        *index = offset / sizeof(T);
        return true;
      }
    }
    return false;
  }
  void setTaken(const T* record, bool on) {
    int block = 0;
    size_t index = 0;
    locate(record, &block, &index);
    uint64_t& word = bitsOf(block)[index / 64];
    const uint64_t bit = uint64_t{1} << (index % 64);
    word = on ? word | bit : word & ~bit;
  }
  bool grow() {
    if (blocks_ == BLOCKS) return false;
    size_t bytes;
    if (__builtin_mul_overflow(sizeOf(blocks_), sizeof(T), &bytes) ||
        __builtin_add_overflow(bytes, bitBytes(blocks_) + LINE, &bytes))
      return false;
    // Untouched memory: a large block's pages come as its records are
    // taken, so memory that no record needs is never resident.
    void* memory = AllocUntouchedMemory(bytes);
    if (!memory) return false;
    // A block of many megabytes is read at random places once it holds
    // 10^5 records: in pages of 2 MB it needs a few address translations
    // instead of one per 4 KB page, which a removal of a record there would
    // otherwise wait on.
    if (bytes >= LARGE_BLOCK) AskLargePages(memory, bytes);
    memory_[blocks_] = memory;
    block_[blocks_] = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<uintptr_t>(memory) + LINE - 1) & ~(LINE - 1));
    blocks_++;
    used_ = 0;
    return true;
  }
  static void poison([[maybe_unused]] void* place, [[maybe_unused]] size_t bytes) {
#ifdef RECORD_POOL_POISON
    ASAN_POISON_MEMORY_REGION(place, bytes);
#endif
  }
  static void unpoison([[maybe_unused]] void* place, [[maybe_unused]] size_t bytes) {
#ifdef RECORD_POOL_POISON
    ASAN_UNPOISON_MEMORY_REGION(place, bytes);
#endif
  }

  unsigned char* block_[BLOCKS] = {};
  void* memory_[BLOCKS] = {};  // what each block was cut from
  int blocks_ = 0;
  size_t used_ = 0;   // the places of the newest block handed out
  size_t count_ = 0;  // the records taken
  void* free_ = nullptr;
};
