"""scripts/setup.sh and the README's two commands, on a machine made of stubs.

What a user meets before anything builds: which packages are installed, through
how many apt-get and sudo calls, and what happens without sudo. The stubs stand
for id, dpkg-query, apt-get, sudo and cmake, and log every call; PATH holds
nothing else, so a call the scripts make that no stub takes fails the case.
"""

import os
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Real programs the scripts use besides the stubbed ones.
PASSED_THROUGH = ("bash", "sh", "grep", "cat", "dirname", "env")

STUBS = {
    "id": '[ "$1" = -u ] && echo "$FAKE_UID"\n',
    # Installed unless named in FAKE_MISSING.
    "dpkg-query": (
        'for p in "$@"; do :; done\n'
        'case " $FAKE_MISSING " in *" $p "*) exit 1 ;; esac\n'
        "printf 'install ok installed'\n"
    ),
    "apt-get": 'echo "apt-get $*" >>"$CALLS"\n',
    "sudo": 'echo "sudo" >>"$CALLS"\nexec "$@"\n',
    # The first build step: logged, then the run stops there.
    "cmake": 'echo "cmake $*" >>"$CALLS"\nexit 1\n',
}


@pytest.fixture
def machine(tmp_path):
    """Runs a script of the repo as a user of a machine of stubs; returns
    (exit code, stderr, the calls logged in order)."""

    def run(script, *args, uid=1000, sudo=True, missing=(), environment=None):
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir(exist_ok=True)
        for name in PASSED_THROUGH:
            link = bin_dir / name
            if not link.exists():
                link.symlink_to(subprocess.check_output(["bash", "-c", "command -v " + name],
                                                        text=True).strip())
        for name, body in STUBS.items():
            if name == "sudo" and not sudo:
                continue
            stub = bin_dir / name
            stub.write_text("#!/bin/sh\n" + body)
            stub.chmod(0o755)
        calls = tmp_path / "calls"
        calls.write_text("")
        env = {
            "PATH": str(bin_dir),
            "HOME": str(tmp_path),
            "CALLS": str(calls),
            "FAKE_UID": str(uid),
            "FAKE_MISSING": " ".join(missing),
        }
        env.update(environment or {})
        result = subprocess.run(["/bin/bash", os.path.join(REPO, script)] + list(args),
                                env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=60)
        return result.returncode, result.stderr, calls.read_text().splitlines()

    return run


def install_lines(packages):
    return ["apt-get update", "apt-get install -y --no-install-recommends " + " ".join(packages)]


@pytest.mark.parametrize(
    "uid, sudo, missing, expected_calls",
    [
        pytest.param(0, True, (), [], id="root_nothing_missing"),
        pytest.param(1000, False, (), [], id="user_without_sudo_nothing_missing"),
        pytest.param(0, True, ("cmake", "python3-pytest"), install_lines(["cmake", "python3-pytest"]),
                     id="root_installs_directly"),
        pytest.param(1000, True, ("cmake", "python3-pytest"),
                     ["sudo"] + install_lines(["cmake", "python3-pytest"]),
                     id="user_installs_through_one_sudo"),
    ],
)
def test_installs_what_is_missing_in_one_call(machine, uid, sudo, missing, expected_calls):
    status, stderr, calls = machine("scripts/setup.sh", "linux", uid=uid, sudo=sudo,
                                    missing=missing)
    assert status == 0, stderr
    assert calls == expected_calls


def test_without_sudo_it_stops_with_the_command_for_root(machine):
    status, stderr, calls = machine("scripts/setup.sh", "--rerun", "scripts/test.sh", "linux",
                                    "windows", sudo=False, missing=("cmake", "wine"))
    assert status == 2
    assert calls == []
    assert ("su -c 'apt-get update && apt-get install -y --no-install-recommends cmake wine'"
            in stderr)
    assert "then run scripts/test.sh again" in stderr


# One missing package of each group, so that the install shows which groups a
# command asked for.
ONE_OF_EACH_GROUP = ("cmake", "libclang-rt-14-dev", "wine", "zlib1g-dev")


@pytest.mark.parametrize(
    "script, environment, expected_packages",
    [
        pytest.param("scripts/demo.sh", {}, ["cmake"], id="demo"),
        pytest.param("scripts/test.sh", {}, ["cmake", "libclang-rt-14-dev", "wine"], id="test"),
        pytest.param("scripts/test.sh", {"KADENZO_PY27_SOURCES": "/nowhere"},
                     ["cmake", "libclang-rt-14-dev", "wine", "zlib1g-dev"],
                     id="test_with_the_interpreter_line"),
    ],
)
def test_each_command_installs_everything_once_before_it_builds(machine, script, environment,
                                                                expected_packages):
    status, stderr, calls = machine(script, missing=ONE_OF_EACH_GROUP, environment=environment)
    assert status != 0  # the stub cmake stops the run at the first build step
    assert calls[:3] == ["sudo"] + install_lines(expected_packages), stderr
    assert calls[3].startswith("cmake --preset ")
    assert len(calls) == 4
