// The listener and connection doubles against scripted steps: the factory
// that may quietly miss, Bind binding before it checks, the events of a
// connection, and the end of a connection that has no name.
#include "doubles/listener_doubles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "msg_store/msg_store.h"
#include "tests/support/fake_engine.h"

namespace {

std::string script(const std::string& steps) { return "<test><steps>" + steps + "</steps></test>"; }

struct logged_user : UWebsocketConn {
  void WebsocketRecv(const uint8_t* data, uint32_t length, bool flag) override {
    calls.push_back("Recv " + std::string(data ? "data" : "null") + " " + std::to_string(length) + " " +
                    (flag ? "true" : "false") + (data ? " " + std::string(reinterpret_cast<const char*>(data), length) : ""));
  }
  void WebsocketShutdown() override { calls.push_back("Shutdown"); }
  std::vector<std::string> calls;
};

struct no_listener_user : UWebsocketListener {
  void WebsocketListenerAccept(IWebsocketConn*) override { ADD_FAILURE() << "accept"; }
};

}  // namespace

TEST(WebsocketListenerCreate, ANonMatchingStepIsConsumedQuietlyAndGivesNoListener) {
  struct row {
    std::string step;
    bool made;
  };
  const row rows[] = {
      {R"(<chk obj="IWebsocketListener"><Create ret="listener"/></chk>)", true},
      {R"(<chk obj="IWebsocketListener"><Bind/></chk>)", false},
      {R"(<chk obj="IFcgi"><Create ret="listener"/></chk>)", false},
      {R"(<exe obj="IWebsocketListener"><Create ret="listener"/></exe>)", false},
  };
  for (const row& r : rows) {
    // The step after the one Create looks at must still be there.
    fake_engine engine(script(r.step + R"(<chk obj="test_watch"><_WEBSOCKET_LISTENER/></chk>)").c_str());
    no_listener_user user;
    IWebsocketListener* listener = IWebsocketListener::Create(&user);
    EXPECT_TRUE(engine.debug.empty()) << r.step;
    if (!r.made) {
      EXPECT_EQ(listener, nullptr) << r.step;
      continue;
    }
    ASSERT_NE(listener, nullptr) << r.step;
    EXPECT_EQ(find_object("listener"), static_cast<WebsocketListener*>(listener));
    delete listener;  // consumes the watch check, which would throw if it were gone
    EXPECT_EQ(find_object("listener"), nullptr);
  }
}

TEST(WebsocketListenerCreate, TheEndOfTheScriptGivesNoListener) {
  fake_engine engine(script("").c_str());
  no_listener_user user;
  EXPECT_EQ(IWebsocketListener::Create(&user), nullptr);
  EXPECT_TRUE(engine.debug.empty());
}

TEST(WebsocketConnBind, TheUserIsBoundEvenWhenTheCheckMisses) {
  fake_engine engine(script(R"(<chk obj="c"><Finish/></chk>)"
                            R"(<exe obj="c"><WebsocketRecv text="hi"/></exe>)"
                            R"(<chk obj="test_watch"><_WEBSOCKET_CONN/></chk>)")
                         .c_str());
  logged_user user;
  auto* conn = new WebsocketConn("c");
  std::string cause;
  try {
    conn->Bind(&user);
  } catch (const engine_error& e) {
    cause = e.cause;
  }
  EXPECT_EQ(cause, "check missed");
  EXPECT_EQ(engine.debug, std::vector<std::string>{"<chk obj=\"c\"><Bind/></chk>"});
  conn->exe(engine.advance());
  EXPECT_EQ(user.calls, std::vector<std::string>{"Recv data 2 false hi"});
  delete conn;
}

TEST(WebsocketConnEvents, ReachTheUserOnlyOnceBound) {
  struct row {
    const char* event;
    std::vector<std::string> calls;
  };
  const row rows[] = {
      {R"(<WebsocketRecv text="a&#0;b"/>)", {"Recv data 1 false a"}},
      {R"(<WebsocketRecv text=""/>)", {"Recv data 0 false "}},
      {R"(<WebsocketRecv/>)", {"Recv null 0 false"}},
      {R"(<WebsocketShutdown/>)", {"Shutdown"}},
      {R"(<WebsocketListenerAccept conn="d"/>)", {}},
      {"", {}},
  };
  for (const row& r : rows) {
    std::string exe = std::string(R"(<exe obj="c">)") + r.event + "</exe>";
    fake_engine engine(script(exe + R"(<chk obj="c"><Bind/></chk>)" + exe +
                              R"(<chk obj="test_watch"><_WEBSOCKET_CONN/></chk>)")
                           .c_str());
    logged_user user;
    auto* conn = new WebsocketConn("c");
    conn->exe(engine.advance());
    EXPECT_TRUE(user.calls.empty()) << "unbound: " << r.event;
    conn->Bind(&user);
    conn->exe(engine.advance());
    EXPECT_EQ(user.calls, r.calls) << r.event;
    delete conn;
  }
}

// A connection without a name is not in the registry: the store's shutdown
// deletes it from inside the connection's own event, its watch event passes,
// and leaving the registry is the assertion "btree-get", which ends the
// process before anything could touch the half-destroyed connection.
TEST(WebsocketConnDeathTest, ANamelessConnectionEndsInTheRegistryAssertion) {
  EXPECT_EXIT(
      {
        fake_engine engine(script(R"(<chk obj=""><Bind/></chk>)"
                                  R"(<exe obj=""><WebsocketShutdown/></exe>)"
                                  R"(<chk obj="test_watch"><_WEBSOCKET_CONN/></chk>)"
                                  R"(<chk obj="test_watch"><ASSERT/></chk>)")
                               .c_str());
        auto* conn = new WebsocketConn(nullptr);
        conn->Bind(new msg_store_websocket(conn));
        conn->exe(engine.advance());
        _exit(2);
      },
      ::testing::ExitedWithCode(0), "dbg: ASSERT: btree-get");
}
