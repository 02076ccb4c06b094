/*
 * Runs real TLS connections over loopback between the client socket and an OpenSSL server, and
 * checks which certificates the client accepts and what its user hears when one is refused. The
 * certificates come from one folder that the openssl tool fills on first use and that all the
 * tests share. Each test starts a server on its own thread, gives the provider its trusted
 * certificates before a socket is created, then connects and runs the loop. The outcome is read
 * from the recorded callbacks, the provider's last error and what the server thread noted.
 */
#include "net/tls_socket.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <thread>

#include "tests/net/socket_fixture.h"

namespace {

// Certificates made once for the whole test with the openssl tool: a CA, a
// server certificate it signed for localhost and 127.0.0.1, and a second CA
// that signed nothing the server shows.
struct certificates {
  std::string folder;
  std::string ca;
  std::string other_ca;
  std::string server_cert;
  std::string server_key;
  std::string hashed;  // a folder holding the CA under its hash name

  // mkdtemp replaces the X's in name itself and gives a relative path, so the folder lies in the
  // working directory and the paths hold only while the process stays there. The script's cd
  // affects its own shell alone.
  certificates() {
    char name[] = "tls_socket_test_XXXXXX";
    folder = mkdtemp(name);
    ca = folder + "/ca.pem";
    other_ca = folder + "/other_ca.pem";
    server_cert = folder + "/server.pem";
    server_key = folder + "/server.key";
    hashed = folder + "/hashed";
    const std::string f = folder;
    const std::string script =
        "set -e; cd '" + f + "'; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca 2>/dev/null; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other_ca.key -out other_ca.pem -days 2 -subj /CN=other-ca "
        "2>/dev/null; "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null; "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null; "
        "mkdir hashed; cp ca.pem hashed/; openssl rehash hashed";
    // The script sits between double quotes for the outer shell, so it must hold no double quote,
    // and a $ in it would be expanded too early. Through set -e the first failing command ends it
    // with a nonzero status, which leaves made false.
    made = system(("sh -c \"" + script + "\"").c_str()) == 0;
  }
  // Runs at process exit, since the object is a static local. The negation and the cast only
  // silence the warning about an ignored result.
  ~certificates() { (void)!system(("rm -rf '" + folder + "'").c_str()); }
  bool made = false;
};

const certificates& test_certificates() {
  static certificates made;
  return made;
}

// A TLS server for one connection on its own thread: hand shakes, records
// the SNI name it was asked for, answers "pong:" and what it read.
struct tls_server {
  // Listens before the thread starts, so a test can connect to its port at once. It is closed only
  // after the destructor body has joined the thread.
  loopback_listener listener;
  SSL_CTX* ctx;
  std::thread thread;
  std::string sni;
  bool handshake_done = false;

  tls_server() : ctx(SSL_CTX_new(TLS_server_method())) {
    const certificates& certs = test_certificates();
    SSL_CTX_use_certificate_file(ctx, certs.server_cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, certs.server_key.c_str(), SSL_FILETYPE_PEM);
    // Started in the body, not in the initializer list: serve writes sni and handshake_done, which
    // are declared after thread and would be initialized after it had begun.
    thread = std::thread([this] { serve(); });
  }
  // The join comes first because serve uses ctx. With no client it lasts until accept_one gives up
  // after two seconds.
  ~tls_server() {
    thread.join();
    SSL_CTX_free(ctx);
  }
  void serve() {
    const int fd = listener.accept_one();
    if (fd < 0) return;
    // Bounds each wait for the client's bytes, in the handshake and in SSL_read, so a silent
    // client cannot hold up the join.
    timeval wait = {3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A client that refuses the certificate breaks off before its last handshake message, so this
    // does not return 1 and handshake_done stays false.
    if (SSL_accept(ssl) == 1) {
      handshake_done = true;
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      // The name is null when the client sent no SNI. An empty sni therefore looks the same as a
      // failed handshake, and a test must also check that the answer arrived.
      sni = name ? name : "";
      char block[256];
      const int count = SSL_read(ssl, block, sizeof block);
      if (count > 0) {
        const std::string answer = "pong:" + std::string(block, static_cast<size_t>(count));
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }
};

struct TlsSocketConnection : ::testing::Test {
  EpollIoMux mux;
  TlsSocketProvider provider;
  recording_user user;

  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs with missing
    // certificates.
    ASSERT_TRUE(test_certificates().made) << "the openssl tool could not make the test certificates";
    user.iomux = &mux;
  }
  // The pointer is null if SocketClose already deleted the socket, and otherwise the socket goes
  // before the mux and provider it was made with.
  void TearDown() override { delete user.socket; }

  // Connects, sends "ping" once connected and reads the answer.
  void exchange(const tls_server& server) {
    user.socket = provider.CreateSocket(&mux, &user, false);
    user.socket->Connect(("127.0.0.1:" + std::to_string(server.listener.port)).c_str());
    user.stop_on_connect = true;
    run_bounded(&mux);
    // After a failed connect, SocketClose has deleted the socket and nulled the pointer, so going
    // on would use null. The calls stay for the test to inspect.
    if (user.calls.empty() || user.calls[0] != "connect") return;
    // next_read was 0 during the connect callback, so no read is pending yet and the first one is
    // started by hand.
    user.next_read = 100;
    user.read_next();
    user.socket->Send(reinterpret_cast<const uint8_t*>("ping"), 4);
    // "pong:" is 5 bytes and "ping" 4. If they came in two reads, received would be 5 and then 9,
    // and only the second would stop the loop.
    user.stop_after_received = 9;
    run_bounded(&mux);
  }
};

TEST_F(TlsSocketConnection, TrustedCaFileAndServerNameWithSni) {
  tls_server server;
  provider.set_ca(test_certificates().ca);
  provider.set_server_name("localhost");
  exchange(server);
  EXPECT_EQ(user.received, "pong:ping") << provider.last_error();
  EXPECT_EQ(server.sni, "localhost");
}

TEST_F(TlsSocketConnection, TrustedCaFolder) {
  tls_server server;
  provider.set_ca(test_certificates().hashed);
  provider.set_server_name("localhost");
  exchange(server);
  EXPECT_EQ(user.received, "pong:ping") << provider.last_error();
}

// Without a name setting the connected address is checked, and no SNI is
// sent for an address.
TEST_F(TlsSocketConnection, ChecksTheAddressWhenNoNameIsSet) {
  tls_server server;
  provider.set_ca(test_certificates().ca);
  exchange(server);
  EXPECT_EQ(user.received, "pong:ping") << provider.last_error();
  EXPECT_EQ(server.sni, "");
}

struct refusal {
  const char* what;
  bool other_ca;
  const char* server_name;
  const char* error_part;
};

TEST_F(TlsSocketConnection, RefusesCertificatesItShouldNotTrust) {
  // Each row spoils one thing only: the first keeps the right CA with a wrong name, the second the
  // right name with a CA that did not sign the certificate.
  const refusal rows[] = {
      {"wrong host name", false, "other.example", "certificate verify failed: hostname mismatch"},
      {"unknown CA", true, "localhost", "certificate verify failed: unable to get local issuer certificate"},
  };
  for (const refusal& row : rows) {
    // Fresh objects for each row keep the calls and the last error of one refusal out of the next.
    EpollIoMux row_mux;
    TlsSocketProvider row_provider;
    recording_user row_user;
    row_user.iomux = &row_mux;
    tls_server server;
    row_provider.set_ca(row.other_ca ? test_certificates().other_ca : test_certificates().ca);
    row_provider.set_server_name(row.server_name);
    row_user.socket = row_provider.CreateSocket(&row_mux, &row_user, false);
    row_user.socket->Connect(("127.0.0.1:" + std::to_string(server.listener.port)).c_str());
    run_bounded(&row_mux);
    // One call in all means the user was never told "connect", although the TCP connection under
    // it may have been made.
    ASSERT_EQ(row_user.calls.size(), 1u) << row.what;
    EXPECT_EQ(row_user.calls[0], "close") << row.what;
    EXPECT_NE(row_provider.last_error().find(row.error_part), std::string::npos)
        << row.what << ": " << row_provider.last_error();
    EXPECT_FALSE(server.handshake_done) << row.what;
  }
}

TEST_F(TlsSocketConnection, MissingCaSettingFailsTheConnectWithTheReason) {
  tls_server server;
  provider.set_ca(test_certificates().folder + "/missing.pem");
  exchange(server);
  ASSERT_EQ(user.calls.size(), 1u);
  EXPECT_EQ(user.calls[0], "close");
  EXPECT_NE(provider.last_error().find("cannot load the trusted certificates"), std::string::npos)
      << provider.last_error();
}

}  // namespace
