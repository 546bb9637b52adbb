"""The admin command line against bad input and faults of its home: every
refusal names its setting and leaves the files as they were, a damaged
database is kept aside, a full disk and a root run are told as such."""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from vsharness import wait_for  # noqa: E402
from mailpeers import ExternalPop3, send_word  # noqa: E402
from test_config_command import stderr_until  # noqa: E402

DAMAGED_LINE = ("%s is damaged; kept as %s.damaged. The tree starts as the default one: set the items up again "
                "(or put a saved copy back) and save.")


def files_of(home):
    """Every file under home with its bytes (lock files and folders aside)."""
    out = {}
    for folder, _, names in os.walk(home):
        for n in names:
            p = os.path.join(folder, n)
            if not n.endswith(".lock") and os.path.isfile(p):
                with open(p, "rb") as f:
                    out[os.path.relpath(p, home)] = f.read()
    return out


class BadInputRefused(unittest.TestCase):
    def setUp(self):
        self.vs = vsharness.Instance()
        for args, stdin in [
            (["add-group", "--parent", "Corporate", "--name", "Sales"], None),
            (["add-user", "--parent", "Corporate/Sales", "--name", "alice", "--address", "10.0.0.5"], None),
            (["add-user", "--parent", "Corporate/Sales", "--name", "bob", "--address", "10.0.0.6"], None),
            (["add-extern", "Corporate/Sales/alice", "--server", "pop.example.org", "--login", "al"], "pw\n"),
            (["set-mailbox", "Corporate/Sales/alice", "--service", "on", "--mailbox", "alice", "--password"],
             "pw\n"),
            (["config", "set", "SMTP Server", "smtp.example.org"], None),
        ]:
            r = self.vs.run("admin", *args, input=stdin)
            self.assertEqual(r.returncode, 0, (args, r.stderr))

    def tearDown(self):
        self.vs.cleanup()

    def test_each_bad_value_is_refused_naming_its_setting_and_nothing_changes(self):
        before = files_of(self.vs.home)
        bob = "Corporate/Sales/bob"
        # (arguments, standard input, words the message must hold)
        cases = [
            (["add-user", "--parent", "Corporate", "--name", "eve", "--address", "10.0.0.9", "--login",
              "evil\r\nDELE"], None, "Login Id"),
            (["add-user", "--parent", "Corporate", "--name", "eve", "--dynamic", "--computer", "pc\n"], None,
             "Computer Name"),
            (["add-user", "--parent", "Corporate", "--name", "   ", "--address", "10.0.0.9"], None, "user name"),
            (["add-group", "--parent", "Corporate", "--name", " "], None, "group name"),
            (["set", bob, "--login", "b\rob"], None, "Login Id"),
            (["set", bob, "--computer", "bob\x7fpc"], None, "Computer Name"),
            (["add-extern", bob, "--server", "pop.example.net", "--login", "evil\r\nDELE"], "pw\n", "Login ID"),
            (["add-extern", bob, "--server", "pop.example.net\r\n", "--login", "bob"], "pw\n", "POP3 Server"),
            # The Mailbox page's checks while the service is off, too.
            (["set-mailbox", bob, "--service", "off", "--mailbox", "bobbox", "--password"], "abc\nabd\n",
             "Password"),
            (["set-mailbox", bob, "--service", "off", "--mailbox", "  ", "--password"], "pw\n", "local mailbox"),
            (["set-mailbox", bob, "--service", "off", "--mailbox", "bob\r\nbox", "--password"], "pw\n",
             "Internal MailBox"),
            (["set-mailbox", bob, "--service", "off", "--mailbox", "alice", "--password"], "pw\n",
             "Internal MailBox already used"),
            (["config", "set", "SMTP Server", "host:99999"], None, "SMTP Server:"),
            (["config", "set", "SMTP Server", "host:abc"], None, "SMTP Server:"),
            (["config", "set", "SMTP Server", "host:"], None, "SMTP Server:"),
            (["config", "set", "NEWS Server", "news host"], None, "NEWS Server:"),
            (["config", "set", "NEWS Server", "news\r\nhost"], None, "NEWS Server:"),
            (["config", "set", "Primary DNS Server", "300.1.1.1"], None, "Primary DNS Server:"),
            (["config", "set", "Primary DNS Server", "1.2.3"], None, "Primary DNS Server:"),
            (["config", "set", "Audit file", self.vs.home], None, "Audit file:"),
            (["config", "set", "Audit file", "/etc/hostname/audit.log"], None, "Audit file:"),
            (["config", "set", "Use cache", "-1"], None, "Use cache:"),
            (["config", "set", "Ftp passive relay", "true"], None, "Ftp passive relay:"),
            (["config", "set", "intranet_first", "10.0.0.9", "intranet_last", "10.0.0.1"], None, "Final Address"),
            (["config", "ports", "add", "generic", "--port", "9999", "--tunnel", "maybe"], None, "--tunnel"),
        ]
        for args, stdin, words in cases:
            r = self.vs.run("admin", *args, input=stdin)
            self.assertEqual(r.returncode, 1, (args, r.stdout, r.stderr))
            self.assertIn(words, r.stderr, args)
            self.assertEqual(files_of(self.vs.home), before, args)
        listing = self.vs.run("admin", "list").stdout
        self.assertEqual(len(listing.splitlines()), 4, listing)
        self.assertNotIn("evil", listing)

    def test_tunnel_flag_and_intranet_range_are_settable(self):
        r = self.vs.run("admin", "config", "ports", "add", "generic", "--port", "9999", "--tunnel", "on")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("hex:03,00", self.vs.read("registry.reg"))  # flags: the new record's 2, and bit 0
        rows = self.vs.run("admin", "config", "ports").stdout.splitlines()
        # Row, Name, Port, Type, Send to server (two words here), Tunnel
        self.assertEqual(rows[-1].split()[:2] + rows[-1].split()[6:7], ["12", "generic", "on"])
        row = rows[-1].split()[0]
        r = self.vs.run("admin", "config", "ports", "modify", row, "--tunnel", "off")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.vs.run("admin", "config", "ports").stdout.splitlines()[-1].split()[6], "off")
        r = self.vs.run("admin", "config", "set", "intranet_last", "192.168.1.254", "intranet_first", "192.168.1.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.vs.run("admin", "config", "show", "Primary address").stdout, "192.168.1.1\n")
        self.assertEqual(self.vs.run("admin", "config", "show", "intranet_last").stdout, "192.168.1.254\n")


class CrLfLoginNeverReachesTheProvider(unittest.TestCase):
    def setUp(self):
        self.external = ExternalPop3([b"Subject: one\r\n\r\nbody"], b"pw")
        self.vs = vsharness.Instance(values={"Flags": vsharness.le_hex(5, 2)},
                                     keys={r"\MailServer": {"timeout_att": vsharness.le_hex(60, 2)}})
        server = "127.0.0.1:%d" % self.external.port
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.refused = self.vs.run("admin", "add-extern", "Corporate/lanpc", "--server", server,
                                   "--login", "evil\r\nDELE 1", input="pw\n")
        for args, stdin in [(["add-extern", "Corporate/lanpc", "--server", server, "--login", "good"], "pw\n"),
                            (["set-mailbox", "Corporate/lanpc", "--service", "on", "--mailbox", "lanbox",
                              "--password"], "inside\n")]:
            r = self.vs.run("admin", *args, input=stdin)
            self.assertEqual(r.returncode, 0, (args, r.stderr))
        self.vs.start()

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()
        self.external.stop()

    def test_only_the_good_account_is_downloaded(self):
        self.assertEqual(self.refused.returncode, 1)
        self.assertIn("Control characters are not allowed in the Login ID !", self.refused.stderr)
        self.assertTrue(send_word(self.vs.home, "mail"))
        self.assertTrue(wait_for(lambda: 0 in self.external.gone, 30), self.external.commands)
        # One session, the good one's: USER, PASS, the download and its one DELE.
        self.assertEqual(self.external.commands.count("USER"), 1, self.external.commands)
        self.assertEqual(self.external.commands.count("DELE"), 1, self.external.commands)
        self.assertLess(self.external.commands.index("RETR"), self.external.commands.index("DELE"))


class DamagedDatabase(unittest.TestCase):
    def setUp(self):
        self.vs = vsharness.Instance()
        for i in range(12):
            r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "u%d" % i,
                            "--address", "10.0.0.%d" % (i + 1))
            self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.vs.path("Tovane.dat"), "rb") as f:
            self.cut = f.read()[:1000]
        with open(self.vs.path("Tovane.dat"), "wb") as f:
            f.write(self.cut)

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()

    def test_a_cut_file_is_kept_and_a_later_change_saves_a_new_one(self):
        path = self.vs.path("Tovane.dat")
        self.vs.start()
        r = self.vs.run("admin", "add-group", "--parent", "Corporate", "--name", "Again")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.strip(), DAMAGED_LINE % (path, path))
        with open(path + ".damaged", "rb") as f:
            self.assertEqual(f.read(), self.cut)
        listing = self.vs.run("admin", "list")
        self.assertEqual(listing.stderr, "")
        self.assertIn("Corporate/Again\tgroup", listing.stdout)
        rc, err = self.vs.stop()
        # The program said it once, on one line, as it loaded the file.
        self.assertEqual(err.count(DAMAGED_LINE % (path, path)), 1, err)


def need_root(test):
    return unittest.skipUnless(os.geteuid() == 0, "needs root (tmpfs mount, useradd); skipped")(test)


class FullDisk(unittest.TestCase):
    @need_root
    def test_no_space_is_told_with_the_file(self):
        mount = tempfile.mkdtemp(prefix="vs-full-")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", mount], capture_output=True, text=True)
        if r.returncode != 0:
            os.rmdir(mount)
            self.skipTest("cannot mount a tmpfs here: " + r.stderr.strip())
        try:
            home = os.path.join(mount, "home")
            os.mkdir(home, 0o700)
            vs = vsharness.Instance(home=home)
            self.assertEqual(vs.run("admin", "add-group", "--parent", "Corporate", "--name", "G").returncode, 0)
            with open(os.path.join(mount, "filler"), "wb") as f:
                try:
                    while True:
                        f.write(b"\0" * 65536)
                        f.flush()
                except OSError:
                    pass
            before = files_of(home)
            r = vs.run("admin", "add-user", "--parent", "Corporate", "--name", "u", "--address", "10.0.0.1")
            self.assertEqual(r.returncode, 1)
            self.assertIn("Error writing file %s: No space left on device" % vs.path("Tovane.dat"), r.stderr)
            r = vs.run("admin", "config", "set", "SMTP Server", "smtp.example.org")
            self.assertEqual(r.returncode, 1)
            self.assertIn("could not write %s: No space left on device" % vs.path("registry.reg"), r.stderr)
            self.assertEqual(files_of(home), before)
            self.assertEqual([n for n in os.listdir(home) if n.startswith(".tmp-")], [])
        finally:
            subprocess.run(["umount", mount])
            os.rmdir(mount)


class RootRunOnAnotherUsersHome(unittest.TestCase):
    USER = "vs-test-owner"

    @need_root
    def test_root_runs_as_the_owner_and_files_stay_the_owners(self):
        if shutil.which("useradd") is None:
            self.skipTest("no useradd")
        subprocess.run(["userdel", self.USER], capture_output=True)
        r = subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", self.USER],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        vs = vsharness.Instance()
        try:
            owner = pwd.getpwnam(self.USER)
            for folder, dirs, names in os.walk(vs.home):
                for n in [folder] + [os.path.join(folder, x) for x in dirs + names]:
                    os.chown(n, owner.pw_uid, owner.pw_gid)
            for args in (["add-group", "--parent", "Corporate", "--name", "Sales"],
                         ["config", "set", "SMTP Server", "smtp.example.org"]):
                r = vs.run("admin", *args)
                self.assertEqual(r.returncode, 0, (args, r.stderr))
            self.assertTrue(os.path.exists(vs.path("Tovane.dat")))
            self.assertTrue(os.path.exists(vs.path("Velmar-Share.log")))
            for folder, dirs, names in os.walk(vs.home):
                for n in [folder] + [os.path.join(folder, x) for x in dirs + names]:
                    st = os.lstat(n)
                    self.assertEqual((st.st_uid, st.st_gid), (owner.pw_uid, owner.pw_gid), n)
            # A root-owned file in the owner's home: the owner's program says so at start.
            with open(vs.path("Tovane.dat.lock"), "a"):
                pass
            os.chown(vs.path("Tovane.dat.lock"), 0, 0)
            os.chmod(vs.path("Tovane.dat.lock"), 0o600)
            r = subprocess.run(["runuser", "-u", self.USER, "--", os.path.abspath(vsharness.BINARY), "--home",
                                vs.home, "admin", "add-group", "--parent", "Corporate", "--name", "Lab"],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 1)
            self.assertIn("cannot lock the database: %s.lock: Permission denied" % vs.path("Tovane.dat"), r.stderr)
            self.assertNotIn("being changed by another", r.stderr)
            # And the program itself, started as the owner, names the file at start.
            proc = subprocess.Popen(["runuser", "-u", self.USER, "--", os.path.abspath(vsharness.BINARY),
                                     "--headless", "--home", vs.home], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
            try:
                err = stderr_until(proc, "Tovane.dat.lock", timeout=15)
            finally:
                proc.terminate()
                proc.wait(10)
                proc.stderr.close()
            self.assertIn("cannot read and write %s.lock: Permission denied (owned by root, mode 0600; this program "
                          "runs as %s)" % (vs.path("Tovane.dat"), self.USER), err)
        finally:
            vs.cleanup()
            subprocess.run(["userdel", self.USER], capture_output=True)


if __name__ == "__main__":
    unittest.main()
