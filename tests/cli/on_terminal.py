"""Runs a command with its standard output and error on a new pseudo-terminal, its standard
input empty, and prints what the terminal received (line ends as the terminal sends them,
"\\r\\n"); exits with the command's exit code.

    python3 on_terminal.py COMMAND ARGS...
"""
import os
import subprocess
import sys

leader, follower = os.openpty()
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=follower, stderr=follower)
os.close(follower)
received = b""
while True:
    try:
        chunk = os.read(leader, 4096)
    except OSError:   # EIO: the command closed its end of the terminal
        break
    if not chunk:
        break
    received += chunk
sys.stdout.buffer.write(received)
sys.exit(child.wait())
