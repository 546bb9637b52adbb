#include "access/AdminCommand.h"

#include "access/AccessDatabase.h"
#include "access/DatabaseFile.h"
#include "access/EditChecks.h"
#include "access/ItemEditModel.h"
#include "access/MailboxRegistry.h"
#include "platform/Fs.h"
#include "platform/Notifier.h"

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <map>
#include <ostream>
#include <iostream>
#include <sstream>
#include <termios.h>
#include <unistd.h>

namespace vs {

namespace {

constexpr const char* kHelp =
    "usage: velmar-share [--home DIR] admin COMMAND [OPTIONS]\n"
    "\n"
    "Items are named by their path of names from the root, e.g. \"Corporate/Sales/alice\".\n"
    "Every change is checked like the edit dialogs check it and saves the database file.\n"
    "\n"
    "commands:\n"
    "  list                           the tree: kind, state, range or address, computer name, ports\n"
    "  add-group --parent PATH --name NAME [--range FIRST-LAST] [--disabled]\n"
    "  add-user --parent PATH --name NAME (--address A.B.C.D | --dynamic --computer NAME)\n"
    "           [--computer NAME] [--login ID] [--disabled]\n"
    "  set PATH [--name NAME] [--range FIRST-LAST | --no-range]\n"
    "           [--address A.B.C.D | --dynamic] [--computer NAME] [--login ID]\n"
    "           [--enable | --disable]\n"
    "           [--protocols LIST] [--protocols-enabled yes|no]\n"
    "           [--audit LIST] [--audit-enabled yes|no]\n"
    "           [--unlinked ask|yes|no|yes-to-all|no-to-all]\n"
    "  delete PATH [--yes]\n"
    "  propagate PATH [--yes]          copy a group's ports to every item below it\n"
    "  set-mailbox PATH [--service on|off] [--mailbox NAME] [--password]\n"
    "  add-extern PATH --server HOST --login ID\n"
    "  remove-extern PATH (--index N | --login ID --server HOST) [--yes]\n"
    "\n"
    "LIST is \"all\", \"none\" or a comma-separated list of: http ftp gopher pop3 smtp\n"
    "telnet socks nntp dns generic irc realaudio.\n"
    "Passwords (--password, add-extern) are read from standard input: one line, and\n"
    "optionally a second line that must repeat it; at a terminal they are asked for twice\n"
    "without echo. They never appear on the command line and are never printed.\n"
    "--unlinked answers the question asked for items whose ports were edited on their\n"
    "own when a change reaches them (ask: read y, n, Y (yes to all), N (no to all) from\n"
    "standard input; the default answer is no).\n";

const char* const kPortNames[12] = {"http", "ftp", "gopher", "pop3", "smtp", "telnet",
                                    "socks", "nntp", "dns", "generic", "irc", "realaudio"};

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::vector<std::string> flags;
    bool help = false;
    bool Has(const std::string& f) const { return values.count(f) || std::find(flags.begin(), flags.end(), f) != flags.end(); }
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
const char* const kFlags[] = {"--disabled", "--dynamic", "--no-range", "--enable", "--disable", "--yes", "--password"};

bool ParseArgs(const std::vector<std::string>& args, size_t from, Args* a, std::string* error)
{
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w == "--help" || w == "-h") {
            a->help = true;
            return false;
        }
        if (w.rfind("--", 0) != 0) {
            a->positional.push_back(w);
            continue;
        }
        std::string key = w, value;
        bool inlineValue = false;
        if (auto eq = w.find('='); eq != std::string::npos) {
            key = w.substr(0, eq);
            value = w.substr(eq + 1);
            inlineValue = true;
        }
        bool valued = std::find_if(std::begin(kValued), std::end(kValued), [&](const char* k) { return key == k; }) != std::end(kValued);
        bool flag = std::find_if(std::begin(kFlags), std::end(kFlags), [&](const char* k) { return key == k; }) != std::end(kFlags);
        if (valued) {
            if (!inlineValue) {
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
            if (key == "--password")
                *error += "; passwords are read from standard input";
            return false;
        }
    }
    return true;
}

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
            if (bit < 0)
                return false;
            p |= 1u << bit;
        }
    }
    *ports = p;
    return true;
}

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

bool SplitRange(const std::string& r, std::string* first, std::string* last)
{
    auto dash = r.find('-');
    if (dash == std::string::npos)
        return false;
    *first = r.substr(0, dash);
    *last = r.substr(dash + 1);
    return true;
}

bool AnyExternal(const MailboxSettingsRecord& rec)
{
    for (int i = 0; i < MailboxSettingsRecord::kExternalCount; ++i)
        if (rec.External(i).InUse())
            return true;
    return false;
}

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
    MsgAnswer Show(const std::string& text, MsgKind, MsgAnswer def) override
    {
        m_err << text << "\n";
        return def;
    }

private:
    std::ostream& m_err;
};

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
    int InsertNew(CTreeNode* parent, std::unique_ptr<CItem> x, bool user);
    int Refuse(int code, bool user)
    {
        std::string msg = AccessMessage(code, user);
        m_err << (msg.empty() ? "refused (code " + std::to_string(code) + ")" : msg) << "\n";
        return 1;
    }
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

    std::string m_home;
    std::string m_path;
    std::istream& m_in;
    std::ostream& m_out;
    std::ostream& m_err;
    AccessDatabase m_db;
};

int Session::Load()
{
    bool existed = FileExists(m_path) || FileExists(JoinPath(DirName(m_path), kLegacyDatabaseFileName));
    // No mail-directory clean-up here: a running server may still be using
    // the directory of an account that this file no longer lists.
    int rc = LoadDatabaseFile(m_db, m_path, m_home, false);
    if (rc != kFileOk && existed) {
        // Saving now would replace the unreadable file with the default tree.
        m_err << "the database file " << m_path << " cannot be used; nothing was changed\n";
        return 1;
    }
    return 0;
}

int Session::Save()
{
    return SaveDatabaseFile(m_db, m_path) == kFileOk ? 0 : 1;
}

CTreeNode* Session::Find(const std::string& path)
{
    std::vector<std::string> names;
    std::stringstream ss(path);
    std::string w;
    while (std::getline(ss, w, '/'))
        if (!w.empty())
            names.push_back(w);
    CTreeNode* node = m_db.Root();
    if (names.empty() || !node || node->item->NameText() != names[0])
        return nullptr;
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
    if (int rc = m_db.CheckInsertTarget(parent)) {
        Refuse(rc, user);
        return nullptr;
    }
    return parent;
}

int Session::InsertNew(CTreeNode* parent, std::unique_ptr<CItem> x, bool user)
{
    m_db.SetCurrentNode(parent);
    if (int rc = m_db.InsertItem(x))
        return rc == kErrTooManyItems ? 1 : Refuse(rc, user);
    return Save();
}

bool Session::Confirm(const std::string& question, const Args& a)
{
    if (a.Has("--yes"))
        return true;
    m_err << question << " [y/N] " << std::flush;
    std::string line;
    if (!std::getline(m_in, line))
        return false;
    return line == "y" || line == "Y" || line == "yes";
}

namespace {

// One line from in; at a terminal without echo, so the password never shows.
bool ReadSecretLine(std::istream& in, bool tty, std::ostream& err, const std::string& prompt, std::string* line)
{
    termios saved{};
    bool quiet = false;
    if (tty) {
        err << prompt << std::flush;
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios t = saved;
            t.c_lflag &= tcflag_t(~ECHO);
            quiet = tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
        }
    }
    bool ok = static_cast<bool>(std::getline(in, *line));
    if (quiet) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        err << "\n";
    }
    if (ok && !line->empty() && line->back() == '\r')
        line->pop_back();
    return ok;
}

} // namespace

bool Session::ReadPassword(const std::string& prompt, std::string* pass, std::string* again)
{
    // A person at a terminal is asked twice; a script pipes one line, or two to confirm.
    bool tty = &m_in == &std::cin && isatty(STDIN_FILENO);
    if (!ReadSecretLine(m_in, tty, m_err, prompt, pass))
        return false;
    if (!ReadSecretLine(m_in, tty, m_err, "Re-enter " + prompt, again))
        *again = *pass;
    return true;
}

void Session::List(const CTreeNode* node, const std::string& prefix)
{
    const CItem* i = node->item;
    std::string path = prefix.empty() ? i->NameText() : prefix + "/" + i->NameText();
    const char* kind = i->GetType() == kItemCorporate ? "corporate" : i->GetType() == kItemGroup ? "group" : "user";
    m_out << path << "\t" << kind << "\t" << (!i->enabled ? "disabled" : i->IsActive() ? "enabled" : "inactive");
    if (i->GetType() == kItemUser) {
        const auto* u = static_cast<const CUserItem*>(i);
        if (u->Dynamic())
            m_out << "\taddress=dynamic("
                  << (u->RangeStart() == 0xFFFFFFFFu ? std::string("unresolved") : FormatItemAddress(u->RangeStart())) << ")";
        else
            m_out << "\taddress=" << u->AddressText();
        m_out << "\tcomputer=" << (u->ComputerName().empty() ? "-" : u->ComputerName());
        m_out << "\tlogin=" << (u->LoginId().empty() ? "-" : u->LoginId());
    } else {
        const auto* g = static_cast<const CGroupItem*>(i);
        m_out << "\trange=" << (g->RangeSet() ? g->AddressText() + "-" + g->FinalText() : std::string("-"));
    }
    m_out << "\tprotocols=" << PortsText(i->protocolSet) << "\taudit=" << PortsText(i->auditSet);
    m_out << "\t" << (i->IsLinked() ? "linked" : "unlinked");
    if (i->GetType() == kItemUser) {
        const auto& mb = static_cast<const CUserItem*>(i)->MailboxSettings();
        m_out << "\tmail=" << (mb.ServiceFlag() ? "on" : "off");
        if (!mb.InternalName().empty())
            m_out << "\tmailbox=" << mb.InternalName();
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
    if (a.Has("--enable"))
        *enabled = true;
    if (a.Has("--disable"))
        *enabled = false;
}

bool NameTooLong(const std::string& s, std::ostream& err)
{
    std::string msg = LengthMessage(s, kItemNameLimit);
    if (msg.empty())
        return false;
    err << msg << "\n";
    return true;
}

int Session::AddGroup(const Args& a)
{
    CTreeNode* parent = InsertTarget(a, false);
    if (!parent)
        return 1;
    GroupEditData d;
    d.name = a.Get("--name");
    if (NameTooLong(d.name, m_err))
        return 1;
    if (a.Has("--range")) {
        d.rangeSet = true;
        if (!SplitRange(a.Get("--range"), &d.first, &d.last))
            return Refuse(kErrWrongAddress, false);
    }
    if (int rc = CheckGroupDialog(d))
        return Refuse(rc, false);
    CItem* p = parent->item;
    d.enabled = !a.Has("--disabled");
    auto g = m_db.NewGroup();
    g->CopySetsFrom(*p);
    g->SetEditData(d);
    return InsertNew(parent, std::move(g), false);
}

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
    d.address = d.dynamic ? "" : a.Get("--address");
    d.enabled = !a.Has("--disabled");
    if (NameTooLong(d.name, m_err) || NameTooLong(d.computer, m_err) || NameTooLong(d.login, m_err))
        return 1;
    if (int rc = CheckUserDialog(d, "", m_db))
        return Refuse(rc, true);
    auto u = m_db.NewUser();
    u->CopySetsFrom(*parent->item);
    u->SetEditData(d);
    return InsertNew(parent, std::move(u), true);
}

int Session::ModifyCurrent(CTreeNode* node, CItem& edited, bool user)
{
    m_db.SetCurrentNode(node);
    if (int rc = m_db.Modify(edited))
        return Refuse(rc, user);
    return Save();
}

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
        std::string computerAtOpening = d.computer;
        if (a.Has("--name"))
            d.name = a.Get("--name");
        if (a.Has("--computer"))
            d.computer = a.Get("--computer");
        if (a.Has("--login"))
            d.login = a.Get("--login");
        if (a.Has("--dynamic"))
            d.dynamic = true;
        if (a.Has("--address")) {
            d.dynamic = false;
            d.address = a.Get("--address");
        } else if (!d.dynamic && u->Dynamic()) {
            d.address = "";
        }
        if (a.Has("--range") || a.Has("--no-range"))
            return Message("a user has an address, not a range");
        ApplyState(a, &d.enabled);
        if (NameTooLong(d.name, m_err) || NameTooLong(d.computer, m_err) || NameTooLong(d.login, m_err))
            return 1;
        if (int rc = CheckUserDialog(d, computerAtOpening, m_db))
            return Refuse(rc, true);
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
        if (a.Has("--no-range")) {
            d.rangeSet = false;
            d.first.clear();
            d.last.clear();
        }
        if (a.Has("--address") || a.Has("--dynamic") || a.Has("--computer") || a.Has("--login"))
            return Message("a group has a range, not an address");
        ApplyState(a, &d.enabled);
        if (NameTooLong(d.name, m_err))
            return 1;
        if (int rc = CheckGroupDialog(d))
            return Refuse(rc, false);
        g->SetEditData(d);
    }
    for (auto [opt, set] : {std::pair{"--protocols", &edited->protocolSet}, std::pair{"--audit", &edited->auditSet}}) {
        if (!a.Has(opt))
            continue;
        uint32_t ports = 0;
        if (!ParsePorts(a.Get(opt), &ports))
            return Message(std::string("bad port list for ") + opt + ": " + a.Get(opt));
        set->ports = ports;
    }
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
        std::string line;
        if (!std::getline(m_in, line))
            return UnlinkedAnswer::No;
        if (line == "Y")
            return UnlinkedAnswer::YesToAll;
        if (line == "N")
            return UnlinkedAnswer::NoToAll;
        return line == "y" || line == "yes" ? UnlinkedAnswer::Yes : UnlinkedAnswer::No;
    };
    return ModifyCurrent(node, *edited, user);
}

int Session::Delete(const Args& a)
{
    CTreeNode* node = Target(a, "delete needs one item path");
    if (!node)
        return 1;
    if (node == m_db.Root())
        return Message("the root item cannot be deleted");
    if (!Confirm("Delete \"" + node->item->NameText() + "\" ?", a))
        return 1;
    if (m_db.Delete(node) != kAccessOk)
        return 1;
    return Save();
}

int Session::Propagate(const Args& a)
{
    CTreeNode* node = Target(a, "propagate needs one item path");
    if (!node)
        return 1;
    if (!node->item->IsGroupLike())
        return Message("only the settings of a group can be propagated");
    if (!Confirm("All the subnodes will inherit the settings of the selected item !" + node->item->NameText() + " . Continue ?", a))
        return 1;
    m_db.Propagate(node);
    return Save();
}

int Session::SetMailbox(const Args& a)
{
    CTreeNode* node = UserTarget(a, "set-mailbox needs one user path");
    if (!node)
        return 1;
    auto edited = m_db.CopyOf(*node->item);
    auto& mb = static_cast<CUserItem*>(edited.get())->MailboxSettings();
    MailboxSettingsRecord rec = mb.Get();
    std::string nameAtOpening = rec.Name();
    bool service = rec.ServiceFlag() != 0;
    if (a.Has("--service") && !ParseYesNo(a.Get("--service"), &service))
        return Message("--service takes on or off");
    std::string name = a.Has("--mailbox") ? Lower(a.Get("--mailbox")) : rec.Name();
    std::string pass = rec.Password(), again = pass;
    if (a.Has("--password") && !ReadPassword("Password: ", &pass, &again))
        return Message("no password given");
    if (name.size() > 60 || pass.size() > 60)
        return Message("Please enter no more than 60 characters.");
    if (service) {
        std::string msg = CheckMailboxPage(name, pass, again, nameAtOpening, m_db);
        if (!msg.empty())
            return Message(msg);
    }
    rec.SetName(name);
    rec.SetPassword(pass);
    bool anyExternal = AnyExternal(rec);
    if (service && !anyExternal)
        m_err << "the mail service stays off until an external mailbox is added\n";
    rec.SetServiceFlag(service && anyExternal ? 1 : 0);
    mb.Set(rec);
    return ModifyCurrent(node, *edited, true);
}

int Session::AddExtern(const Args& a)
{
    CTreeNode* node = UserTarget(a, "add-extern needs one user path");
    if (!node)
        return 1;
    auto edited = m_db.CopyOf(*node->item);
    auto& mb = static_cast<CUserItem*>(edited.get())->MailboxSettings();
    MailboxSettingsRecord rec = mb.Get();
    int freeIndex = -1;
    for (int i = 0; i < MailboxSettingsRecord::kExternalCount && freeIndex < 0; ++i)
        if (!rec.External(i).InUse())
            freeIndex = i;
    if (freeIndex < 0)
        return Message("all 10 external mailboxes are in use");
    std::string server = Lower(a.Get("--server"));
    std::string login = Lower(a.Get("--login"));
    std::string pass, again;
    if (!ReadPassword("Password: ", &pass, &again))
        return Message("no password given");
    if (server.size() > 60 || login.size() > 60 || pass.size() > 60)
        return Message("Please enter no more than 60 characters.");
    // The dialog's checks: every failing one is reported.
    std::string key;
    std::vector<std::string> msgs = CheckExternMailboxDialog(server, login, pass, again, &key);
    for (const auto& m : msgs)
        Message(m);
    if (!msgs.empty())
        return 1;
    if (std::string dup = DuplicateMailboxMessage(rec, key, -1); !dup.empty())
        return Message(dup);
    ExternalMailbox e;
    e.SetServer(server);
    e.SetLogin(login);
    e.SetPassword(pass);
    e.SetAccountKey(key);
    rec.SetExternal(freeIndex, e);
    mb.Set(rec);
    return ModifyCurrent(node, *edited, true);
}

int Session::RemoveExtern(const Args& a)
{
    CTreeNode* node = UserTarget(a, "remove-extern needs one user path");
    if (!node)
        return 1;
    const auto& storedMb = static_cast<CUserItem*>(node->item)->MailboxSettings();
    int index = -1;
    if (a.Has("--index")) {
        index = std::atoi(a.Get("--index").c_str()) - 1;
    } else {
        std::string server = Lower(a.Get("--server")), login = Lower(a.Get("--login"));
        for (int i = 0; i < CMailboxSettings::kExternalCount; ++i)
            if (storedMb.External(i).InUse() && storedMb.External(i).Login() == login && storedMb.External(i).Server() == server)
                index = i;
    }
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
    for (int i = index; i + 1 < MailboxSettingsRecord::kExternalCount; ++i)
        rec.SetExternal(i, rec.External(i + 1));
    rec.SetExternal(MailboxSettingsRecord::kExternalCount - 1, ExternalMailbox{});
    bool anyExternal = AnyExternal(rec);
    if (!anyExternal)
        rec.SetServiceFlag(0);
    mb.Set(rec);
    return ModifyCurrent(node, *edited, true);
}

int Session::Run(const std::vector<std::string>& args)
{
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        (args.empty() ? m_err : m_out) << kHelp;
        return args.empty() ? 2 : 0;
    }
    const std::string& cmd = args[0];
    Args a;
    std::string error;
    bool parsed = ParseArgs(args, 1, &a, &error);
    if (a.help) { // also after a bad option: the user asked for help
        m_out << kHelp;
        return 0;
    }
    if (!parsed) {
        m_err << error << "\n" << kHelp;
        return 2;
    }
    static const char* const kCommands[] = {"list", "add-group", "add-user", "set", "delete", "propagate",
                                            "set-mailbox", "add-extern", "remove-extern"};
    if (std::find_if(std::begin(kCommands), std::end(kCommands), [&](const char* c) { return cmd == c; }) == std::end(kCommands)) {
        m_err << "unknown command " << cmd << "\n" << kHelp;
        return 2;
    }
    if ((cmd == "add-group" || cmd == "add-user") && (!a.Has("--parent") || !a.positional.empty())) {
        m_err << cmd << " needs --parent PATH and --name NAME\n";
        return 2;
    }
    if (int rc = Load())
        return rc;
    if (cmd == "list") {
        if (m_db.Root())
            List(m_db.Root(), "");
        return 0;
    }
    if (cmd == "add-group")
        return AddGroup(a);
    if (cmd == "add-user")
        return AddUser(a);
    if (cmd == "set")
        return Set(a);
    if (cmd == "delete")
        return Delete(a);
    if (cmd == "propagate")
        return Propagate(a);
    if (cmd == "set-mailbox")
        return SetMailbox(a);
    if (cmd == "add-extern")
        return AddExtern(a);
    return RemoveExtern(a);
}

} // namespace

int RunAdminCommand(const std::string& home, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                    std::ostream& err)
{
    Notifier* previous = &GetNotifier();
    StreamNotifier notifier(err);
    SetNotifier(&notifier);
    int rc;
    {
        Session s(home, in, out, err);
        rc = s.Run(args);
    }
    SetNotifier(previous);
    return rc;
}

} // namespace vs
