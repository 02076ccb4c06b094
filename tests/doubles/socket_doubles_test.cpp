// The socket and random doubles against scripted steps, for what a script
// cannot reach through the websocket client: Recv matching rules, deliveries
// that must stay inside the accepted buffer, a user that deletes the socket
// inside a callback, provider destruction and GetRandom's number forms.
#include "doubles/socket_doubles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "doubles/random_double.h"
#include "tests/support/fake_engine.h"

namespace {

std::string script(const std::string& steps) { return "<test><steps>" + steps + "</steps></test>"; }

// Deleting a TestSocket uses up this check, so it stands in each script at the place where the
// socket goes away.
const char* const SOCKET_GONE = R"(<chk obj="test_watch"><_SOCKET/></chk>)";

struct logged_user : USocket {
  void SocketConnectComplete(ISocket*) override { calls.push_back("ConnectComplete"); }
  void SocketClose(ISocket* socket) override {
    calls.push_back("Close");
    // Deletes the socket while its exe() is still on the call stack.
    if (delete_on_close) delete socket;
  }
  void SocketSendResult(ISocket*) override { calls.push_back("SendResult"); }
  void SocketRecvResult(ISocket*, uint8_t* data, uint32_t length) override {
    // Keeps null data apart from empty data: "RecvResult 0 null" against "RecvResult 0 " with
    // nothing after the blank.
    calls.push_back("RecvResult " + std::to_string(length) + " " +
                    (data ? std::string(reinterpret_cast<char*>(data), length) : "null"));
  }
  bool delete_on_close = false;
  std::vector<std::string> calls;
};

// Runs the exe step the engine moves to next on socket.
void run_next_exe(fake_engine& engine, TestSocket* socket) {
  uint16_t step = engine.advance();
  // ASSERT_NE returns from this helper only: the calling test goes on, but exe() is not run with
  // XML_NONE.
  ASSERT_NE(step, XML_NONE);
  socket->exe(step);
}

}  // namespace

TEST(TestSocketRecv, NumbersAndBooleansFollowTheComparisonRules) {
  struct row {
    const char* expected;
    uint32_t length;
    bool partial;
    const char* cause;  // null: matches
  };
  // Expected numbers are read with base detection, so 1024, 0x400 and 02000 (2 * 512) all equal a
  // length of 1024. A wrong value inside a Recv step is "check failed"; a step for another
  // operation is "check missed".
  const row rows[] = {
      {R"(<Recv len="1024" recvPartial="true"/>)", 1024, true, nullptr},
      {R"(<Recv len="0x400" recvPartial="yes"/>)", 1024, true, nullptr},
      {R"(<Recv len="02000" recvPartial=""/>)", 1024, true, nullptr},  // octal, empty value is true
      {R"(<Recv len="2"/>)", 2, false, nullptr},                       // missing recvPartial is false
      {R"(<Recv recvPartial="false"/>)", 0, false, nullptr},          // missing len is 0
      {R"(<Recv recvPartial="false"/>)", 2, false, "check failed"},
      {R"(<Recv len="2" recvPartial="true"/>)", 2, false, "check failed"},
      {R"(<Send len="2"/>)", 2, false, "check missed"},
  };
  for (const row& r : rows) {
    // A step that does not match is consumed too, so in every row the socket's own end finds its
    // check next.
    fake_engine engine(script(std::string(R"(<chk obj="s">)") + r.expected + "</chk>" + SOCKET_GONE).c_str());
    logged_user user;
    TestSocket* socket = new TestSocket("s", &user);
    uint8_t buffer[1024];
    try {
      socket->Recv(buffer, r.length, r.partial);
      // Reached only when Recv returns, so a row that names a cause fails here if nothing was
      // thrown.
      EXPECT_EQ(r.cause, nullptr) << r.expected;
    } catch (const engine_error& e) {
      ASSERT_NE(r.cause, nullptr) << r.expected;
      EXPECT_EQ(e.cause, r.cause) << r.expected;
      ASSERT_FALSE(engine.debug.empty());
      // The record shows what the caller passed, with the length in decimal and the boolean
      // spelled out, whatever form the script used.
      EXPECT_EQ(engine.debug.back(), "<chk obj=\"s\"><Recv len=\"" + std::to_string(r.length) + "\" recvPartial=\"" +
                                         (r.partial ? "true" : "false") + "\"/></chk>")
          << r.expected;
    }
    delete socket;
  }
}

TEST(TestSocketRecvResult, DeliversIntoTheAcceptedBufferAsOftenAsTheScriptSays) {
  fake_engine engine(script(std::string(R"(<chk obj="s"><Recv len="4"/></chk>)") +
                            R"(<exe obj="s"><SocketRecvResult><data data="ab"/></SocketRecvResult></exe>)" +
                            R"(<exe obj="s"><SocketRecvResult><data data="wxyz"/></SocketRecvResult></exe>)" +
                            R"(<exe obj="s"><SocketRecvResult/></exe>)" + SOCKET_GONE)
                         .c_str());
  logged_user user;
  TestSocket* socket = new TestSocket("s", &user);
  uint8_t buffer[4] = {};
  // This one accepted Recv serves all three deliveries: its buffer and its limit of 4 stay in
  // force after each of them. "wxyz" fills the buffer exactly, and the event without data still
  // hands the user a pointer that is not null, with length 0.
  socket->Recv(buffer, sizeof buffer, false);
  for (int i = 0; i < 3; ++i) run_next_exe(engine, socket);
  EXPECT_EQ(user.calls, (std::vector<std::string>{"RecvResult 2 ab", "RecvResult 4 wxyz", "RecvResult 0 "}));
  EXPECT_TRUE(engine.debug.empty());
  delete socket;
}

TEST(TestSocketRecvResult, NeverWritesBeyondTheAcceptedLength) {
  struct row {
    bool accept_recv;  // a Recv of 2 bytes is accepted first
    const char* entry;
  };
  const row rows[] = {
      {true, "s: SocketRecvResult delivers 3 bytes, but the accepted Recv reads at most 2"},
      {false, "s: SocketRecvResult delivers 3 bytes, but the accepted Recv reads at most 0"},
  };
  for (const row& r : rows) {
    fake_engine engine(script(std::string(r.accept_recv ? R"(<chk obj="s"><Recv len="2"/></chk>)" : "") +
                              R"(<exe obj="s"><SocketRecvResult><data data="abc"/></SocketRecvResult></exe>)" +
                              SOCKET_GONE)
                           .c_str());
    logged_user user;
    TestSocket* socket = new TestSocket("s", &user);
    // The dashes make any written byte visible. The buffer is two bytes longer than the accepted
    // length, so a third byte would land inside it, where the test can see it.
    uint8_t buffer[4] = {'-', '-', '-', '-'};
    // Without this call no buffer has been accepted, and the limit named in the entry is 0.
    if (r.accept_recv) socket->Recv(buffer, 2, false);
    try {
      run_next_exe(engine, socket);
      // Reached only if the delivery of three bytes was let through.
      ADD_FAILURE() << r.entry;
    } catch (const engine_error& e) {
      EXPECT_EQ(e.cause, "check failed");
    }
    ASSERT_FALSE(engine.debug.empty());
    EXPECT_EQ(engine.debug.back(), r.entry);
    // Not even the two bytes that would fit are written: the delivery is refused as a whole,
    // before the user hears of it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "----");
    EXPECT_TRUE(user.calls.empty());
    delete socket;
  }
}

TEST(TestSocketExe, TouchesNothingAfterTheUserDeletedTheSocket) {
  fake_engine engine(script(std::string(R"(<exe obj="s"><SocketClose/></exe>)") + SOCKET_GONE).c_str());
  logged_user user;
  user.delete_on_close = true;
  TestSocket* socket = new TestSocket("s", &user);
  // The callback deletes the socket and so uses up the watch check; exe() must then return without
  // using its members. For the same reason the test has no delete of its own.
  run_next_exe(engine, socket);
  EXPECT_EQ(user.calls, std::vector<std::string>{"Close"});
  EXPECT_EQ(find_object("s"), nullptr);
}

TEST(TestSocketExe, UnknownAndMissingEventsDoNothing) {
  fake_engine engine(script(std::string(R"(<exe obj="s"><SocketReset/></exe><exe obj="s"/>)") +
                            R"(<exe obj="s"><SocketSendResult/></exe>)" + SOCKET_GONE)
                         .c_str());
  logged_user user;
  TestSocket* socket = new TestSocket("s", &user);
  // The unknown event and the exe step without an event pass with neither a call nor an error. The
  // third step then shows that the socket still reacts.
  for (int i = 0; i < 3; ++i) run_next_exe(engine, socket);
  EXPECT_EQ(user.calls, std::vector<std::string>{"SendResult"});
  delete socket;
}

TEST(TestSocketProvider, MakesSocketsNamedByRetAndReportsItsOwnEnd) {
  fake_engine engine(script(R"(<chk obj="p"><CreateSocket use-ipv6="1" ret="made"/></chk>)"
                            R"(<chk obj="test_watch"><_SOCKET/></chk>)"
                            R"(<chk obj="test_watch"><_SOCKET_PROVIDER/></chk>)")
                         .c_str());
  logged_user user;
  TestSocketProvider* provider = new TestSocketProvider("p");
  // The scripted use-ipv6="1" equals the true passed here, and ret is the name under which the new
  // socket is registered.
  ISocket* socket = provider->CreateSocket(nullptr, &user, true);
  // The cast leads from the interface back to the TestSocket, so that the same object is compared
  // and not the address of one of its bases.
  EXPECT_EQ(find_object("made"), static_cast<TestSocket*>(socket));
  // The socket goes before the provider because the script has their watch checks in that order.
  delete socket;
  delete provider;  // consumes the last watch check, which would throw if it were gone
  EXPECT_EQ(find_object("p"), nullptr);
  EXPECT_TRUE(engine.debug.empty());
}

TEST(GetRandom, ReturnsRetAsStrtoulWithBaseDetectionReadsIt) {
  struct row {
    const char* expected;
    uint32_t value;
  };
  // 4294967295 is the largest 32-bit value and must come through whole. "010" is octal and gives
  // 8, "12abc" stops at the first letter and gives 12, and a value without digits or a missing ret
  // gives 0.
  const row rows[] = {
      {R"(<GetRandom ret="0x04030201"/>)", 0x04030201},
      {R"(<GetRandom ret="4294967295"/>)", 0xffffffff},
      {R"(<GetRandom ret="010"/>)", 8},
      {R"(<GetRandom ret="12abc"/>)", 12},
      {R"(<GetRandom ret="abc"/>)", 0},
      {R"(<GetRandom/>)", 0},
  };
  TestRandom source;
  for (const row& r : rows) {
    fake_engine engine(script(std::string(R"(<chk obj="IRandom">)") + r.expected + "</chk>").c_str());
    EXPECT_EQ(GetRandom(), r.value) << r.expected;
  }
}

TEST(GetRandom, AnythingButItsCheckIsMissed) {
  // The first three steps each differ from the right check in one thing: the kind of step, the
  // object, the operation. The last script has no step at all.
  const char* const steps[] = {
      R"(<exe obj="IRandom"><GetRandom ret="1"/></exe>)",
      R"(<chk obj="sock"><GetRandom ret="1"/></chk>)",
      R"(<chk obj="IRandom"><Random ret="1"/></chk>)",
      "",
  };
  TestRandom source;
  for (const char* step : steps) {
    fake_engine engine(script(step).c_str());
    try {
      GetRandom();
      ADD_FAILURE() << step;
    } catch (const engine_error& e) {
      EXPECT_EQ(e.cause, "check missed") << step;
    }
    // The full list is compared, so a miss leaves exactly one record. Its ret is empty because
    // there is no returned value to show.
    EXPECT_EQ(engine.debug, std::vector<std::string>{R"(<chk obj="IRandom"><GetRandom ret=""/></chk>)"}) << step;
  }
}
