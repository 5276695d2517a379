#!/usr/bin/env python3
"""Ports below the kernel's ephemeral range, where no socket of another
process can be handed one of them while the program starts.

  bench/free_ports.py N   prints N free ports on one line
"""
import socket
import sys

# The program's own defaults, which a room on this machine may be using.
TAKEN = (80, 443, 47800, 47801, 47802)


def free_ports(wanted):
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    found = []
    for port in range(low - 1, 1024, -1):
        if len(found) == wanted:
            break
        if port in TAKEN:
            continue
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
            found.append(port)
        except OSError:
            pass
    if len(found) < wanted:
        sys.exit("no free ports below the kernel's ephemeral range")
    return found


if __name__ == "__main__":
    print(*free_ports(int(sys.argv[1])))
