// Crash log: on SIGSEGV write a stack trace to "./backtrace.log" (the
// program's working directory) and end with status 1, so the supervisor
// restarts the program.
#pragma once

void mox_backtrace_init();
// The handler itself, exposed for tests.
void DebugBacktrace(int signo);
