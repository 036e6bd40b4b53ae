#!/usr/bin/env python3
"""What a user writes instead: a pyserial loop that sends each command and reads at least
one byte of reply.   pyserial_feed.py COMMAND-FILE DEVICE"""
import sys

import serial

with open(sys.argv[1], "rb") as f:
    data = f.read()
port = serial.Serial(sys.argv[2], timeout=30)
port.reset_input_buffer()
commands = data[3:].split(b"~")[:-1]  # the part after the last terminator is not sent
for command in commands:
    port.write(command + b"~")
    if not port.read(1):
        sys.exit(3)
    port.read(port.in_waiting)  # the rest of what has arrived, as one read would take
port.close()
