"""docs/protocol.md lists every message code that the sources can produce."""

import os
import re
import unittest

from support import source_dir

CODE = re.compile(rb"KOBU[0-9]{4}")
SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".py", ".cmake", ".txt", ".ts", ".mjs")
# What npm installs and what the Node client's build writes are no sources.
SKIPPED_FOLDERS = ("node_modules", "dist")


def codes_in(folder):
    found = set()
    for root, folders, files in os.walk(folder):
        folders[:] = [name for name in folders if name not in SKIPPED_FOLDERS]
        for name in files:
            if name.endswith(SOURCE_SUFFIXES):
                with open(os.path.join(root, name), "rb") as text:
                    found.update(code.decode() for code in CODE.findall(text.read()))
    return found


class ProtocolPage(unittest.TestCase):
    def test_every_code_of_the_sources_has_a_row(self):
        root = source_dir()
        with open(os.path.join(root, "docs", "protocol.md"), encoding="utf-8") as page:
            rows = {}
            for line in page:
                cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
                if line.startswith("| KOBU") and len(cells) == 4:
                    self.assertNotIn(cells[0], rows, f"two rows for {cells[0]}")
                    self.assertTrue(all(cells), f"an empty cell in the row of {cells[0]}")
                    rows[cells[0]] = cells
        used = set()
        for folder in ("src", "tools", "clients"):
            used |= codes_in(os.path.join(root, folder))
        self.assertGreater(len(used), 0, "no codes found in the sources")
        self.assertEqual(sorted(used - set(rows)), [], "codes without a row in docs/protocol.md")


if __name__ == "__main__":
    unittest.main()
