// A regular file read ahead of its reader on a thread of its own, so that
// the kernel's copy of the file's bytes runs beside their parse. The thread
// fills a ring of blocks; the reader takes their bytes in order, as one
// read(2) after another would give them.
#pragma once
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

class read_ahead {
 public:
  // Bytes the thread reads at once, into each of its blocks.
  static constexpr uint32_t BLOCK = 64 * 1024;
  static constexpr int BLOCKS = 4;

  read_ahead() = default;
  ~read_ahead() { stop(); }
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;

  // Reads fd on from its offset on a thread of its own (see
  // start_helper_thread). False when no thread or memory can be had: the
  // caller reads on itself.
  bool start(int fd);
  // Whether bytes may still come from the thread.
  bool running() const { return running_; }
  // Moves up to length bytes to into, as one read(2) of the file would, and
  // sets *zero to the first zero byte among them (nullptr for none). Fewer
  // only where the thread's reading stopped; 0 once all it read was taken.
  // The thread stops at its first read that brings nothing (the end of the
  // file or an error) and takes nothing from there on: the file's offset
  // then stands right after the last byte taken, and the caller meets that
  // end or error with a read of its own, as it would without the thread.
  size_t take(char* into, size_t length, const char** zero);
  // Ends the thread, dropping what it read ahead, and frees its blocks.
  void stop();

 private:
  struct block {
    char* data = nullptr;
    uint32_t length = 0;
    uint32_t zero = 0;  // offset of the first zero byte not yet taken, length for none
    bool last = false;  // the thread stopped after it
    // The thread filled it and the reader has not given it back. The one
    // who sees it set (or clear) owns the block's other fields.
    std::atomic<bool> full{false};
  };

  static void* run(void* self);
  void fill();

  int fd_ = -1;
  pthread_t thread_ = {};
  bool running_ = false;  // the reader's view: started, not yet joined
  char* memory_ = nullptr;
  block blocks_[BLOCKS];
  int current_ = 0;       // the block the reader takes from
  uint32_t taken_ = 0;    // bytes of it taken
  bool holding_ = false;  // the reader saw it full
  // Only for waits: the reader's for a block (rare), the thread's for room.
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable freed_;
  bool reader_waits_ = false;
  bool stopping_ = false;
};
