#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from what simulated sensors answer.

    python3 fuzz/make_seeds.py <build-dir>

Runs orva-sim commands with -vvv, takes the exchanges from the packet log
("<<<" requests, ">>>" answers) and writes them in each target's input form
(fuzz/fuzz_support.h, FuzzBus): per answer its status, its length and its
payload. The seeds are committed; run this again only to renew them.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
sim = os.path.join(build, "orva-sim")
corpus = os.path.join(root, "fuzz", "corpus")

line_re = re.compile(r"(<<<|>>>) \[\d+\] (?:addr: \d+, )?(cmd|status): (\d+) .*?seq: (\d+), len: \d+, data: \[([\d ]*)\]")


def exchanges(args, scenario=None):
    """(command, answer status, answer payload) of every exchange of one run."""
    env = dict(os.environ)
    with tempfile.TemporaryDirectory() as state:
        env["ORVA_SIM_STATE"] = state
        if scenario is not None:
            path = os.path.join(state, "scenario.json")
            with open(path, "w") as f:
                json.dump(scenario, f)
            env["ORVA_SIM_SCENARIO"] = path
        out = subprocess.run([sim, "-vvv", *args], env=env, capture_output=True, text=True, timeout=60)
    result, cmd = [], None
    for line in out.stderr.splitlines():
        m = line_re.search(line)
        if not m:
            continue
        data = [int(b) for b in m.group(5).split()]
        if m.group(1) == "<<<":
            cmd = int(m.group(3))
        elif cmd is not None:
            result.append((cmd, int(m.group(3)), data))
            cmd = None
    return result


def answers(ex, cmds):
    out = bytearray()
    for cmd, status, data in ex:
        if cmd in cmds:
            out += bytes([status & 0x1F, len(data)]) + bytes(data)
    return bytes(out)


def crc8(data):
    reg = 0xFF
    for b in data:
        reg ^= b
        for _ in range(8):
            reg = ((reg << 1) ^ 0x2F) & 0xFF if reg & 0x80 else (reg << 1) & 0xFF
    return reg ^ 0xFF


def write(target, name, data):
    d = os.path.join(corpus, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


ident = (1, 4, 5)
climate = exchanges(["--serial", "100234", "info"])
vibe = exchanges(["--serial", "100517", "info"])
write("identification", "climate", answers(climate, ident))
write("identification", "vibration", answers(vibe, ident))
boot = {"sensors": [{"preset": "climate", "serial": 3001, "firmware": {"desc": "", "print_number": 7}}]}
write("identification", "climate-empty-desc", answers(exchanges(["info"], boot), ident))

write("events", "power-up", answers(exchanges(["--serial", "100234", "evbuf"]), (3,)))
paged = {"sensors": [{"preset": "climate", "serial": 3002, "events_per_page": 2, "equal_stamps": True}],
         "timeline": [{"at_ms": 0, "event": "bus_error", "path": "/dev/hidraw0", "status": 12,
                       "error1": 2, "error2": 4096, "recover_ms": 100}]}
write("events", "pages-of-two-bus-error", answers(exchanges(["evbuf"], paged), (3,)))

cur = exchanges(["--serial", "100234", "value", "--count", "2"])
write("readings", "climate-current", bytes([3]) + answers(cur, (9,)))
fast = exchanges(["--serial", "100517", "value", "--fast", "--count", "30"])
write("readings", "vibration-fast", bytes([4]) + answers(fast, (10,)))

# Packets: the wire forms of the answers and requests seen above.
for i, (cmd, status, data) in enumerate(climate[:4] + fast[-3:]):
    body = bytes([1, (status & 0x1F) | (0x20 if data else 0), len(data)]) + bytes(data)
    write("packet", f"answer-{i}", (body + bytes([crc8(body)])).ljust(64, b"\0"))
req = bytes([1, 0x20 | 4 | (2 << 6), 3, 0, 56, 0])
write("packet", "request-description", req + bytes([crc8(req)]))
write("packet", "short", bytes([1, 0x40]))

# Codec: the description object (chunks joined) read by a compact-dictionary parse
# after its fixed fields, and by other operations.
desc = bytearray()
for cmd, status, data in climate:
    if cmd == 4:
        desc += bytes(data[2:])
fixed = 13  # lead, minor, major, print number, number, hw config, production data
ops_fixed = bytes([0, 1, 1, 1, 1, 0, 1])
pstring = 4
dict_op = 15
write("codec", "description-dict", bytes([len(ops_fixed) + 3]) + ops_fixed + bytes([pstring, dict_op, 4]) + bytes(desc))
write("codec", "mixed-ops", bytes([8, 2, 5, 5, 7, 6, 0x38, 0x2b, 0x1c]) + "Temp °C\xff".encode("utf-8", "surrogateescape") + bytes(desc[:20]))
print("seeds written to", corpus)
