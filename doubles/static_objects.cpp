// The four objects that exist before main. They are defined here, in one
// translation unit of the runner, because C++ constructs the statics of a
// translation unit in the order of their definitions: "test_watch" must be
// registered first, then "test_msg_store", "IRandom" and "TestWebsocketClient".
#include "doubles/random_double.h"
#include "doubles/msg_store_driver.h"
#include "doubles/websocket_client_driver.h"
#include "engine/object.h"

test_watch the_test_watch;
test_msg_store the_test_msg_store;
TestRandom the_random_source;
TestWebsocketClient the_websocket_client_driver;
