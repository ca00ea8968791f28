#!/usr/bin/python3
"""Configuration tool for the TAG protocol on a serial line (Debian's crcmod
computes the frame check: CRC-16/X-25).

  cfg_tool.py frame CMD [HEX]         print the request frame in hex
  cfg_tool.py check HEX               exit 0 when a reply frame's FCS is right
  cfg_tool.py send TTY CMD [HEX]      send a request on a tty, print the reply

CMD is a number (0x15 reads items, 0x01 writes, 0x02 lists the settings,
0x12 reboots); HEX the request data, e.g. items "0011 0000" (tag, length).
"""
import os
import select
import sys
import termios
import time

import crcmod.predefined

x25 = crcmod.predefined.mkCrcFun('x-25')


def frame(cmd, data):
    body = bytes([0x55, 0xAA, 0x55, 0xAA, cmd, len(data) >> 8, len(data) & 0xFF]) + data
    fcs = x25(body)
    return body + bytes([fcs & 0xFF, fcs >> 8])


def reply_ok(r):
    """The reply's FCS covers the head, N', the data and the version text, not the command byte."""
    if len(r) < 9 or r[:4] != b'\xaa\x55\xaa\x55':
        return False
    n = (r[5] << 8) | r[6]
    end = 7 + n + (24 if r[4] == 0x82 else 0)
    if len(r) != end + 2:
        return False
    fcs = x25(r[:4] + r[5:end])
    return r[end] == fcs & 0xFF and r[end + 1] == fcs >> 8


def main(argv):
    if len(argv) >= 2 and argv[0] == 'frame':
        data = bytes.fromhex(argv[2]) if len(argv) > 2 else b''
        print(frame(int(argv[1], 0), data).hex())
        return 0
    if len(argv) == 2 and argv[0] == 'check':
        return 0 if reply_ok(bytes.fromhex(argv[1])) else 1
    if len(argv) >= 3 and argv[0] == 'send':
        fd = os.open(argv[1], os.O_RDWR | os.O_NOCTTY)
        attrs = termios.tcgetattr(fd)
        attrs[3] &= ~(termios.ICANON | termios.ECHO)
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        data = bytes.fromhex(argv[3]) if len(argv) > 3 else b''
        os.write(fd, frame(int(argv[2], 0), data))
        got = b''
        deadline = time.time() + 2
        while time.time() < deadline:
            r, _, _ = select.select([fd], [], [], 0.2)
            if r:
                got += os.read(fd, 2048)
            elif got:
                break
        print(got.hex(' '), 'fcs ok' if reply_ok(got) else 'fcs BAD')
        return 0
    print(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
