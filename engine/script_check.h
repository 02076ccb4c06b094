// "-check": reads scripts, and the scripts they include, as a run would find
// them, without running anything or writing any file, and tells what a run
// would trip on (errors) or silently ignore (warnings) in the compiler-style
// diagnostic form of the runner. What the doubles take is their vocabulary
// (doubles/vocabulary.h) and what step data hold is the decoder's table
// (engine/step_data.h), so the check and the run cannot drift apart.
#pragma once
#include <cstdio>

// Checks the scripts as one run's queue: an object one of them makes is
// known in the ones after it, and an expected assertion ends them all.
// Diagnostics go to err; a clean queue prints nothing. Returns 1 when any
// error was found, else 0 (warnings alone included).
int check_scripts(const char* const* paths, int count, FILE* err);
