"""What scripts/bench-peer.sh runs and what each run must show, so that the shell
only wires commands together: the run matrix, machine.txt, and the proof of each
run from what it left behind.

Usage: /usr/bin/python3 peer_runs.py plan DIR ROUNDS FRAMES CORES RECORDER
         writes DIR/plan.json and prints one tab-separated line a run, in the
         order they run: name, taskset's CPU list, layer, program method, DXVK
         options file, MANGOHUD_CONFIG (or -), how long the program may wait for
         MangoHud's log in s (or -), and the run's title. CORES: "1,2,all" and
         the like; RECORDER: "on" or "off".
       /usr/bin/python3 peer_runs.py machine DIR DXVK_VERSION [--after]
         writes DIR/machine.txt (or, with --after, adds the load average to it)
       /usr/bin/python3 peer_runs.py prove DIR NAME DXVK_VERSION
         proves run NAME of DIR/plan.json, moves its MangoHud log to
         DIR/runs/NAME.mangohud.csv and prints its line; exit 1, naming why, when
         the run cannot prove what it ran on.
Exit 2 for a usage error, with the reason on stderr.
"""

import glob
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools"))
from kadenzo_frametimes import FrameLogError, read_frame_log  # noqa: E402

TARGET_FPS = 60
# Each layer's modes in the order a round runs them: (mode, label, the program's
# method). "model" is the pacing benchmark's model of DXVK's limiter at the sleep
# granularity DXVK reads under Wine, driven from the program.
MODES = {
    "dxvk": [
        ("none", "no cap", "none"),
        ("kadenzo", "Kadenzo at 60", "kadenzo"),
        ("limiter", "DXVK's limiter at 60", "none"),
        ("mangohud", "MangoHud's fps_limit at 60", "none"),
        ("model", "bench's dxvk-wine at 60", "dxvk-wine"),
    ],
    "wined3d": [
        ("none", "no cap", "none"),
        ("kadenzo", "Kadenzo at 60", "kadenzo"),
        ("sleep", "sleep-only cap at 60", "sleep"),
    ],
}
LABELS = dict((mode, label) for modes in MODES.values() for mode, label, _ in modes)
# MangoHud's log holds no row for a run's first Present (it has no frame time yet)
# and is written in the Present after its log_duration ends; the program sees it a
# Present or so later. More presents than this beyond its rows: not this run's log.
MANGOHUD_SPARE_PRESENTS = 5
FAIL = "bench-peer.sh: FAIL: "


class UsageError(ValueError):
    """A bad argument; str() says which."""


def parse_cpu_list(text):
    """The CPUs of a Linux CPU list ("0-3,8", as /proc's Cpus_allowed_list), sorted."""
    cpus = set()
    for part in text.strip().split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return sorted(cpus)


def cpu_list(cpus):
    """CPUs as a Linux CPU list, runs written as ranges: [0, 1, 2, 5] -> "0-2,5"."""
    parts = []
    for cpu in sorted(cpus):
        if parts and parts[-1][1] == cpu - 1:
            parts[-1][1] = cpu
        else:
            parts.append([cpu, cpu])
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in parts)


def parse_cores(text, allowed):
    """The core counts of --cores ("1,2,all"), in the order given; "all" and a count
    equal to it are len(allowed). Raises UsageError for anything else."""
    counts = []
    for item in text.split(","):
        if item == "all":
            count = len(allowed)
        elif item.isdigit() and 1 <= int(item) <= len(allowed):
            count = int(item)
        else:
            raise UsageError("--cores %s: %r is not 'all' or a count of 1 to %d, the cores "
                             "this script may use (%s)" % (text, item, len(allowed),
                                                           cpu_list(allowed)))
        if count in counts:
            raise UsageError("--cores %s: %d cores named twice" % (text, count))
        counts.append(count)
    return counts


def log_duration_s(warmup, frames):
    """MangoHud's log_duration for a run: its log is written only in a Present after
    this many seconds, none if the program ends first, so it must outlast the run's
    every measured frame, with room for a rate down to 5/6 of the target."""
    # Whole seconds, in integers: 6 / (5 * fps) s a frame.
    return -(-6 * (warmup + 1 + frames) // (5 * TARGET_FPS))


def cores_text(count, total):
    return "%d of %d cores" % (count, total)


def plan(folder, rounds, frames, counts, allowed, recorder, warmup=60):
    """Every run, in the order they run: each round runs, for each core count, every
    mode of each layer. MangoHud records every DXVK run when recorder is on; without
    it there is no mangohud mode."""
    total = os.cpu_count()
    runs = []
    for round_ in range(1, rounds + 1):
        for count in counts:
            cpus = allowed[:count]
            for layer, modes in MODES.items():
                for mode, label, method in modes:
                    if mode == "mangohud" and not recorder:
                        continue
                    name = "%d-%dc-%s-%s" % (round_, count, layer, mode)
                    run = {"name": name, "round": round_, "cores": count,
                           "allowed_cores": len(allowed), "cpus": cpu_list(cpus),
                           "layer": layer, "mode": mode, "label": label, "method": method,
                           "warmup": warmup, "frames": frames,
                           "options": "limiter.conf" if mode == "limiter" else "no-options.conf",
                           "recorder": recorder and layer == "dxvk",
                           "title": "round %d, %s, %s, %s" % (round_, cores_text(count, total),
                                                              layer, mode)}
                    if run["recorder"]:
                        run["log_duration_s"] = log_duration_s(warmup, frames)
                        config = ["no_display",
                                  "output_folder=" + mangohud_folder(folder, name),
                                  "autostart_log=1", "log_duration=%d" % run["log_duration_s"],
                                  "log_interval=0"]
                        if mode == "mangohud":
                            config.append("fps_limit=%d" % TARGET_FPS)
                        run["mangohud_config"] = ",".join(config)
                    runs.append(run)
    return runs


def shell_line(run):
    hold = run["log_duration_s"] + 10 if run["recorder"] else None
    return "\t".join([run["name"], run["cpus"], run["layer"], run["method"], run["options"],
                      run.get("mangohud_config", "-"), "-" if hold is None else str(hold),
                      run["title"]])


def dxvk_upstream(package_version):
    """The version DXVK writes into its dxgi log, the package's upstream version in
    three parts: "2.6.0" for 2.6+ds-1."""
    for stop in "+~-":
        package_version = package_version.split(stop)[0]
    parts = package_version.split(".")
    return ".".join(parts + ["0"] * (3 - len(parts)))


def log_has(text, want, section=None):
    """Whether a line of DXVK's log text, its CR taken off, is `want` or starts with
    `want` and a space; with `section`, only among the indented lines ("info:    ")
    that follow a line that is `section`."""
    inside = False
    for line in text.splitlines():
        line = line.rstrip("\r")
        if section is not None:
            if line == section:
                inside = True
                continue
            if inside and not line.startswith("info:    "):
                inside = False
            if not inside:
                continue
        if line == want or line.startswith(want + " "):
            return True
    return False


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def dxvk_logs_why(run, logs, upstream):
    """Why DXVK's own logs do not show what the run ran on, or None. DXVK 2.6 writes
    its lines with CRLF endings, each after its level ("info:  "); it names its
    version once, in the dxgi log (which creates its Vulkan instance), the device in
    the d3d11 log, and the options it took, each on a line of its own under
    "Effective configuration:", in the dxgi log."""
    d3d11 = os.path.join(logs, "kadenzo_peer_bench_d3d11.log")
    dxgi = os.path.join(logs, "kadenzo_peer_bench_dxgi.log")
    options = "info:  Effective configuration:"
    limit = "info:    dxgi.maxFrameRate = 60"
    if run["layer"] == "wined3d":
        if os.path.exists(d3d11) or os.path.exists(dxgi):
            return "DXVK wrote a log: DXVK ran, not Wine's own D3D11"
        return None
    if not (os.path.isfile(d3d11) and os.path.isfile(dxgi)):
        return "no DXVK log (%s, %s): DXVK did not run" % (d3d11, dxgi)
    d3d11_text, dxgi_text = read_text(d3d11), read_text(dxgi)
    if not log_has(dxgi_text, "info:  DXVK: " + upstream):
        return "DXVK's dxgi log has no line 'info:  DXVK: %s'" % upstream
    if not log_has(d3d11_text, "info:    Device : llvmpipe"):
        return ("DXVK's d3d11 log has no line 'info:    Device : llvmpipe ...': not the "
                "software device")
    if run["mode"] == "limiter":
        if not log_has(dxgi_text, limit, options):
            return "DXVK's dxgi log has no '%s' under '%s': its limiter was off" % (limit, options)
    elif log_has(dxgi_text, options) or log_has(d3d11_text, options):
        return "DXVK's logs show '%s' where it must run with none" % options
    return None


def pinning_why(run, result):
    """Why the run's threads were not held to its CPUs, or None; a run on every core
    the script may use must have every one of them."""
    wanted = parse_cpu_list(run["cpus"])
    for thread in result["threads"]:
        # "": the thread ended before its affinity was read.
        if thread["cpus_allowed"] and parse_cpu_list(thread["cpus_allowed"]) != wanted:
            return "thread %s (%s) may run on CPUs %s, not only on %s" % (
                thread["name"], thread["tid"], thread["cpus_allowed"], run["cpus"])
    return None


def mangohud_folder(folder, name):
    """Where MangoHud writes run NAME's log."""
    return os.path.join(folder, "logs", name, "mangohud")


def mangohud_log_path(folder, name):
    """The frame log MangoHud wrote for run NAME, or None: the only CSV of its folder
    that is not the *_summary.csv."""
    logs = [p for p in glob.glob(os.path.join(mangohud_folder(folder, name), "*.csv"))
            if not p.endswith("_summary.csv")]
    return logs[0] if len(logs) == 1 else None


def presents(result):
    """The Presents the program made: the warm-up, the frame anchoring the first
    frame time, the measured frames and those made while it waited for MangoHud's
    log."""
    return result["warmup"] + 1 + result["frames"] + result.get("held_presents", 0)


def mangohud_why(run, result, log_path, log_folder):
    """Why MangoHud's log does not show that MangoHud recorded this run, or None:
    the log exists, holds a row for every measured frame, and no more rows than the
    program made Presents, nor more than a few fewer. For the mangohud mode,
    MangoHud's limit held too: MangoHud 0.6.8 logs nothing of its limit, so the
    program's own count must show 60 fps."""
    if log_path is None:
        return ("MangoHud wrote no log into %s: its layer did not load, or its "
                "log_duration of %d s did not end within the run" % (
                    log_folder, run["log_duration_s"]))
    try:
        rows = len(read_frame_log(log_path).frame_ms)
    except FrameLogError as e:
        return "MangoHud's log is unreadable: %s" % e
    made = presents(result)
    if rows < result["warmup"] + result["frames"]:
        return ("MangoHud's log %s ends before the run's last measured frame (%d rows for "
                "%d Presents): a longer log_duration than %d s is needed" % (
                    log_path, rows, made, run["log_duration_s"]))
    if not 0 <= made - rows <= MANGOHUD_SPARE_PRESENTS:
        return ("MangoHud's log %s holds %d rows for the run's %d Presents: not this run's "
                "every frame" % (log_path, rows, made))
    if run["mode"] == "mangohud":
        fps = result["frames"] / (result["elapsed_ns"] / 1e9)
        if abs(fps - TARGET_FPS) > TARGET_FPS / 100.0:
            return ("the program ran at %.2f fps under MangoHud's fps_limit=%d: its limit "
                    "did not hold" % (fps, TARGET_FPS))
    return None


def prove(folder, name, package_version):
    """Proves run NAME of the folder and keeps its MangoHud log beside its JSON;
    returns (why it fails, None) or (None, the run's line)."""
    run = next(r for r in load_plan(folder) if r["name"] == name)
    logs = os.path.join(folder, "logs", name)
    with open(os.path.join(folder, "runs", name + ".json")) as f:
        result = json.load(f)
    why = dxvk_logs_why(run, logs, dxvk_upstream(package_version)) or pinning_why(run, result)
    log_path = mangohud_log_path(folder, name) if run["recorder"] else None
    if not why and run["recorder"]:
        why = mangohud_why(run, result, log_path, mangohud_folder(folder, name))
    if why:
        return "%s%s: %s (logs in %s)" % (FAIL, name, why, logs), None
    line = "  %s, the program's method %s: %d frames, %.2f fps, %d cap callbacks" % (
        run["label"], run["method"], result["frames"],
        result["frames"] / (result["elapsed_ns"] / 1e9), result["callbacks"])
    if log_path is not None:
        os.rename(log_path, os.path.join(folder, "runs", name + ".mangohud.csv"))
        line += "; MangoHud's log: a row for each of the %d measured frames" % result["frames"]
    return None, line


def load_plan(folder):
    with open(os.path.join(folder, "plan.json")) as f:
        return json.load(f)


def allowed_cpus():
    """The CPUs this process may run on: the script's own affinity."""
    return sorted(os.sched_getaffinity(0))


def command_output(args):
    try:
        return subprocess.run(args, capture_output=True, text=True).stdout.strip()
    except OSError:
        return ""


def machine_lines(folder, package_version, allowed):
    runs = load_plan(folder)
    total = os.cpu_count()
    counts = []
    for r in runs:
        if r["cores"] not in counts:
            counts.append(r["cores"])
    model = "unknown processor"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    own = "" if len(allowed) == total else ", of which this script may use %d (CPUs %s)" % (
        len(allowed), cpu_list(allowed))
    pinned = ["%s (CPU%s %s)" % (cores_text(c, total), "" if c == 1 else "s",
                               cpu_list(allowed[:c])) for c in counts]
    changes = subprocess.run(["git", "diff", "--quiet", "HEAD", "--"]).returncode != 0
    wine = (command_output(["/usr/lib/wine/wine64", "--version"])
            or command_output(["wine", "--version"]))
    recorder = any(r["recorder"] for r in runs)
    return [
        "machine: %s, %d cores%s" % (model, total, own),
        "cores: each round runs every mode on " + ", ".join(pinned)
        + " (taskset, the whole command)",
        "commit: %s%s" % (command_output(["git", "rev-parse", "--short", "HEAD"]),
                          " (with changes)" if changes else ""),
        "date: " + command_output(["date", "-u", "+%Y-%m-%d %H:%M UTC"]),
        "DXVK: Debian 13's dxvk-wine64 %s; %s; Mesa %s" % (
            package_version, wine, command_output(["dpkg-query", "-W", "-f", "${Version}",
                                                   "mesa-vulkan-drivers"])),
        "MangoHud: Debian 12's mangohud %s" % command_output(
            ["dpkg-query", "-W", "-f", "${Version}", "mangohud"]),
        "recorder: " + ("MangoHud, in every DXVK run" if recorder
                        else "none (--no-recorder): the program's clock only"),
        "load average before: " + load_average(),
    ]


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main(argv):
    try:
        command, folder = argv[1], argv[2]
        if command == "plan" and len(argv) == 7:
            rounds, frames, cores, recorder = argv[3:7]
            if not (rounds.isdigit() and int(rounds) >= 1 and frames.isdigit()
                    and int(frames) >= 2 and recorder in ("on", "off")):
                raise UsageError("rounds from 1 (%s), frames from 2 (%s), recorder on or off (%s)"
                                 % (rounds, frames, recorder))
            allowed = allowed_cpus()
            runs = plan(folder, int(rounds), int(frames), parse_cores(cores, allowed), allowed,
                        recorder == "on")
            with open(os.path.join(folder, "plan.json"), "w") as f:
                json.dump(runs, f, indent=1)
            for run in runs:
                print(shell_line(run))
            return 0
        if command == "machine" and len(argv) in (4, 5):
            path = os.path.join(folder, "machine.txt")
            if argv[4:] == ["--after"]:
                with open(path, "a") as f:
                    f.write("load average after: %s\n" % load_average())
            elif len(argv) == 4:
                with open(path, "w") as f:
                    f.write("\n".join(machine_lines(folder, argv[3], allowed_cpus())) + "\n")
            else:
                sys.stderr.write(__doc__)
                return 2
            return 0
        if command == "prove" and len(argv) == 5:
            why, line = prove(folder, argv[3], argv[4])
            if why:
                sys.stderr.write(why + "\n")
                return 1
            print(line)
            return 0
    except UsageError as e:
        sys.stderr.write("bench-peer.sh: %s\n" % e)
        return 2
    except IndexError:
        pass
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
