// The wsclient fuzz targets (ws and wss): wsclient's own main (the build
// renames it) runs in process against a loopback server that replays the
// input's bytes through the real socket layer, and what wsclient reports is
// judged against a reading of the bytes of its own (see the .cpp file).
#pragma once
#include <cstddef>
#include <cstdint>

// One run; traps on a finding, aborts on a hang.
void wsclient_loopback_run(const uint8_t* data, size_t size, bool use_tls);
