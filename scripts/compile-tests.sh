#!/usr/bin/env bash
# Compiles every test and benchmark source in a build without sanitizers, so code
# that only builds under the sanitizer flags is caught. Compile only: the sanitizer builds
# link and run them, so no library is built here (the moc output a test includes is made
# straight from its source). QUELLOR_COMPILE_ONLY=TEXT compiles only the sources whose path
# contains TEXT. Usage: compile-tests.sh [build dir] [jobs] [extra cmake arguments...]
set -euo pipefail

BUILD=${1:-build/plain}
JOBS=${2:-$(nproc)}
shift $(( $# < 2 ? $# : 2 ))
cd "$(dirname "$0")/.."

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELLOR_BUILD_BENCH=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >/dev/null
MOC=$(qtpaths6 --query QT_HOST_LIBEXECS 2>/dev/null || echo /usr/lib/qt6/libexec)/moc

python3 - "$BUILD" "$JOBS" "$MOC" <<'PY'
import concurrent.futures, json, os, re, shlex, shutil, subprocess, sys

build, jobs, moc = sys.argv[1], int(sys.argv[2]), sys.argv[3]
root = os.getcwd()
launcher = shutil.which("ccache")
only = os.environ.get("QUELLOR_COMPILE_ONLY", "")
entries = [e for e in json.load(open(os.path.join(build, "compile_commands.json")))
           if os.path.relpath(e["file"], root).split(os.sep)[0] in ("tests", "bench")
           and only in e["file"]]
if not entries:
    sys.exit("compile-tests: no test sources found")

def run(args, cwd):
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr

def moc_includes(entry, args):
    """Writes the moc output a source includes into its target's autogen include folder."""
    with open(entry["file"], encoding="utf-8") as source:
        names = re.findall(r'^#include "([^"/]+\.moc)"', source.read(), re.M)
    if not names:
        return 0, ""
    folder = next(a[2:] for a in args if a.startswith("-I") and a.endswith("_autogen/include"))
    folder = os.path.join(entry["directory"], folder)
    os.makedirs(folder, exist_ok=True)
    flags = [a for a in args if a.startswith(("-I", "-D"))]
    for name in names:
        code, output = run([moc, *flags, entry["file"], "-o", os.path.join(folder, name)],
                           entry["directory"])
        if code != 0:
            return code, output
    return 0, ""

def compile_one(entry):
    args = shlex.split(entry["command"])
    output = os.path.join(entry["directory"], args[args.index("-o") + 1])
    os.makedirs(os.path.dirname(output), exist_ok=True)
    code, text = moc_includes(entry, args)
    if code == 0:
        code, text = run([launcher, *args] if launcher else args, entry["directory"])
    return entry["file"], code, text

failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for path, code, output in pool.map(compile_one, entries):
        if code != 0:
            failed += 1
            print(f"FAILED: {os.path.relpath(path, root)}\n{output}", flush=True)
if failed:
    sys.exit(f"compile-tests: {failed} of {len(entries)} sources do not compile without sanitizers")
print(f"compile-tests: {len(entries)} test and benchmark sources compile without sanitizers")
PY
