"""Lists and checks what the release artifacts hold; run from a git checkout by scripts/dist.sh.

    python scripts/check_dist.py SDIST WHEEL

The sdist must hold every tracked file the build reads and nothing untracked or of the developer
tooling. The wheel must hold an extension module `_talvik*`, a stub beside every extension module,
every tracked file of the package, the top-level stubs and the license, and no tests, benchmarks,
build trees, scripts or sources. Prints the wheel's listing; exits non-zero, naming every problem.
"""

import pathlib
import re
import subprocess
import sys
import tarfile
import zipfile

# What the build reads: these directories and files, and every top-level stub.
BUILD_INPUT_DIRS = ("core/", "module/", "src/talvik/")
BUILD_INPUT_FILES = ("CMakeLists.txt", "pyproject.toml", "LICENSE", "README.md", "DESCRIPTION.md")
NOT_SHIPPED_DIRS = {".git", ".venv", ".ci", ".github", "bench", "build", "dist", "fuzz", "scripts"}
NOT_IN_WHEEL_DIRS = NOT_SHIPPED_DIRS | {"tests", "core", "module"}
NOT_IN_WHEEL_SUFFIXES = {".cpp", ".h", ".pyc"}
EXTENSION = re.compile(r"^(?P<stem>(?:[^/]+/)*[^/.]+)(?:\.[^/]*)?\.(?:so|pyd)$")
MAIN_EXTENSION = re.compile(r"^_talvik[.][^/]*(?:\.so|\.pyd)$")
# auditwheel puts the shared libraries it grafts in here; they are not Python modules.
GRAFTED_LIBS = re.compile(r"^[^/]+\.libs/")


def tracked_files() -> list[str]:
    listing = subprocess.run(["git", "ls-files", "-z"], capture_output=True, check=True, text=True)
    return [name for name in listing.stdout.split("\0") if name]


def is_build_input(name: str) -> bool:
    top_level_stub = "/" not in name and name.endswith(".pyi")
    return name.startswith(BUILD_INPUT_DIRS) or name in BUILD_INPUT_FILES or top_level_stub


def first_dir(name: str) -> str:
    return name.split("/", 1)[0] if "/" in name else ""


def sdist_problems(names: set[str], tracked: list[str]) -> list[str]:
    problems = [f"build input missing: {n}" for n in tracked if is_build_input(n) and n not in names]
    problems += [f"not tracked by git: {n}" for n in sorted(names - set(tracked) - {"PKG-INFO"})]
    problems += [f"developer tooling: {n}" for n in sorted(names) if first_dir(n) in NOT_SHIPPED_DIRS]
    return problems


def wheel_problems(names: set[str], tracked: list[str]) -> list[str]:
    problems = []
    if not any(MAIN_EXTENSION.match(n) for n in names):
        problems.append("no extension module _talvik*.so / _talvik*.pyd at the top level")
    for name in sorted(names):
        extension = EXTENSION.match(name)
        if extension and not GRAFTED_LIBS.match(name) and f"{extension['stem']}.pyi" not in names:
            problems.append(f"extension module without a stub beside it: {name}")
        if first_dir(name) in NOT_IN_WHEEL_DIRS or pathlib.PurePosixPath(name).suffix in NOT_IN_WHEEL_SUFFIXES:
            problems.append(f"does not belong in a wheel: {name}")
    wanted = [n.removeprefix("src/") for n in tracked
              if n.startswith("src/talvik/") or ("/" not in n and n.endswith(".pyi"))]
    problems += [f"missing: {n}" for n in wanted if n not in names]
    if not any(re.match(r"^[^/]+\.dist-info/licenses/LICENSE$", n) for n in names):
        problems.append("missing: the license in .dist-info/licenses/")
    return problems


def sdist_names(path: pathlib.Path) -> set[str]:
    with tarfile.open(path) as sdist:
        members = [m.name for m in sdist.getmembers() if m.isfile()]
    # Every member sits under one directory, <name>-<version>/.
    return {name.split("/", 1)[1] for name in members}


def wheel_listing(path: pathlib.Path) -> dict[str, int]:
    with zipfile.ZipFile(path) as wheel:
        return {info.filename: info.file_size for info in wheel.infolist() if not info.is_dir()}


def main() -> int:
    sdist_path, wheel_path = map(pathlib.Path, sys.argv[1:3])
    tracked = tracked_files()
    listing = wheel_listing(wheel_path)
    for name, size in sorted(listing.items()):
        print(f"  {size:>10}  {name}")
    names = sdist_names(sdist_path)
    print(f"{sdist_path.name}: {len(names)} files, {sdist_path.stat().st_size} bytes")
    problems = [f"sdist: {p}" for p in sdist_problems(names, tracked)]
    problems += [f"wheel: {p}" for p in wheel_problems(set(listing), tracked)]
    for problem in problems:
        print(f"check_dist: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
