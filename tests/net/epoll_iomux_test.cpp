/*
 * Runs an epoll event loop on the test's own thread and checks which tasks, timers and descriptor
 * reports reach their receivers. The helper task and handler note each call and then run an
 * optional callback inside the loop; through it a test stops the loop, posts again or removes a
 * descriptor in mid-run. Checks on the counts follow Run, once the callbacks are over. Where a
 * timeout is set, it also ends a run that no callback stops.
 */
#include "net/epoll_iomux.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// The count goes up before the callback, so the callback sees the current run included: on the
// first run it reads 1.
struct counting_task : IoTask {
  int runs = 0;
  std::function<void()> then;
  void IoRun() override {
    ++runs;
    if (then) then();
  }
};

// Owns both ends. Tests declare it after the mux, so it is destroyed first and its descriptors
// close while the mux still exists.
struct pipe_pair {
  int ends[2];
  pipe_pair() { EXPECT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0); }
  ~pipe_pair() {
    close(ends[0]);
    close(ends[1]);
  }
  int reader() const { return ends[0]; }
  int writer() const { return ends[1]; }
};

struct recording_handler : IoHandler {
  std::vector<uint32_t> events;
  std::function<void()> then;
  void IoReady(int, uint32_t ready) override {
    events.push_back(ready);
    if (then) then();
  }
};

TEST(EpollIoMux, PostRunsOnceAfterTheCurrentReport) {
  EpollIoMux mux;
  counting_task task;
  counting_task stopper;
  stopper.then = [&] { mux.Stop(); };
  mux.Post(&task);
  mux.Post(&task);  // still queued: runs once
  mux.Post(&stopper);
  mux.SetTimeout(2000);
  mux.Run();
  EXPECT_EQ(task.runs, 1);
  EXPECT_FALSE(mux.IsRunning());
}

TEST(EpollIoMux, TaskThatPostsItselfWaitsForTheNextTurn) {
  EpollIoMux mux;
  counting_task task;
  task.then = [&] {
    // Posts at counts 1 and 2 but not at 3, which leaves the loop idle until the timeout ends it.
    if (task.runs < 3) mux.Post(&task);
  };
  mux.Post(&task);
  mux.SetTimeout(100);
  mux.Run();  // returns once idle
  EXPECT_EQ(task.runs, 3);
}

TEST(EpollIoMux, WithdrawCancelsPostAndTimer) {
  EpollIoMux mux;
  counting_task posted;
  counting_task timed;
  mux.Post(&posted);
  mux.SetTimer(10, &timed);
  mux.SetTimer(IOMUX_WITHDRAW, &posted);
  mux.SetTimer(IOMUX_WITHDRAW, &timed);
  // Longer than the 10 ms timer, so a timer that was not withdrawn would fire before Run returns.
  mux.SetTimeout(100);
  mux.Run();
  EXPECT_EQ(posted.runs, 0);
  EXPECT_EQ(timed.runs, 0);
}

TEST(EpollIoMux, TimerFiresAfterItsTimeAndARearmReplacesIt) {
  EpollIoMux mux;
  counting_task timed;
  timed.then = [&] { mux.Stop(); };
  // Taken before the timers are set, so the measured time covers the whole 60 ms. Had the 5 ms
  // timer survived, its Stop would end Run far too early for the check below.
  const auto start = clock_type::now();
  mux.SetTimer(5, &timed);
  mux.SetTimer(60, &timed);  // replaces the 5 ms timer
  mux.SetTimeout(2000);
  mux.Run();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
  EXPECT_EQ(timed.runs, 1);
  EXPECT_GE(elapsed, 60);
}

TEST(EpollIoMux, IdleTimeoutEndsRun) {
  EpollIoMux mux;
  mux.SetTimeout(50);
  const auto start = clock_type::now();
  mux.Run();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
  EXPECT_GE(elapsed, 50);
}

TEST(EpollIoMux, ReportsReadableDescriptorUntilRemoved) {
  EpollIoMux mux;
  pipe_pair pipe;
  recording_handler handler;
  handler.then = [&] {
    // The byte is never drained, so the pipe stays readable and only this removal ends the
    // reports; a fourth would show up before the idle timeout.
    if (handler.events.size() == 3) mux.RemoveFd(pipe.reader());
  };
  ASSERT_EQ(write(pipe.writer(), "x", 1), 1);
  mux.AddFd(pipe.reader(), &handler, EPOLLIN);
  EXPECT_EQ(mux.last_add_error(), 0);
  mux.SetTimeout(100);
  mux.Run();
  // Level triggered: reported on every turn while unread, never after RemoveFd.
  ASSERT_EQ(handler.events.size(), 3u);
  EXPECT_TRUE(handler.events[0] & EPOLLIN);
}

TEST(EpollIoMux, AddFdAgainChangesTheEvents) {
  EpollIoMux mux;
  pipe_pair pipe;
  recording_handler handler;
  handler.then = [&] { mux.Stop(); };
  mux.AddFd(pipe.writer(), &handler, EPOLLIN);   // a pipe's writer never reads
  mux.AddFd(pipe.writer(), &handler, EPOLLOUT);  // but is writable
  mux.SetTimeout(500);
  mux.Run();
  ASSERT_EQ(handler.events.size(), 1u);
  EXPECT_TRUE(handler.events[0] & EPOLLOUT);
}

// Two descriptors ready in one batch: the first handler removes the second,
// whose report must not arrive although epoll fetched it already.
TEST(EpollIoMux, RemoveFdDropsAReportAlreadyFetched) {
  EpollIoMux mux;
  pipe_pair first;
  pipe_pair second;
  recording_handler first_handler;
  recording_handler second_handler;
  // Which descriptor epoll reports first is left open, so each handler removes the other and the
  // sum is 1 either way. Stop keeps the remaining pipe, still unread, from being reported again on
  // a later turn.
  auto remove_other = [&](int other) {
    mux.RemoveFd(other);
    mux.Stop();
  };
  first_handler.then = [&] { remove_other(second.reader()); };
  second_handler.then = [&] { remove_other(first.reader()); };
  ASSERT_EQ(write(first.writer(), "x", 1), 1);
  ASSERT_EQ(write(second.writer(), "x", 1), 1);
  mux.AddFd(first.reader(), &first_handler, EPOLLIN);
  mux.AddFd(second.reader(), &second_handler, EPOLLIN);
  mux.SetTimeout(500);
  mux.Run();
  EXPECT_EQ(first_handler.events.size() + second_handler.events.size(), 1u);
}

TEST(EpollIoMux, RefusesARegularFileAndSaysWhy) {
  EpollIoMux mux;
  recording_handler handler;
  char path[] = "epoll_iomux_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the file alive without its name, so nothing is left on disk after
  // close.
  unlink(path);
  mux.AddFd(fd, &handler, EPOLLIN);
  EXPECT_EQ(mux.last_add_error(), EPERM);
  close(fd);
}

// The kernel's state letter of one of this process's threads.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // A thread's name may itself hold spaces and parentheses, so the last ')' counts: in "12 (a) b)
  // S" it is at index 8 and the state at 10. Unreadable or short text gives '?', which never
  // matches the awaited 'S'.
  const size_t end_of_name = text.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? '?' : text[end_of_name + 2];
}

TEST(EpollIoMux, StopFromAnotherThreadEndsAWaitingRun) {
  EpollIoMux mux;
  // Taken here because this thread is the one that calls Run; inside the lambda it would name the
  // stopper.
  const pid_t loop_thread = static_cast<pid_t>(syscall(SYS_gettid));
  std::atomic<bool> started{false};
  counting_task first;
  first.then = [&] { started = true; };
  mux.Post(&first);
  std::thread stopper([&] {
    // Once the posted task ran, the loop can sleep only in epoll_wait.
    while (!started || thread_state(loop_thread) != 'S') std::this_thread::yield();
    mux.Stop();
  });
  mux.Run();  // no timeout: only the Stop ends it
  stopper.join();
  EXPECT_EQ(first.runs, 1);
  EXPECT_FALSE(mux.IsRunning());
}

TEST(EpollIoMux, RunInsideRunReturnsAtOnce) {
  EpollIoMux mux;
  counting_task task;
  task.then = [&] {
    EXPECT_TRUE(mux.IsRunning());
    // Stop comes after the nested call, so it is reached only once that call has returned.
    mux.Run();
    mux.Stop();
  };
  mux.Post(&task);
  mux.SetTimeout(1000);
  mux.Run();
  EXPECT_EQ(task.runs, 1);
}

}  // namespace
