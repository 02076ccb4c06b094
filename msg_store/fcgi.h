// The FastCGI endpoint and request contracts the message store uses.
#pragma once

#include "websocket/iomux.h"

class IFcgiSocket;

class UFcgi {
 public:
  // A request arrived; answer it through socket.
  virtual void FcgiRequest(IFcgiSocket* socket) = 0;

 protected:
  ~UFcgi() = default;
};

// A handle without operations of its own.
class IFcgi {
 public:
  static IFcgi* Create(IIoMux* iomux, UFcgi* user);

 protected:
  ~IFcgi() = default;
};

class IFcgiSocket {
 public:
  virtual ~IFcgiSocket() = default;
  // Appends a NUL-terminated text to the response.
  virtual void PutS(const char* text) = 0;
  // Ends the response.
  virtual void Finish() = 0;
};
