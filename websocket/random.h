// The process-wide random source of the websocket client (handshake key and
// mask keys). In the runner its values come from the script ("IRandom").
#pragma once
#include <cstdint>

uint32_t GetRandom();
