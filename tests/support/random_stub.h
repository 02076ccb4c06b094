// A scripted random source for unit tests of code that draws GetRandom
// values: each draw takes the next queued value (0 when none is queued).
#pragma once
#include <cstdint>
#include <deque>

extern std::deque<uint32_t> random_values;
// Draws since the test last reset it.
extern int random_draws;
