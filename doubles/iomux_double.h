// The multiplexer double: the code under test only hands the multiplexer on,
// so every operation does nothing. Built as "iomux" by the start events.
#pragma once
#include "engine/object.h"
#include "websocket/iomux.h"
#include "doubles/vocabulary.h"

class test_iomux : public IIoMux, public test_object {
 public:
  const char* kind() const override { return vocabulary::TEST_IOMUX.name; }
  explicit test_iomux(const char* name) : test_object(name) {}
  void Run() override {}
  void AddFd(int, void*, uint32_t) override {}
  void RemoveFd(int) override {}
  void SetTimeout(uint32_t) override {}
  bool IsRunning() override { return true; }
  void Post(void*) override {}
  void Stop() override {}
  void Wake() override {}
  void SetTimer(uint32_t, void*) override {}
  void exe(uint16_t) override {}
};
