"""The layering check of the engine's areas, over small trees of areas.

Usage: check_engine_layers_test.py <scripts/check-engine-layers>

The check reads includes with scripts/check-layers' reading, whose own test
tries every spelling; these cases try what the engine's check adds: its
list in the README and the folders it leaves out.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = None

README = """# A program

- `notebook/`: the engine
  - its areas. The engine's areas, lowest layer first:
    - **Base**:
      1. `base/`: the failures
    - **Features**:
      2. `notes/`: a feature; `tasks/`: another
    - **Commands**:
      3. `ffi/`: the exports
- `apps/`: the rest
"""


class CheckEngineLayersTest(unittest.TestCase):
    def run_check(self, files):
        """The check's exit code and report over a tree of `files`, paths
        relative to notebook/src."""
        with tempfile.TemporaryDirectory() as root:
            scripts = os.path.join(root, "scripts")
            os.makedirs(scripts)
            # The check reads includes with check-layers, found beside it.
            for name in ("check-engine-layers", "check-layers"):
                shutil.copy(os.path.join(os.path.dirname(CHECK), name), scripts)
            with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as text:
                text.write(README)
            for area in ("base", "notes", "tasks", "ffi"):
                os.makedirs(os.path.join(root, "notebook/src", area), exist_ok=True)
            for path, content in files.items():
                path = os.path.join(root, "notebook/src", path)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as text:
                    text.write(content)
            done = subprocess.run([sys.executable, os.path.join(scripts, "check-engine-layers"), root],
                                  capture_output=True, text=True)
            return done.returncode, done.stdout + done.stderr

    def check_cases(self, cases):
        """Runs (files, passes, what the report names) cases."""
        for files, passes, report in cases:
            with self.subTest(files=files):
                code, err = self.run_check(files)
                self.assertEqual(code == 0, passes, err)
                self.assertIn(report, err)

    def test_includes_against_the_order(self):
        self.check_cases([
            ({"ffi/a.cpp": '#include "notes/b.h"\n#include "base/c.h"\n', "notes/b.h": "", "base/c.h": ""},
             True, ""),
            ({"notes/a.cpp": '#include "notes/b.h"\n#include <vector>\n#include "json/value.h"\n'}, True, ""),
            # An include that closes a circle: base/ already stands below notes/.
            ({"base/a.cpp": '#include "notes/b.h"\n', "notes/b.h": '#include "base/a.h"\n'}, False,
             "notebook/src/base/a.cpp:1: base/ (layer 1) includes notes/b.h, of a higher layer (2)"),
            ({"notes/a.h": '// one\n#include "tasks/b.h"\n', "tasks/b.h": ""}, False,
             "notebook/src/notes/a.h:2: notes/ (layer 2) includes tasks/b.h, of its own layer (2)"),
            # Nothing inside the engine includes the exports.
            ({"tasks/a.cpp": "#include <ffi/engine.h>\n", "ffi/engine.h": ""}, False,
             "notebook/src/tasks/a.cpp:1: tasks/ (layer 2) includes ffi/engine.h, of a higher layer (3)"),
            # Every spelling the preprocessor takes, as check-layers reads it.
            ({"base/a.cpp": '/* x */ #  include "../notes/b.h"\n', "notes/b.h": ""}, False,
             "notebook/src/base/a.cpp:1: base/ (layer 1)"),
            ({"base/a.cpp": '%:include "notes/b.h"\n#import "tasks/c.h"\n', "notes/b.h": "", "tasks/c.h": ""}, False,
             "notebook/src/base/a.cpp:2: base/ (layer 1) includes tasks/c.h"),
            ({"base/a.inc": '#include_next <notes/b.h>\n', "notes/b.h": ""}, False,
             "notebook/src/base/a.inc:1: base/ (layer 1)"),
            ({"base/a.cpp": '// #include "notes/b.h"\n', "notes/b.h": ""}, True, ""),
            ({"base/a.cpp": "#include NOTES_HEADER\n"}, False,
             "base/a.cpp:1: an include the check cannot follow: NOTES_HEADER"),
            # A sub-folder belongs to its area.
            ({"base/deep/a.cpp": '#include "notes/b.h"\n', "notes/b.h": ""}, False,
             "notebook/src/base/deep/a.cpp:1: base/ (layer 1)"),
        ])

    def test_tests_fuzzers_and_testing_folders_include_any_area(self):
        self.check_cases([
            ({"base/a_test.cpp": '#include "ffi/x.h"\n', "ffi/x.h": ""}, True, ""),
            ({"base/a_fuzz.cpp": '#include "ffi/x.h"\n', "ffi/x.h": ""}, True, ""),
            ({"base/testing/fixture.h": '#include "ffi/x.h"\n', "ffi/x.h": ""}, True, ""),
            # An area of tests alone stands on no layer; one with sources must.
            ({"goldens/a_test.cpp": '#include "ffi/x.h"\n'}, True, ""),
            ({"extra/a.cpp": "int a;\n"}, False,
             "notebook/src/extra: the area extra/ is on no layer of the README's list"),
            ({"notes/a.cpp": '#include "extra/b.h"\n', "extra/b.h": "", "extra/b_test.cpp": ""}, False,
             "notebook/src/notes/a.cpp:1: extra/b.h is of an area on no layer"),
        ])


if __name__ == "__main__":
    CHECK = os.path.abspath(sys.argv.pop(1))
    unittest.main()
