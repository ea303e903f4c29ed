#!/usr/bin/python3
"""Runs a command in a mount namespace of its own in which /etc/hosts and
/etc/resolv.conf are the given files, so that the C library's resolver of that
command (and only of that command) asks a test's name server:

    resolver_ns_launcher.py HOSTS_FILE RESOLV_FILE COMMAND [ARGS...]

The command keeps this process's pid (unshare and the shell exec it), so
signals sent to it reach the command itself. Needs root (or a user namespace).
"""

import os
import sys

SCRIPT = 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && shift 2 && exec "$@"'


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "--",
                          "/bin/sh", "-c", SCRIPT, "sh"] + sys.argv[1:])


if __name__ == "__main__":
    main()
