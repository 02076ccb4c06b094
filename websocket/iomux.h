// The I/O multiplexer handle. The code under test only hands it on (to
// CreateSocket, to the FastCGI factory); nothing in the runner calls it.
#pragma once
#include <cstdint>

class IIoMux {
 public:
  virtual ~IIoMux() = default;
  virtual void Run() = 0;
  virtual void AddFd(int fd, void* context, uint32_t events) = 0;
  virtual void RemoveFd(int fd) = 0;
  virtual void SetTimeout(uint32_t milliseconds) = 0;
  virtual bool IsRunning() = 0;
  virtual void Post(void* context) = 0;
  virtual void Stop() = 0;
  virtual void Wake() = 0;
  virtual void SetTimer(uint32_t milliseconds, void* context) = 0;
};
