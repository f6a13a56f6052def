#!/usr/bin/env python3
"""Checks that every `#include "..."` under src/ and tools/ points down the native layers.

A file may include a header of its own folder, of a folder with a lower rank, or of another
folder of the same rank as long as the includes among same-rank folders form no circle.
Prints each offending line and exits 1; exits 0 when the layering holds.
"""
import pathlib
import re
import sys

# Lower numbers are lower layers. A folder missing here is an error, so a new folder gets a rank.
RANKS = {
    "shell": 0,    # the platform layer: no photo knowledge
    "core": 1,     # command table, path keys, known folders, diagnostics, atomic files, settings
    "imaging": 2,  # libvips start-up, fitting and resizing, shared by thumbs and media
    "config": 3, "library": 3, "thumbs": 3, "media": 3, "pdf": 3, "metadata": 3,
    "similar": 3,  # the similar-image search: uses thumbs
    "batch": 3,    # batch conversion and bulk rename: uses thumbs, media, metadata, library
    "gps": 3,  # GPS tracks, photo positions and travel exports: uses metadata, library, thumbs
    "idphoto": 3,  # the ID photo maker's native log line (the maker itself runs in the page)
    "main": 4,     # process start and assembly
    "tools": 5,    # build-time tools, outside the program
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(root, path):
    """The layer folder of a file below src/ or tools/."""
    rel = path.relative_to(root)
    return "tools" if rel.parts[0] == "tools" else rel.parts[1]


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    files = sorted(p for d in ("src", "tools") for p in (root / d).rglob("*") if p.suffix in (".cpp", ".hpp", ".h"))
    problems, edges = [], {}
    for path in files:
        here = folder_of(root, path)
        if here not in RANKS:
            problems.append(f"{path.relative_to(root)}: folder '{here}' has no rank in scripts/check-layers.py")
            continue
        for line_no, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or "/" not in match.group(1):
                continue  # a header beside the file
            there = match.group(1).split("/")[0]
            where = f"{path.relative_to(root)}:{line_no}: {line.strip()}"
            if there not in RANKS:
                problems.append(f"{where}  (folder '{there}' has no rank)")
            elif RANKS[there] > RANKS[here]:
                problems.append(f"{where}  ({here} is layer {RANKS[here]}, {there} is layer {RANKS[there]})")
            elif there != here and RANKS[there] == RANKS[here]:
                edges.setdefault(here, {}).setdefault(there, where)

    # A circle among same-rank folders: a depth-first search that meets a folder on its own path.
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(edges.get(node, {})):
            if state.get(nxt) == "open":
                cycle = trail[trail.index(nxt):] + [nxt]
                lines = [edges[a][b] for a, b in zip(cycle, cycle[1:])]
                problems.append("circle " + " -> ".join(cycle) + ":\n    " + "\n    ".join(lines))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [node])

    if problems:
        print("check-layers: includes that break the native layering:", file=sys.stderr)
        for problem in problems:
            print("  " + problem, file=sys.stderr)
        return 1
    print(f"check-layers: {len(files)} files, every include points down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
