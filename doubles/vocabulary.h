// The words a script speaks to each kind of double, declared once: the events
// an "exe" step addressed to it may carry (with the attributes and child
// elements each event reads), the calls a "chk" step of it may expect (with
// the arguments each compares), and the objects an event or call makes. The
// doubles dispatch their events and check their calls through these entries,
// and the script check and the schema are made from them, so that what a
// script may say and what a run reads cannot drift apart.
//
// Everything here is a constant: a double takes its tags and argument names
// at compile time, and a tag that is not in its kind's table does not build.
#pragma once
#include <cstddef>

namespace vocabulary {

// A run of entries: an array or nothing, walked with range-for.
template <class T>
struct list {
  const T* items = nullptr;
  size_t count = 0;
  constexpr list() = default;
  template <size_t n>
  constexpr list(const T (&array)[n]) : items(array), count(n) {}
  constexpr const T* begin() const { return items; }
  constexpr const T* end() const { return items + count; }
  constexpr size_t size() const { return count; }
  constexpr const T& operator[](size_t i) const { return items[i]; }
};

using names = list<const char*>;

// An object an event or call makes: named by the value of its attribute
// named_by, or, when that is null, by the fixed name; of the double kind kind.
// One that is not registered is no test object: only its calls are checked
// by that name, and no "exe" step reaches it.
struct made_object {
  const char* named_by;
  const char* name;
  const char* kind;
  bool registered = true;
};

// What an "exe" step may carry as its first child element.
struct event_word {
  const char* tag;
  names attributes;
  names children;  // "data": step data (engine/step_data.h)
  list<made_object> makes;
};

// What a "chk" step may expect as its first child element: the call and the
// attributes it compares or returns (args), and its child elements.
struct call_word {
  const char* tag;
  names args;
  names children;
  list<made_object> makes;
  bool ends_run = false;  // an expected call after which no step runs
};

struct double_kind {
  const char* name;
  list<event_word> events;
  list<call_word> calls;
};

// An object that exists before the first step.
struct static_object {
  const char* name;
  const char* kind;
};

constexpr bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// The entry of tag in words; a tag that is none of them is no constant, so
// a double that names one fails to build.
template <class word>
constexpr const word& find(list<word> words, const char* tag) {
  for (const word& w : words) {
    if (same(w.tag, tag)) return w;
  }
  throw "not in the vocabulary";
}

constexpr const char* find(names words, const char* name) {
  for (const char* w : words) {
    if (same(w, name)) return w;
  }
  throw "not in the vocabulary";
}

// The step data element every event or call that takes data reads.
inline constexpr const char* DATA[] = {"data"};

// --- test_watch: the watch events and the expected assertion (engine/object.h).
inline constexpr call_word WATCH_CALLS[] = {
    {"ASSERT", {}, {}, {}, true},
    {"_SOCKET", {}, {}, {}},
    {"_SOCKET_PROVIDER", {}, {}, {}},
    {"_WEBSOCKET_LISTENER", {}, {}, {}},
    {"_WEBSOCKET_CONN", {}, {}, {}},
};
inline constexpr double_kind TEST_WATCH = {"test_watch", {}, WATCH_CALLS};

// --- The multiplexer double: takes nothing, is asked nothing.
inline constexpr double_kind TEST_IOMUX = {"test_iomux", {}, {}};

// --- Sockets (doubles/socket_doubles.h).
inline constexpr const char* CREATE_SOCKET_ARGS[] = {"use-ipv6", "ret"};
inline constexpr made_object CREATE_SOCKET_MAKES[] = {{"ret", nullptr, "TestSocket"}};
inline constexpr call_word SOCKET_PROVIDER_CALLS[] = {
    {"CreateSocket", CREATE_SOCKET_ARGS, {}, CREATE_SOCKET_MAKES},
};
inline constexpr double_kind TEST_SOCKET_PROVIDER = {"TestSocketProvider", {}, SOCKET_PROVIDER_CALLS};

inline constexpr event_word SOCKET_EVENTS[] = {
    {"SocketConnectComplete", {}, {}, {}},
    {"SocketClose", {}, {}, {}},
    {"SocketSendResult", {}, {}, {}},
    {"SocketRecvResult", {}, DATA, {}},
};
inline constexpr const char* SOCKET_CONNECT_ARGS[] = {"address"};
inline constexpr const char* SOCKET_RECV_ARGS[] = {"len", "recvPartial"};
inline constexpr call_word SOCKET_CALLS[] = {
    {"Connect", SOCKET_CONNECT_ARGS, {}, {}},
    {"Shutdown", {}, {}, {}},
    {"Send", {}, DATA, {}},
    {"Recv", SOCKET_RECV_ARGS, {}, {}},
};
inline constexpr double_kind TEST_SOCKET = {"TestSocket", SOCKET_EVENTS, SOCKET_CALLS};

// --- The random source (doubles/random_double.h).
inline constexpr const char* RET[] = {"ret"};
inline constexpr call_word RANDOM_CALLS[] = {
    {"GetRandom", RET, {}, {}},
};
inline constexpr double_kind TEST_RANDOM = {"TestRandom", {}, RANDOM_CALLS};

// --- The websocket client driver (doubles/websocket_client_driver.h).
inline constexpr const char* CLIENT_START_ATTRIBUTES[] = {"request-from-uri", "strict"};
inline constexpr made_object CLIENT_START_MAKES[] = {
    {nullptr, "iomux", "test_iomux"},
    {nullptr, "TcpSocketProvider", "TestSocketProvider"},
    {nullptr, "TlsSocketProvider", "TestSocketProvider"},
    {nullptr, "WebsocketClientUser", "TestWebsocketClientUser"},
};
inline constexpr event_word CLIENT_DRIVER_EVENTS[] = {
    {"start", CLIENT_START_ATTRIBUTES, {}, CLIENT_START_MAKES},
};
inline constexpr double_kind TEST_WEBSOCKET_CLIENT = {"TestWebsocketClient", CLIENT_DRIVER_EVENTS, {}};

inline constexpr const char* CLIENT_CONNECT_ATTRIBUTES[] = {"uri"};
inline constexpr const char* CLIENT_SEND_ATTRIBUTES[] = {"text"};
inline constexpr event_word CLIENT_USER_EVENTS[] = {
    {"Connect", CLIENT_CONNECT_ATTRIBUTES, {}, {}},
    {"Close", {}, {}, {}},
    {"Send", CLIENT_SEND_ATTRIBUTES, DATA, {}},
    {"Recv", {}, {}, {}},
};
inline constexpr const char* CLIENT_ERROR_ARGS[] = {"error"};
inline constexpr call_word CLIENT_USER_CALLS[] = {
    {"WebsocketError", CLIENT_ERROR_ARGS, {}, {}},
    {"WebsocketConnectComplete", {}, {}, {}},
    {"WebsocketCloseComplete", {}, {}, {}},
    {"WebsocketSendResult", {}, {}, {}},
    {"WebsocketRecvResult", {}, DATA, {}},
};
inline constexpr double_kind TEST_WEBSOCKET_CLIENT_USER = {"TestWebsocketClientUser", CLIENT_USER_EVENTS,
                                                    CLIENT_USER_CALLS};

// --- The message store's driver and doubles (doubles/msg_store_driver.h,
// listener_doubles.h, fcgi_doubles.h). The service asks the two factories,
// which are no registered objects: their checks name them.
inline constexpr made_object STORE_START_MAKES[] = {
    {nullptr, "iomux", "test_iomux"},
    {nullptr, "IWebsocketListener", "IWebsocketListener", false},
    {nullptr, "IFcgi", "IFcgi", false},
};
inline constexpr event_word STORE_DRIVER_EVENTS[] = {
    {"start", {}, {}, STORE_START_MAKES},
};
inline constexpr double_kind TEST_MSG_STORE = {"test_msg_store", STORE_DRIVER_EVENTS, {}};

inline constexpr made_object LISTENER_CREATE_MAKES[] = {{"ret", nullptr, "WebsocketListener"}};
inline constexpr call_word LISTENER_FACTORY_CALLS[] = {
    {"Create", RET, {}, LISTENER_CREATE_MAKES},
};
inline constexpr double_kind WEBSOCKET_LISTENER_FACTORY = {"IWebsocketListener", {}, LISTENER_FACTORY_CALLS};

inline constexpr const char* LISTENER_ACCEPT_ATTRIBUTES[] = {"conn"};
inline constexpr made_object LISTENER_ACCEPT_MAKES[] = {{"conn", nullptr, "WebsocketConn"}};
inline constexpr event_word LISTENER_EVENTS[] = {
    {"WebsocketListenerAccept", LISTENER_ACCEPT_ATTRIBUTES, {}, LISTENER_ACCEPT_MAKES},
};
inline constexpr double_kind WEBSOCKET_LISTENER = {"WebsocketListener", LISTENER_EVENTS, {}};

inline constexpr const char* CONN_RECV_ATTRIBUTES[] = {"text"};
inline constexpr event_word CONN_EVENTS[] = {
    {"WebsocketRecv", CONN_RECV_ATTRIBUTES, {}, {}},
    {"WebsocketShutdown", {}, {}, {}},
};
inline constexpr call_word CONN_CALLS[] = {
    {"Bind", {}, {}, {}},
};
inline constexpr double_kind WEBSOCKET_CONN = {"WebsocketConn", CONN_EVENTS, CONN_CALLS};

inline constexpr made_object FCGI_CREATE_MAKES[] = {{"ret", nullptr, "Fcgi"}};
inline constexpr call_word FCGI_FACTORY_CALLS[] = {
    {"Create", RET, {}, FCGI_CREATE_MAKES},
};
inline constexpr double_kind FCGI_FACTORY = {"IFcgi", {}, FCGI_FACTORY_CALLS};

inline constexpr made_object FCGI_SOCKET_MAKES[] = {{"ret", nullptr, "FcgiSocket"}};
inline constexpr event_word FCGI_EVENTS[] = {
    {"FcgiSocket", RET, {}, FCGI_SOCKET_MAKES},
};
inline constexpr double_kind FCGI = {"Fcgi", FCGI_EVENTS, {}};

inline constexpr const char* PUTS_ARGS[] = {"str"};
inline constexpr call_word FCGI_SOCKET_CALLS[] = {
    {"PutS", PUTS_ARGS, {}, {}},
    {"Finish", {}, {}, {}},
};
inline constexpr double_kind FCGI_SOCKET = {"FcgiSocket", {}, FCGI_SOCKET_CALLS};

// Every kind, for whoever walks them all (the check, the schema, coverage).
inline constexpr double_kind KINDS_ARRAY[] = {
    TEST_WATCH,      TEST_IOMUX,         TEST_SOCKET_PROVIDER, TEST_SOCKET, TEST_RANDOM,
    TEST_WEBSOCKET_CLIENT, TEST_WEBSOCKET_CLIENT_USER, TEST_MSG_STORE, WEBSOCKET_LISTENER_FACTORY,
    WEBSOCKET_LISTENER, WEBSOCKET_CONN, FCGI_FACTORY, FCGI, FCGI_SOCKET,
};
inline constexpr list<double_kind> KINDS = KINDS_ARRAY;

// The objects built before main (doubles/static_objects.cpp), in their order.
inline constexpr static_object STATIC_OBJECTS_ARRAY[] = {
    {"test_watch", "test_watch"},
    {"test_msg_store", "test_msg_store"},
    {"IRandom", "TestRandom"},
    {"TestWebsocketClient", "TestWebsocketClient"},
};
inline constexpr list<static_object> STATIC_OBJECTS = STATIC_OBJECTS_ARRAY;

// Whether a kind of that name is declared.
constexpr bool is_kind(const char* name) {
  for (const double_kind& k : KINDS) {
    if (same(k.name, name)) return true;
  }
  return false;
}

// The kind of that name, or null.
constexpr const double_kind* find_kind(const char* name) {
  for (const double_kind& k : KINDS) {
    if (same(k.name, name)) return &k;
  }
  return nullptr;
}

// The event and call entries a double takes from, checked at compile time.
constexpr const event_word& event(const double_kind& kind, const char* tag) { return find(kind.events, tag); }
constexpr const call_word& call(const double_kind& kind, const char* tag) { return find(kind.calls, tag); }
constexpr const char* arg(const call_word& call, const char* name) { return find(call.args, name); }
constexpr const char* attribute(const event_word& event, const char* name) { return find(event.attributes, name); }

// Every kind named is declared, and no kind has a tag twice.
constexpr bool well_made() {
  for (const static_object& o : STATIC_OBJECTS) {
    if (!is_kind(o.kind)) return false;
  }
  for (const double_kind& k : KINDS) {
    for (size_t i = 0; i < k.events.size(); ++i) {
      for (const made_object& m : k.events[i].makes) {
        if (!is_kind(m.kind)) return false;
      }
      for (size_t j = 0; j < i; ++j) {
        if (same(k.events[i].tag, k.events[j].tag)) return false;
      }
    }
    for (size_t i = 0; i < k.calls.size(); ++i) {
      for (const made_object& m : k.calls[i].makes) {
        if (!is_kind(m.kind)) return false;
      }
      for (size_t j = 0; j < i; ++j) {
        if (same(k.calls[i].tag, k.calls[j].tag)) return false;
      }
    }
  }
  return true;
}
static_assert(well_made(), "a kind named in the vocabulary is not declared, or a tag is declared twice");

}  // namespace vocabulary
