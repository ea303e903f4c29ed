"""Keeps scripts/bench working: runs it in its smoke mode (1-second runs at one
concurrency; small replies to OP_QUERY, and OP_MSG that Pellux translates for wire-5
members) against the built binaries and checks that every path answered and the table
came out. Never looks at how fast anything was."""

import json
import os
import shutil
import subprocess

import pytest

import harness

BENCH = os.path.join(harness.REPO_ROOT, "scripts", "bench")


def _tools():
    pellux = harness.pellux_binary()
    bin_dir = os.path.join(os.path.dirname(pellux), "bench")
    return pellux, bin_dir


def test_bench_smoke_prints_table(tmp_path):
    pellux, bin_dir = _tools()
    for tool in (pellux, os.path.join(bin_dir, "loadgen"), os.path.join(bin_dir, "canned_backend")):
        if not os.access(tool, os.X_OK):
            pytest.skip("%s is not built (configure with -DPELLUX_BENCH=ON)" % tool)
    if not shutil.which("haproxy"):
        pytest.skip("haproxy is not installed (scripts/bootstrap installs it)")
    results = tmp_path / "results.json"
    proc = subprocess.run(
        ["/usr/bin/python3", BENCH, "--smoke", "--no-build",
         "--build-dir", os.path.dirname(pellux), "--pellux-bin", pellux,
         "--json-out", str(results)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120,
        cwd=harness.REPO_ROOT)
    assert proc.returncode == 0, proc.stderr[-3000:]

    lines = proc.stdout.splitlines()
    assert any(ln.startswith("| shape | conns | direct req/s | haproxy req/s | pellux req/s")
               for ln in lines), proc.stdout
    for shape in ("small", "msg"):
        rows = [ln for ln in lines if ln.startswith("| %s | 16 |" % shape)]
        assert len(rows) == 1, proc.stdout

    data = json.loads(results.read_text())
    cells = data["throughput"]
    assert [(c["shape"], c["conns"]) for c in cells] == [("small", 16), ("msg", 16)]
    for cell in cells:
        for path in ("direct", "haproxy", "pellux"):
            # Every path served requests and none failed; how many is not judged.
            assert cell[path]["errors"] == 0, (path, cell)
            assert cell[path]["rps"] > 0, (path, cell)
