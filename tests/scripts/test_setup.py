"""scripts/setup.sh and the README's two commands, on a machine made of stubs.

What a user meets before anything builds: which packages are installed, through
how many apt-get and sudo calls, and what happens without sudo. The stubs stand
for id, dpkg-query, apt-get, sudo and cmake, and log every call; PATH holds
nothing else, so a call the scripts make that no stub takes fails the case.
"""

import os
import re
import shlex
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Real programs the scripts use besides the stubbed ones.
PASSED_THROUGH = ("bash", "sh", "grep", "cat", "dirname", "env")

STUBS = {
    "id": '[ "$1" = -u ] && echo "$FAKE_UID"\n',
    # Installed unless named in FAKE_MISSING, or FAKE_MISSING is ALL.
    "dpkg-query": (
        'for p in "$@"; do :; done\n'
        'case " $FAKE_MISSING " in *" $p "*|" ALL ") exit 1 ;; esac\n'
        "printf 'install ok installed'\n"
    ),
    "apt-get": 'echo "apt-get $*" >>"$CALLS"\n',
    "sudo": 'echo "sudo" >>"$CALLS"\nexec "$@"\n',
    # The first build step: logged, then the run stops there.
    "cmake": 'echo "cmake $*" >>"$CALLS"\nexit 1\n',
    # Steps other than a build that a script may take after set-up: logged, and
    # they stop the run there too, so that nothing is made in the tree.
    "mkdir": 'echo "mkdir $*" >>"$CALLS"\nexit 1\n',
    "sha256sum": 'echo "sha256sum $*" >>"$CALLS"\nexit 1\n',
}


@pytest.fixture
def machine(tmp_path):
    """Runs a script of the repo as a user of a machine of stubs; returns
    (exit code, stderr, the calls logged in order)."""

    def run(script, *args, uid=1000, sudo=True, missing=(), environment=None, trace=False):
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
        bash = ["/bin/bash", "-x"] if trace else ["/bin/bash"]
        result = subprocess.run(bash + [os.path.join(REPO, script)] + list(args),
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


# --- Every command's one install ---------------------------------------------
#
# The groups and their packages, and the groups each command asks for, are read
# from the scripts as they stand: setup.sh's groups by running it for each with
# every package missing, a command's groups from the trace of its own setup.sh
# call (bash -x) on a machine where nothing is missing.

with open(os.path.join(REPO, "scripts", "setup.sh")) as _f:
    GROUPS = re.findall(r"^ {4}([a-z0-9]+)\)$", _f.read(), re.MULTILINE)

# Each command that sets up the machine, and the environments it is run in.
COMMANDS = [
    ("scripts/demo.sh", {}),
    ("scripts/test.sh", {}),
    ("scripts/bench.sh", {}),
    ("scripts/bench-peer.sh", {}),
    ("scripts/test-py27.sh", {}),
]
COMMAND_IDS = ["%s%s" % (os.path.basename(s), "".join("_" + k for k in e)) for s, e in COMMANDS]


def group_packages(machine):
    """{group: [its packages, in setup.sh's order]}."""
    packages = {}
    for group in GROUPS:
        status, stderr, calls = machine("scripts/setup.sh", group, uid=0, missing=["ALL"])
        assert status == 0, stderr
        assert calls[0] == "apt-get update", calls
        prefix = "apt-get install -y --no-install-recommends "
        assert calls[1].startswith(prefix), calls
        packages[group] = calls[1][len(prefix):].split()
    return packages


def one_of_each_group(packages):
    """{group: one of its packages}, one found in no other group where there is one,
    so that the install shows which groups were asked for."""
    chosen = {}
    for group, names in packages.items():
        others = {p for g, n in packages.items() if g != group for p in n}
        chosen[group] = next((p for p in names if p not in others), names[0])
    return chosen


def groups_asked(machine, script, environment):
    """The groups of the command's setup.sh call, from its trace."""
    status, stderr, calls = machine(script, environment=environment, trace=True)
    asked = []
    for line in stderr.splitlines():
        words = shlex.split(line.lstrip("+ ")) if line.startswith("+") else []
        if words[:1] == ["scripts/setup.sh"]:
            words = words[1:]
            if words[:1] == ["--rerun"]:
                words = words[2:]
            asked.append(words or ["linux"])
    assert len(asked) == 1, "%s calls setup.sh %d times:\n%s" % (script, len(asked), stderr)
    assert not [c for c in calls if c.startswith(("apt-get", "sudo"))], calls
    return asked[0]


def test_the_groups_are_found():
    assert "linux" in GROUPS and len(GROUPS) >= 2


@pytest.mark.parametrize("script, environment", COMMANDS,
                         ids=COMMAND_IDS)
def test_each_command_installs_every_group_it_asks_for_at_once(machine, script, environment):
    packages = group_packages(machine)
    asked = groups_asked(machine, script, environment)
    assert set(asked) <= set(GROUPS), asked
    chosen = one_of_each_group(packages)
    wanted = {p for g in asked for p in packages[g]}
    expected = {p for p in chosen.values() if p in wanted}
    assert {chosen[g] for g in asked} <= expected

    status, stderr, calls = machine(script, missing=sorted(set(chosen.values())),
                                    environment=environment)
    assert status != 0  # the stubs stop the run at its first step after set-up
    assert calls[:2] == ["sudo", "apt-get update"], (calls, stderr)
    installs = [c for c in calls if c.startswith("apt-get install")]
    assert len(installs) == 1 and calls[2] == installs[0], calls
    installed = installs[0].split()[4:]
    assert sorted(installed) == sorted(expected), "asked for %s" % asked
    assert len(installed) == len(set(installed))
    assert calls.count("sudo") == 1, calls


@pytest.mark.parametrize("script, environment", COMMANDS,
                         ids=COMMAND_IDS)
def test_with_everything_missing_each_command_installs_all_its_groups_once(
        machine, script, environment):
    # Every package at once: one whose name is part of another's (make, cmake)
    # must still be named.
    packages = group_packages(machine)
    asked = groups_asked(machine, script, environment)
    status, stderr, calls = machine(script, missing=["ALL"], environment=environment)
    assert status != 0
    installs = [c for c in calls if c.startswith("apt-get install")]
    assert len(installs) == 1 and calls[:3] == ["sudo", "apt-get update", installs[0]], calls
    installed = installs[0].split()[4:]
    assert sorted(installed) == sorted({p for g in asked for p in packages[g]}), \
        "asked for %s" % asked
    assert len(installed) == len(set(installed))
