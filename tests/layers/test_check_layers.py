"""The layers check on small trees under the real table of docs/style.md: what it must let pass and
what it must catch."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import check_layers  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
with open(os.path.join(REPO, "docs", "style.md"), encoding="utf-8") as f:
    STYLE = f.read()

# One header per layer, for the files under test to include.
SKELETON = ["src/base/b.hpp", "src/sys/s.hpp", "src/tui/t.hpp", "src/metrics/m.hpp", "src/duration.hpp",
            "src/state/st.hpp", "src/ui/u.hpp", "src/app.hpp"]

# (file, its text, whether the check must object)
CASES = [
    ("src/sys/a.cpp", '#include "base/b.hpp"\n#include "sys/s.hpp"\n#include <sys/stat.h>\n', False),
    ("src/sys/a.cpp", '#include "tui/t.hpp"\n', True),                  # upwards: sys knows no screen
    ("src/base/a.hpp", '#include "sys/s.hpp"\n', True),
    ("src/sys/bpf/iter.bpf.c", '#include "sys/s.hpp"\n#include "iter.skel.h"\n', False),  # generated: no edge
    ("src/sys/bpf/iter.bpf.c", '#include "metrics/m.hpp"\n', True),
    ("src/ui/a.cpp", '#include "sys/s.hpp"\n', True),                   # sideways past metrics
    ("src/ui/a.cpp", '#include "state/st.hpp"\n#include "tui/t.hpp"\n#include <fmt/format.h>\n', False),
    ("src/tui/a.cpp", '  #  include "../ui/u.hpp"\n', True),            # a relative path is no way round
    ("src/tui/a.cpp", '#include <utf8proc.h>\n', False),
    ("src/sys/a.cpp", '#include <fmt/format.h>\n', True),
    ("src/metrics/a.hpp", '#include "duration.hpp"\n', False),
    ("src/sys/a.hpp", '#include "duration.hpp"\n', True),               # found from src/, and metrics'
    ("src/state/a.hpp", '#include "ui/u.hpp"\n', True),
    ("src/loop.cpp", '#include "app.hpp"\n#include "sys/s.hpp"\n#include "ui/u.hpp"\n', False),
    ("src/ui/a.cpp", '#include "app.hpp"\n', True),
    ("src/stray.cpp", "int x;\n", True),                               # in no layer of the table
    ("src/sys/a.cpp", '// #include "tui/t.hpp"\n', False),
]

LINKS = [
    ("target_link_libraries(gravlen_sys PUBLIC gravlen_base Threads::Threads)", False),
    ("target_link_libraries(gravlen_sys PUBLIC gravlen_base\n  gravlen_tui)", True),
    ("target_link_libraries(gravlen_metrics PRIVATE fmt::fmt)", False),
    ("target_link_libraries(gravlen_sys PRIVATE fmt::fmt)", True),
    ("target_link_libraries(gravlen_app PUBLIC gravlen_ui gravlen_sys fmt::fmt)", False),
]


class LayersCheck(unittest.TestCase):
    def test_includes(self):
        for path, text, objects in CASES:
            with self.subTest(path=path, text=text), tempfile.TemporaryDirectory() as repo:
                for name in SKELETON + [path]:
                    os.makedirs(os.path.join(repo, os.path.dirname(name)), exist_ok=True)
                    with open(os.path.join(repo, name), "w") as f:
                        f.write(text if name == path else "")
                problems = check_layers.check(repo, STYLE)
                self.assertEqual(bool(problems), objects, problems)
                if objects:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertTrue(problems[0].startswith(path), problems)

    def test_links(self):
        layers, libraries = check_layers.read_table(STYLE)
        for text, objects in LINKS:
            with self.subTest(text=text):
                self.assertEqual(bool(check_layers.check_links(text, layers, libraries)), objects)

    def test_a_table_it_cannot_read_is_an_error(self):
        for doc in ["# no table here\n", STYLE.replace("| may include |", "| uses |")]:
            with self.assertRaises(check_layers.TableError):
                check_layers.read_table(doc)


if __name__ == "__main__":
    unittest.main()
