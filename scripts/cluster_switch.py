#!/usr/bin/env python3
"""The switch of a cluster whose hosts are a fixed delay apart (scripts/cluster.sh up N --delay).

Makes one TAP device per name given, writes the ready file, then forwards each Ethernet frame
that arrives on one port to the port of its destination (learned from the frames' sources;
unknown and broadcast ones to every other port) once the delay has passed since it arrived.
The kernel's own delay (tc netem) is not in every kernel; this one needs only /dev/net/tun.
Frames leave in the order they came, each at its due time, so the delay adds to every hop
between two hosts exactly once. Runs until it is killed; the devices go with it.
"""
import argparse
import collections
import ctypes
import fcntl
import os
import select
import struct
import time

TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000
PR_SET_TIMERSLACK = 29


def open_tap(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TAP | IFF_NO_PI))
    os.set_blocking(fd, False)
    return fd


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-us", type=int, required=True)
    parser.add_argument("--ready", required=True, help="file written once the devices exist")
    parser.add_argument("names", nargs="+")
    args = parser.parse_args()
    # Wake-ups on time, not up to 50 us late (the default timer slack).
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_TIMERSLACK, 1000, 0, 0, 0)
    ports = [open_tap(name) for name in args.names]
    with open(args.ready, "w") as ready:
        ready.write("%d\n" % os.getpid())
    delay = args.delay_us / 1e6
    where = {}  # MAC address -> port
    due = collections.deque()  # (time, port, frame), in arrival order, so in order of time
    while True:
        timeout = max(0.0, due[0][0] - time.monotonic()) if due else None
        readable, _, _ = select.select(ports, [], [], timeout)
        now = time.monotonic()
        for fd in readable:
            while True:
                try:
                    frame = os.read(fd, 65536)
                except BlockingIOError:
                    break
                if len(frame) < 14:
                    continue
                where[frame[6:12]] = fd
                target = where.get(frame[0:6])
                if target is not None and not frame[0] & 1:
                    due.append((now + delay, target, frame))
                else:
                    for other in ports:
                        if other != fd:
                            due.append((now + delay, other, frame))
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, fd, frame = due.popleft()
            try:
                os.write(fd, frame)
            except OSError:
                pass  # a device that is down drops the frame, as a cable would


if __name__ == "__main__":
    main()
