"""The layering check of the interface's areas, over small trees of areas.

Usage: check_layers_test.py <scripts/check-layers>

scripts/area-chain, beside the check, is tried over the same trees.
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None

README = """# A program

The areas' layers, lowest first:
1. `low/`: the bottom
2. `mid/`: a feature; `side/`: another
3. `top/`: the top
- `testing/`: shared rigs
"""

TIERS = """# A program

The areas' tiers and layers, lowest first:
- **Below**, the bottom:
  1. `low/`: the bottom
- **Features**:
  2. `mid/`: a feature
- **Beside** the features, with `side/` on their layer:
  2. `side/`: another
  3. `top/`: the top
- `testing/`: shared rigs
"""


class CheckLayersTest(unittest.TestCase):
    def run_check(self, files, readme=README, script=None):
        """The check's (or `script`'s) exit code and its report over a tree
        of `files`, paths relative to the areas' folder."""
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as text:
                text.write(readme)
            for area in ("low", "mid", "side", "top", "testing"):
                os.makedirs(os.path.join(root, "apps/desktop/ui/src", area), exist_ok=True)
            for path, content in files.items():
                path = os.path.join(root, "apps/desktop/ui/src", path)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as text:
                    text.write(content)
            done = subprocess.run([sys.executable, script or CHECK, root], capture_output=True, text=True)
            return done.returncode, done.stdout + done.stderr

    def check_cases(self, cases):
        """Runs (files, passes, what the report names) cases, where `files`
        is one file's (path, text) or a dict of them."""
        for files, passes, report in cases:
            files = files if isinstance(files, dict) else dict([files])
            with self.subTest(files=files):
                code, err = self.run_check(files)
                self.assertEqual(code == 0, passes, err)
                self.assertIn(report, err)

    def test_includes_against_the_layers(self):
        self.check_cases([
            (("top/a.cpp", '#include "mid/b.h"\n#include "low/c.h"\n'), True, ""),
            (("mid/a.cpp", '#include <QString>\n\n#include "mid/b.h"\n'), True, ""),
            (("low/a.cpp", '#include "low/b.h"\n#include "mid/b.h"\n'), False, "low/a.cpp:2: low/ (layer 1) includes mid/b.h"),
            (("mid/a.h", '// x\n#include "side/b.h"\n'), False, "mid/a.h:2: mid/ (layer 2) includes side/b.h, of its own layer"),
            (("mid/a.cpp", '#include "testing/rig.h"\n'), False, "mid/a.cpp:1: mid/ includes the test rigs' testing/rig.h"),
            # Tests, an area's rigs and the shared rigs may include any area.
            (("low/a_test.cpp", '#include "top/a.h"\n'), True, ""),
            (("low/a_rig.h", '#include "top/a.h"\n'), True, ""),
            (("testing/rig.h", '#include "top/a.h"\n'), True, ""),
        ])

    def test_every_spelling_of_an_include_is_read(self):
        up = "low/ (layer 1) includes mid/b.h, of a higher layer"
        self.check_cases([
            (("low/a.cpp", "#include <mid/b.h>\n"), False, f"low/a.cpp:1: {up}"),
            (("low/a.cpp", '#include "src/mid/b.h"\n'), False, f"low/a.cpp:1: {up}"),
            (("low/a.cpp", '#include "ui/src/mid/b.h"\n'), False, f"low/a.cpp:1: {up}"),
            (("low/a.cpp", '#include "../mid/b.h"\n'), False, f"low/a.cpp:1: {up}"),
            (("low/deep/a.cpp", '#include "../../mid/b.h"\n'), False, f"low/deep/a.cpp:1: {up}"),
            (("low/a.cpp", '#include"mid/b.h"\n'), False, f"low/a.cpp:1: {up}"),
            (("low/a.cpp", '#  include "mid/b.h"\n'), False, f"low/a.cpp:1: {up}"),
            (("low/a.cpp", '\t#\tinclude\t<mid/b.h>\n'), False, f"low/a.cpp:1: {up}"),
            (("low/a.cpp", '/* a */ # /* b */ include /* c */ "mid/b.h"\n'), False, f"low/a.cpp:1: {up}"),
            (("low/a.cpp", '/* a\n   b */ #include "mid/b.h"\n'), False, f"low/a.cpp:2: {up}"),
            # A continued line: the include is on the line of its "#".
            (("low/a.cpp", 'int a;\n#inc\\\nlude \\\n"mid/b.h"\n'), False, f"low/a.cpp:2: {up}"),
            (("low/a.cpp", 'int a;\r\n#include "mid/b.h"\r\n'), False, f"low/a.cpp:2: {up}"),
            (("low/a.cpp", "#include HEADER\n"), False, "low/a.cpp:1: an include the check cannot follow: HEADER"),
            # The digraph of "#", and the other directives that include a file.
            (("low/a.cpp", '%:include "mid/b.h"\n'), False, f"low/a.cpp:1: {up}"),
            (("low/a.cpp", 'int a;\n  %: /* a */ include\t<mid/b.h>\n'), False, f"low/a.cpp:2: {up}"),
            (("low/a.cpp", '%\\\n:include "mid/b.h"\n'), False, f"low/a.cpp:1: {up}"),
            (("low/a.cpp", '#import "mid/b.h"\n'), False, f"low/a.cpp:1: {up}"),
            (("low/a.cpp", '# import <mid/b.h>\n'), False, f"low/a.cpp:1: {up}"),
            (("low/a.h", '#include_next "mid/b.h"\n'), False, f"low/a.h:1: {up}"),
            (("low/a.h", '%:include_next <mid/b.h>\n'), False, f"low/a.h:1: {up}"),
            (("low/a.cpp", 'int a = b %:c;\n#define d %:include\n'), True, ""),
            # What the preprocessor reads past.
            (("low/a.cpp", '// #include "mid/b.h"\n'), True, ""),
            (("low/a.cpp", '/*\n#include "mid/b.h"\n*/\n'), True, ""),
            (("low/a.cpp", 'int a = 1\'000; /* it\'s\n#include "mid/b.h"\n*/\n'), True, ""),
            (("low/a.cpp", 'int a; /*\n*/ #include "mid/b.h"\n'), True, ""),
            (("low/a.cpp", 'const char* a = R"x(\n#include "mid/b.h"\n)x";\n'), True, ""),
            (("low/a.cpp", 'const char* a = "\\\n#include \\"mid/b.h\\"";\n'), True, ""),
            (("low/a.cpp", '#define A "// not a comment"\n#include "mid/b.h"\n'), False, f"low/a.cpp:2: {up}"),
            # Where the compiler finds it: a quoted include first beside the
            # including file, an angled one only in the include directories;
            # the first file that exists.
            ({"low/a.cpp": '#include "mid/b.h"\n', "low/mid/b.h": ""}, True, ""),
            ({"low/a.cpp": "#include <mid/b.h>\n", "low/mid/b.h": ""}, False, f"low/a.cpp:1: {up}"),
            ({"low/a.cpp": '#include "mid/b.h"\n', "low/mid/c.h": "", "mid/b.h": ""}, False, f"low/a.cpp:1: {up}"),
            (("low/deep/a.cpp", '#include "../b.h"\n#include "b.h"\n'), True, ""),
        ])

    def test_every_file_the_compiler_reads(self):
        up = "low/ (layer 1) includes mid/b.h, of a higher layer"
        self.check_cases([
            (("low/a.hpp", '#include "mid/b.h"\n'), False, f"low/a.hpp:1: {up}"),
            (("low/a.inc", '#include "mid/b.h"\n'), False, f"low/a.inc:1: {up}"),
            (("low/deep/a.cc", '#include "mid/b.h"\n'), False, f"low/deep/a.cc:1: {up}"),
            (("low/a.C", '#include "mid/b.h"\n'), False, f"low/a.C:1: {up}"),
            # A template of a header, which the build configures.
            (("low/a.h.in", '#include "mid/b.h"\n'), False, f"low/a.h.in:1: {up}"),
            # A file of any name that a source of an area includes.
            ({"low/a.cpp": '#include "parts.txt"\n', "low/parts.txt": '#include "mid/b.h"\n'}, False,
             f"low/parts.txt:1: {up}"),
            ({"low/a.txt": '#include "mid/b.h"\n'}, True, ""),
            # Included by a test only, or a file of another area's: read as that area's.
            ({"low/a_test.cpp": '#include "parts.txt"\n', "low/parts.txt": '#include "mid/b.h"\n'}, True, ""),
            ({"top/a.cpp": '#include "low/parts.txt"\n', "low/parts.txt": '#include "mid/b.h"\n'}, False,
             f"low/parts.txt:1: {up}"),
            # A header the build makes of a template lands on the template.
            ({"low/a.cpp": '#include "b.h"\n', "mid/b.h.in": ""}, False,
             "low/a.cpp:1: low/ (layer 1) includes mid/b.h.in, of a higher layer"),
            ({"mid/a.cpp": '#include <b.h>\n', "low/b.h.in": ""}, True, ""),
            ({"mid/a.h": '#include "mid/b.h"\n', "mid/b.h.in": '#include "a.h"\n'}, False,
             "mid/a includes itself: apps/desktop/ui/src/mid/a.h:1 includes mid/b; "
             "apps/desktop/ui/src/mid/b.h.in:1 includes mid/a"),
        ])

    def test_only_tests_include_rigs(self):
        self.check_cases([
            (("mid/a.cpp", '#include "mid/a_rig.h"\n'), False, "mid/a.cpp:1: mid/ includes the test rigs' mid/a_rig.h"),
            (("top/a.h", "#include <low/b_fixture.h>\n"), False, "top/a.h:1: top/ includes the test rigs' low/b_fixture.h"),
            (("mid/a.cpp", "#include <testing/rig.h>\n"), False, "mid/a.cpp:1: mid/ includes the test rigs' testing/rig.h"),
            (("mid/a.cpp", '#include "../testing/rig.h"\n'), False, "mid/a.cpp:1: mid/ includes the test rigs' testing/rig.h"),
            # The desktop's own test support, found through apps/desktop.
            ({"mid/a.cpp": '#include "testing/qt_test.h"\n', "../../testing/qt_test.h": ""}, False,
             "mid/a.cpp:1: mid/ includes the test rigs' apps/desktop/testing/qt_test.h"),
            (("mid/a_test.cpp", '#include "mid/a_rig.h"\n#include "testing/rig.h"\n'), True, ""),
            (("mid/a_rig.h", '#include "mid/b_fixture.h"\n'), True, ""),
        ])

    def test_no_files_of_an_area_include_each_other(self):
        self.check_cases([
            ({"mid/a.h": '#include "mid/b.h"\n', "mid/b.cpp": '#include "mid/a.h"\n'}, False,
             "mid/a includes itself: apps/desktop/ui/src/mid/a.h:1 includes mid/b; "
             "apps/desktop/ui/src/mid/b.cpp:1 includes mid/a"),
            ({"mid/a.h": '#include "mid/b.h"\n', "mid/b.h": '#include "c.h"\n', "mid/c.cpp": '#include <mid/a.h>\n'},
             False, "mid/a includes itself: apps/desktop/ui/src/mid/a.h:1 includes mid/b; "
             "apps/desktop/ui/src/mid/b.h:1 includes mid/c; apps/desktop/ui/src/mid/c.cpp:1 includes mid/a"),
            # A header and its own source are one; a chain is no circle.
            ({"mid/a.h": '#include "mid/b.h"\n', "mid/a.cpp": '#include "mid/a.h"\n', "mid/b.cpp": '#include "mid/c.h"\n'},
             True, ""),
            # Tests stand outside the circles.
            ({"mid/a.h": '#include "mid/b.h"\n', "mid/b_test.cpp": '#include "mid/a.h"\n'}, True, ""),
        ])

    def test_tiers_of_layers(self):
        cases = [
            # (README, file, its text, passes, what the report names)
            (TIERS, "top/a.cpp", '#include "side/b.h"\n#include "mid/c.h"\n', True, ""),
            (TIERS, "side/a.cpp", '#include "low/b.h"\n', True, ""),
            (TIERS, "mid/a.h", '#include "side/b.h"\n', False, "mid/a.h:1: mid/ (layer 2) includes side/b.h, of its own layer"),
            (TIERS, "low/a.h", '#include "side/b.h"\n', False, "low/a.h:1: low/ (layer 1) includes side/b.h, of a higher layer (2)"),
            # Only a tier's first layer may take up the layer before it.
            (TIERS.replace("- **Beside** the features, with `side/` on their layer:\n", ""), "top/a.cpp", "", False,
             "README.md: layer 2 out of order"),
            (TIERS.replace("  2. `mid/`", "  3. `mid/`"), "top/a.cpp", "", False, "README.md: layer 3 out of order"),
            (TIERS.replace("  1. `low/`", "  0. `low/`"), "top/a.cpp", "", False, "README.md: layer 0 out of order"),
            # A tier's heading puts no area on a layer.
            (TIERS.replace("  3. `top/`: the top\n", "- **Top**: `top/`\n"), "top/a.cpp", "", False,
             "the area top/ is on no layer"),
        ]
        for readme, path, content, passes, report in cases:
            with self.subTest(readme=readme, path=path, content=content):
                code, err = self.run_check({path: content}, readme=readme)
                self.assertEqual(code == 0, passes, err)
                self.assertIn(report, err)

    def test_every_area_is_on_a_layer(self):
        code, err = self.run_check({}, readme=README.replace("3. `top/`: the top\n", ""))
        self.assertEqual(code, 1)
        self.assertIn("the area top/ is on no layer", err)
        code, err = self.run_check({}, readme="# A program\n")
        self.assertNotEqual(code, 0)
        self.assertIn("no list of the layers", err)

    def test_the_longest_chain_of_areas(self):
        chain = os.path.join(os.path.dirname(CHECK), "area-chain")
        cases = [
            # (files, passes, what the report names)
            ({}, True, "the longest chain of areas: 1 (low)"),
            ({"top/a.cpp": '#include "mid/b.h"\n', "mid/b.h": '#include "low/c.h"\n', "side/c.h": '#include "low/c.h"\n'},
             True, "the longest chain of areas: 3 (top > mid > low)"),
            # The chain follows the includes, not the README's list.
            ({"low/a.cpp": '#include "top/a.h"\n', "top/a.h": '#include "side/b.h"\n'},
             True, "the longest chain of areas: 3 (low > top > side)"),
            # Tests and rigs are not part of the chain.
            ({"low/a_test.cpp": '#include "top/a.h"\n', "low/a_rig.h": '#include "mid/a.h"\n'},
             True, "the longest chain of areas: 1 (low)"),
            ({"low/a.h": '#include "mid/b.h"\n', "mid/b.cpp": '#include "top/c.h"\n', "top/c.h": '#include "low/a.h"\n'},
             False, "the areas include each other in a circle: low > mid > top > low"),
        ]
        for files, passes, report in cases:
            with self.subTest(files=files):
                code, out = self.run_check(files, script=chain)
                self.assertEqual(code == 0, passes, out)
                self.assertIn(report, out)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
