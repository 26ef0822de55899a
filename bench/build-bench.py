#!/usr/bin/env python3
"""Time and peak memory of the cache builder: a full build and incremental builds after a touched,
an edited, an added and a removed source file, for generated trees of several sizes, run side by
side with two peer programs.

    bench/build-bench.py [--apps] [--builder PATH] [--baseline PATH] [--gen-corpus PATH]
                         [--sizes 1000,10000,50000] [--extra-apps N] [--repeat K] [--workdir DIR]
                         [--keep] [--no-peers]

Each tree is made by gen-corpus; the builder runs in isolation on it (XDG variables pointing
into the tree only). A size counts services (gen-corpus --services N, plus --extra-apps
applications), or with --apps applications (gen-corpus --apps N --services N/10): then the menu
engine, the application pool and the menu groups are part of every build.
Reported per size, as medians of K rounds (each round runs every command once, in turn):
  full         zobuildvarnex5 --noincremental
  touched      zobuildvarnex5 after touching one source file (a service, or with --apps an
               application): only its time changes, so its entry is taken over like the others
  edited       zobuildvarnex5 after really changing one such file (its name)
  added        zobuildvarnex5 after adding one such file
  removed      zobuildvarnex5 after removing that file again
  no-change    zobuildvarnex5 with nothing changed
with wall time, peak resident memory of the builder process, and the builder's own summary
(files parsed / entries reused). The ratios to the full build are the figures to watch; the cost
per file shows whether growth is linear.

With --baseline, another build of the builder runs each build of every round too, right after
this one and from the same previous cache file (restored in between), and the paired medians of
this builder's time and peak memory against the baseline's are printed per build: a before/after
comparison in one run.

Peers, when installed (benchmark only; they do parts of the work of a full build):
  update-desktop-database DIR        on a copy of the tree's applications folder (MIME cache only)
  /usr/lib/menu-cache/menu-cache-gen -i MENU -o FILE   on the tree's menu (menu cache only)
Each round runs them beside the full build, and the paired median of full/peer is printed.
bench/install-peers installs them (Debian packages desktop-file-utils and libmenu-cache-bin).

    bench/build-bench.py --apps                     # 1 000 / 10 000 / 50 000 applications
"""

import argparse
import os
import statistics
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def default_builder():
    for candidate in ("build/bin/zobuildvarnex5", "build-builder/bin/zobuildvarnex5"):
        path = os.path.join(HERE, "..", candidate)
        if os.access(path, os.X_OK):
            return os.path.normpath(path)
    return "zobuildvarnex5"


def tree_environment(tree):
    env = dict(os.environ)
    for name in ("XDG_MENU_PREFIX", "XDG_CURRENT_DESKTOP", "ZOXVARNEX", "QT_LOGGING_RULES"):
        env.pop(name, None)
    env.update({
        "XDG_DATA_DIRS": os.path.join(tree, "share"),
        "XDG_CONFIG_DIRS": os.path.join(tree, "config"),
        "XDG_DATA_HOME": os.path.join(tree, "home", "data"),
        "XDG_CONFIG_HOME": os.path.join(tree, "home", "config"),
        "XDG_CACHE_HOME": os.path.join(tree, "cache"),
        "HOME": os.path.join(tree, "home"),
        "PATH": env.get("PATH", "/usr/bin:/bin") + ":" + os.path.join(tree, "bin"),
    })
    return env


# The kernel carries a process's peak resident size over exec(): a command started straight from
# this script reports at least the script's own peak (tens of MiB with a large tree). Started
# from the small time program, it reports its own.
TIME_PROGRAM = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run_command(command, env):
    """One run of a command: (wall seconds, peak RSS in KiB, last line of its standard error)."""
    name = command[0]
    peak_file = None
    if TIME_PROGRAM:
        handle, peak_file = tempfile.mkstemp(prefix="zo-build-bench-peak-")
        os.close(handle)
        command = [TIME_PROGRAM, "-f", "%M", "-o", peak_file] + command
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stderr_bytes = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.stderr.close()
    stderr = stderr_bytes.decode(errors="replace")
    proc.returncode = os.waitstatus_to_exitcode(status)
    peak = usage.ru_maxrss
    if peak_file:
        with open(peak_file) as out:
            text = out.read().split()
        os.remove(peak_file)
        peak = int(text[-1]) if text and text[-1].isdigit() else peak
    if proc.returncode != 0:
        sys.exit("%s failed (%d):\n%s" % (name, proc.returncode, stderr))
    summary = stderr.strip().splitlines()[-1] if stderr.strip() else ""
    return wall, peak, summary


def run_builder(builder, env, args):
    return run_command([builder] + args, env)


def parsed_counts(summary):
    match = re.search(r"(\d+) files parsed, (\d+) entries reused", summary)
    return (int(match.group(1)), int(match.group(2))) if match else (None, None)


def touch_one(tree, subdir):
    """Give the first desktop file under share/SUBDIR a new modification time."""
    top = os.path.join(tree, "share", subdir)
    for root, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(".desktop"):
                path = os.path.join(root, name)
                # Later than any earlier touch, so every repetition sees a change.
                later = max(time.time(), os.stat(path).st_mtime) + 5
                os.utime(path, (later, later))
                return path
    sys.exit("no desktop file in " + top)


def edit_one(tree, subdir):
    """Really change the first desktop file under share/SUBDIR: its name, and its time."""
    path = touch_one(tree, subdir)
    stamp = os.stat(path).st_mtime
    with open(path) as source:
        lines = source.read().split("\n")
    for i, line in enumerate(lines):
        if line.startswith("Name="):
            lines[i] = "Name=Edited %d" % int(time.time() * 1000)
            break
    with open(path, "w") as out:
        out.write("\n".join(lines))
    os.utime(path, (stamp, stamp))
    return path


def add_one(tree, subdir):
    """A new desktop file under share/SUBDIR, a copy of the first one under another name."""
    template = touch_one(tree, subdir)
    path = os.path.join(os.path.dirname(template), "zz-bench-added.desktop")
    with open(template) as source, open(path, "w") as out:
        out.write(source.read().replace("Name=", "Name=Added ", 1))
    return path


def remove_added(tree, subdir):
    for root, _, files in os.walk(os.path.join(tree, "share", subdir)):
        if "zz-bench-added.desktop" in files:
            os.remove(os.path.join(root, "zz-bench-added.desktop"))
            return
    sys.exit("no added file to remove")


def median_of(results):
    """The run of median wall time (its memory and summary with it)."""
    ordered = sorted(results, key=lambda r: r[0])
    return ordered[len(ordered) // 2]


def peer_commands(tree, workdir):
    """The peers that are installed, as (label, prepare, command)."""
    peers = []
    if shutil.which("update-desktop-database"):
        copy = os.path.join(workdir, "peer-applications")

        def prepare_copy():
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(os.path.join(tree, "share", "applications"), copy, symlinks=True)
        peers.append(("update-desktop-database", prepare_copy, ["update-desktop-database", copy]))
    menu_gen = "/usr/lib/menu-cache/menu-cache-gen"
    menu = os.path.join(tree, "config", "menus", "applications.menu")
    if os.access(menu_gen, os.X_OK) and os.path.exists(menu):
        out = os.path.join(workdir, "peer-menu-cache")
        peers.append(("menu-cache-gen", None, [menu_gen, "-i", menu, "-o", out]))
    return peers


def cache_files(env):
    cache = env["XDG_CACHE_HOME"]
    if not os.path.isdir(cache):
        return []
    return [os.path.join(cache, name) for name in os.listdir(cache) if name.startswith("zovarnex5")]


PAIRED_CALLS = [0]


def paired_run(builder, baseline, env, args, workdir, base_runs, kind):
    """Runs the builder; with a baseline, also the baseline from the same previous cache file,
    first or second by turns."""
    if not baseline:
        return run_builder(builder, env, args)
    saved = []
    for path in cache_files(env):
        copy = os.path.join(workdir, "saved-" + os.path.basename(path))
        shutil.copy2(path, copy)
        saved.append((path, copy))
    PAIRED_CALLS[0] += 1
    order = [baseline, builder] if PAIRED_CALLS[0] % 2 else [builder, baseline]
    first = run_builder(order[0], env, args)
    for path, copy in saved:
        shutil.copy2(copy, path)
        os.remove(copy)
    second = run_builder(order[1], env, args)
    base, ours = (first, second) if order[0] is baseline else (second, first)
    base_runs[kind].append(base)
    return ours


def measure(builder, tree, env, workdir, touched, repeat, with_peers, baseline=None):
    """K rounds; each runs the full build, the peers and every kind of incremental build once."""
    kinds = ["full", "touched", "edited", "added", "removed", "none"]
    runs = {kind: [] for kind in kinds}
    base_runs = {kind: [] for kind in kinds}
    peers = peer_commands(tree, workdir) if with_peers else []
    if with_peers and len(peers) < 2:
        print("build-bench: a peer program is missing (bench/install-peers installs them)", file=sys.stderr)
    ratios = {label: [] for label, _, _ in peers}
    peer_runs = {label: [] for label, _, _ in peers}
    for _ in range(repeat):
        full = paired_run(builder, baseline, env, ["--noincremental"], workdir, base_runs, "full")
        runs["full"].append(full)
        for label, prepare, command in peers:
            if prepare:
                prepare()
            peer = run_command(command, env)
            peer_runs[label].append(peer)
            ratios[label].append(full[0] / peer[0])
        touch_one(tree, touched)
        runs["touched"].append(paired_run(builder, baseline, env, [], workdir, base_runs, "touched"))
        edit_one(tree, touched)
        runs["edited"].append(paired_run(builder, baseline, env, [], workdir, base_runs, "edited"))
        add_one(tree, touched)
        runs["added"].append(paired_run(builder, baseline, env, [], workdir, base_runs, "added"))
        remove_added(tree, touched)
        runs["removed"].append(paired_run(builder, baseline, env, [], workdir, base_runs, "removed"))
        runs["none"].append(paired_run(builder, baseline, env, [], workdir, base_runs, "none"))
    result = {kind: median_of(runs[kind]) for kind in kinds}
    # Each incremental build against the full build of the same round.
    paired = {kind: statistics.median(r[0] / f[0] for r, f in zip(runs[kind], runs["full"])) for kind in kinds}
    peers_out = {label: (median_of(peer_runs[label]), statistics.median(ratios[label])) for label in ratios}
    versus = {}
    if baseline:
        for kind in kinds:
            versus[kind] = (statistics.median(r[0] / b[0] for r, b in zip(runs[kind], base_runs[kind])),
                            statistics.median(r[1] / b[1] for r, b in zip(runs[kind], base_runs[kind])),
                            median_of(base_runs[kind]),
                            statistics.median(b[0] / f[0] for b, f in zip(base_runs[kind], base_runs["full"])))
    return result, paired, peers_out, versus


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builder", default=default_builder())
    parser.add_argument("--baseline", help="another zobuildvarnex5 to compare against, build by build")
    parser.add_argument("--gen-corpus", default=os.environ.get("GEN_CORPUS", "/work/shared/tools/gen-corpus"))
    parser.add_argument("--sizes", default="1000,10000,50000")
    parser.add_argument("--apps", action="store_true",
                        help="sizes count applications (gen-corpus --apps N) instead of services")
    parser.add_argument("--extra-apps", type=int, default=100,
                        help="application files per services tree (default 100; not with --apps)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--workdir")
    parser.add_argument("--keep", action="store_true", help="keep the generated trees")
    parser.add_argument("--no-peers", action="store_true", help="do not run the peer programs")
    args = parser.parse_args()

    workdir = args.workdir or tempfile.mkdtemp(prefix="zo-build-bench-")
    os.makedirs(workdir, exist_ok=True)
    rows = []
    try:
        for size in [int(s) for s in args.sizes.split(",") if s]:
            kind = "apps" if args.apps else "services"
            tree = os.path.join(workdir, "tree-%s-%d" % (kind, size))
            if not os.path.isdir(os.path.join(tree, "share")):
                corpus = ["--apps", str(size), "--services", str(size // 10)] if args.apps else [
                    "--services", str(size), "--apps", str(args.extra_apps)]
                subprocess.run([args.gen_corpus] + corpus + ["--seed", "1", "--out", tree, "--force"], check=True,
                               stdout=subprocess.DEVNULL)
            env = tree_environment(tree)
            touched = "applications" if args.apps else "zoservices5"
            result, paired, peers, versus = measure(args.builder, tree, env, workdir, touched, args.repeat,
                                                    not args.no_peers, args.baseline)
            rows.append((size, result, paired, peers, versus))
            if not args.keep and not args.workdir:
                shutil.rmtree(tree, ignore_errors=True)
    finally:
        if not args.keep and not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)

    kinds = ["full", "touched", "edited", "added", "removed", "none"]
    print("median of %d rounds; ratio = paired median of the build's time / the full build's" % args.repeat)
    print("%8s | %-8s | %8s %8s %8s %7s %8s" % ("apps" if args.apps else "services", "build", "ms", "peak MiB",
                                                "parsed", "reused", "ratio"))
    for size, result, paired, _, _ in rows:
        for kind in kinds:
            wall, rss, summary = result[kind]
            parsed, reused = parsed_counts(summary)
            print("%8d | %-8s | %8.0f %8.1f %8s %7s %8.2f" % (size, kind, wall * 1000, rss / 1024, parsed, reused,
                                                              paired[kind]))
        full = result["full"]
        print("%8s | us per file of the full build: %.1f" % ("", full[0] * 1e6 / size))
    if args.baseline:
        print("\nagainst the baseline %s (paired medians, this builder / the baseline):" % args.baseline)
        print("%8s | %-8s | %8s %8s | %8s %8s | %8s %8s" % ("apps" if args.apps else "services", "build", "time",
                                                           "peak", "base ms", "base MiB", "ratio", "base"))
        for size, result, paired, _, versus in rows:
            for kind in kinds:
                time_ratio, peak_ratio, base, base_paired = versus[kind]
                print("%8d | %-8s | %8.2f %8.2f | %8.0f %8.1f | %8.2f %8.2f" % (
                    size, kind, time_ratio, peak_ratio, base[0] * 1000, base[1] / 1024, paired[kind], base_paired))
        print("(ratio: the build's time / the full build's, this builder's and the baseline's)")
    if any(peers for _, _, _, peers, _ in rows):
        print("\nfull build against the peers (paired median of ours / theirs):")
        for size, result, _, peers, _ in rows:
            for label, (peer, ratio) in sorted(peers.items()):
                print("%8d | ours %7.0f ms %6.1f MiB | %-23s %7.0f ms %6.1f MiB | ratio %5.2f" % (
                    size, result["full"][0] * 1000, result["full"][1] / 1024, label, peer[0] * 1000, peer[1] / 1024,
                    ratio))
    print("\nsummary lines of the last size:")
    for kind in kinds:
        print("  %-8s %s" % (kind + ":", rows[-1][1][kind][2]))


if __name__ == "__main__":
    main()
