// The message store against hand-written listener, connection and FastCGI
// stand-ins that log every call together with what the store had printed by
// then, so the order of prints and calls is visible.
#include "msg_store/msg_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Shared log of the calls in order. Entries made through log_call also carry the output printed so
// far; the factories and logged_socket push plain text. The fixture clears it before a test, and
// tests clear it again to drop entries they don't compare.
std::vector<std::string> calls;

// Standard output of the store: a memory stream stands in for stdout only
// while the store runs, so GoogleTest's own reports stay out of it.
class captured_stdout {
 public:
  // text_ and size_ are declared before stream_, so their initialisers have run before
  // open_memstream gets their addresses.
  captured_stdout() : stream_(open_memstream(&text_, &size_)) {}
  ~captured_stdout() {
    // The stream has to be closed before the buffer is freed: closing still flushes into the
    // buffer, which afterwards belongs to the caller.
    fclose(stream_);
    free(text_);
  }
  template <class F>
  void during(F call) {
    // Swaps the global stdout pointer for the length of the call, so the store's prints go to the
    // memory stream without the store knowing.
    FILE* saved = stdout;
    stdout = stream_;
    call();
    stdout = saved;
  }
  std::string text() {
    // A memory stream updates text_ and size_ on a flush or close, so reading them without the
    // flush could give old values. Nothing resets the stream: the result is all the output since
    // the fixture was built.
    fflush(stream_);
    return std::string(text_, size_);
  }

 private:
  char* text_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};

// Set to the fixture's out between SetUp and TearDown. log_call dereferences it, so a logged_conn
// has to be bound and deleted within that span.
captured_stdout* output;

void log_call(const std::string& call) { calls.push_back(call + " after \"" + output->text() + "\""); }

class logged_listener : public IWebsocketListener {};

class logged_fcgi : public IFcgi {};

class logged_conn : public IWebsocketConn {
 public:
  // Logging from the destructor is how a test sees that, and when, the store deletes its
  // connection.
  ~logged_conn() override { log_call("delete conn"); }
  void Bind(UWebsocketConn* user) override {
    // Kept so that a test can play the connection's part and call the bound handler itself.
    bound = user;
    log_call(user ? "Bind handler" : "Bind null");
  }
  UWebsocketConn* bound = nullptr;
};

class logged_socket : public IFcgiSocket {
 public:
  void PutS(const char* text) override { calls.push_back(std::string("PutS ") + text); }
  void Finish() override { calls.push_back("Finish"); }
};

logged_listener the_listener;
logged_fcgi the_fcgi;
UWebsocketListener* listener_user;
IIoMux* fcgi_iomux;
UFcgi* fcgi_user;

class MsgStore : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    output = &out;
  }
  void TearDown() override { output = nullptr; }
  captured_stdout out;
};

}  // namespace

IWebsocketListener* IWebsocketListener::Create(UWebsocketListener* user) {
  listener_user = user;
  calls.push_back("listener Create");
  return &the_listener;
}

IFcgi* IFcgi::Create(IIoMux* iomux, UFcgi* user) {
  fcgi_iomux = iomux;
  fcgi_user = user;
  calls.push_back("fcgi Create");
  return &the_fcgi;
}

TEST_F(MsgStore, BuildingMakesTheListenerThenTheEndpointWithTheStoreAsUser) {
  IIoMux* iomux = reinterpret_cast<IIoMux*>(0x1000);
  msg_store* store = nullptr;
  out.during([&] { store = new msg_store(iomux); });
  EXPECT_EQ(calls, (std::vector<std::string>{"listener Create", "fcgi Create"}));
  // The casts turn the store's address into that of the matching base subobject, which can differ
  // between bases.
  EXPECT_EQ(listener_user, static_cast<UWebsocketListener*>(store));
  EXPECT_EQ(fcgi_user, static_cast<UFcgi*>(store));
  EXPECT_EQ(fcgi_iomux, iomux);
  EXPECT_EQ(out.text(), "");
  delete store;
}

TEST_F(MsgStore, AcceptPrintsConnectBeforeBindAndShutdownDeletesTheConnectionAfterItsPrint) {
  msg_store store(nullptr);
  // Drops the two Create entries logged while the store was built.
  calls.clear();
  auto* conn = new logged_conn;
  out.during([&] { store.WebsocketListenerAccept(conn); });
  ASSERT_NE(conn->bound, nullptr);
  // The store deletes conn inside this call, so the test neither deletes it nor touches it
  // afterwards.
  out.during([&] { conn->bound->WebsocketShutdown(); });
  // The captured text accumulates, so the second entry repeats "connect" before "shutdown". A Bind
  // made before its print would be logged after an empty text instead.
  EXPECT_EQ(calls, (std::vector<std::string>{"Bind handler after \"connect\n\"",
                                             "delete conn after \"connect\nshutdown\n\""}));
}

TEST_F(MsgStore, ReceivedMessagesPrintEveryByteAsLowerCaseHexAndABlank) {
  struct row {
    std::vector<uint8_t> message;
    const char* printed;
  };
  const row rows[] = {
      {{0x41, 0x0a}, "41 0a \n"},
      {{}, "\n"},
      {{0x00, 0xff, 0xab, 0x7f}, "00 ff ab 7f \n"},
  };
  msg_store store(nullptr);
  auto* conn = new logged_conn;
  out.during([&] { store.WebsocketListenerAccept(conn); });
  ASSERT_NE(conn->bound, nullptr);
  // Grows along with the captured output: after the first row it is "connect\n41 0a \n".
  std::string expected = "connect\n";
  for (const row& r : rows) {
    out.during([&] { conn->bound->WebsocketRecv(r.message.data(), r.message.size(), true); });
    expected += r.printed;
    EXPECT_EQ(out.text(), expected) << "message of " << r.message.size() << " bytes";
  }
  // Makes the store delete conn, which the test allocated and doesn't free itself.
  out.during([&] { conn->bound->WebsocketShutdown(); });
}

TEST_F(MsgStore, AnEmptyMessageMayComeWithoutData) {
  msg_store store(nullptr);
  auto* conn = new logged_conn;
  out.during([&] {
    store.WebsocketListenerAccept(conn);
    conn->bound->WebsocketRecv(nullptr, 0, false);
  });
  EXPECT_EQ(out.text(), "connect\n\n");
  out.during([&] { conn->bound->WebsocketShutdown(); });
}

TEST_F(MsgStore, EveryRequestGetsThreePutsAndOneFinishInOrder) {
  msg_store store(nullptr);
  logged_socket socket;
  for (int request = 0; request < 2; request++) {
    // Clearing per round lets the second request be compared with the same full list, which shows
    // that the first left nothing behind that changes the answer.
    calls.clear();
    out.during([&] { store.FcgiRequest(&socket); });
    EXPECT_EQ(calls, (std::vector<std::string>{"PutS Content-Type: text/html\r\n", "PutS \r\n\r\n",
                                               "PutS <html><body>Test</body></html>", "Finish"}))
        << "request " << request;
  }
  EXPECT_EQ(out.text(), "");
}
