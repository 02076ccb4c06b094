// The kernel's write-back of a regular file's pages, started on a thread
// of its own as the file is written, rather than all at its close.
#pragma once
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class write_back {
 public:
  write_back() = default;
  ~write_back() { stop(); }
  write_back(const write_back&) = delete;
  write_back& operator=(const write_back&) = delete;

  // Starts the thread for fd (see start_helper_thread); false when none
  // started.
  bool start(int fd);
  bool running() const { return running_; }
  // The file now holds total bytes written.
  void written(uint64_t total) { written_.store(total, std::memory_order_relaxed); }
  // Ends the thread; what it started goes on in the kernel.
  void stop();

 private:
  static void* run(void* self);
  void pass();

  int fd_ = -1;
  pthread_t thread_ = {};
  bool running_ = false;
  std::atomic<uint64_t> written_{0};
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
};
