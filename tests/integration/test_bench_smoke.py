"""Keeps scripts/bench working: runs it in its smoke mode (1-second runs at one
concurrency; small replies to OP_QUERY, and OP_MSG that Pellux translates for wire-5
members) against the built binaries and checks that every path answered and the table
came out. Never looks at how fast anything was."""

import importlib.machinery
import importlib.util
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
    # The smoke run stays short: nothing runs under valgrind.
    assert data["callgrind"] == [] and data["locks"] == {}, data
    cells = data["throughput"]
    assert [(c["shape"], c["conns"]) for c in cells] == [("small", 16), ("msg", 16)]
    for cell in cells:
        for path in ("direct", "haproxy", "pellux"):
            # Every path served requests and none failed; how many is not judged.
            assert cell[path]["errors"] == 0, (path, cell)
            assert cell[path]["rps"] > 0, (path, cell)


def _bench_module():
    loader = importlib.machinery.SourceFileLoader("bench_script", BENCH)
    spec = importlib.util.spec_from_loader("bench_script", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def _cost(per_haproxy, per_pellux):
    return {"ir": [0, 0], "ir_per_request": per_haproxy}, \
        {"ir": [0, 0], "ir_per_request": per_pellux}


def _cg(shape, conns, haproxy, pellux):
    h, p = _cost(haproxy, pellux)
    return {"shape": shape, "conns": conns, "requests": [500, 10000], "haproxy": h, "pellux": p}


def _sc(shape, haproxy, pellux):
    return {"shape": shape, "conns": 16, "requests": 20000, "tool": "perf stat",
            "haproxy": {"per_request": haproxy, "top": [["sendto", 2.0]]},
            "pellux": {"per_request": pellux, "top": [["recvfrom", 2.0]]}}


def _line(text, start):
    found = [ln for ln in text.splitlines() if ln.startswith(start)]
    assert len(found) == 1, text
    return found[0]


# (small at 16 connections: haproxy, pellux; batch at 16: pellux; syscalls small and
# batch: (haproxy, pellux); locks per request and the threads that served requests) ->
# the verdicts of the four cost lines.
@pytest.mark.parametrize("small,batch,syscalls,locks,verdicts", [
    ((10000, 9000), 21999, ((5.5, 5.0), (6.5, 6.0)), (0.0, 2), ("met",) * 4),
    ((10000, 10001), 22001, ((5.5, 5.6), (6.5, 6.0)), (0.02, 2), ("missed",) * 4),
    # Only the 16-connection figures are judged; a cheap 1-connection run changes nothing.
    ((10000, 10000), 22000, ((5.5, 5.5), (6.5, 6.6)), (-0.004, 2),
     ("met", "met", "missed", "met")),
    ((10000, 10000), 22000, ((5.5, 5.5), (6.5, 6.5)), (0.0, 1), ("met",) * 4),
])
def test_bench_cost_targets(small, batch, syscalls, locks, verdicts):
    bench = _bench_module()
    cg = [_cg("small", 1, 1, 100000), _cg("small", 16, *small),
          _cg("batch", 1, 1, 1), _cg("batch", 16, 5000, batch)]
    sc = [_sc("small", *syscalls[0]), _sc("batch", *syscalls[1])]
    lk = {"requests": [500, 5000], "io_threads": 2, "conns": 4, "shape": "small",
          "rows": [], "per_request": locks[0],
          "request_threads": [{"thread": 2 + i, "ir_per_request": 2000.0}
                              for i in range(locks[1])]}
    text = bench.target_lines([], [], cg, sc, lk)
    lines = [
        _line(text, "- Instructions per request at 16 connections ≤ haproxy's (1-document"),
        _line(text, "- Instructions per request at 16 connections ≤ 22,000 for the "
                    "100-document"),
        _line(text, "- System calls per request at 16 connections ≤ haproxy's"),
        _line(text, "- 0 locks per request (small, 2 I/O threads)"),
    ]
    assert [ln.rsplit(": ", 1)[1] for ln in lines] == list(verdicts), text
    # The lock line says on how many threads the requests were served.
    assert ("requests served on %d thread%s)" % (locks[1], "" if locks[1] == 1 else "s")
            in lines[3]), text


def test_bench_cost_tables():
    bench = _bench_module()
    cg = [_cg("small", 1, 8000, 6000), _cg("small", 16, 10000, 12000)]
    cg.append({"shape": "batch", "conns": 16, "requests": [500, 10000],
               "haproxy": {"error": "haproxy exited"}, "pellux": _cost(0, 20000)[1]})
    rows = bench.callgrind_text(cg).splitlines()
    assert rows[0] == ("| shape | conns | haproxy instr/req | pellux instr/req "
                       "| pellux/haproxy |")
    assert rows[2:5] == ["| small | 1 | 8000 | 6000 | 0.75 |",
                         "| small | 16 | 10000 | 12000 | 1.20 |",
                         "| batch | 16 | haproxy exited | 20000 | n/a |"]
    sys_rows = bench.syscalls_text([_sc("small", 5.0, 6.0)]).splitlines()
    assert sys_rows[2] == "| small | 16 | 5.00 | 6.00 | 1.20 | sendto 2.00 | recvfrom 2.00 |"
    # A count that failed, or a case left out, is never judged met.
    text = bench.target_lines([], [], [{"error": "valgrind not installed"}],
                              [{"shape": "small", "conns": 16, "haproxy": {"error": "x"}}],
                              {"error": "valgrind not installed"})
    assert len(text.splitlines()) == 4, text
    assert "met" not in text.replace("not measured", ""), text
    text = bench.target_lines([], [], [], [_sc("small", 5.5, 5.0)], {})
    assert text.endswith(": met where measured") and "batch not measured" in text, text


def test_bench_request_threads():
    bench = _bench_module()
    # Thread 1 starts up and idles, 2 and 3 serve requests, 4 wakes up now and then.
    ir1 = {1: 5000000, 2: 1000000, 3: 900000, 4: 10000}
    ir2 = {1: 5001000, 2: 10000000, 3: 8100000, 4: 30000}
    ts = bench.request_threads(ir1, ir2, 4500)
    assert [t["thread"] for t in ts] == [2, 3], ts
    assert ts[0]["ir_per_request"] == 2000.0 and ts[1]["ir_per_request"] == 1600.0, ts
