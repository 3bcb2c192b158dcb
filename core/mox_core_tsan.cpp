// ThreadSanitizer's options for the daemon, built in only with
// MOX_SANITIZE=thread: reports go to files in the log folder (the daemon runs
// detached), and the daemon goes on after a report so one run finds them all.
extern "C" const char* __tsan_default_options()
{
    return "log_path=/nandflash/log/tsan halt_on_error=0 second_deadlock_stack=1";
}
