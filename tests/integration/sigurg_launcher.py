"""Starts a command the way a service launcher would and reports, as one JSON
line, the command's exit status, the sender of the first SIGURG that reaches
this process (the proxy's start-up notification) and the signals that sender
was catching at that moment (the SigCgt mask of /proc/<pid>/status, in hex).

    sigurg_launcher.py [--subreaper] TIMEOUT_SECONDS COMMAND [ARGS...]

With --subreaper, orphaned descendants are re-parented to this process rather
than to process 1, as under a service manager or a container init.
"""

import ctypes
import json
import os
import signal
import subprocess
import sys

PR_SET_CHILD_SUBREAPER = 36


def main():
    args = sys.argv[1:]
    if args[0] == "--subreaper":
        args = args[1:]
        if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            sys.exit("prctl: %s" % os.strerror(ctypes.get_errno()))
    timeout = float(args[0])
    cmd = args[1:]
    # Blocked before the child starts, so a notification that comes early stays pending.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGURG})
    # The child's output does not go to this process's pipe: a detached process
    # keeps its standard descriptors open for its whole life.
    child = subprocess.Popen(
        cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGURG}))
    status = child.wait(timeout)
    info = signal.sigtimedwait({signal.SIGURG}, timeout)
    caught = None
    if info:
        try:
            with open("/proc/%d/status" % info.si_pid) as f:
                caught = next(ln for ln in f if ln.startswith("SigCgt:")).split()[1]
        except (OSError, StopIteration):
            pass
    print(json.dumps({"launcher": os.getpid(), "child": child.pid, "status": status,
                      "urg_from": info.si_pid if info else None, "urg_sender_caught": caught}),
          flush=True)


if __name__ == "__main__":
    main()
