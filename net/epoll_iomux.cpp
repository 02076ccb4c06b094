/*
 * Turns descriptor readiness, posted tasks and timers into callbacks on the thread that calls Run.
 * Each turn runs the queued posts, waits in epoll_wait, dispatches the fetched reports and then
 * runs the timers that are due. Fetched reports stay in batch, where RemoveFd can still cancel
 * them from inside a callback. Stop and Wake write to an eventfd watched by the same epoll
 * instance, which ends a wait from another thread.
 */
#include "net/epoll_iomux.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/eventfd.h>
#include <unistd.h>

#include "host/trace.h"

namespace {

int64_t now_milliseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

EpollIoMux::EpollIoMux() : epoll_fd(epoll_create1(EPOLL_CLOEXEC)), wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (epoll_fd < 0 || wake_fd < 0) ASSERT("EpollIoMux: cannot create epoll or eventfd descriptor");
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = wake_fd;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event) != 0) ASSERT("EpollIoMux: cannot watch its eventfd");
}

EpollIoMux::~EpollIoMux() {
  close(wake_fd);
  close(epoll_fd);
}

void EpollIoMux::AddFd(int fd, void* context, uint32_t events) {
  epoll_event event = {};
  // Other bits, such as EPOLLET, are dropped, so watching stays level triggered and a handler may
  // leave data unread.
  event.events = events & (EPOLLIN | EPOLLOUT | EPOLLRDHUP);
  event.data.fd = fd;
  // epoll refuses to add a descriptor twice or to change one it does not hold, so handlers must
  // match its set: call RemoveFd before closing fd.
  const bool is_watched = handlers.count(fd) != 0;
  add_error = 0;
  if (epoll_ctl(epoll_fd, is_watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) {
    add_error = errno;
    trace_print("EpollIoMux::AddFd(%d): %s", fd, strerror(add_error));
    return;
  }
  handlers[fd] = static_cast<IoHandler*>(context);
}

void EpollIoMux::RemoveFd(int fd) {
  if (handlers.erase(fd) == 0) return;
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  // A report already fetched for fd must not reach a handler that may be gone,
  // nor a new one that reuses the number.
  for (int i = batch_next; i < batch_count; ++i) {
    if (batch[i].data.fd == fd) batch[i].data.fd = -1;
  }
}

void EpollIoMux::SetTimeout(uint32_t milliseconds) { idle_timeout = milliseconds; }

bool EpollIoMux::IsRunning() { return running; }

void EpollIoMux::Post(void* context) {
  IoTask* task = static_cast<IoTask*>(context);
  if (std::find(posts.begin(), posts.end(), task) == posts.end()) posts.push_back(task);
}

void EpollIoMux::Stop() {
  stop_requested = true;
  Wake();
}

void EpollIoMux::Wake() {
  const uint64_t one = 1;
  // A full counter already wakes the loop; nothing else can fail here.
  if (write(wake_fd, &one, sizeof one) < 0) return;
}

void EpollIoMux::SetTimer(uint32_t milliseconds, void* context) {
  IoTask* task = static_cast<IoTask*>(context);
  // timers and timer_of change together; otherwise timer_of would keep an iterator to an erased
  // entry.
  auto found = timer_of.find(task);
  if (found != timer_of.end()) {
    timers.erase(found->second);
    timer_of.erase(found);
  }
  if (milliseconds == IOMUX_WITHDRAW) {
    posts.erase(std::remove(posts.begin(), posts.end(), task), posts.end());
    return;
  }
  // The clock is whole milliseconds cut down, so one more keeps a timer
  // from firing before its time.
  timer_of[task] = timers.emplace(now_milliseconds() + milliseconds + 1, task);
}

// Returns 0 while posts are queued, -1 for no limit, else the shorter of the idle time and the
// time to the first deadline: idle 5000 with a deadline of 10300 at 10000 gives 300.
int EpollIoMux::wait_milliseconds(int64_t now) const {
  if (!posts.empty()) return 0;
  int64_t wait = idle_timeout ? idle_timeout : -1;
  if (!timers.empty()) {
    const int64_t until_timer = std::max<int64_t>(0, timers.begin()->first - now);
    if (wait < 0 || until_timer < wait) wait = until_timer;
  }
  return static_cast<int>(std::min<int64_t>(wait, 1 << 30));
}

// Only the posts queued before this turn run now: a task that posts itself
// again waits for the next turn, so that descriptors are not starved.
void EpollIoMux::run_posts() {
  // The count is taken once, but a task may withdraw others while it runs, so the queue is checked
  // for emptiness too.
  for (size_t count = posts.size(); count > 0 && !posts.empty() && !stop_requested; --count) {
    IoTask* task = posts.front();
    posts.pop_front();
    task->IoRun();
  }
}

bool EpollIoMux::run_timers(int64_t now) {
  bool has_run = false;
  while (!timers.empty() && timers.begin()->first <= now && !stop_requested) {
    IoTask* task = timers.begin()->second;
    // Both entries go before IoRun, so the task may set its timer again or delete itself. A timer
    // set there is due after now, even with 0 milliseconds, and cannot keep this loop going.
    timer_of.erase(task);
    timers.erase(timers.begin());
    task->IoRun();
    has_run = true;
  }
  return has_run;
}

void EpollIoMux::dispatch(int count) {
  batch_count = count;
  for (batch_next = 0; batch_next < batch_count && !stop_requested;) {
    const epoll_event& event = batch[batch_next++];
    if (event.data.fd == wake_fd) {
      uint64_t value;
      // Reading resets the eventfd's counter; left as it is, it would end every later wait at
      // once.
      if (read(wake_fd, &value, sizeof value) < 0) continue;
      continue;
    }
    auto found = handlers.find(event.data.fd);
    if (found == handlers.end()) continue;
    found->second->IoReady(event.data.fd, event.events);
  }
  batch_count = 0;
  batch_next = 0;
}

void EpollIoMux::Run() {
  if (running) return;
  running = true;
  stop_requested = false;
  int64_t last_activity = now_milliseconds();
  while (!stop_requested) {
    run_posts();
    if (stop_requested) break;
    int64_t now = now_milliseconds();
    // Strictly more than the idle time on the cut-down clock: never early.
    if (idle_timeout && posts.empty() && now - last_activity > idle_timeout) break;
    int wait = wait_milliseconds(now);
    // Waits no longer than the idle time still left: with 1000 idle, last activity at 5000 and now
    // 5400, at most 601, so that at 6001 the check above ends the loop.
    if (idle_timeout && wait != 0) wait = std::min<int64_t>(wait, last_activity + idle_timeout + 1 - now);
    const int count = epoll_wait(epoll_fd, batch, BATCH, wait);
    if (count < 0 && errno != EINTR) ASSERT("EpollIoMux::Run(): epoll_wait failed");
    now = now_milliseconds();
    bool has_activity = count > 0;
    if (count > 0) dispatch(count);
    if (run_timers(now)) has_activity = true;
    if (has_activity || !posts.empty()) last_activity = now;
  }
  running = false;
  stop_requested = false;
}
