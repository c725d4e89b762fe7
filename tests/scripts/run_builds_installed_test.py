#!/usr/bin/python3
"""The run command builds what the badges' installation takes from the build folder: every file
of the build tree that the install scripts of the component "shell" copy is an output of the
targets scripts/run builds (ninja's own graph of this build tree says which)."""
import os
import re
import shlex
import subprocess
import sys
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.realpath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(REPO, "build")


def run_targets():
    """The targets of the run command's ninja line (those after the job count)."""
    with open(os.path.join(REPO, "scripts", "run")) as f:
        for line in f:
            if line.lstrip().startswith("ninja ") and '"$jobs"' in line:
                words = shlex.split(line.split(">")[0])
                return words[words.index("$jobs") + 1:]
    raise AssertionError("scripts/run has no ninja line")


def installed_from_build(component):
    """The build tree's files (relative to it) that the component's install rules copy."""
    files = set()
    block = re.compile(r'^if\(CMAKE_INSTALL_COMPONENT STREQUAL "%s".*?^endif\(\)' % component,
                       re.S | re.M)
    for top, _, names in os.walk(BUILD):
        if "cmake_install.cmake" not in names:
            continue
        with open(os.path.join(top, "cmake_install.cmake")) as f:
            text = f.read()
        for rules in block.findall(text):
            for listed in re.findall(r'\bFILES((?:\s+"[^"]*")+)', rules):
                for path in re.findall(r'"([^"]*)"', listed):
                    if path.startswith(BUILD + "/"):
                        files.add(os.path.relpath(path, BUILD))
    return files


def generator():
    """The generator the build folder was made with (CMake's cache says)."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_GENERATOR:"):
                    return line.split("=", 1)[1].strip()
    except FileNotFoundError:
        pass
    return None


class RunBuildsWhatTheRoadInstalls(unittest.TestCase):
    def test_install_of_the_shell_component_finds_what_run_built(self):
        # The run command builds with Ninja, and the check reads Ninja's graph of the build; a
        # folder made with another generator (CMake's default makes Makefiles) has none.
        made_with = generator()
        if made_with != "Ninja":
            self.skipTest("the build folder %s was made with the generator %s, not Ninja, which "
                          "scripts/run builds with and whose graph this check reads"
                          % (BUILD, made_with or "(none: no CMakeCache.txt)"))
        installed = installed_from_build("shell")
        # The library, the module and the platform layer they load come from the build tree.
        self.assertTrue({"shell/libkivosyncshell.so", "shell/libkivosync-nautilus.so"} <= installed,
                        sorted(installed))
        targets = run_targets()
        graph = subprocess.run(["ninja", "-C", BUILD, "-t", "inputs"] + targets,
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(0, graph.returncode, graph.stderr)
        built = set(graph.stdout.split())
        # What a target names itself (a phony target's inputs), which the list above leaves out.
        for target in targets:
            query = subprocess.run(["ninja", "-C", BUILD, "-t", "query", target],
                                   capture_output=True, text=True, timeout=120)
            self.assertEqual(0, query.returncode, query.stderr)
            section = query.stdout.split("outputs:")[0].splitlines()[2:]
            built.update(line.strip() for line in section if line.startswith("    "))
        self.assertEqual([], sorted(installed - built),
                         "installed from the build folder, not built by scripts/run %s" % targets)


if __name__ == "__main__":
    unittest.main()
