/*
 * Runs one administration command on the access database of a home directory and returns an exit
 * code: 0 for done, 1 for refused or failed, 2 for wrong usage. RunAdminCommand sends message
 * boxes to the error stream and gives the arguments to a Session, whose Run parses them, locks the
 * database file for a changing command, loads it and dispatches. Adding builds a new item, editing
 * works on a scratch copy, while delete and propagate act on the node itself; the database applies
 * the change and the file is saved. The success line and the audit record follow only after that
 * save. The mail command works on the rejected mail instead and neither locks nor loads the
 * database.
 */
#include "access/AdminCommand.h"

#include "access/AccessDatabase.h"
#include "access/DatabaseFile.h"
#include "access/EditChecks.h"
#include "access/ItemEditModel.h"
#include "access/MailboxRegistry.h"
#include "audit/AuditLog.h"
#include "engine/Configuration.h"
#include "mail/store/RejectedMail.h"
#include "platform/Fs.h"
#include "platform/Notifier.h"
#include "platform/StringTable.h"
#include "platform/Time.h"
#include "platform/net/Resolver.h"
#include "platform/registry/RegistryStore.h"

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <map>
#include <tuple>
#include <memory>
#include <ostream>
#include <iostream>
#include <sstream>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

namespace vs {

namespace {

// Goes to the error stream when no command was given and to the output when help was asked for.
// The limits and lists quoted here (10 s, the LIST names) are plain text and must be kept in step
// with kAdminLockWaitMs and kPortNames by hand.
constexpr const char* kHelp =
    "usage: velmar-share [--home DIR] admin COMMAND [OPTIONS]\n"
    "\n"
    "Items are named by their path of names from the root, e.g. \"Corporate/Sales/alice\".\n"
    "Every change is checked like the edit dialogs check it and saves the database file.\n"
    "\n"
    "commands:\n"
    "  list                           the tree: kind, state, range or address, computer name, ports\n"
    "  add-group --parent PATH --name NAME [--range FIRST-LAST|PREFIX] [--disabled]\n"
    "  add-user --parent PATH --name NAME (--address ADDRESS | --dynamic --computer NAME)\n"
    "           [--computer NAME] [--login ID] [--disabled]\n"
    "  set PATH [--name NAME] [--range FIRST-LAST|PREFIX | --no-range]\n"
    "           [--address ADDRESS | --dynamic] [--computer NAME] [--login ID]\n"
    "           [--enable | --disable]\n"
    "           [--protocols LIST] [--protocols-enabled yes|no]\n"
    "           [--audit LIST] [--audit-enabled yes|no]\n"
    "           [--unlinked ask|yes|no|yes-to-all|no-to-all]\n"
    "  delete PATH [--yes]\n"
    "  propagate PATH [--yes]          copy a group's ports to every item below it\n"
    "  set-mailbox PATH [--service on|off] [--mailbox NAME] [--password]\n"
    "  add-extern PATH --server HOST --login ID\n"
    "  remove-extern PATH (--index N | --login ID --server HOST) [--yes]\n"
    "  explain ADDRESS [PROTOCOL]     which item an address is, its rights, and whether PROTOCOL is admitted\n"
    "  mail rejected [list | show ID | requeue ID | delete ID]\n"
    "                                 refused outgoing mail kept in MailBox/rejected/\n"
    "\n"
    "COMMAND --help prints the usage of that command. A range is FIRST-LAST or a prefix\n"
    "(10.3.0.0/16, 2001:db8:1::/64), of one family: an IPv6 range admits IPv6 clients\n"
    "only. An ADDRESS is IPv4 (10.3.0.5) or IPv6 (2001:db8:1::5). Every change waits up to 10 s for a change running elsewhere,\n"
    "prints one line saying what changed and is written to the audit log. Run by root\n"
    "on a home that another user owns, a command runs as that user.\n"
    "Names, logins, computer names, mailboxes and passwords may not hold control\n"
    "characters; a name of blanks only is no name.\n"
    "\n"
    "LIST is \"all\", \"none\" or a comma-separated list of: http ftp gopher pop3 smtp\n"
    "telnet socks nntp dns generic irc realaudio.\n"
    "Passwords (--password, add-extern) are read from standard input: one line, and\n"
    "optionally a second line that must repeat it; at a terminal they are asked for twice\n"
    "without echo. They never appear on the command line and are never printed.\n"
    "--unlinked answers the question asked for items whose ports were edited on their\n"
    "own when a change reaches them (ask: read y, n, Y (yes to all), N (no to all) from\n"
    "standard input; the default answer is no).\n";

struct Usage {
    const char* command;
    const char* text;
};
// Doubles as the list of known commands: Run turns away whatever UsageOf does not find here. Run's
// last branch is a plain else that leads to RemoveExtern, so a command added to this table also
// needs its own branch there, or it would remove an external mailbox.
const Usage kUsages[] = {
    {"list", "usage: velmar-share admin list\n  prints the tree: kind, state, range or address, computer name, ports\n"},
    {"add-group", "usage: velmar-share admin add-group --parent PATH --name NAME [--range FIRST-LAST|PREFIX] [--disabled]\n"},
    {"add-user", "usage: velmar-share admin add-user --parent PATH --name NAME (--address ADDRESS | --dynamic --computer NAME)\n"
                 "           [--computer NAME] [--login ID] [--disabled]\n"},
    {"set", "usage: velmar-share admin set PATH [--name NAME] [--range FIRST-LAST|PREFIX | --no-range]\n"
            "           [--address ADDRESS | --dynamic] [--computer NAME] [--login ID] [--enable | --disable]\n"
            "           [--protocols LIST] [--protocols-enabled yes|no] [--audit LIST] [--audit-enabled yes|no]\n"
            "           [--unlinked ask|yes|no|yes-to-all|no-to-all]\n"
            "LIST is \"all\", \"none\" or a comma-separated list of: http ftp gopher pop3 smtp\n"
            "telnet socks nntp dns generic irc realaudio.\n"},
    {"delete", "usage: velmar-share admin delete PATH [--yes]\n  without a terminal, --yes confirms\n"},
    {"propagate", "usage: velmar-share admin propagate PATH [--yes]\n  copies a group's ports to every item below it;"
                  " without a terminal, --yes confirms\n"},
    {"set-mailbox", "usage: velmar-share admin set-mailbox PATH [--service on|off] [--mailbox NAME] [--password]\n"
                    "  --password reads the password from standard input (twice at a terminal); it may not be empty\n"},
    {"add-extern", "usage: velmar-share admin add-extern PATH --server HOST[:PORT] --login ID\n"
                   "  the password is read from standard input\n"},
    {"remove-extern", "usage: velmar-share admin remove-extern PATH (--index N | --login ID --server HOST) [--yes]\n"},
    {"explain", "usage: velmar-share admin explain ADDRESS [PROTOCOL]\n"
                "  the item the address resolves to, its rights and audit sets, and whether PROTOCOL is admitted\n"},
    {"mail", "usage: velmar-share admin mail rejected [list | show ID | requeue ID | delete ID]\n"
             "  refused outgoing mail kept in MailBox/rejected/ (never sent again unless requeued)\n"},
};

// A linear search by exact name; nullptr tells Run that the command is unknown, before any option
// is parsed.
const char* UsageOf(const std::string& command)
{
    for (const Usage& u : kUsages)
        if (command == u.command)
            return u.text;
    return nullptr;
}

// In milliseconds. Only changing commands wait; list, explain and mail do not take the lock.
constexpr int kAdminLockWaitMs = 10000;

// The index of a name is its bit number in CPortSet::ports: "ftp" is bit 1 (value 2), "dns" is bit
// 8 (value 256). Reordering the table would give every stored port set another meaning, both when
// parsing and when printing.
const char* const kPortNames[12] = {"http", "ftp", "gopher", "pop3", "smtp", "telnet",
                                    "socks", "nntp", "dns", "generic", "irc", "realaudio"};

// The parsed words after the command. A valued option given twice keeps its last value, because
// values is a map; positional words keep their order.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::vector<std::string> flags;
    bool help = false;
    // Looks in both kinds, so a caller need not know whether an option takes a value. An option
    // given with an empty value, such as "--range=", counts as given.
    bool Has(const std::string& f) const { return values.count(f) || std::find(flags.begin(), flags.end(), f) != flags.end(); }
    // The default is for an absent option only: "--name=" returns the empty text, not def.
    std::string Get(const std::string& k, const std::string& def = "") const
    {
        auto it = values.find(k);
        return it == values.end() ? def : it->second;
    }
};

// Options that take a value.
const char* const kValued[] = {"--parent", "--name", "--range", "--address", "--computer", "--login",
                               "--protocols", "--protocols-enabled", "--audit", "--audit-enabled", "--unlinked",
                               "--service", "--mailbox", "--server", "--index"};
// Both tables serve all commands: the parser accepts each of these options after any command, and
// it is the command that decides which ones it reads.
const char* const kFlags[] = {"--disabled", "--dynamic", "--no-range", "--enable", "--disable", "--yes", "--password"};

// Parses the words from index from on into a. False means either help or a fault, and on help the
// error text stays empty, so the caller has to look at a->help first. What was parsed before the
// stop remains in a.
bool ParseArgs(const std::vector<std::string>& args, size_t from, Args* a, std::string* error)
{
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w == "--help" || w == "-h") {
            a->help = true;
            return false;
        }
        // A word with a single dash, other than -h, is taken as a positional one, so an item whose
        // name starts with "-" can still be named.
        if (w.rfind("--", 0) != 0) {
            a->positional.push_back(w);
            continue;
        }
        std::string key = w, value;
        bool inlineValue = false;
        // Split at the first "=", so "--name=a=b" gives the key --name and the value "a=b".
        if (auto eq = w.find('='); eq != std::string::npos) {
            key = w.substr(0, eq);
            value = w.substr(eq + 1);
            inlineValue = true;
        }
        bool valued = std::find_if(std::begin(kValued), std::end(kValued), [&](const char* k) { return key == k; }) != std::end(kValued);
        bool flag = std::find_if(std::begin(kFlags), std::end(kFlags), [&](const char* k) { return key == k; }) != std::end(kFlags);
        if (valued) {
            if (!inlineValue) {
                // The next word becomes the value whatever it looks like: "--name --yes" names the
                // item "--yes" and confirms nothing. Just the end of the arguments is a fault
                // here.
                if (i + 1 >= args.size()) {
                    *error = "option " + key + " needs a value";
                    return false;
                }
                value = args[++i];
            }
            a->values[key] = value;
        } else if (flag && !inlineValue) {
            a->flags.push_back(key);
        } else {
            // Only the name: the value may be a password typed where it does not belong.
            *error = flag ? "option " + key + " takes no value" : "unknown option " + key;
            // Reached by "--password=...": a flag with an inline value falls through to the error
            // branch, and the hint says where the password is expected instead.
            if (key == "--password")
                *error += "; passwords are read from standard input";
            return false;
        }
    }
    return true;
}

// Turns a LIST into a port mask and leaves *ports untouched when it returns false. "all" and
// "none" count only as the whole list: "all,http" is refused because "all" is no port name. An
// empty list gives 0, like "none". Names are compared exactly, in lower case.
bool ParsePorts(const std::string& list, uint32_t* ports)
{
    if (list == "all") {
        *ports = kAllPorts;
        return true;
    }
    uint32_t p = 0;
    if (list != "none") {
        std::stringstream ss(list);
        std::string w;
        while (std::getline(ss, w, ',')) {
            int bit = -1;
            for (int i = 0; i < 12; ++i)
                if (w == kPortNames[i])
                    bit = i;
            // An unknown or empty word, as in "http,,ftp", refuses the whole list, so a typing
            // error never yields a partial set.
            if (bit < 0)
                return false;
            // "ftp,dns" collects 1 << 1 and 1 << 8, which is 0x102; naming a port twice changes
            // nothing.
            p |= 1u << bit;
        }
    }
    *ports = p;
    return true;
}

// The reverse of ParsePorts for display. The enabled switch is looked at first, so a set that is
// switched off prints "off" although its ports are still stored. The value 0x12 has bits 1 and 4
// and prints "ftp,smtp".
std::string PortsText(const CPortSet& s)
{
    if (!s.enabled)
        return "off";
    if (s.ports == kAllPorts)
        return "all";
    if (s.ports == 0)
        return "none";
    std::string t;
    for (int i = 0; i < 12; ++i)
        if (s.ports & (1u << i))
            t += (t.empty() ? "" : ",") + std::string(kPortNames[i]);
    return t;
}

// Accepts the exact lower-case words and digits only; on false *out keeps its value. The on/off
// pair serves --service of set-mailbox, which shares this parser.
bool ParseYesNo(const std::string& v, bool* out)
{
    if (v == "yes" || v == "on" || v == "1") {
        *out = true;
        return true;
    }
    if (v == "no" || v == "off" || v == "0") {
        *out = false;
        return true;
    }
    return false;
}

// Splits a --range value into the two address fields of the group dialog. It checks no more than
// it needs to split: the addresses of a FIRST-LAST pair pass through as typed, so the callers must
// run CheckGroupDialog on the result. False means the text has no usable form.
bool SplitRange(const std::string& r, std::string* first, std::string* last)
{
    // Without a dash, a prefix such as 2001:db8:1::/64 goes whole into first and leaves last
    // empty, while a single address fills both fields and becomes a range of one.
    if (LooksIpv6(r)) {
        // The group dialog's forms: a prefix in the first field, or two addresses.
        auto dash = r.find('-');
        *first = dash == std::string::npos ? r : r.substr(0, dash);
        *last = dash == std::string::npos ? (r.find('/') == std::string::npos ? r : "") : r.substr(dash + 1);
        return true;
    }
    if (auto slash = r.find('/'); slash != std::string::npos) {
        // CIDR: the network's first and last address.
        uint32_t base = 0;
        const std::string bits = r.substr(slash + 1);
        // The order matters: the length and digit tests come before std::stoi, so it gets one or
        // two digits and cannot throw.
        if (!ParseDottedAddress(r.substr(0, slash), &base) || bits.empty() || bits.size() > 2 ||
            bits.find_first_not_of("0123456789") != std::string::npos || std::stoi(bits) > 32)
            return false;
        const int n = std::stoi(bits);
        const uint32_t mask = n == 0 ? 0 : ~uint32_t(0) << (32 - n);
        *first = AddressToText(base & mask);
        *last = AddressToText((base & mask) | ~mask);
        return true;
    }
    auto dash = r.find('-');
    // An IPv4 range needs both ends; a single address is given as FIRST-FIRST or with /32.
    if (dash == std::string::npos)
        return false;
    *first = r.substr(0, dash);
    *last = r.substr(dash + 1);
    return true;
}

// Serves the rule that the mail service flag is set only while at least one external mailbox
// exists; SetMailbox and RemoveExtern both apply it before they store the record.
bool AnyExternal(const MailboxSettingsRecord& rec)
{
    for (int i = 0; i < MailboxSettingsRecord::kExternalCount; ++i)
        if (rec.External(i).InUse())
            return true;
    return false;
}

// Changes A to Z only, independent of the locale; other bytes, such as those of UTF-8 letters,
// stay as they are. Mailbox names, servers and logins pass through it before they are stored,
// which lets RemoveExtern compare exactly.
std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Message boxes of the database and the file go to err for the command's duration.
class StreamNotifier final : public Notifier {
public:
    explicit StreamNotifier(std::ostream& err) : m_err(err) {}
    using Notifier::Show;
    // Nobody can press a button here, so the box is answered at once with its own default after
    // its text was written. The using line above keeps the base class's other Show overloads
    // visible, which this override would hide.
    MsgAnswer Show(const MsgBox& box) override
    {
        m_err << box.text << "\n";
        return box.defaultAnswer;
    }

private:
    std::ostream& m_err;
};

// Carries one command from its arguments to its exit code. It keeps references to the caller's
// streams, so these must outlive it, and it owns a database of its own in memory: nothing reaches
// the file except through Save.
class Session {
public:
    Session(const std::string& home, std::istream& in, std::ostream& out, std::ostream& err)
        : m_home(home), m_path(DatabasePath(home)), m_in(in), m_out(out), m_err(err)
    {
    }

    int Run(const std::vector<std::string>& args);

private:
    int Load();
    int Save();
    CTreeNode* Find(const std::string& path);
    // The item named by a command's one path; nullptr once the fault is told.
    CTreeNode* Target(const Args& a, const std::string& usage);
    // Likewise, for the commands on a user's mailbox settings.
    CTreeNode* UserTarget(const Args& a, const std::string& usage);
    // The --parent of an add command, where an item may be inserted.
    CTreeNode* InsertTarget(const Args& a, bool user);
    // Takes ownership of x; user chooses the wording of a refusal.
    int InsertNew(CTreeNode* parent, std::unique_ptr<CItem> x, bool user);
    // Writes the message for a result code, or its number when AccessMessage has none, and then
    // why as a second line if there is one. It returns 1 in every case, so a caller can write
    // "return Refuse(...)".
    int Refuse(int code, bool user, const std::string& why = "")
    {
        std::string msg = AccessMessage(code, user);
        m_err << (msg.empty() ? "refused (code " + std::to_string(code) + ")" : msg) << "\n";
        if (!why.empty())
            m_err << why << "\n";
        return 1;
    }
    // The same for plain text: the line goes to the error stream and the result is the exit code
    // 1.
    int Message(const std::string& text)
    {
        m_err << text << "\n";
        return 1;
    }
    bool Confirm(const std::string& question, const Args& a);
    bool ReadPassword(const std::string& prompt, std::string* pass, std::string* again);
    void List(const CTreeNode* node, const std::string& prefix);
    int AddGroup(const Args& a);
    int AddUser(const Args& a);
    int Set(const Args& a);
    int Delete(const Args& a);
    int Propagate(const Args& a);
    int SetMailbox(const Args& a);
    int AddExtern(const Args& a);
    int RemoveExtern(const Args& a);
    int ModifyCurrent(CTreeNode* node, CItem& edited, bool user);
    int Explain(const Args& a);
    int Mail(const Args& a);
    // The line a successful change prints, and the path its audit record names.
    void Done(const std::string& what, const std::string& path)
    {
        // Stored, not printed: Run prints the line once the command has returned 0. That is why
        // the add commands may call Done before the insert; after a refused insert the text is
        // simply not used.
        m_done = what;
        m_donePath = path;
    }
    void AuditChange(const std::string& command);

    std::string m_home;
    std::string m_path;
    // Its address is compared with that of std::cin to tell whether a terminal may be asked; any
    // other stream is treated as a script.
    std::istream& m_in;
    std::ostream& m_out;
    std::ostream& m_err;
    AccessDatabase m_db;
    // An empty m_done means there is nothing to report. m_donePath alone is also set by Mail,
    // which prints its own line but uses the same audit record.
    std::string m_done, m_donePath;
};

namespace {

// Writes each control character as a backslash, x and two hexadecimal digits, so a line break in a
// name becomes the four characters \x0a and cannot split an output line or an audit record.
std::string TraceSafeText(const std::string& s)
{
    std::string out;
    for (char c : s) {
        // The cast is needed where char is signed: without it the bytes from 0x80 up would be
        // negative, pass as less than 0x20, and UTF-8 text would be escaped too.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", unsigned(static_cast<unsigned char>(c)));
            out += b;
        } else {
            out += c;
        }
    }
    return out;
}

// The program's configuration as the engine reads it from the registry on
// disk, in a store without a path: the command never writes it (not even a
// repaired copy).
std::unique_ptr<Configuration> ReadConfiguration(const std::string& home)
{
    RegistryStore store("");
    std::string text;
    // If the file cannot be read, the store stays empty and the exchange below still runs on it.
    if (ReadWholeFile(JoinPath(home, "registry.reg"), &text))
        store.ParseText(text);
    auto cfg = std::make_unique<Configuration>();
    ExchangeConfiguration(Exchange::Load, *cfg, store, home, LoadString(1226));
    return cfg;
}

} // namespace

// Writes one audit record for the change just made, to the log file that the configuration names.
// m_donePath must be set before. It runs after the change has been stored, and the exit code does
// not depend on it.
void Session::AuditChange(const std::string& command)
{
    std::string path = ResolveLogFilePath(ReadConfiguration(m_home)->logFilePath, m_home);
    // getpwuid returns null for a user id without an account entry; the record then carries
    // "admin" as the user.
    const passwd* pw = getpwuid(getuid());
    std::string who = pw && pw->pw_name ? pw->pw_name : "admin";
    AuditLog log;
    log.SetPath(path);
    const std::string host = LocalHostName();
    const std::string text = "SYSTEM: admin " + command + " " + TraceSafeText(m_donePath);
    std::string record;
    AppendAuditRecord(record, AuditFields{"Sys", who, 0, "admin", host, text});
    log.AppendAuditLine(FormatAuditLines(LocalTime(), record).fileLine);
}

// Reads the database file into m_db; 0 lets the command go on. That is also the answer when no
// file existed yet, so a first command can start from the default tree. The call belongs after the
// lock has been taken, or a change saved in between would be overwritten.
int Session::Load()
{
    // Asked before the load, because the load may move a damaged file aside and the answer
    // afterwards could differ. A file under the legacy name counts as well.
    bool existed = FileExists(m_path) || FileExists(JoinPath(DirName(m_path), kLegacyDatabaseFileName));
    // No mail-directory clean-up here: a running server may still be using
    // the directory of an account that this file no longer lists.
    bool kept = false;
    int rc = LoadDatabaseFile(m_db, m_path, m_home, false, &kept);
    // A damaged file kept aside may be replaced: the command goes on with the default tree.
    if (rc != kFileOk && existed && !kept) {
        // Saving now would replace the unreadable file with the default tree.
        m_err << "the database file " << m_path << " cannot be used; nothing was changed\n";
        return 1;
    }
    return 0;
}

// A failed save returns 1, so Run prints no success line and writes no audit record although the
// change was made in memory.
int Session::Save()
{
    return SaveDatabaseFile(m_db, m_path) == kFileOk ? 0 : 1;
}

// Walks the tree by item names and returns nullptr as soon as one does not match. Empty parts are
// dropped, so "/Corporate//Sales/" finds the same node as "Corporate/Sales". The comparison is
// exact, upper and lower case included.
CTreeNode* Session::Find(const std::string& path)
{
    std::vector<std::string> names;
    std::stringstream ss(path);
    std::string w;
    while (std::getline(ss, w, '/'))
        if (!w.empty())
            names.push_back(w);
    CTreeNode* node = m_db.Root();
    // The path must start with the root's own name; an empty path finds nothing rather than the
    // root.
    if (names.empty() || !node || node->item->NameText() != names[0])
        return nullptr;
    // After a name without a match node is null, which ends the loop and becomes the result.
    for (size_t i = 1; i < names.size() && node; ++i) {
        CTreeNode* next = nullptr;
        for (auto& c : node->children)
            if (c->item->NameText() == names[i])
                next = c.get();
        node = next;
    }
    return node;
}

CTreeNode* Session::Target(const Args& a, const std::string& usage)
{
    // Exactly one path is accepted; a name with blanks that was not quoted arrives as several
    // words and is refused here instead of being cut short.
    if (a.positional.size() != 1) {
        Message(usage);
        return nullptr;
    }
    CTreeNode* node = Find(a.positional[0]);
    if (!node)
        Message("no such item: " + a.positional[0]);
    return node;
}

CTreeNode* Session::UserTarget(const Args& a, const std::string& usage)
{
    CTreeNode* node = Target(a, usage);
    if (node && node->item->GetType() != kItemUser) {
        Message("only a user has mailbox settings");
        return nullptr;
    }
    return node;
}

CTreeNode* Session::InsertTarget(const Args& a, bool user)
{
    CTreeNode* parent = Find(a.Get("--parent"));
    if (!parent) {
        Message("no such item: " + a.Get("--parent"));
        return nullptr;
    }
    // The codes are nonzero for a refusal, for example kErrInsertInUser when the parent is a user.
    // Testing this first reports a wrong parent before the other options are looked at.
    if (int rc = m_db.CheckInsertTarget(parent)) {
        Refuse(rc, user);
        return nullptr;
    }
    return parent;
}

// The current node has to be set first, since the database inserts relative to it. InsertItem
// takes the item over on success; on a refusal x is still owned here and is freed on return.
int Session::InsertNew(CTreeNode* parent, std::unique_ptr<CItem> x, bool user)
{
    m_db.SetCurrentNode(parent);
    // A full item table gives just the exit code; every other code is put into words by Refuse.
    if (int rc = m_db.InsertItem(x))
        return rc == kErrTooManyItems ? 1 : Refuse(rc, user);
    return Save();
}

// Asks for a yes or no on the command's input. With --yes it neither prints nor reads anything.
// The question goes to the error stream, which keeps the output clean for scripts. A script may
// also pipe "y"; an empty line or the end of the input means no.
bool Session::Confirm(const std::string& question, const Args& a)
{
    if (a.Has("--yes"))
        return true;
    // Both tests are needed: the session must be reading std::cin, and standard input must be a
    // terminal. A test or an embedding caller with its own stream is never taken for a person.
    const bool tty = &m_in == &std::cin && isatty(STDIN_FILENO);
    m_err << question << " [y/N] " << std::flush;
    std::string line;
    if (!std::getline(m_in, line)) {
        if (!tty)
            m_err << "\nno answer: without a terminal, --yes is needed to confirm\n";
        return false;
    }
    return line == "y" || line == "Y" || line == "yes";
}

namespace {

// One line from in; at a terminal without echo, so the password never shows.
bool ReadSecretLine(std::istream& in, bool tty, std::ostream& err, const std::string& prompt, std::string* line)
{
    termios saved{};
    // True only once the echo has really been switched off, so the settings are put back only if
    // they were read and changed.
    bool quiet = false;
    if (tty) {
        err << prompt << std::flush;
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios t = saved;
            t.c_lflag &= tcflag_t(~ECHO);
            // TCSAFLUSH also discards what was typed before the prompt, so stray keys do not
            // become part of the password.
            quiet = tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
        }
    }
    bool ok = static_cast<bool>(std::getline(in, *line));
    if (quiet) {
        // Done before the result is looked at: a failed read, such as an end of input at the
        // prompt, must not leave the terminal without echo. The line break replaces the one the
        // user typed unseen.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        err << "\n";
    }
    // Input piped with CR LF line ends would otherwise store a password with a carriage return at
    // its end.
    if (ok && !line->empty() && line->back() == '\r')
        line->pop_back();
    return ok;
}

} // namespace

// Fills both texts but does not compare them; that is left to the mailbox checks of the caller,
// which get both. False means there was not even a first line.
bool Session::ReadPassword(const std::string& prompt, std::string* pass, std::string* again)
{
    // A person at a terminal is asked twice; a script pipes one line, or two to confirm.
    bool tty = &m_in == &std::cin && isatty(STDIN_FILENO);
    if (!ReadSecretLine(m_in, tty, m_err, prompt, pass))
        return false;
    // One line is enough: without a second one the first is taken as its own confirmation. With
    // two differing lines both go back to the caller as read.
    if (!ReadSecretLine(m_in, tty, m_err, "Re-enter " + prompt, again))
        *again = *pass;
    return true;
}

// Prints a node and then its children, each on one line of tab-separated columns. The first column
// is built in the form that Find accepts, so it can be given to the other commands as it stands;
// prefix is empty for the root.
void Session::List(const CTreeNode* node, const std::string& prefix)
{
    const CItem* i = node->item;
    std::string path = prefix.empty() ? i->NameText() : prefix + "/" + i->NameText();
    const char* kind = i->GetType() == kItemCorporate ? "corporate" : i->GetType() == kItemGroup ? "group" : "user";
    // "disabled" is the item's own switch; "inactive" is an item that is enabled itself but not
    // active.
    m_out << path << "\t" << kind << "\t" << (!i->enabled ? "disabled" : i->IsActive() ? "enabled" : "inactive");
    if (i->GetType() == kItemUser) {
        const auto* u = static_cast<const CUserItem*>(i);
        // For a dynamic user a range start of 0xFFFFFFFF means that its computer name has not been
        // resolved to an address yet.
        if (u->Dynamic())
            m_out << "\taddress=dynamic("
                  << (u->RangeStart() == 0xFFFFFFFFu ? std::string("unresolved") : FormatItemAddress(u->RangeStart())) << ")";
        else
            m_out << "\taddress=" << u->AddressShown();
        m_out << "\tcomputer=" << (u->ComputerName().empty() ? "-" : u->ComputerName());
        m_out << "\tlogin=" << (u->LoginId().empty() ? "-" : u->LoginId());
    } else {
        // What is not a user is a group here, the corporate root included, which is what makes
        // this cast valid.
        const auto* g = static_cast<const CGroupItem*>(i);
        m_out << "\trange=" << (g->HasAddresses() ? g->AddressShown() : std::string("-"));
    }
    m_out << "\tprotocols=" << PortsText(i->protocolSet) << "\taudit=" << PortsText(i->auditSet);
    m_out << "\t" << (i->IsLinked() ? "linked" : "unlinked");
    if (i->GetType() == kItemUser) {
        const auto& mb = static_cast<const CUserItem*>(i)->MailboxSettings();
        m_out << "\tmail=" << (mb.ServiceFlag() ? "on" : "off");
        if (!mb.InternalName().empty())
            m_out << "\tmailbox=" << mb.InternalName();
        // Numbered from 1 like --index of remove-extern: slot 0 prints as extern1. Free slots are
        // skipped without renumbering, so the number always names the slot.
        for (int k = 0; k < CMailboxSettings::kExternalCount; ++k) {
            const ExternalMailbox& e = mb.External(k);
            if (e.InUse())
                m_out << "\textern" << (k + 1) << "=" << e.Login() << "@" << e.Server();
        }
    }
    m_out << "\n";
    for (const auto& c : node->children)
        List(c.get(), path);
}

// --enable and --disable of set, for a user and a group alike.
void ApplyState(const Args& a, bool* enabled)
{
    // With neither option the state stays as it was; with both, --disable wins because it is
    // applied last.
    if (a.Has("--enable"))
        *enabled = true;
    if (a.Has("--disable"))
        *enabled = false;
}

// A "/" would make the item unreachable by its path here.
bool BadItemName(const std::string& s, std::ostream& err)
{
    if (s.find('/') == std::string::npos)
        return false;
    err << "a name may not contain \"/\": \"" << TraceSafeText(s) << "\"\n";
    return true;
}

// The dialogs' text checks; "" passes.
bool TextRefused(const std::string& message, std::ostream& err)
{
    if (message.empty())
        return false;
    err << message << "\n";
    return true;
}

// Checks in the order parent, texts, range, and builds the item only when all have passed, so a
// refusal here leaves the database unchanged. InsertNew then has the database check the item
// against the tree.
int Session::AddGroup(const Args& a)
{
    CTreeNode* parent = InsertTarget(a, false);
    if (!parent)
        return 1;
    GroupEditData d;
    d.name = a.Get("--name");
    if (TextRefused(CheckGroupTexts(d), m_err) || BadItemName(d.name, m_err))
        return 1;
    // rangeSet tells the dialog check that the two fields count; without --range the edit data
    // keep their defaults.
    if (a.Has("--range")) {
        d.rangeSet = true;
        if (!SplitRange(a.Get("--range"), &d.first, &d.last))
            return Refuse(kErrWrongAddress, false);
    }
    // GroupRangeProblem adds a second line that says what is wrong with the range, where it has
    // something to say.
    if (int rc = CheckGroupDialog(d))
        return Refuse(rc, false, GroupRangeProblem(d));
    CItem* p = parent->item;
    d.enabled = !a.Has("--disabled");
    auto g = m_db.NewGroup();
    // A new group starts with the ports and audit sets of its parent; other ports need a later
    // "set".
    g->CopySetsFrom(*p);
    g->SetEditData(d);
    Done("added group ", m_db.NodePath(parent, '/') + "/" + d.name);
    return InsertNew(parent, std::move(g), false);
}

// Follows the same steps as AddGroup, with the user dialog's checks, which also need the database
// to look for names and addresses in use.
int Session::AddUser(const Args& a)
{
    CTreeNode* parent = InsertTarget(a, true);
    if (!parent)
        return 1;
    UserEditData d;
    d.name = a.Get("--name");
    d.computer = a.Get("--computer");
    d.login = a.Get("--login");
    d.dynamic = a.Has("--dynamic");
    // With --dynamic an --address is dropped, since the address is to come from the computer name.
    d.address = d.dynamic ? "" : a.Get("--address");
    d.enabled = !a.Has("--disabled");
    if (TextRefused(CheckUserTexts(d), m_err) || BadItemName(d.name, m_err))
        return 1;
    // The empty text stands for the computer name at opening: a new user has none. Set passes the
    // stored name here.
    if (int rc = CheckUserDialog(d, "", m_db))
        return Refuse(rc, true, UserAddressProblem(d));
    auto u = m_db.NewUser();
    u->CopySetsFrom(*parent->item);
    u->SetEditData(d);
    Done("added user ", m_db.NodePath(parent, '/') + "/" + d.name);
    return InsertNew(parent, std::move(u), true);
}

// Replaces the stored item of node by edited, which must be a changed copy of it. The current node
// is set first because Modify finds its target through it. A refusal returns before the save, so
// the file stays as it was.
int Session::ModifyCurrent(CTreeNode* node, CItem& edited, bool user)
{
    m_db.SetCurrentNode(node);
    if (int rc = m_db.Modify(edited))
        return Refuse(rc, user);
    return Save();
}

// Applies the given options to a copy and hands it over in one Modify. A fault in any option
// therefore leaves the stored item untouched, however many options came before it. The edit data
// start from the stored values, so what is not named keeps its value.
int Session::Set(const Args& a)
{
    CTreeNode* node = Target(a, "set needs one item path");
    if (!node)
        return 1;
    CItem* stored = node->item;
    bool user = stored->GetType() == kItemUser;
    auto edited = m_db.CopyOf(*stored);
    if (user) {
        auto* u = static_cast<CUserItem*>(edited.get());
        UserEditData d = u->GetEditData();
        // Taken before --computer is applied, so that the check can compare the name with the one
        // the user had.
        std::string computerAtOpening = d.computer;
        if (a.Has("--name"))
            d.name = a.Get("--name");
        if (a.Has("--computer"))
            d.computer = a.Get("--computer");
        if (a.Has("--login"))
            d.login = a.Get("--login");
        if (a.Has("--dynamic"))
            d.dynamic = true;
        // An address makes the user a fixed one, also if --dynamic was given along with it.
        if (a.Has("--address")) {
            d.dynamic = false;
            d.address = a.Get("--address");
        } else if (!d.dynamic && u->Dynamic()) {
            d.address = "";
        }
        if (a.Has("--range") || a.Has("--no-range"))
            return Message("a user has an address, not a range");
        ApplyState(a, &d.enabled);
        // Only what this command changes: a stored oddity does not block other edits.
        for (auto [opt, text, field] : {std::tuple{"--name", &d.name, "Name"}, std::tuple{"--login", &d.login, "Login Id"},
                                        std::tuple{"--computer", &d.computer, "Computer Name"}})
            if (a.Has(opt) && TextRefused(CheckItemText(*text, field), m_err))
                return 1;
        if (a.Has("--name") && BadItemName(d.name, m_err))
            return 1;
        if (int rc = CheckUserDialog(d, computerAtOpening, m_db))
            return Refuse(rc, true, UserAddressProblem(d));
        u->SetEditData(d);
    } else {
        auto* g = static_cast<CGroupItem*>(edited.get());
        GroupEditData d = g->GetEditData();
        if (a.Has("--name"))
            d.name = a.Get("--name");
        if (a.Has("--range")) {
            d.rangeSet = true;
            if (!SplitRange(a.Get("--range"), &d.first, &d.last))
                return Refuse(kErrWrongAddress, false);
        }
        // Applied after --range, so it wins if both are given. The two fields are cleared along
        // with the switch, and no old addresses stay behind in the edit data.
        if (a.Has("--no-range")) {
            d.rangeSet = false;
            d.first.clear();
            d.last.clear();
        }
        if (a.Has("--address") || a.Has("--dynamic") || a.Has("--computer") || a.Has("--login"))
            return Message("a group has a range, not an address");
        ApplyState(a, &d.enabled);
        if (a.Has("--name") && (TextRefused(CheckGroupTexts(d), m_err) || BadItemName(d.name, m_err)))
            return 1;
        if (int rc = CheckGroupDialog(d))
            return Refuse(rc, false, GroupRangeProblem(d));
        g->SetEditData(d);
    }
    // Changes the ports and not the switch: "--protocols http" on a set that is off stores http
    // but leaves it off until --protocols-enabled yes. The loop runs after SetEditData and writes
    // straight into the copy.
    for (auto [opt, set] : {std::pair{"--protocols", &edited->protocolSet}, std::pair{"--audit", &edited->auditSet}}) {
        if (!a.Has(opt))
            continue;
        uint32_t ports = 0;
        if (!ParsePorts(a.Get(opt), &ports))
            return Message(std::string("bad port list for ") + opt + ": " + a.Get(opt));
        set->ports = ports;
    }
    // The counterpart for the switch alone; the stored ports survive being switched off and on
    // again.
    for (auto [opt, set] : {std::pair{"--protocols-enabled", &edited->protocolSet}, std::pair{"--audit-enabled", &edited->auditSet}}) {
        if (!a.Has(opt))
            continue;
        bool on = false;
        if (!ParseYesNo(a.Get(opt), &on))
            return Message(std::string("expected yes or no for ") + opt);
        set->enabled = on ? 1 : 0;
    }
    std::string mode = a.Get("--unlinked", "ask");
    if (mode != "ask" && mode != "yes" && mode != "no" && mode != "yes-to-all" && mode != "no-to-all")
        return Message("--unlinked takes ask, yes, no, yes-to-all or no-to-all");
    // Modify calls this with the database lock held, so it may use the streams but must not call
    // m_db. mode is captured by value because the handler stays in m_db after this function has
    // returned. No other command installs one, so there the database takes No as the answer.
    m_db.askUnlinked = [this, mode](const std::string& path) {
        if (mode == "yes")
            return UnlinkedAnswer::Yes;
        if (mode == "no")
            return UnlinkedAnswer::No;
        if (mode == "yes-to-all")
            return UnlinkedAnswer::YesToAll;
        if (mode == "no-to-all")
            return UnlinkedAnswer::NoToAll;
        m_err << "The node " << path << " is  unlinked. Do you want the changes take effect aniway? [y/N/Y=yes to all/N=no to all] "
              << std::flush;
        // Upper and lower case differ: "y" answers for this node alone, "Y" for all further ones.
        // Anything else, an empty line and the end of the input included, is no.
        std::string line;
        if (!std::getline(m_in, line))
            return UnlinkedAnswer::No;
        if (line == "Y")
            return UnlinkedAnswer::YesToAll;
        if (line == "N")
            return UnlinkedAnswer::NoToAll;
        return line == "y" || line == "yes" ? UnlinkedAnswer::Yes : UnlinkedAnswer::No;
    };
    int rc = ModifyCurrent(node, *edited, user);
    // The path is read after the change, so a renamed item is reported under its new name.
    if (rc == 0)
        Done("changed ", m_db.NodePath(node, '/'));
    return rc;
}

int Session::Delete(const Args& a)
{
    CTreeNode* node = Target(a, "delete needs one item path");
    if (!node)
        return 1;
    // Refused before the question, so nobody confirms a deletion that cannot happen.
    if (node == m_db.Root())
        return Message("the root item cannot be deleted");
    if (!Confirm("Delete \"" + node->item->NameText() + "\" ?", a))
        return 1;
    // Read before the deletion, after which node must not be used any more.
    const std::string path = m_db.NodePath(node, '/');
    if (m_db.Delete(node) != kAccessOk)
        return 1;
    Done("deleted ", path);
    return Save();
}

int Session::Propagate(const Args& a)
{
    CTreeNode* node = Target(a, "propagate needs one item path");
    if (!node)
        return 1;
    // A user has no items below it. The root passes this test along with the groups if it is
    // group-like, and its settings then go to the whole tree.
    if (!node->item->IsGroupLike())
        return Message("only the settings of a group can be propagated");
    if (!Confirm("All the subnodes will inherit the settings of the selected item !" + node->item->NameText() + " . Continue ?", a))
        return 1;
    // Gives no result code, so from here on only the save can fail.
    m_db.Propagate(node);
    Done("propagated the settings of ", m_db.NodePath(node, '/'));
    return Save();
}

// Edits the service switch, the mailbox name and the password in a record taken from a copy of the
// user. The record goes back into the copy, and ModifyCurrent makes it the stored one.
int Session::SetMailbox(const Args& a)
{
    CTreeNode* node = UserTarget(a, "set-mailbox needs one user path");
    if (!node)
        return 1;
    auto edited = m_db.CopyOf(*node->item);
    auto& mb = static_cast<CUserItem*>(edited.get())->MailboxSettings();
    MailboxSettingsRecord rec = mb.Get();
    // The name before the edit, handed to the page check next to the new one.
    std::string nameAtOpening = rec.Name();
    bool service = rec.ServiceFlag() != 0;
    if (a.Has("--service") && !ParseYesNo(a.Get("--service"), &service))
        return Message("--service takes on or off");
    std::string name = a.Has("--mailbox") ? Lower(a.Get("--mailbox")) : rec.Name();
    // Without --password the stored password is its own confirmation, so the check does not see a
    // mismatch that nobody typed.
    std::string pass = rec.Password(), again = pass;
    if (a.Has("--password") && !ReadPassword("Password: ", &pass, &again))
        return Message("no password given");
    // An empty password would let nobody in anyway: say so instead of storing it.
    if (a.Has("--password") && pass.empty())
        return Message("the mailbox password may not be empty");
    // 60 is still accepted and 61 refused, counted in bytes.
    if (name.size() > 60 || pass.size() > 60)
        return Message("Please enter no more than 60 characters.");
    // The page's checks whether the service ends on or off: what is stored
    // while it is off is what a later "--service on" starts with unchecked.
    // Only switching it off changes nothing else, so it needs none.
    if (service || a.Has("--mailbox") || a.Has("--password")) {
        std::string msg = CheckMailboxPage(name, pass, again, nameAtOpening, m_db);
        if (!msg.empty())
            return Message(msg);
    }
    rec.SetName(name);
    rec.SetPassword(pass);
    bool anyExternal = AnyExternal(rec);
    if (service && !anyExternal)
        m_err << "the mail service stays off until an external mailbox is added\n";
    // A request to switch the service on without an external mailbox is not an error: the note is
    // printed, the flag is stored as 0, the other changes are kept, and the command can still
    // return 0.
    rec.SetServiceFlag(service && anyExternal ? 1 : 0);
    mb.Set(rec);
    int rc = ModifyCurrent(node, *edited, true);
    if (rc == 0)
        Done("changed the mailbox settings of ", m_db.NodePath(node, '/'));
    return rc;
}

// Puts a new external mailbox into the first free slot of the user's record. It leaves the service
// flag alone, so the first mailbox of a user needs a "set-mailbox --service on" afterwards.
int Session::AddExtern(const Args& a)
{
    CTreeNode* node = UserTarget(a, "add-extern needs one user path");
    if (!node)
        return 1;
    auto edited = m_db.CopyOf(*node->item);
    auto& mb = static_cast<CUserItem*>(edited.get())->MailboxSettings();
    MailboxSettingsRecord rec = mb.Get();
    int freeIndex = -1;
    // The second condition stops the loop at the lowest free slot; a full record leaves freeIndex
    // at -1.
    for (int i = 0; i < MailboxSettingsRecord::kExternalCount && freeIndex < 0; ++i)
        if (!rec.External(i).InUse())
            freeIndex = i;
    if (freeIndex < 0)
        return Message("all 10 external mailboxes are in use");
    std::string server = Lower(a.Get("--server"));
    std::string login = Lower(a.Get("--login"));
    std::string pass, again;
    // Read before the texts are checked, so a script has to supply the password line even for a
    // call that is then refused.
    if (!ReadPassword("Password: ", &pass, &again))
        return Message("no password given");
    if (server.size() > 60 || login.size() > 60 || pass.size() > 60)
        return Message("Please enter no more than 60 characters.");
    // The dialog's checks: every failing one is reported.
    std::string key;
    // The check also fills in key, the account key that the duplicate test and the new record
    // below depend on, so it must come first.
    std::vector<std::string> msgs = CheckExternMailboxDialog(server, login, pass, again, &key);
    for (const auto& m : msgs)
        Message(m);
    if (!msgs.empty())
        return 1;
    // The new mailbox has no slot in the record yet, which is what -1 says.
    if (std::string dup = DuplicateMailboxMessage(rec, key, -1); !dup.empty())
        return Message(dup);
    ExternalMailbox e;
    e.SetServer(server);
    e.SetLogin(login);
    e.SetPassword(pass);
    e.SetAccountKey(key);
    rec.SetExternal(freeIndex, e);
    mb.Set(rec);
    int rc = ModifyCurrent(node, *edited, true);
    if (rc == 0)
        Done("added external mailbox " + login + "@" + server + " to ", m_db.NodePath(node, '/'));
    return rc;
}

// Finds a slot by number or by login and server, and closes the gap it leaves. The stored user is
// read for the search and for the question; the change itself is made in a copy.
int Session::RemoveExtern(const Args& a)
{
    CTreeNode* node = UserTarget(a, "remove-extern needs one user path");
    if (!node)
        return 1;
    const auto& storedMb = static_cast<CUserItem*>(node->item)->MailboxSettings();
    int index = -1;
    if (a.Has("--index")) {
        // From the printed number to the slot: "3" becomes 2. Text that is no number makes atoi
        // return 0, so index becomes -1 and is refused below. If --index is given, --login and
        // --server are not looked at.
        index = std::atoi(a.Get("--index").c_str()) - 1;
    } else {
        std::string server = Lower(a.Get("--server")), login = Lower(a.Get("--login"));
        for (int i = 0; i < CMailboxSettings::kExternalCount; ++i)
            if (storedMb.External(i).InUse() && storedMb.External(i).Login() == login && storedMb.External(i).Server() == server)
                index = i;
    }
    // The range test stands before External(index), which must not be called with a slot outside
    // the record.
    if (index < 0 || index >= CMailboxSettings::kExternalCount || !storedMb.External(index).InUse())
        return Message("no such external mailbox");
    // Only the stored user registers the account: its downloaded mail goes with it.
    if (m_db.Registry().RegistrationCount(&storedMb.External(index)) == 1 &&
        !Confirm("Deleting this MailBox it will be deleted the actually mail you have downloaded but you haven't yet "
                 "read\nContinue aniway ?",
                 a))
        return 1;
    auto edited = m_db.CopyOf(*node->item);
    auto& mb = static_cast<CUserItem*>(edited.get())->MailboxSettings();
    MailboxSettingsRecord rec = mb.Get();
    // Removing slot 2 of 10 moves slots 3 to 9 down to 2 to 8 and then empties slot 9. The order
    // stays, but every later mailbox gets a number one lower, so a script that removes several by
    // --index should start with the highest.
    for (int i = index; i + 1 < MailboxSettingsRecord::kExternalCount; ++i)
        rec.SetExternal(i, rec.External(i + 1));
    rec.SetExternal(MailboxSettingsRecord::kExternalCount - 1, ExternalMailbox{});
    bool anyExternal = AnyExternal(rec);
    // Without an external mailbox the service may not stay on, the same rule that SetMailbox
    // keeps.
    if (!anyExternal)
        rec.SetServiceFlag(0);
    mb.Set(rec);
    int rc = ModifyCurrent(node, *edited, true);
    if (rc == 0)
        Done("removed external mailbox " + std::to_string(index + 1) + " from ", m_db.NodePath(node, '/'));
    return rc;
}

// Goes from the cheap checks to the costly ones: usage faults return 2 before the lock or the file
// is touched. After that the order is fixed: lock, load, change, save, report.
int Session::Run(const std::vector<std::string>& args)
{
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        (args.empty() ? m_err : m_out) << kHelp;
        return args.empty() ? 2 : 0;
    }
    const std::string& cmd = args[0];
    const char* usage = UsageOf(cmd);
    if (!usage) {
        m_err << "unknown command " << cmd << "\n" << kHelp;
        return 2;
    }
    Args a;
    std::string error;
    bool parsed = ParseArgs(args, 1, &a, &error);
    if (a.help) { // also after a bad option: the user asked for help
        m_out << usage;
        return 0;
    }
    if (!parsed) {
        m_err << error << "\n" << usage;
        return 2;
    }
    // Tests the parent and stray words only; an absent --name reaches the command's own text
    // checks as an empty name.
    if ((cmd == "add-group" || cmd == "add-user") && (!a.Has("--parent") || !a.positional.empty())) {
        m_err << cmd << " needs --parent PATH and --name NAME\n" << usage;
        return 2;
    }
    // Leaves before the lock and the load, so the rejected mail can be handled even while the
    // database is locked or unreadable.
    if (cmd == "mail")
        return Mail(a);
    const bool changes = cmd != "list" && cmd != "explain";
    // The whole read-edit-save under one lock: a second command waits for it
    // instead of saving over it.
    DatabaseFileLock lock;
    // Acquire is called for changing commands only. Afterwards a nonzero Error() is the errno of a
    // failed lock file, while 0 means that the wait ran out because another program holds the
    // lock. The lock object lives until Run returns, past the save and the audit record.
    if (changes && !lock.Acquire(m_path, kAdminLockWaitMs)) {
        if (lock.Error())
            m_err << "cannot lock the database: " << m_path << ".lock: " << std::strerror(lock.Error())
                  << "; nothing was changed\n";
        else
            m_err << "the database is being changed by another command or program; nothing was changed, try again\n";
        return 1;
    }
    if (int rc = Load())
        return rc;
    if (cmd == "list") {
        if (m_db.Root())
            List(m_db.Root(), "");
        return 0;
    }
    if (cmd == "explain")
        return Explain(a);
    int rc;
    if (cmd == "add-group")
        rc = AddGroup(a);
    else if (cmd == "add-user")
        rc = AddUser(a);
    else if (cmd == "set")
        rc = Set(a);
    else if (cmd == "delete")
        rc = Delete(a);
    else if (cmd == "propagate")
        rc = Propagate(a);
    else if (cmd == "set-mailbox")
        rc = SetMailbox(a);
    else if (cmd == "add-extern")
        rc = AddExtern(a);
    else
        rc = RemoveExtern(a);
    // A command that returned 0 has saved its change by now, so the line and the record never
    // announce something the file does not hold.
    if (rc == 0 && !m_done.empty()) {
        m_out << m_done << m_donePath << "\n";
        AuditChange(cmd);
    }
    return rc;
}

// Answers with the same lookup the clients get, and then says in words why. It returns 0 also when
// no item matches or the protocol is refused, since the question was answered; 1 is for arguments
// it cannot read.
int Session::Explain(const Args& a)
{
    if (a.positional.empty() || a.positional.size() > 2)
        return Message(UsageOf("explain"));
    const std::string& text = a.positional[0];
    uint32_t v4 = 0;
    std::optional<NetAddress> parsed;
    // IPv4 is tried first; just a text that looks like IPv6 goes on to the general parser, so a
    // host name ends as "not an address".
    if (ParseDottedAddress(text, &v4))
        parsed = NetAddress::FromV4(v4);
    else if (LooksIpv6(text))
        parsed = NetAddress::Parse(text);
    if (!parsed)
        return Message("not an address: " + text);
    const NetAddress client = *parsed;
    // Stays -1 when no protocol was asked about, and the verdict line is then left out.
    int bit = -1;
    if (a.positional.size() == 2) {
        for (int i = 0; i < 12; ++i)
            if (a.positional[1] == kPortNames[i])
                bit = i;
        if (bit < 0)
            return Message("unknown protocol " + a.positional[1] +
                           "; one of: http ftp gopher pop3 smtp telnet socks nntp dns generic irc realaudio");
    }
    // The listener's lookup: the address itself, then, for a client outside
    // the intranet range, the catch-all entry 0.0.0.0.
    const auto cfg = ReadConfiguration(m_home);
    const bool inIntranet = InIntranet(*cfg, client);
    ClientRights rights;
    // The pointer belongs to the tree and is valid until that changes; explain changes nothing, so
    // it can be used to the end.
    const CItem* item = m_db.LookupItem(client, rights);
    bool viaDefault = false;
    // A client inside the intranet gets no second lookup: it is refused where an outside one may
    // still be admitted through 0.0.0.0. The second call fills rights again, so they belong to the
    // item found last.
    if (!item && !inIntranet) {
        item = m_db.LookupItem(NetAddress::FromV4(0), rights);
        viaDefault = item != nullptr;
    }
    if (!item) {
        m_out << text << ": no item" << (inIntranet ? "" : " (nor one for 0.0.0.0)") << "\n";
        if (bit >= 0)
            m_out << kPortNames[bit] << ": refused: no item of the tree covers this address\n";
        return 0;
    }
    const CTreeNode* node = m_db.NodeOfItem(item);
    m_out << text << ": " << (node ? m_db.NodePath(node, '/') : item->NameText()) << (viaDefault ? " (through 0.0.0.0)" : "")
          << "\n";
    // Why this item: its own address, or the innermost range holding the client.
    if (viaDefault)
        m_out << "match\tno item holds " << client.ToString() << "; the entry for everyone else, 0.0.0.0\n";
    else if (item->GetType() == kItemUser)
        m_out << "match\tuser address " << client.ToString() << "\n";
    else
        m_out << "match\tinside range " << item->AddressShown() << "\n";
    m_out << "state\t" << (!item->enabled ? "disabled" : item->IsActive() ? "enabled" : "inactive") << "\n";
    m_out << "protocols\t" << PortsText(item->protocolSet) << "\n";
    m_out << "audit\t" << PortsText(item->auditSet) << "\n";
    if (bit >= 0) {
        const uint16_t proto = PortsToProtocolMask(1u << bit);
        m_out << kPortNames[bit] << ": ";
        // The verdict rests on the looked-up rights alone; the item's own fields just explain a
        // refusal. They are tried in order: set switched off, port not in the set, and what is
        // left is a disabled item or group.
        if (rights.AllowedMask() & proto)
            m_out << "admitted\n";
        else if (!item->protocolSet.enabled)
            m_out << "refused: the item's protocols are switched off\n";
        else if (!(item->protocolSet.ports & (1u << bit)))
            m_out << "refused: " << kPortNames[bit] << " is not among the item's protocols\n";
        else
            m_out << "refused: the item or one of its groups is disabled\n";
    }
    return 0;
}

// Lists, shows, requeues or deletes refused mail in the home's MailBox directory. Only requeue and
// delete change something, and each of them prints its line and writes its audit record itself.
int Session::Mail(const Args& a)
{
    const std::vector<std::string>& p = a.positional;
    if (p.empty() || p[0] != "rejected" || p.size() > 3)
        return Message(UsageOf("mail"));
    const std::string mailBox = JoinPath(m_home, "MailBox");
    const std::string action = p.size() > 1 ? p[1] : "list";
    if (action == "list") {
        // The size is 1 to 3 here, so this turns away a third word after "list".
        if (p.size() != 2 && p.size() != 1)
            return Message(UsageOf("mail"));
        for (const RejectedEntry& e : RejectedList(mailBox)) {
            char id[16], when[32];
            // Eight hexadecimal digits, the form the other actions expect as ID, so a listed id
            // can be copied as it is.
            std::snprintf(id, sizeof id, "%08X", e.id);
            std::tm tm{};
            localtime_r(&e.when, &tm);
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
            std::string to;
            for (const std::string& r : e.recipients)
                to += (to.empty() ? "" : ",") + TraceSafeText(r);
            m_out << id << "\t" << when << "\tfrom=" << TraceSafeText(e.reversePath) << "\tto=" << to
                  << "\tsubject=" << TraceSafeText(e.subject) << "\n";
        }
        return 0;
    }
    if (p.size() != 3)
        return Message(UsageOf("mail"));
    // Read before the action is looked at: with a bad id and an unknown action the message is
    // about the id.
    auto id = RejectedParseId(p[2]);
    if (!id)
        return Message("a message id is 8 hexadecimal digits: " + p[2]);
    if (action == "show") {
        MbxMessage m;
        if (!RejectedRead(mailBox, *id, m))
            return Message("no rejected message " + p[2]);
        m_out << "From: " << m.reversePath << "\n";
        for (const std::string& r : m.recipients)
            m_out << "To: " << r << "\n";
        const std::string reply = RejectedReply(mailBox, *id);
        if (!reply.empty())
            m_out << "Refused with: " << TraceSafeText(reply) << "\n";
        m_out << "\n";
        // Written as stored, with no line end added here, whereas the reply of the other server
        // above goes through TraceSafeText.
        for (const std::string& l : m.dataLines)
            m_out << l;
        return 0;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", *id);
    if (action == "requeue") {
        // The message gets a new id in the queue; both are printed so that it can be followed.
        auto queued = RejectedRequeue(mailBox, *id);
        if (!queued)
            return Message(std::string("no rejected message ") + hex + " could be requeued");
        char now[16];
        std::snprintf(now, sizeof now, "%08X", *queued);
        m_out << "requeued " << hex << " as " << now << "; it goes out at the next exchange\n";
        // Set by hand because Run returns straight from Mail and never reaches its own reporting
        // step. The record names the rejected id, not the new one.
        m_donePath = hex;
        AuditChange("mail rejected requeue");
        return 0;
    }
    if (action == "delete") {
        if (!RejectedDelete(mailBox, *id))
            return Message(std::string("no rejected message ") + hex);
        m_out << "deleted rejected message " << hex << "\n";
        m_donePath = hex;
        AuditChange("mail rejected delete");
        return 0;
    }
    return Message(UsageOf("mail"));
}

} // namespace

// The notifier is shared by the whole program, so the previous one is remembered and put back for
// a caller that goes on running.
int RunAdminCommand(const std::string& home, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                    std::ostream& err)
{
    Notifier* previous = &GetNotifier();
    StreamNotifier notifier(err);
    SetNotifier(&notifier);
    int rc;
    {
        // The inner block ends the session, and with it the database, while the stream notifier is
        // still installed; a message box from their clean-up would still reach err.
        Session s(home, in, out, err);
        rc = s.Run(args);
    }
    SetNotifier(previous);
    return rc;
}

} // namespace vs
