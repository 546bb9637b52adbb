"""A damaged registry.reg: the program starts on what it can read, keeps the
damaged file beside the repaired one and says which values it replaced."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402


class DamagedRegistry(unittest.TestCase):
    def test_damaged_file_is_kept_and_the_replaced_values_are_named(self):
        vs = vsharness.Instance()
        try:
            vs.start()
            rc, err = vs.stop()
            self.assertFalse(os.path.exists(vs.path("registry.reg.damaged")), "a sound file is not damaged")
            self.assertNotIn("damaged", err)
            text = vs.read("registry.reg")
            # A disk error in the middle of the root key's values.
            broken = text.replace('"Path log file"=', '\x00\x07garbage "Path log file"\x01=', 1)
            self.assertNotEqual(broken, text)
            vs.write(broken, "registry.reg")
            vs.start()
            rc, err = vs.stop()
            self.assertIn("registry.reg is damaged", err)
            self.assertEqual(len([l for l in err.splitlines() if "damaged" in l]), 1, err)
            self.assertEqual(vs.read("registry.reg.damaged"), broken)
            self.assertNotIn("garbage", vs.read("registry.reg"))
            log = vs.read("Velmar-Share.log")
            self.assertIn("SYSTEM: registry.reg was damaged and is kept as registry.reg.damaged; "
                          "values set to their defaults: Path log file", log)
        finally:
            vs.cleanup()


if __name__ == "__main__":
    unittest.main()
