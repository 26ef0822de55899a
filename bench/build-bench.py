#!/usr/bin/env python3
"""Time and peak memory of the cache builder: a full build and an incremental build after one
touched source file, for generated trees of several sizes.

    bench/build-bench.py [--apps] [--builder PATH] [--gen-corpus PATH] [--sizes 1000,10000,50000]
                         [--extra-apps N] [--repeat K] [--workdir DIR] [--keep]

Each tree is made by gen-corpus; the builder runs in isolation on it (XDG variables pointing
into the tree only). A size counts services (gen-corpus --services N, plus --extra-apps
applications), or with --apps applications (gen-corpus --apps N, which adds N/5 services):
then the menu engine, the application pool and the menu groups are part of every build.
Reported per size: the best of K runs of
  full         zobuildvarnex5 --noincremental
  incremental  zobuildvarnex5 after touching one source file (a service, or with --apps an
               application): only its time changes, so its entry is taken over like the others
  edited       zobuildvarnex5 after really changing one such file (its comment): a build that
               takes the unchanged entries over and computes everything else again
  no-change    zobuildvarnex5 with nothing changed
with wall time, peak resident memory of the builder process, and the builder's own summary
(files parsed / entries reused). The ratio incremental/full is the figure to watch; the cost
per file shows whether growth is linear.

    bench/build-bench.py --apps                     # 1 000 / 10 000 / 50 000 applications

Other tools are not run by this script. Their times on the same sizes, measured elsewhere, can be
given to print the ratio of our full build to each:

    bench/build-bench.py --apps --reference menu-only=80,550,2900 --reference mime-only=36,230,1150
"""

import argparse
import os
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


def run_builder(builder, env, args):
    """One builder run: (wall seconds, peak RSS in KiB, summary line)."""
    start = time.monotonic()
    proc = subprocess.Popen([builder] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    stderr = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("builder failed (%d):\n%s" % (proc.returncode, stderr))
    summary = stderr.strip().splitlines()[-1] if stderr.strip() else ""
    return wall, usage.ru_maxrss, summary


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


def best(builder, env, args, repeat, before=None):
    results = []
    for _ in range(repeat):
        if before:
            before()
        results.append(run_builder(builder, env, args))
    return min(results, key=lambda r: r[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builder", default=default_builder())
    parser.add_argument("--gen-corpus", default=os.environ.get("GEN_CORPUS", "/work/shared/tools/gen-corpus"))
    parser.add_argument("--sizes", default="1000,10000,50000")
    parser.add_argument("--apps", action="store_true",
                        help="sizes count applications (gen-corpus --apps N) instead of services")
    parser.add_argument("--extra-apps", type=int, default=100,
                        help="application files per services tree (default 100; not with --apps)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--workdir")
    parser.add_argument("--keep", action="store_true", help="keep the generated trees")
    parser.add_argument("--reference", action="append", default=[], metavar="LABEL=MS,MS,...",
                        help="another tool's full-build times in ms, one per size, for a ratio column")
    args = parser.parse_args()

    workdir = args.workdir or tempfile.mkdtemp(prefix="zo-build-bench-")
    os.makedirs(workdir, exist_ok=True)
    rows = []
    try:
        for size in [int(s) for s in args.sizes.split(",") if s]:
            kind = "apps" if args.apps else "services"
            tree = os.path.join(workdir, "tree-%s-%d" % (kind, size))
            if not os.path.isdir(os.path.join(tree, "share")):
                corpus = ["--apps", str(size)] if args.apps else ["--services", str(size), "--apps",
                                                                   str(args.extra_apps)]
                subprocess.run([args.gen_corpus] + corpus + ["--out", tree, "--force"], check=True,
                               stdout=subprocess.DEVNULL)
            env = tree_environment(tree)
            touched = "applications" if args.apps else "zoservices5"
            full = best(args.builder, env, ["--noincremental"], args.repeat)
            incremental = best(args.builder, env, [], args.repeat, before=lambda: touch_one(tree, touched))
            edited = best(args.builder, env, [], args.repeat, before=lambda: edit_one(tree, touched))
            unchanged = best(args.builder, env, [], args.repeat)
            rows.append((size, full, incremental, unchanged, edited))
            if not args.keep and not args.workdir:
                shutil.rmtree(tree, ignore_errors=True)
    finally:
        if not args.keep and not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)

    print("%8s | %-9s %9s %10s | %-9s %9s %10s %7s | %-9s | %-9s %9s %7s" % (
        "apps" if args.apps else "services", "full ms", "peak MiB", "us/file", "incr ms", "peak MiB", "parsed", "ratio",
        "none ms", "edited ms", "peak MiB", "ratio"))
    for size, full, incremental, unchanged, edited in rows:
        parsed, _ = parsed_counts(incremental[2])
        print("%8d | %9.0f %9.1f %10.1f | %9.0f %9.1f %10s %7.2f | %9.0f | %9.0f %9.1f %7.2f" % (
            size, full[0] * 1000, full[1] / 1024, full[0] * 1e6 / size,
            incremental[0] * 1000, incremental[1] / 1024, parsed, incremental[0] / full[0],
            unchanged[0] * 1000, edited[0] * 1000, edited[1] / 1024, edited[0] / full[0]))
    for reference in args.reference:
        label, _, values = reference.partition("=")
        times = [float(v) for v in values.split(",") if v]
        print("\nfull build against %s:" % label)
        for (size, full, _, _, _), ms in zip(rows, times):
            print("%8d | ours %7.0f ms | %s %7.0f ms | ratio %5.2f" % (size, full[0] * 1000, label, ms,
                                                                      full[0] * 1000 / ms))
    print("\nsummary lines of the last size:\n  full:        %s\n  incremental: %s\n  edited:      %s" % (
        rows[-1][1][2], rows[-1][2][2], rows[-1][4][2]))


if __name__ == "__main__":
    main()
