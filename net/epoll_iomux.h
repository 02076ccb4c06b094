// The production I/O multiplexer: one epoll instance driving file
// descriptors, deferred calls and timers on one thread. The real socket
// layer registers its descriptors here; programs call Run.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <sys/epoll.h>

#include "websocket/iomux.h"

// The context of AddFd: told which of the events asked for (EPOLLIN,
// EPOLLOUT, EPOLLRDHUP) are ready, and of EPOLLERR and EPOLLHUP, which epoll always reports.
class IoHandler {
 public:
  virtual void IoReady(int fd, uint32_t events) = 0;

 protected:
  ~IoHandler() = default;
};

// The context of Post and SetTimer: called once on the loop's thread.
class IoTask {
 public:
  virtual void IoRun() = 0;

 protected:
  ~IoTask() = default;
};

// SetTimer with this many milliseconds withdraws the context instead: its
// timer and any post of it not yet run. An object that posted itself calls
// it before it goes away.
constexpr uint32_t IOMUX_WITHDRAW = 0xFFFFFFFF;

// What each operation means here:
//   Run()                   dispatches until Stop, or until nothing happened
//                           for the SetTimeout time; returns at once when called
//                           while running.
//   AddFd(fd, ctx, events)  watches fd for events (EPOLLIN | EPOLLOUT |
//                           EPOLLRDHUP, level triggered) and reports to the IoHandler* ctx; for
//                           a watched fd it replaces context and events.
//   RemoveFd(fd)            stops watching fd; no report reaches its handler
//                           after this, not even one already fetched.
//   SetTimeout(ms)          the longest Run waits with nothing to do; 0: no limit.
//   IsRunning()             true while Run dispatches.
//   Post(ctx)               calls the IoTask* ctx once, after the current
//                           report; posting it again before it ran does nothing.
//   Stop()                  Run returns after the current report; callable from
//                           any thread.
//   Wake()                  interrupts a waiting Run, from any thread.
//   SetTimer(ms, ctx)       calls the IoTask* ctx once after ms; replaces that
//                           context's earlier timer (IOMUX_WITHDRAW: above).
// Does not own its handlers or tasks; each must outlive its registration.
class EpollIoMux : public IIoMux {
 public:
  EpollIoMux();
  ~EpollIoMux() override;

  EpollIoMux(const EpollIoMux&) = delete;
  EpollIoMux& operator=(const EpollIoMux&) = delete;

  void Run() override;
  void AddFd(int fd, void* context, uint32_t events) override;
  void RemoveFd(int fd) override;
  void SetTimeout(uint32_t milliseconds) override;
  bool IsRunning() override;
  void Post(void* context) override;
  void Stop() override;
  void Wake() override;
  void SetTimer(uint32_t milliseconds, void* context) override;

  // Errno of the last AddFd that epoll refused (a regular file, a closed
  // fd), 0 when it was accepted.
  int last_add_error() const { return add_error; }

 private:
  static constexpr int BATCH = 64;

  int wait_milliseconds(int64_t now) const;
  void run_posts();
  bool run_timers(int64_t now);
  void dispatch(int count);

  int epoll_fd;
  int wake_fd;  // an eventfd that Wake writes
  std::atomic<bool> stop_requested{false};
  bool running = false;
  uint32_t idle_timeout = 0;
  int add_error = 0;
  std::map<int, IoHandler*> handlers;
  std::deque<IoTask*> posts;
  std::multimap<int64_t, IoTask*> timers;  // by deadline, in milliseconds
  std::map<IoTask*, std::multimap<int64_t, IoTask*>::iterator> timer_of;
  epoll_event batch[BATCH];
  int batch_next = 0;  // the next report of the batch being dispatched
  int batch_count = 0;
};
