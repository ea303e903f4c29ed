"""Installing and packing the build: `cmake --install` lays out bin/pellux and the
systemd units under the prefix it is given, `cpack -G DEB` packs the same tree under
/usr, the units are the ones the README shows, and the demo's configuration of a build
directory needs none of the test or benchmark packages.

Uses the build directory of the binary under test (PELLUX_BUILD_DIR) as it stands:
installing and packing build nothing, so only the pellux already built is packed.
"""

import filecmp
import os
import re
import shlex
import shutil
import stat
import subprocess

import pytest

import harness

BUILD_DIR = os.environ.get("PELLUX_BUILD_DIR") or os.path.join(harness.REPO_ROOT, "build")
UNITS = ("pellux.socket", "pellux.service")


def run(cmd, **kw):
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)
    assert res.returncode == 0, f"{cmd}: {res.returncode}\n{res.stdout}\n{res.stderr}"
    return res.stdout


def cache_value(name):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise AssertionError(f"{name} missing from the CMake cache")


def files_under(root):
    """Every file below root, as paths relative to it."""
    out = set()
    for d, _, names in os.walk(root):
        for n in names:
            out.add(os.path.relpath(os.path.join(d, n), root))
    return out


def exec_start(unit_text):
    lines = [ln for ln in unit_text.splitlines() if ln.startswith("ExecStart=")]
    assert len(lines) == 1, unit_text
    return lines[0][len("ExecStart="):]


def install(destdir, prefix):
    env = dict(os.environ, DESTDIR=str(destdir))
    run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], env=env)
    return os.path.join(str(destdir), prefix.lstrip("/"))


@pytest.mark.parametrize("prefix", ["/usr/local", "/usr", "/opt/pellux"])
def test_install_tree_under_prefix(tmp_path, prefix):
    root = install(tmp_path / "stage", prefix)
    # Nothing but the program and its units, all inside the prefix under DESTDIR.
    assert files_under(str(tmp_path / "stage")) == {
        os.path.join(prefix.lstrip("/"), p) for p in
        ["bin/pellux", "lib/systemd/system/pellux.socket", "lib/systemd/system/pellux.service"]}
    exe = os.path.join(root, "bin", "pellux")
    assert os.stat(exe).st_mode & stat.S_IXUSR
    assert filecmp.cmp(exe, os.path.join(BUILD_DIR, "pellux"), shallow=False)
    with open(os.path.join(root, "lib/systemd/system/pellux.service")) as f:
        service = f.read()
    # The unit starts the installed program, not the staged copy or the build's.
    assert exec_start(service).split()[0] == prefix + "/bin/pellux"
    with open(os.path.join(root, "lib/systemd/system/pellux.socket")) as f:
        # Loopback by default: exposing the port is the operator's choice.
        assert "ListenStream=127.0.0.1:30017" in f.read().splitlines()


def test_units_pass_systemd_verification(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed")
    # Installed straight into a real prefix, so the executable the unit names exists.
    prefix = str(tmp_path / "usr")
    run(["cmake", "--install", BUILD_DIR, "--prefix", prefix])
    units = [os.path.join(prefix, "lib/systemd/system", u) for u in UNITS]
    res = subprocess.run([analyze, "verify", "--recursive-errors=no", "--man=no", *units],
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0 and res.stdout + res.stderr == "", res.stdout + res.stderr


def readme_units():
    with open(os.path.join(harness.REPO_ROOT, "README.md")) as f:
        text = f.read()
    blocks = re.findall(r"^```ini\n(.*?)^```$", text, re.S | re.M)
    ours = [b for b in blocks if b.startswith("# pellux.socket\n")]
    assert len(ours) == 1, "README: one ini block with the units"
    return ours[0]


def test_readme_shows_the_packaged_units(tmp_path):
    root = install(tmp_path / "stage", "/usr")
    texts = []
    for u in UNITS:
        with open(os.path.join(root, "lib/systemd/system", u)) as f:
            texts.append(f.read())
    assert readme_units() == "\n".join(texts)


def test_debian_package(tmp_path):
    version = cache_value("CMAKE_PROJECT_VERSION")
    arch = run(["dpkg", "--print-architecture"]).strip()
    out = tmp_path / "pkg"
    run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
         "-B", str(out)], cwd=BUILD_DIR)
    debs = [n for n in os.listdir(out) if n.endswith(".deb")]
    assert debs == [f"pellux_{version}_{arch}.deb"]
    deb = str(out / debs[0])

    # dpkg-deb -c lists "mode owner/group size date time ./path" per entry.
    listing = {}
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        fields = line.split(None, 5)
        listing[fields[5]] = (fields[0], fields[1])
    files = {p: v for p, v in listing.items() if v[0].startswith("-")}
    assert set(files) == {"./usr/bin/pellux", "./usr/lib/systemd/system/pellux.socket",
                          "./usr/lib/systemd/system/pellux.service"}, listing
    assert files["./usr/bin/pellux"] == ("-rwxr-xr-x", "root/root")
    assert files["./usr/lib/systemd/system/pellux.service"] == ("-rw-r--r--", "root/root")

    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Description",
                 "Depends"):
        fields[name] = run(["dpkg-deb", "-f", deb, name]).strip()
    assert fields["Package"] == "pellux"
    assert fields["Version"] == version
    assert fields["Architecture"] == arch
    assert re.fullmatch(r".+ <[^<>@\s]+@[^<>\s]+>", fields["Maintainer"]), fields
    assert len(fields["Description"].splitlines()) > 1, fields
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    # The libraries pellux links, named by their packages.
    assert {"libc6", "libstdc++6", "libcurl4", "libssl3"} <= depends, fields

    # The packed program runs and is this version; the unit starts it where it lies.
    tree = tmp_path / "tree"
    run(["dpkg-deb", "-x", deb, str(tree)])
    assert run([str(tree / "usr/bin/pellux"), "-v"]).startswith(f"Pellux {version} (")
    service = (tree / "usr/lib/systemd/system/pellux.service").read_text()
    assert exec_start(service).split()[0] == "/usr/bin/pellux"


def demo_configure_options():
    """The options scripts/demo configures a new build directory with."""
    with open(os.path.join(harness.REPO_ROOT, "scripts", "demo")) as f:
        m = re.search(r"^minimal_build=\((.*?)\)$", f.read(), re.S | re.M)
    assert m, "scripts/demo: minimal_build=(...) not found"
    return shlex.split(m.group(1))


# Looking for a package disabled this way fails the configuration when it is REQUIRED, so
# the demo's configuration succeeds only if it never looks for the test and benchmark
# libraries. pkg-config (not among the demo's packages either) is made to fail, so the
# libraries pellux links must be found without it.
NO_TEST_PACKAGES = ["-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                    "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
                    "-DPKG_CONFIG_EXECUTABLE=/bin/false"]


@pytest.mark.parametrize("options,configures", [
    pytest.param(None, True, id="demo-options"),
    # The same check on a configuration with the tests on must fail, or it proves nothing.
    pytest.param(["-DPELLUX_TESTS=ON", "-DPELLUX_BENCH=OFF"], False, id="tests-on"),
])
def test_demo_configuration_needs_no_test_packages(tmp_path, options, configures):
    options = demo_configure_options() if options is None else options
    res = subprocess.run(["cmake", "-S", harness.REPO_ROOT, "-B", str(tmp_path / "b"),
                          *options, *NO_TEST_PACKAGES],
                         capture_output=True, text=True, timeout=300)
    assert (res.returncode == 0) == configures, res.stdout + res.stderr
    if not configures:
        assert "GTest" in res.stderr, res.stderr
