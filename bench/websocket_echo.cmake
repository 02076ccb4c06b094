# Websocket echo over loopback against node-ws, with node-ws's own client
# beside it: run by bench/websocket_echo.py, which starts the server.
if(TARGET net)
  add_executable(websocket_echo_bench ${CMAKE_CURRENT_SOURCE_DIR}/websocket_echo_bench.cpp)
  target_link_libraries(websocket_echo_bench PRIVATE net websocket foundation benchmark::benchmark)
  host_hooks(websocket_echo_bench TRACE net_host RANDOM net_host)
endif()
