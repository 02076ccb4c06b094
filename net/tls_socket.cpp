/*
 * Runs a TcpSocket's byte stream through OpenSSL by overriding its four transport steps. The
 * provider lazily builds one SSL_CTX from its CA and verification settings and shares it among its
 * sockets; each socket makes its own SSL on the first start_session. The steps are non-blocking:
 * an SSL call that cannot finish goes through outcome, which turns OpenSSL's answer into a
 * transfer value telling the base class to wait, close or fail. Reads, writes and the session's
 * end need the SSL that start_session made.
 */
#include "net/tls_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

namespace {

// Expects an IPv6 address without brackets, as connect_host gives it: "::1" is a literal, "[::1]"
// would be taken for a name.
bool is_ip_literal(const std::string& name) {
  uint8_t address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// Empties the thread's OpenSSL error queue, oldest entry first, so a second call in a row returns
// "".
std::string openssl_errors() {
  std::string text;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

}  // namespace

TlsSocketProvider::~TlsSocketProvider() { SSL_CTX_free(ctx); }

TcpSocket* TlsSocketProvider::CreateSocket(IIoMux* iomux, USocket* user, bool use_ipv6) {
  return new TlsSocket(this, iomux, user, use_ipv6);
}

void TlsSocketProvider::set_ca(const std::string& file_or_folder) {
  ca = file_or_folder;
  // The next context() builds anew with the changed setting. Sessions already made hold their own
  // reference to the old context and keep running on it.
  SSL_CTX_free(ctx);
  ctx = nullptr;
}

void TlsSocketProvider::set_verify(bool on) {
  verify = on;
  SSL_CTX_free(ctx);
  ctx = nullptr;
}

SSL_CTX* TlsSocketProvider::context() {
  if (ctx) return ctx;
  ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A websocket connection ends with its own closing handshake; a peer that
  // then drops TCP without close_notify has not cut anything short.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let a long write succeed after one record, so progress is reported early. The
  // moving buffer mode accepts a repeated write whose bytes now lie at another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  int loaded;
  struct stat info;
  if (ca.empty()) {
    loaded = SSL_CTX_set_default_verify_paths(ctx);
  } else if (stat(ca.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    loaded = SSL_CTX_load_verify_locations(ctx, nullptr, ca.c_str());
  } else {
    // A path that does not exist also lands here, and the failed load reports it.
    loaded = SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  }
  if (loaded != 1) {
    record_error("cannot load the trusted certificates " + (ca.empty() ? std::string("of the system") : ca) + ": " +
                 openssl_errors());
    // A context without its CAs is not kept, so a later call tries the load again.
    SSL_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

TlsSocket::TlsSocket(TlsSocketProvider* provider, IIoMux* iomux, USocket* user, bool use_ipv6)
    : TcpSocket(provider, iomux, user, use_ipv6), tls_provider(provider) {}

// SSL_set_fd leaves the descriptor's ownership alone: freeing the session does not close it.
TlsSocket::~TlsSocket() { SSL_free(ssl); }

// Called again after each WANT result; the session is set up once and later calls only continue
// the handshake.
TcpSocket::transfer TlsSocket::start_session() {
  if (!ssl) {
    SSL_CTX* ctx = tls_provider->context();
    if (!ctx) {
      failure = tls_provider->last_error();
      return TRANSFER_FAILED;
    }
    ssl = SSL_new(ctx);
    if (!ssl || SSL_set_fd(ssl, descriptor()) != 1) {
      failure = "TLS: cannot start a session: " + openssl_errors();
      return TRANSFER_FAILED;
    }
    const std::string& setting = tls_provider->server_name_setting();
    const std::string& name = setting.empty() ? connect_host() : setting;
    if (is_ip_literal(name)) {
      // RFC 6066 section 3: no SNI for an address; the certificate must name it.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set1_host(ssl, name.c_str());
    }
    SSL_set_connect_state(ssl);
  }
  // SSL_get_error also looks at the error queue, so an entry left by an earlier call could make a
  // mere wait look like a failure.
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl);
  if (result == 1) return TRANSFER_DONE;
  const transfer outcome_of_step = outcome(result, "handshake");
  if (outcome_of_step == TRANSFER_FAILED || outcome_of_step == TRANSFER_CLOSED) {
    const long verdict = SSL_get_verify_result(ssl);
    // A certificate verdict replaces the general handshake text, as it names the actual cause.
    if (verdict != X509_V_OK) failure = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
    return TRANSFER_FAILED;
  }
  return outcome_of_step;
}

TcpSocket::transfer TlsSocket::read_some(uint8_t* buffer, size_t length, size_t* moved) {
  ERR_clear_error();
  const int result = SSL_read_ex(ssl, buffer, length, moved);
  return result == 1 ? TRANSFER_DONE : outcome(result, "receive");
}

// The caller must offer the same bytes first on a repeat. If 1000 bytes had to wait and 1500 are
// offered next time, only 1000 are passed; the other 500 go with a later call.
TcpSocket::transfer TlsSocket::write_some(const uint8_t* data, size_t length, size_t* moved) {
  // A write that wanted the descriptor is repeated with the same length.
  if (retry_length) length = retry_length;
  ERR_clear_error();
  const int result = SSL_write_ex(ssl, data, length, moved);
  if (result == 1) {
    retry_length = 0;
    return TRANSFER_DONE;
  }
  const transfer step = outcome(result, "send");
  retry_length = step == TRANSFER_WANT_READ || step == TRANSFER_WANT_WRITE ? length : 0;
  return step;
}

TcpSocket::transfer TlsSocket::end_session() {
  ERR_clear_error();
  const int result = SSL_shutdown(ssl);
  // 0: our close_notify is out; the peer's comes, or its end of TCP does.
  if (result >= 0) return TRANSFER_DONE;
  return outcome(result, "shutdown");
}

// Must directly follow the failed SSL call, since it reads the error queue and errno that call
// left.
TcpSocket::transfer TlsSocket::outcome(int result, const char* step) {
  const int error = SSL_get_error(ssl, result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return TRANSFER_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
      return TRANSFER_WANT_WRITE;
    case SSL_ERROR_ZERO_RETURN:
      return TRANSFER_CLOSED;
    case SSL_ERROR_SYSCALL:
      failure = std::string("TLS ") + step + ": " + (errno ? strerror(errno) : "connection closed by the peer");
      return TRANSFER_FAILED;
    default: {
      const std::string detail = openssl_errors();
      failure = std::string("TLS ") + step + ": " + (detail.empty() ? "protocol error" : detail);
      return TRANSFER_FAILED;
    }
  }
}
