#include "engine/read_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "engine/helper_thread.h"

namespace {

// How soon a thread with no free block looks again. Waking a sleeping
// thread costs the waker several microseconds (on a virtual machine more
// than reading a block itself), so the reader wakes it only when it has to
// wait; the ring lasts the parse several such periods. Each look that
// finds none doubles the pause, up to the longest: a reader that waits on
// an included script costs its thread few looks.
constexpr std::chrono::microseconds LOOK_AGAIN(100);
constexpr std::chrono::microseconds LONGEST_PAUSE(20000);


}  // namespace

bool read_ahead::start(int fd) {
  if (running_) return true;
  memory_ = static_cast<char*>(malloc(BLOCKS * static_cast<size_t>(BLOCK)));
  if (!memory_) return false;
  fd_ = fd;
  for (int i = 0; i < BLOCKS; ++i) {
    block& b = blocks_[i];
    b.data = memory_ + i * static_cast<size_t>(BLOCK);
    b.length = 0;
    b.zero = 0;
    b.last = false;
    b.full.store(false, std::memory_order_relaxed);
  }
  current_ = 0;
  taken_ = 0;
  holding_ = false;
  reader_waits_ = false;
  stopping_ = false;
  running_ = start_helper_thread(&thread_, run, this);
  if (!running_) {
    free(memory_);
    memory_ = nullptr;
  }
  return running_;
}

void* read_ahead::run(void* self) {
  static_cast<read_ahead*>(self)->fill();
  return nullptr;
}

void read_ahead::fill() {
  for (int i = 0;; i = (i + 1) % BLOCKS) {
    block& b = blocks_[i];
    if (b.full.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> lock(mutex_);
      for (auto pause = LOOK_AGAIN; b.full.load(std::memory_order_acquire) && !stopping_;
           pause = std::min(2 * pause, LONGEST_PAUSE)) {
        freed_.wait_for(lock, pause);
      }
      if (stopping_) return;
    }
    uint32_t got = 0;
    bool last = false;
    while (got < BLOCK) {
      ssize_t n = read(fd_, b.data + got, BLOCK - got);
      if (n <= 0) {
        last = true;
        break;
      }
      got += static_cast<uint32_t>(n);
    }
    const char* zero = static_cast<const char*>(memchr(b.data, 0, got));
    b.length = got;
    b.zero = zero ? static_cast<uint32_t>(zero - b.data) : got;
    b.last = last;
    b.full.store(true, std::memory_order_release);
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = reader_waits_;
      if (stopping_) return;
    }
    if (wake) filled_.notify_one();
    if (last) return;
  }
}

size_t read_ahead::take(char* into, size_t length, const char** zero) {
  *zero = nullptr;
  size_t given = 0;
  while (running_ && given < length) {
    block& b = blocks_[current_];
    if (!holding_) {
      if (!b.full.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(mutex_);
        reader_waits_ = true;
        freed_.notify_one();
        while (!b.full.load(std::memory_order_acquire)) filled_.wait(lock);
        reader_waits_ = false;
      }
      holding_ = true;
      taken_ = 0;
    }
    size_t n = b.length - taken_;
    if (n > length - given) n = length - given;
    memcpy(into + given, b.data + taken_, n);
    if (!*zero && b.zero >= taken_ && b.zero < taken_ + n) *zero = into + given + (b.zero - taken_);
    given += n;
    taken_ += static_cast<uint32_t>(n);
    if (b.zero < taken_) {
      const char* next = static_cast<const char*>(memchr(b.data + taken_, 0, b.length - taken_));
      b.zero = next ? static_cast<uint32_t>(next - b.data) : b.length;
    }
    if (taken_ < b.length) break;
    holding_ = false;
    if (b.last) {
      stop();
      break;
    }
    b.full.store(false, std::memory_order_release);
    current_ = (current_ + 1) % BLOCKS;
  }
  return given;
}

void read_ahead::stop() {
  if (running_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    freed_.notify_one();
    pthread_join(thread_, nullptr);
    running_ = false;
  }
  free(memory_);
  memory_ = nullptr;
}
