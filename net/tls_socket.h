// The production TLS layer for wss: a TcpSocket whose stream runs through
// OpenSSL. Certificates are verified against the trusted CAs and the server's
// name by default; the name is also sent as SNI.
#pragma once
#include <string>

#include "net/tcp_socket.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

// Makes TlsSockets; its settings apply to sockets made after them. Must
// outlive every socket it made.
class TlsSocketProvider : public TcpSocketProvider {
 public:
  TlsSocketProvider() = default;
  ~TlsSocketProvider() override;

  TlsSocketProvider(const TlsSocketProvider&) = delete;
  TlsSocketProvider& operator=(const TlsSocketProvider&) = delete;

  TcpSocket* CreateSocket(IIoMux* iomux, USocket* user, bool use_ipv6) override;

  // Trusted CAs: a PEM file, or a folder of hashed certificates (c_rehash);
  // "" (the default) trusts the system's store.
  void set_ca(const std::string& file_or_folder);
  // The name the certificate must carry and SNI sends. The websocket client
  // connects to an address, so a URI's host name must be given here; ""
  // (the default) checks the connected address instead, without SNI.
  void set_server_name(const std::string& name) { server_name = name; }
  // Off only for tests against servers without a certificate to trust.
  void set_verify(bool on);

  const std::string& server_name_setting() const { return server_name; }
  // The context for new sessions, made on first use; null when the CA
  // setting cannot be loaded (last_error says why).
  SSL_CTX* context();

 private:
  SSL_CTX* ctx = nullptr;
  std::string ca;
  std::string server_name;
  bool verify = true;
};

class TlsSocket : public TcpSocket {
 public:
  TlsSocket(TlsSocketProvider* provider, IIoMux* iomux, USocket* user, bool use_ipv6);
  ~TlsSocket() override;

 protected:
  transfer start_session() override;
  transfer read_some(uint8_t* buffer, size_t length, size_t* moved) override;
  transfer write_some(const uint8_t* data, size_t length, size_t* moved) override;
  transfer end_session() override;

 private:
  transfer outcome(int result, const char* step);

  TlsSocketProvider* tls_provider;
  SSL* ssl = nullptr;
  size_t retry_length = 0;  // a write that must be repeated with this length
};
