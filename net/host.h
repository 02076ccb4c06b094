// The hooks a production program gives the websocket client and the socket
// layer (host/trace.h, websocket/random.h): trace lines to standard error,
// assertions that print and abort, GetRandom from the kernel. Settings here.
#pragma once
#include <cstdint>

constexpr int HOST_TRACE_OFF = 0;  // nothing (the default)
constexpr int HOST_TRACE_ON = 1;   // every trace line of the client and the socket layer

void host_set_trace_level(int level);

// Called with each value GetRandom returns (null: nothing, the default);
// wsclient's recorder writes them into its script.
void host_set_random_listener(void (*listener)(uint32_t value));
