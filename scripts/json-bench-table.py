#!/usr/bin/env python3
"""The tokenizer's speed beside its peers, as a Markdown table.

Runs json_bench once with interleaved repetitions (so that a slow spell of a
shared machine falls on every benchmark alike), takes the median time of
each, and prints kel_json's speed as a multiple of the peer's (peer time
divided by kel_json's time: above 1 is faster).

    scripts/json-bench-table.py [BENCH] [--repetitions N] [--cpu C] [--cpu-time]

BENCH defaults to build/release/bench/json_bench; --cpu pins the run to one
core with taskset; --cpu-time takes the process's CPU time instead of the
wall-clock time, for a machine so busy that the benchmark waits for its core.
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys

DOCS = ["config", "strings", "numbers", "uniform"]


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    flags = set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    break
    except OSError:
        pass
    # The tokenizer's own choice, from the same instruction sets.
    if {"avx512f", "avx512bw", "avx512vbmi", "pclmulqdq"} <= flags:
        path = "64-byte (AVX-512) path"
    elif {"avx2", "pclmulqdq"} <= flags:
        path = "32-byte (AVX2) path"
    else:
        path = "16-byte path"
    return f"{model}, {os.cpu_count()} cores, the tokenizer's {path}"


def run(bench, repetitions, cpu, clock):
    cmd = [bench, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
           "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.2",
           "--benchmark_filter=^(SkipTop|WalkAll|Floor/skip_blocks|Floor/token_ends|Short|ShortSkip|List)/|^BM_ParsePosition$"]
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        times.setdefault(b["run_name"], []).append(b[clock])
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench", nargs="?", default="build/release/bench/json_bench")
    ap.add_argument("--repetitions", type=int, default=9)
    ap.add_argument("--cpu", type=int)
    ap.add_argument("--cpu-time", action="store_true")
    args = ap.parse_args()
    t = run(args.bench, args.repetitions, args.cpu, "cpu_time" if args.cpu_time else "real_time")

    def ratio(peer, ours):
        if peer not in t or ours not in t:
            return "–"
        return f"{t[peer] / t[ours]:.2f}"

    def ns(name):
        return f"{t[name]:.1f}" if name in t else "–"

    clock = "CPU time" if args.cpu_time else "wall-clock time"
    print(f"Machine: {machine()}; medians of {args.repetitions} interleaved repetitions "
          f"({clock}).")
    print()
    print("| kel_json ÷ peer (speed) | " + " | ".join(DOCS) + " |")
    print("|---|" + "---|" * len(DOCS))
    rows = [
        ("skip ÷ simdjson on-demand skip", "SkipTop/simdjson_ondemand/{}", "SkipTop/kel_json/{}"),
        ("walk ÷ simdjson on-demand raw walk", "WalkAll/simdjson_ondemand/{}",
         "WalkAll/kel_json/{}"),
        ("walk ÷ jsmn (parent links)", "WalkAll/jsmn/{}", "WalkAll/kel_json/{}"),
        ("floor of skipping ÷ simdjson skip", "SkipTop/simdjson_ondemand/{}",
         "Floor/skip_blocks/{}"),
        ("floor of walking ÷ simdjson raw walk", "WalkAll/simdjson_ondemand/{}",
         "Floor/token_ends/{}"),
        ("16-byte path: skip ÷ simdjson on-demand skip", "SkipTop/simdjson_ondemand/{}",
         "SkipTop/kel_json_16/{}"),
        ("16-byte path: walk ÷ simdjson on-demand raw walk", "WalkAll/simdjson_ondemand/{}",
         "WalkAll/kel_json_16/{}"),
    ]
    for label, peer, ours in rows:
        print(f"| {label} | " + " | ".join(ratio(peer.format(d), ours.format(d)) for d in DOCS)
              + " |")
    print()
    print("| short texts (ns) | kel_json | jsmn (parent links) |")
    print("|---|---|---|")
    print(f"| 512 varied documents of 8–64 bytes, per document | {ns('Short/kel_json')} | "
          f"{ns('Short/jsmn')} |")
    print(f"| the same documents skipped (one container each) | {ns('ShortSkip/kel_json')} | |")
    print(f"| the documents on the 16-byte path: walked / skipped | {ns('Short/kel_json_16')} / "
          f"{ns('ShortSkip/kel_json_16')} | |")
    print(f"| `[ FL FR FC LFE RL RR ]`: kel_audio_parse_position / jsmn tokenizing | "
          f"{ns('BM_ParsePosition')} | {ns('List/jsmn')} |")
    print(f"| the same list, kel_json's tokens alone | {ns('List/kel_json')} | |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
