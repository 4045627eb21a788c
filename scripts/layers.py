#!/usr/bin/env python3
"""Draws the folders' include graph from a build and fails on an edge that
points up.

The graph is the compiler's: every object file's dependency file (`.o.d`,
written by the compiler while it builds) lists the source and every header
it read. Each such header of the project makes an edge from the source's
folder to the header's folder. Each folder may use only the folders listed
for it below: the layers from the bottom up are the protocol's facts
(protocol/, its header generated into the build tree), the C library and its
session core (include/, src/), the session library (session/), the tools'
common code, the C++ interface (cxx/), the diagnostics, the
simulator, the tool and the service;
the tests, fuzz targets, benchmarks and examples sit on top and may use
anything.

Usage: scripts/layers.py [BUILD_DIR] [--dot]
  BUILD_DIR  a configured and built tree (default: build, the default preset's)
  --dot      print the graph for Graphviz's dot instead of checking it
"""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAY_USE = {
    "include": set(),
    "protocol": set(),
    "src": {"include", "protocol"},
    # The session library, on its copy of the core.
    "session": {"src", "include", "protocol"},
    "common": {"protocol", "include"},
    # The bus code: sd-bus objects, the service's names, failures as errors'
    # values, methods' arguments by name.
    "bus": {"common", "protocol"},
    # A shipped library: on the session library alone, none of the
    # programs' common code.
    "cxx": {"session", "protocol", "include"},
    "diagnostics": {"common", "protocol", "include"},
    "sim": {"diagnostics", "common", "protocol"},
    "cli": {"cxx", "session", "bus", "diagnostics", "common", "protocol", "include"},
    # The service, topmost: each module on a session of its own; it shares
    # the bus code with the tool's client and nothing else with the tool.
    "service": {"session", "bus", "common", "protocol", "include"},
    # The Cockpit page: a client of the service over the bus, no C or C++.
    "web": set(),
    # The stand-in line is a transport of the core's.
    "tests/support": {"include", "src", "protocol"},
}


def folder_of(path, build):
    """The layer a file belongs to, or None for a file outside the project."""
    path = pathlib.Path(path).resolve()
    if path.is_relative_to(build):
        return "protocol" if "protocol" in path.relative_to(build).parts else None
    if not path.is_relative_to(ROOT):
        return None
    parts = path.relative_to(ROOT).parts
    # Another build tree, or a cross target's sysroot (build-sysroot-ARCH):
    # the checkout's, not the project's.
    if parts[0].startswith("build"):
        return None
    if parts[:2] == ("tests", "support"):
        return "tests/support"
    return parts[0] if len(parts) > 1 else None


def dependencies(depfile):
    """The files a make-style dependency file lists after its target."""
    text = depfile.read_text(errors="replace").replace("\\\n", " ")
    _, _, files = text.partition(": ")
    return files.split()


def edges(build):
    found = {}
    for depfile in sorted(build.rglob("*.o.d")):
        files = dependencies(depfile)
        # The source compiled: not always listed first (clang puts a
        # sanitizer's ignore list before it).
        sources = [file for file in files if pathlib.Path(file).suffix in {".c", ".cpp"}]
        if not sources:
            continue
        source_file = pathlib.Path(sources[0]).resolve()
        source = folder_of(source_file, build)
        if source is None:
            continue
        for header in files:
            to = folder_of(header, build)
            if to is not None and to != source:
                found.setdefault((source, to), set()).add(
                    source_file.relative_to(ROOT).as_posix())
    return found


def main(args):
    dot = "--dot" in args
    names = [arg for arg in args if arg != "--dot"]
    build = (pathlib.Path(names[0]) if names else ROOT / "build").resolve()
    graph = edges(build)
    if not graph:
        print(f"no dependency files under {build}: build it first", file=sys.stderr)
        return 2
    if dot:
        print("digraph layers {")
        for (a, b), files in sorted(graph.items()):
            print(f'  "{a}" -> "{b}" [label={len(files)}];')
        print("}")
        return 0
    wrong = []
    for (a, b), files in sorted(graph.items()):
        upward = a in MAY_USE and b not in MAY_USE[a]
        print(f"{a} -> {b} ({len(files)} files){'  UPWARD' if upward else ''}")
        if upward:
            wrong.extend(f"  {file} uses {b}/" for file in sorted(files))
    sys.stdout.flush()
    if wrong:
        print("Includes that point up a layer:", *wrong, sep="\n", file=sys.stderr)
        return 1
    print("no include points up a layer")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
