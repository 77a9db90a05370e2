#!/usr/bin/env python3
"""The one table of bench/run.sh: the main figure of every measurement in the temporary
folder given (exchange.json, firmware.json, stream.md, values.md, startup-table.md)."""
import json, os, re, sys
tmp = sys.argv[1]
rows = []


def add(what, figure, against="", goal=""):
    rows.append((what, figure, against, goal))


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def read(name):
    path = os.path.join(tmp, name)
    return open(path).read() if os.path.exists(path) else ""


if read("exchange.json"):
    ex = {}
    for b in json.loads(read("exchange.json"))["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        kind = b["run_name"].split("/")[0].removeprefix("BM_")
        lat = int(b["run_name"].split("latency_us:")[1].split("/")[0])
        ex[(kind, lat)] = b
    for lat in sorted({l for _, l in ex}):
        s, b = ex.get(("Stack", lat)), ex.get(("Bare", lat))
        if s and b:
            add(f"exchanges, bus latency {lat / 1000:g} ms",
                f"{s['items_per_second']:,.0f}/s, {s['cpu_us_per_exchange']:.1f} µs CPU each",
                f"bare loop {b['items_per_second']:,.0f}/s, {b['cpu_us_per_exchange']:.1f} µs CPU "
                f"(real time ×{s['real_time'] / b['real_time']:.2f})")

if read("firmware.json"):
    for b in json.loads(read("firmware.json"))["benchmarks"][:1]:
        add("firmware upgrade, 256 KB image at 1 ms latency",
            f"{b['upgrade_s']:.2f} s ({b['bytes_per_second'] / 1024:.0f} KB/s)",
            f"protocol minimum {b['minimum_s']:.2f} s ({b['over_minimum_pct']:+.1f} %)")

stream = read("stream.md")
first = [l for l in stream.splitlines() if l.startswith("| 1000 |")]
if first:
    c = cells(first[0])
    add("fast mode, 4 channels at 1000 samples/s, 10 s", f"{c[5]} lost of {c[2]}", f"CPU {c[9]} of one core",
        "none lost")
m = re.search(r"Highest rate without loss: \*\*(\d+) samples/s\*\*", stream)
if stream:
    add("fast mode, highest rate without loss", f"{m.group(1)} samples/s" if m else "none of the rates tried")

for sec in read("values.md").split("### "):
    lines = sec.splitlines()
    data = [l for l in lines if re.match(r"\| \d", l)]
    if not lines or not lines[0].startswith("values") or not data:
        continue
    c = cells(data[0])
    what = lines[0].replace("values: ", "values, ").replace(" readings/s each", "/s")
    lost = max(int(c[1]) - int(c[2]), 0)
    # CPU: the program's own share (the process less the simulation), then the whole process.
    against = f"peak RSS {c[7]}, CPU {c[9]} of one core (with the simulation {c[8]})"
    m = re.match(r"values, (\d+) sensors", what)
    plant = (m and int(m.group(1)) > 64) or "through the broker" in what
    goal = f"none lost, ≤ {20 if plant else 16} MB, ≤ 10 %"
    p99 = re.search(r"p99 ([\d.]+ ms)", sec)
    pub = re.search(r"publisher thread ([\d.]+ %)", sec)
    if "through the broker" in what:
        against += f", publisher thread {pub.group(1) if pub else '?'}, p99 latency {p99.group(1) if p99 else '?'}"
        goal = "none lost at the subscriber, p99 ≤ 20 ms, ≤ 20 MB, ≤ 15 %"
    if "fast mode" in what or "down" in what:
        goal = "none lost at the subscriber" if "through the broker" in what else "none lost"
    add(what, f"{lost} lost, {c[3]} missed ticks, {c[4]} starved", against, goal)

startup = [cells(l) for l in read("startup-table.md").splitlines() if l.startswith("| `")]
ref = next((c for c in startup if c[0].startswith("`jq")), None)
for c in startup:
    if c is ref:
        continue
    against = f"×{c[5]} of jq --version ({ref[1]} ms, {ref[4]} MB)" if ref else ""
    add(f"start-up {c[0]}", f"{c[1]} ms wall (median), {c[3]} ms CPU, peak RSS {c[4]} MB", against,
        "≤ 1.5 × jq, ≤ 6 MB")

print("### Summary\n")
print("| measured | figure | against | goal |")
print("|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")
