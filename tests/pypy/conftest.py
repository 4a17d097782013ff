"""Shared fixtures for the PyPy tests of the module qel_g2p_rs.

The module is imported from the build directory named by QEL_BUILD_DIR
(relative to the repository root unless absolute; default "build"), and
fixture dictionaries are written with src/dict/dictwriter.py.
"""

import json
import os
import subprocess
import sys

import pytest

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(TESTS_DIR)
BUILD_DIR = os.path.join(REPO_DIR, os.environ.get("QEL_BUILD_DIR", "build"))
WRITER_DIR = os.path.join(REPO_DIR, "src", "dict")

for _path in (WRITER_DIR, BUILD_DIR):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import dictwriter  # noqa: E402

# A tiny dictionary whose conversions follow directly from its entries.
MERGED = [
    ("xin", "sin"),
    ("chào", "ʨaːw"),
    ("hello", "<en>həloʊ"),
    ("world", "<en>wɜːld"),
]
COMMON = [
    ("ok", "ôkê", "oʊkeɪ"),
]


@pytest.fixture
def make_dict(tmp_path):
    """Writes a dictionary file from dictwriter.build arguments; returns its path."""
    counter = [0]

    def make(merged=(), common=(), **options):
        counter[0] += 1
        path = tmp_path / ("fixture%d.dict" % counter[0])
        dictwriter.write(str(path), dictwriter.build(merged=merged, common=common, **options))
        return str(path)

    return make


@pytest.fixture
def dict_path(make_dict):
    return make_dict(MERGED, COMMON)


@pytest.fixture
def g2p(dict_path):
    import qel_g2p_rs
    return qel_g2p_rs.G2P(dict_path)


@pytest.fixture
def corrupt_dict(make_dict):
    """A dictionary whose merged count reaches far past the end of the file,
    so that looking up any word probes outside it."""
    return make_dict([("xin", "sin")], header_overrides={"merged_count": 1000000})


def _run_pypy(code, env=None, args=(), timeout=300):
    full_env = dict(os.environ)
    full_env.pop("RAYON_NUM_THREADS", None)
    full_env.pop("RAYON_RS_NUM_CPUS", None)
    full_env["PYTHONPATH"] = os.pathsep.join([BUILD_DIR, WRITER_DIR])
    full_env.update(env or {})
    result = subprocess.run([sys.executable, "-c", code] + list(args),
                            env=full_env, capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.fixture
def run_pypy():
    """run_pypy(code, env=None, args=(), timeout=300) runs `code` in a fresh
    pypy3 that can import qel_g2p_rs and dictwriter (RAYON_* variables
    removed unless given in env) and returns the JSON value of its last line
    of output; a run that outlasts `timeout` seconds fails the test."""
    return _run_pypy
