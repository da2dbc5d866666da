"""examples/python/tool.py runs against the daemon it starts itself."""

import os
import subprocess
import sys
import unittest

from support import DaemonTestCase, source_dir


class Example(DaemonTestCase):
    def test_the_example_runs(self):
        environment = dict(os.environ, KOBU_DAEMON=self.daemon,
                           PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        result = subprocess.run([sys.executable, os.path.join(source_dir(), "examples", "python", "tool.py")],
                                env=environment, capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "checkCookie: hello")
        self.assertTrue(lines[1].startswith("error reply as expected: KOBU2218 "), lines[1])
        # No credential in the test's environment: the daemon refuses, and the tool says why.
        self.assertTrue(lines[2].startswith("cloudRequest failed: KOBU2143 "), lines[2])
        self.assertEqual(len(lines), 3, result.stdout)


if __name__ == "__main__":
    unittest.main()
