// The narrow door from the code under test (and the foundations) to whatever
// runs it: trace lines and the assertion path. In the runner both go to the
// test engine; another host can link its own implementation of these two.
#pragma once

// One trace line (at most 1999 characters; longer texts are cut).
void trace_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A broken invariant or a misuse of the code under test. Never returns.
[[noreturn]] void ASSERT(const char* text);

// Ends the process at once with status, from a state the code under test
// cannot continue in. The host keeps what it wrote so far readable.
[[noreturn]] void trace_exit(int status);
