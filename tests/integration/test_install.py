"""`cmake --install` into a staging folder puts every file in place with its
mode, and the manual page, the desktop entry and the service unit pass their
own validators."""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BINARY = os.environ.get("VS_BINARY", "build/src/app/velmar-share")
BUILD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(BINARY))))


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(name + r":[A-Z]+=(.*)", line)
            if m:
                return m.group(1).strip()
    return ""


class InstallTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vs-install-")
        cls.root = cls.tmp.name
        env = dict(os.environ, DESTDIR=cls.root)
        subprocess.run(["cmake", "--install", BUILD], env=env, check=True, stdout=subprocess.DEVNULL)
        prefix = cache_value("CMAKE_INSTALL_PREFIX") or "/usr/local"
        cls.gui = cache_value("VS_BUILD_GUI") in ("ON", "TRUE", "1")
        cls.usr = cls.root + prefix
        # A /usr install keeps the unit under /lib and the configuration under /etc.
        system = prefix == "/usr"
        cls.units = os.path.join(cls.root, "lib/systemd/system") if system else os.path.join(cls.usr, "lib/systemd/system")
        cls.etc = os.path.join(cls.root, "etc") if system else os.path.join(cls.usr, "etc")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def mode(self, path):
        self.assertTrue(os.path.isfile(path), path + " is missing")
        return stat.S_IMODE(os.stat(path).st_mode)

    def test_every_file_in_place_with_its_mode(self):
        files = {
            "bin/velmar-share": 0o755,
            "share/man/man8/velmar-share.8.gz": 0o644,
            "lib/sysusers.d/velmar-share.conf": 0o644,
            "lib/tmpfiles.d/velmar-share.conf": 0o644,
            "share/doc/velmar-share/README.md": 0o644,
            "share/doc/velmar-share/CONFIGURATION.md": 0o644,
            "share/doc/velmar-share/copyright": 0o644,
        }
        if self.gui:
            files.update({
                "bin/velmar-share-gui": 0o755,
                "share/applications/velmar-share-gui.desktop": 0o644,
                "share/icons/hicolor/scalable/apps/velmar-share.svg": 0o644,
                "share/icons/hicolor/48x48/apps/velmar-share.png": 0o644,
                "share/icons/hicolor/256x256/apps/velmar-share.png": 0o644,
            })
        for rel, mode in files.items():
            self.assertEqual(self.mode(os.path.join(self.usr, rel)), mode, rel)
        self.assertEqual(self.mode(os.path.join(self.units, "velmar-share.service")), 0o644)
        self.assertEqual(self.mode(os.path.join(self.etc, "logrotate.d/velmar-share")), 0o644)
        with open(os.path.join(self.usr, "lib/tmpfiles.d/velmar-share.conf")) as f:
            self.assertRegex(f.read(), r"(?m)^d /var/lib/velmar-share 0700 velmar-share velmar-share")
        # The installed program is the engine alone: it runs without Qt.
        out = subprocess.run([os.path.join(self.usr, "bin/velmar-share"), "--version"],
                             capture_output=True, text=True, check=True).stdout
        self.assertIn("velmar-share", out)
        libs = subprocess.run(["ldd", os.path.join(self.usr, "bin/velmar-share")], capture_output=True, text=True).stdout
        self.assertNotIn("libQt6", libs)

    def test_manual_page_renders_without_warnings(self):
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        page = os.path.join(self.usr, "share/man/man8/velmar-share.8.gz")
        r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page], capture_output=True, text=True,
                           env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.strip(), "")
        text = re.sub(".\x08", "", r.stdout)  # overstrike bold and underline
        for section in ("SYNOPSIS", "OPTIONS", "ADMINISTRATION COMMANDS", "FILES", "SIGNALS", "EXIT STATUS", "EXAMPLES"):
            self.assertIn(section, text)

    def test_dialup_examples_are_documentation_only(self):
        examples = os.path.join(self.usr, "share/doc/velmar-share/examples")
        for name in ("velmar-share-ppp@.service", "velmar-share-dialup.rules", "phonebook.ini"):
            self.assertEqual(self.mode(os.path.join(examples, name)), 0o644, name)
        self.assertFalse(os.path.exists(os.path.join(self.units, "velmar-share-ppp@.service")),
                         "never enabled by the package")
        with open(os.path.join(examples, "phonebook.ini")) as f:
            book = f.read()
        with open(os.path.join(examples, "velmar-share-dialup.rules")) as f:
            rules = f.read()
        # The phone book drives exactly the unit and verbs the polkit rule allows.
        for verb in ("start", "stop"):
            self.assertIn("systemctl --no-ask-password %s velmar-share-ppp@provider.service" % verb, book)
            self.assertIn('verb == "%s"' % verb, rules)
        self.assertIn('action.lookup("unit") == "velmar-share-ppp@provider.service"', rules)
        if not shutil.which("systemd-analyze"):
            return
        with tempfile.TemporaryDirectory() as d:
            shutil.copy(os.path.join(examples, "velmar-share-ppp@.service"), d)
            instance = os.path.join(d, "velmar-share-ppp@provider.service")
            os.symlink(os.path.join(d, "velmar-share-ppp@.service"), instance)
            r = subprocess.run(["systemd-analyze", "verify", "--man=no", instance], capture_output=True, text=True)
        # pppd itself need not be installed here.
        problems = [l for l in (r.stdout + r.stderr).splitlines()
                    if "velmar-share-ppp@" in l and "/usr/sbin/pppd is not executable" not in l]
        self.assertEqual(problems, [])

    def test_desktop_entry_is_valid(self):
        if not self.gui:
            self.skipTest("built without the window")
        if not shutil.which("desktop-file-validate"):
            self.skipTest("desktop-file-validate is not installed")
        r = subprocess.run(["desktop-file-validate", os.path.join(self.usr, "share/applications/velmar-share-gui.desktop")],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("error", r.stdout.lower())

    def test_service_unit_verifies(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd is absent: systemd-analyze is not installed")
        with open(os.path.join(self.units, "velmar-share.service")) as f:
            unit = f.read()
        self.assertIn("User=velmar-share", unit)
        self.assertIn("AmbientCapabilities=CAP_NET_BIND_SERVICE", unit)
        self.assertIn("--headless --home /var/lib/velmar-share", unit)
        # Verified where the staged program is, since it is not installed yet.
        staged = os.path.join(self.usr, "bin/velmar-share")
        unit = re.sub(r"ExecStart=\S+", "ExecStart=" + staged, unit)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "velmar-share.service")
            with open(path, "w") as f:
                f.write(unit)
            r = subprocess.run(["systemd-analyze", "verify", "--man=no", path], capture_output=True, text=True)
        problems = [l for l in (r.stdout + r.stderr).splitlines() if "velmar-share.service" in l]
        self.assertEqual(problems, [])

    def test_engine_package_depends_on_what_its_unit_runs(self):
        if not shutil.which("dpkg-query"):
            self.skipTest("not a Debian system: dpkg-query is missing")
        with open(os.path.join(BUILD, "CPackConfig.cmake")) as f:
            m = re.search(r'set\(CPACK_DEBIAN_ENGINE_PACKAGE_DEPENDS "([^"]*)"\)', f.read())
        self.assertIsNotNone(m, "the engine package declares no dependencies")
        depends = {d.strip().split(" ")[0] for d in m.group(1).split(",")}
        with open(os.path.join(self.units, "velmar-share.service")) as f:
            unit = f.read()
        programs = re.findall(r"(?m)^Exec\w*=[-@:+!]*(/\S+)", unit)
        self.assertTrue(programs)
        for program in programs:
            if program.endswith("/velmar-share"):
                continue  # the package's own
            r = subprocess.run(["dpkg-query", "-S", program], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, program + " belongs to no installed package: " + r.stderr)
            owner = r.stdout.split(":")[0]
            self.assertIn(owner, depends, program + " comes from " + owner)


if __name__ == "__main__":
    sys.exit(unittest.main())
