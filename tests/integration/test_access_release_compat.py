"""The database file between this build and the release before IPv6 items
(VS_RELEASE_BINARY; skipped without it): the release reads a file with bytes
after its last node and drops them when it saves; a file this build saved
with IPv6 items grants IPv4 clients on the release exactly what the release's
own file did, and its IPv6 items nothing there; this build reads the
release's files, and what the release saved back, without loss of IPv4 data.
The fixtures are in tests/fixtures/access (make-fixtures.sh)."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402

RELEASE = os.environ.get("VS_RELEASE_BINARY", "")
FIXTURES = os.path.join(os.environ.get("VS_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                        "tests", "fixtures", "access")
IPV4_CLIENTS = ["10.1.0.7", "10.1.0.8", "10.1.5.9", "10.1.255.255", "10.2.0.1", "192.0.2.1", "0.0.0.0"]


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


@unittest.skipUnless(RELEASE and os.access(RELEASE, os.X_OK), "VS_RELEASE_BINARY names no release build")
class ReleaseCompatibility(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vs-compat-")

    def tearDown(self):
        self.tmp.cleanup()

    def home(self, data):
        home = tempfile.mkdtemp(dir=self.tmp.name)
        with open(os.path.join(home, "Tovane.dat"), "wb") as f:
            f.write(data)
        return home

    def admin(self, binary, home, *args):
        r = subprocess.run([binary, "--home", home, "admin", *args], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, (args, r.stderr))
        return r.stdout

    def explain_all(self, binary, home):
        return "".join(self.admin(binary, home, "explain", a, "http") for a in IPV4_CLIENTS)

    def saved(self, home):
        with open(os.path.join(home, "Tovane.dat"), "rb") as f:
            return f.read()

    def test_the_release_reads_trailing_bytes_and_drops_them_on_save(self):
        plain = fixture("release-ipv4.dat")
        listing = self.admin(RELEASE, self.home(plain), "list")
        home = self.home(plain + b"bytes of a later release")
        self.assertEqual(self.admin(RELEASE, home, "list"), listing)
        self.admin(RELEASE, home, "set", "Corporate/Office", "--enable")
        self.assertEqual(self.saved(home), plain)

    def test_ipv6_items_grant_ipv4_clients_on_the_release_what_they_did(self):
        expected = fixture("release-explain.txt").decode()
        self.assertEqual(self.explain_all(RELEASE, self.home(fixture("release-ipv4.dat"))), expected)
        home = self.home(fixture("with-ipv6.dat"))
        self.assertEqual(self.explain_all(RELEASE, home), expected)
        listing = self.admin(RELEASE, home, "list")
        # The IPv6 items as the release sees them: nothing any client matches.
        self.assertIn("Corporate/Office/Office6\tgroup\tenabled\trange=-\t", listing)
        self.assertIn("Corporate/Office/Office6/ada\tuser\tenabled\taddress=dynamic(unresolved)\tcomputer=-\t", listing)
        self.assertIn("Corporate/Wan6\tgroup\tenabled\trange=-\t", listing)

        # A change saved by the release drops the block; this build reads the
        # rest with every IPv4 answer kept.
        self.admin(RELEASE, home, "set", "Corporate/Office", "--enable")
        self.assertNotIn(b"VS6B", self.saved(home))
        new = self.explain_all(vsharness.BINARY, home)
        strip = lambda text: "".join(l for l in text.splitlines(True) if not l.startswith("match\t"))  # noqa: E731
        self.assertEqual(strip(new), expected)

    def test_this_build_reads_both_files(self):
        expected = fixture("release-explain.txt").decode()
        strip = lambda text: "".join(l for l in text.splitlines(True) if not l.startswith("match\t"))  # noqa: E731
        for name in ("release-ipv4.dat", "with-ipv6.dat"):
            self.assertEqual(strip(self.explain_all(vsharness.BINARY, self.home(fixture(name)))), expected, name)
        out = self.admin(vsharness.BINARY, self.home(fixture("with-ipv6.dat")), "explain", "2001:db8:1::a", "http")
        self.assertIn("2001:db8:1::a: Corporate/Office/Office6/ada\n", out)
        self.assertIn("http: admitted\n", out)


if __name__ == "__main__":
    unittest.main()
