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

# Catalogue, package, metadata and key seeds: written here, not taken from the simulator.
catalogue = {
    "version": 1, "modified": "2026-11-02T10:00:00+01:00",
    "models": {
        "climate3": {"name": "Orva Climate 3", "description": "Temperature, humidity and pressure",
                     "channels": {"t": {"name": "Temperature", "unit": "°C", "resolution": "0.01", "sensor": "SHT"},
                                  "p": {"name": "Pressure", "unit": "hPa"}},
                     "firmware": {"number": 212, "variants": [
                         {"version": "1.5", "state": "approved", "url": "https://example.invalid/fw/climate-1.5.zip",
                          "filename": "climate-1.5.zip", "git": "1a2b3c", "compatible_print_numbers": [42, 43]},
                         {"version": "1.10", "state": "internal"},
                         {"version": "1.4"}]}},
        "vibe4": {"name": "Orva Vibe 4", "firmware": {"number": 217}},
        "probe": {"name": "Orva Probe 1"},
    },
}
write("catalogue", "two-models", json.dumps(catalogue, ensure_ascii=False).encode())
write("catalogue", "minimal", b'{"models":{}}')
write("catalogue", "wrong-state", b'{"models":{"a":{"name":"A","firmware":{"number":1,"variants":[{"version":"2.0","state":null}]}}}}')
write("catalogue", "number-too-large", b'{"models":{"a":{"name":"A","firmware":{"number":65536}}},"version":null}')

import base64
import hashlib
import io
import zipfile

image = bytes((i * 7 + 3) & 0xFF for i in range(300))
body = bytes([1, 212, 0, 1, 0, 5, 0]) + len(image).to_bytes(4, "little") + hashlib.sha256(image).digest() + bytes([7]) + b"release"
sig = bytes(range(1, 65))  # r, s least significant byte first: not a real signature
desc = body + sig
rs = sig[31::-1] + sig[63:31:-1]
metadata = {"desc": {"type": 1, "length": len(body), "signature": base64.b64encode(rs).decode(),
                     "application": {"version": 1, "sw_number": 212, "sw_version": "1.5", "serial_number": 0,
                                     "print_number": 42, "hw_config": 1,
                                     "sha256": base64.b64encode(hashlib.sha256(image).digest()).decode()}},
            "image": {"size": len(image), "crc32": 0, "encrypted": False, "iv": ""}}
write("firmware_metadata", "full", json.dumps(metadata).encode())
write("firmware_metadata", "types-wrong", b'{"desc":{"type":-1,"application":{"sha256":"not base64!"}},"image":[]}')


def package(entries, method):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=method) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = method
            z.writestr(info, data)
    return buf.getvalue()


meta_text = json.dumps(metadata).encode()
write("firmware_package", "stored", package([("application.dsc", desc), ("application.dat", image),
                                             ("application.json", meta_text)], zipfile.ZIP_STORED))
write("firmware_package", "deflated", package([("application.dsc", desc), ("application.dat", image),
                                               ("application.json", meta_text)], zipfile.ZIP_DEFLATED))
write("firmware_package", "no-metadata", package([("application.dsc", desc), ("application.dat", image)], zipfile.ZIP_STORED))
write("firmware_package", "image-missing", package([("application.dsc", desc[:40])], zipfile.ZIP_STORED))

ec_public = b"""-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEIBWS/VaBGsjXInJVhOiP4XJignB1
mb92y2bObFqsDjBEHdSi1Wg0huwKZvgN1UfNXN8yIGh5CNQvKUzFo/gKrw==
-----END PUBLIC KEY-----
"""
ed_public = b"""-----BEGIN PUBLIC KEY-----
MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=
-----END PUBLIC KEY-----
"""
write("keys", "ec-public", ec_public)
write("keys", "ed25519-public", ed_public)
write("keys", "not-base64", b"-----BEGIN PUBLIC KEY-----\n****\n-----END PUBLIC KEY-----\n")

# The command line (targets/cli.cpp): a header byte, then words; here each word
# raw (0xF4, its length, its bytes), or "@n" for file n of the run's sandbox
# (0xE0 + n), so that the seeds keep their meaning when the tree gains words.
def cli(name, args, stdin=0, no_color=True, stdout=0, long=False, full=False):
    out = bytearray([(stdin & 3) | (4 if no_color else 0) | ((stdout & 3) << 3) | (0x20 if long else 0)
                     | (0x40 if full else 0)])
    for a in args:
        if re.fullmatch(r"@\d+", a):
            out.append(0xE0 + int(a[1:]))
            continue
        b = a.encode()
        assert len(b) < 256 and b"/" not in b and b"\0" not in b, a
        out += bytes([0xF4, len(b)]) + b
    write("cli", name, bytes(out))


USER, CALIBRATION, KEY, PUBLIC_KEY, GARBAGE, EMPTY, DIR, MISSING, NEW_IN_DIR, NULL, ZERO, LINK, OUT, HERE, UP, NO_DIR = (
    f"@{i}" for i in range(16))
cli("help", [])
cli("help-of-a-group", ["config", "--help"])
cli("version", ["--version"])
cli("completion-candidates", ["config", "--generate-bash-completion"])
cli("completion-bash", ["completion", "--bash"])
cli("udev", ["udev"])
cli("doctor", ["doctor", "--rules-dir", DIR])
cli("doctor-json-rules-of-odd-files", ["doctor", "--format", "json", "--rules-dir", HERE, "--rules-dir", MISSING,
                                       "--rules-dir", NULL])
cli("list", ["list"])
cli("list-extended-json", ["--pretty", "list", "-e", "--format", "json"])
cli("info-json-coloured", ["--force-color", "-s", "100517", "info", "--format", "json"], no_color=False)
cli("info-no-usb", ["info", "--no-usb"])
cli("discover", ["--internal", "discover"])
cli("reset", ["-s", "100234", "reset", "-c", "0"])
cli("value", ["-s", "100234", "value"])
cli("value-average-raw", ["value", "-c", "3", "-i", "1ms", "--avg", "--raw", "--ct", "1ms"])
cli("value-endless", ["-vv", "value", "-c", "-1", "--every", "1ms", "--format", "json", "-q"], full=True)
cli("value-fast", ["-s", "100517", "value", "--fast", "--count", "5"])
cli("value-to-full-disk", ["value", "-c", "-1", "-i", "1ms"], stdout=3)
cli("value-fast-reader-gone", ["-s", "100517", "value", "--fast", "-c", "-1"], stdout=2, full=True)
cli("values-all", ["values", "-a"], full=True)
cli("values-listed", ["values", "-s", "100517+F", "-s", "100234+5ms", "-s", "100517+9223372037s", "-q"], full=True)
cli("values-exit-after", ["--internal", "--exit-after", "1ns", "values", "--all"])
cli("values-mqtt-no-address", ["values", "--all", "--mqtt", "broker", "--mqtt-discovery", "--mqtt-queue", "0"])
cli("values-mqtt-companion-alone", ["values", "--all", "--mqtt-discovery=ha", "--no-stdout"], full=True)
cli("evbuf", ["-s", "100517", "evbuf", "-r", "--format", "json"])
cli("config-read-user-to-file", ["config", "read-user", "-o", OUT])
cli("config-read-calibration-checked", ["config", "rc", "--pub", PUBLIC_KEY, "--output", NEW_IN_DIR], long=True)
cli("config-write-user-file", ["-s", "100234", "config", "write-user", "--input", USER], long=True)
cli("config-write-user-stdin", ["config", "wu", "--pw", "secret"], stdin=2, long=True)
cli("config-write-user-nothing", ["config", "wu"], stdin=1)
cli("config-write-user-bracket-argument", ["config", "write-user", "[1,2]"])
cli("config-write-calibration-signed", ["config", "wc", "-i", CALIBRATION, "--priv", KEY, "--lock", "x"], long=True)
cli("config-write-calibration-garbage-key", ["config", "wc", "--priv", GARBAGE], stdin=3)
cli("firmware-check", ["firmware", "check"], long=True)
cli("firmware-upgrade", ["--no-progress-bar", "-s", "100234", "firmware", "upgrade"], long=True)
cli("firmware-bootloader", ["--internal", "-s", "100517", "firmware", "bootloader"], long=True)
cli("signature-create", ["signature", "create", NEW_IN_DIR])
cli("signature-create-existing", ["signature", "c", "-f", HERE])
cli("signature-create-missing-dir", ["signature", "c", NO_DIR])
cli("mistyped-command", ["valeu"])
cli("bad-count", ["value", "--count", "x"])
cli("bad-duration", ["--exit-after", "soon", "value"])
cli("ft4222", ["--ft4222-loc", "0x10", "ft4222"])
cli("no-sensor", ["-p", "1-9:1.0", "info"])
cli("options-end", ["-s", "100234", "--", "value", "-c", "2", "--", "-q"])

print("seeds written to", corpus)
