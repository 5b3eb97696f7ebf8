#!/usr/bin/env python3
"""Checks that includes point one way between the rooms of src/ (and of tests/).

A room is a folder of src/ (the shell's rooms are the folders of src/shell/).
It may include its own headers and those of any room to its left in ROOMS,
never one to its right. Prints each include that runs against the direction and
exits 1 when there is one.
"""
import pathlib
import re
import sys

ROOMS = ["core", "media", "detect", "shell/store", "shell/commands", "shell/update", "shell/window"]
# Folders whose subfolders are the rooms.
GROUPS = {"shell"}
# Test folders that mirror no room of src/, and the room whose code they may reach.
TEST_ROOMS = {"embedded": "shell/window"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def room_of(parts):
    """The room named by the leading folders of a path inside src/ or tests/ (or of an include)."""
    if len(parts) > 2 and parts[0] in GROUPS:
        return f"{parts[0]}/{parts[1]}"
    return parts[0] if len(parts) > 1 else None


def room_rank(name):
    return ROOMS.index(name) if name in ROOMS else None


def rooms_used(root, path, seen):
    """The rooms a file includes; a shared test helper counts for the test that includes it."""
    used = set()
    for include in INCLUDE.findall(path.read_text(encoding="utf-8")):
        folder = room_of(include.split("/"))
        helper = root / "tests" / include
        if folder == "support" and helper.is_file() and helper not in seen:
            seen.add(helper)
            used |= rooms_used(root, helper, seen)
        elif room_rank(folder) is not None:
            used.add(folder)
    return used


def check(root):
    faults = []
    for top in ("src", "tests"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cpp", ".hpp") or not path.is_file():
                continue
            folder = room_of(path.relative_to(root / top).parts)
            if top == "tests" and folder == "support":
                continue  # checked where a test includes it
            own = folder if top == "src" else TEST_ROOMS.get(folder, folder)
            if room_rank(own) is None:
                faults.append(f"{path.relative_to(root)}: lies in no room ({folder}/)")
                continue
            for used in sorted(rooms_used(root, path, set())):
                if room_rank(used) > room_rank(own):
                    faults.append(f"{path.relative_to(root)}: {own} includes {used}/, which lies to its right")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the direction {' <- '.join(ROOMS)}")
        return 1
    print(f"includes point one way: {' <- '.join(ROOMS)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
