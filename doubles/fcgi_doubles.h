// The FastCGI side of the message store in the runner: an endpoint that the
// script makes requests arrive on, and request sockets whose every PutS and
// Finish must be the next check step. No FastCGI record is ever encoded.
#pragma once
#include <cstdint>

#include "msg_store/fcgi.h"
#include "engine/object.h"
#include "doubles/vocabulary.h"

// The endpoint made by IFcgi::Create, named by the "ret" of its check.
// Nothing destroys it during a run.
class Fcgi : public IFcgi, public test_object {
 public:
  const char* kind() const override { return vocabulary::FCGI.name; }
  Fcgi(const char* name, IIoMux* iomux, UFcgi* user) : test_object(name), iomux_(iomux), user_(user) {}

  // Event "FcgiSocket": a request socket named by its "ret" goes to the
  // user's FcgiRequest. Other events are ignored.
  void exe(uint16_t step) override;

 private:
  [[maybe_unused]] IIoMux* iomux_;  // kept, never used
  UFcgi* user_;    // not owned
};

// One request's output. The service neither keeps nor deletes it, so it
// lives until the process ends; it raises no watch event.
class FcgiSocket : public IFcgiSocket, public test_object {
 public:
  const char* kind() const override { return vocabulary::FCGI_SOCKET.name; }
  explicit FcgiSocket(const char* name) : test_object(name) {}

  // Matches the expected PutS by its "str" (references decoded by the reader).
  void PutS(const char* text) override;
  void Finish() override;
  void exe(uint16_t) override {}
};
