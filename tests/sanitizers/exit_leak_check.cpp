// Leak check for an AddressSanitizer build of pellux, linked with -Wl,--wrap=_exit.
//
// Pellux always ends with _exit (start-up failures, shutdown, hand-over), so the leak
// check that LeakSanitizer runs from atexit never happens. Every _exit call of pellux's
// own code comes here first and runs that check while the other threads are still
// running: what they hold is reachable from their stacks and is not counted. A leak
// ends the process the way LeakSanitizer's options say (abort_on_error, exitcode).
//
// The child between fork and exec is skipped: it has one thread of the parent's many,
// so memory the others referenced would look leaked.
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

namespace {
const pid_t gProcess = ::getpid();
}

extern "C" [[noreturn]] void __real__exit(int status);

extern "C" [[noreturn]] void __wrap__exit(int status) {
    if (::getpid() == gProcess) __lsan_do_leak_check();
    __real__exit(status);
}
