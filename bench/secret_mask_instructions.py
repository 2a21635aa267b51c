#!/usr/bin/env python3
"""Instructions of one masking of each text of bench/secret_mask, counted by callgrind inside the mask call alone
(the texts and key lists are made outside it), for the mask and its earlier versions, in one run: a table of each
case's count, its ratio to the plain text of the same keys, and its ratio to the earlier versions. Counts do not
depend on the machine's load, so the table tells apart what timings on a shared machine cannot.

Usage: bench/secret_mask_instructions.py [build-dir] [filter-regex]
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
FILTER = re.compile(sys.argv[2]) if len(sys.argv) > 2 else None
BENCH = os.path.join(BUILD, "bench_secret_mask")
# The functions whose instructions are counted, one call each (a benchmark of min_time 0 runs one iteration).
CALLS = {
    "mask": "corvane::gateway::SecretMask::mask*",
    "previous": "corvane::bench::mask_before::previous::mask_secrets*",
    "closed_form": "corvane::bench::mask_before::current::mask_secrets*",
}


def names():
    out = subprocess.run([BENCH, "--benchmark_list_tests"], check=True, capture_output=True, text=True).stdout
    return [n for n in out.split() if FILTER is None or FILTER.search(n)]


def count(name):
    which = name.rsplit("/", 1)[1]
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        f"--toggle-collect={CALLS[which]}", BENCH, f"--benchmark_filter=^{re.escape(name)}$",
                        "--benchmark_min_time=0"], check=True, capture_output=True)
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
    raise RuntimeError(f"no count for {name}")


def main():
    tests = names()
    with concurrent.futures.ThreadPoolExecutor(max_workers=int(os.environ.get("JOBS", "4"))) as pool:
        counts = dict(zip(tests, pool.map(count, tests)))
    rows = {}
    for name, n in counts.items():
        _, kind, case, keys, which = name.split("/")
        rows.setdefault((kind, keys, case), {})[which] = n
    print(f"{'keys':<16}{'n':>4} {'case':<22}{'mask':>12}{'x plain':>9}{'previous':>12}{'x prev':>8}"
          f"{'closed':>12}{'x closed':>9}")
    for (kind, keys, case), row in rows.items():
        plain = rows.get((kind, keys, "plain"), {}).get("mask")
        mask = row.get("mask")
        prev = row.get("previous")
        closed = row.get("closed_form")
        ratio = lambda a, b: f"{a / b:.2f}" if a and b else "-"
        print(f"{kind:<16}{keys.split(':')[1]:>4} {case:<22}{mask or 0:>12}{ratio(mask, plain):>9}{prev or 0:>12}"
              f"{ratio(mask, prev):>8}{closed or 0:>12}{ratio(mask, closed):>9}")


if __name__ == "__main__":
    main()
