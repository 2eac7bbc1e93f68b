// A pool of records of one type for owners that make and free a great many
// of them: blocks of records that double in size and never move, with the
// places given back chained through their first word. Taking and giving a
// record allocates nothing (a new block comes once the pool is full) and
// frees nothing, so no per-record work of the C library's allocator and no
// consolidation of its many small free blocks comes with them; the records
// taken together lie together; and whether a pointer lies on a place of the
// pool is told from the blocks' bounds. The newest block is handed out from
// its start as records are needed, so that a fresh block's memory is first
// written by the record that takes it, and what is never needed is never
// touched. A place holds one record of sizeof(T), which may not be less
// than a pointer; blocks start on a cache line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/linux/platform.h"

template <typename T>
class RecordPool {
 public:
  RecordPool() = default;
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // A record of all zero bytes, or null when memory runs out.
  T* take() {
    void* place = free_;
    if (place) {
      std::memcpy(&free_, place, sizeof free_);
    } else {
      if ((!blocks_ || used_ == sizeOf(blocks_ - 1)) && !grow()) return nullptr;
      place = block_[blocks_ - 1] + used_++ * sizeof(T);
    }
    std::memset(place, 0, sizeof(T));
    return static_cast<T*>(place);
  }
  // The record's place is free again; its first word links the free places
  // (the rest of it is left as it was).
  void give(T* record) {
    std::memcpy(static_cast<void*>(record), &free_, sizeof free_);
    free_ = record;
  }
  // Whether the pointer lies on the start of a place handed out (a record
  // in use or given back): only then may the owner read it.
  bool holds(const void* record) const {
    for (int i = 0; i < blocks_; i++) {
      const size_t offset = static_cast<size_t>(reinterpret_cast<uintptr_t>(record) -
                                                reinterpret_cast<uintptr_t>(block_[i]));
      if (offset < handedOut(i) * sizeof(T)) return offset % sizeof(T) == 0;
    }
    return false;
  }
  // Calls f on the place of every record handed out, in use or given back.
  template <typename F>
  void forEachPlace(F f) {
    for (int i = 0; i < blocks_; i++)
      for (size_t j = 0; j < handedOut(i); j++) f(reinterpret_cast<T*>(block_[i] + j * sizeof(T)));
  }
  // Every place free again; the blocks past the first go back to memory,
  // all of them with everything.
  void reset(bool everything) {
    const int keep = everything ? 0 : 1;
    for (int i = keep; i < blocks_; i++) FreeMemory(memory_[i]);
    blocks_ = blocks_ < keep ? blocks_ : keep;
    free_ = nullptr;
    used_ = 0;
  }

 private:
  static constexpr int BLOCKS = 40;  // 64 << 39 records: more than memory holds
  static constexpr size_t FIRST_BLOCK = 64;
  static constexpr uintptr_t LINE = 64;
  static_assert(sizeof(T) >= sizeof(void*), "a place holds the free places' link");

  static size_t sizeOf(int block) { return FIRST_BLOCK << block; }
  // The places of the block handed out so far: all of every block but the
  // newest.
  size_t handedOut(int block) const { return block == blocks_ - 1 ? used_ : sizeOf(block); }
  bool grow() {
    if (blocks_ == BLOCKS) return false;
    size_t bytes;
    if (__builtin_mul_overflow(sizeOf(blocks_), sizeof(T), &bytes) ||
        __builtin_add_overflow(bytes, LINE, &bytes))
      return false;
    void* memory = AllocMemory(bytes, 0);
    if (!memory) return false;
    memory_[blocks_] = memory;
    block_[blocks_] = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<uintptr_t>(memory) + LINE - 1) & ~(LINE - 1));
    blocks_++;
    used_ = 0;
    return true;
  }

  unsigned char* block_[BLOCKS] = {};
  void* memory_[BLOCKS] = {};  // what each block was cut from
  int blocks_ = 0;
  size_t used_ = 0;  // the places of the newest block handed out
  void* free_ = nullptr;
};
