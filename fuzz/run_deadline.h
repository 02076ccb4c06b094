// A bound on the time of one run of a fuzz target: a run that outlives it is
// a hang, reported as a finding (a message and abort, so that libFuzzer keeps
// the input) even where the run itself is deaf to every signal or spins
// without returning. One watchdog thread per process, started at the first
// run; it allocates nothing, so a fork from another thread stays safe.
#pragma once

// Starts the bound of a run: what names the run in the message.
void run_deadline_start(double seconds, const char* what);
// The run ended in time.
void run_deadline_end();
