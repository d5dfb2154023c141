"""The compile commands of the build's units name no path of this checkout.

The compiler cache is shared between checkouts (CI's fresh clone beside the last one, a second
worktree): with CCACHE_BASEDIR it rewrites the paths of the command line's include directories,
input and outputs, but not the text of a unit or a macro's value. A unit that includes a source
by its absolute path, or a definition that spells the tree's path, makes every compile of
another checkout a miss.
"""
import json
import os
import re
import sys
import unittest

BUILD = sys.argv.pop(1)
SOURCE = os.path.realpath(sys.argv.pop(1))
# Options whose value the cache rewrites relative to the base directory.
PATH_OPTIONS = {"-I", "-isystem", "-iquote", "-o", "-MF", "-MT", "-MQ", "-c"}


def unit_commands():
    with open(os.path.join(BUILD, "compile_commands.json")) as f:
        for entry in json.load(f):
            if re.search(r"/units/unit_\d+\.cxx$", entry["file"]):
                yield entry


class Units(unittest.TestCase):
    def test_there_are_units(self):
        self.assertGreater(len(list(unit_commands())), 10)

    def test_a_unit_includes_its_sources_by_a_relative_path_inside_the_tree(self):
        for entry in unit_commands():
            with open(entry["file"]) as f:
                includes = re.findall(r'^#include "([^"]+)"$', f.read(), re.M)
            self.assertTrue(includes, entry["file"])
            for path in includes:
                with self.subTest(unit=entry["file"], include=path):
                    self.assertFalse(os.path.isabs(path))
                    resolved = os.path.realpath(os.path.join(os.path.dirname(entry["file"]), path))
                    self.assertTrue(resolved.startswith(SOURCE + os.sep))
                    self.assertTrue(os.path.isfile(resolved))

    def test_a_units_command_names_the_tree_only_where_the_cache_rewrites_it(self):
        for entry in unit_commands():
            args = entry["command"].split()
            skip = False
            for arg in args[1:]:
                if skip:
                    skip = False
                    continue
                if arg in PATH_OPTIONS:
                    skip = True
                    continue
                if any(arg.startswith(o) and len(arg) > len(o) for o in ("-I", "-isystem")) or arg == entry["file"]:
                    continue
                with self.subTest(unit=entry["file"], arg=arg):
                    self.assertNotIn(SOURCE, arg)


if __name__ == "__main__":
    unittest.main()
