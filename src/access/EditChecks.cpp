/*
 * Tests what an administrator types for groups, users and mailboxes before the database sees it,
 * and answers with a message or a numeric code. For items, ItemDialogModel::Ok runs the text
 * checks first, then the dialog check that yields a code, and on failure asks the matching problem
 * function for a second line of detail. Nothing is kept between calls; the database is asked only
 * whether a changed computer or mailbox name is taken. The external mailbox check gathers its
 * messages, while the others stop at the first failure.
 */
#include "access/EditChecks.h"

#include "access/AccessDatabase.h"
#include "access/ItemEditModel.h"
#include "access/MailboxRegistry.h"

namespace vs {

namespace {
bool HasSpace(const std::string& s)
{
    return s.find(' ') != std::string::npos;
}

// True for an empty string as well, because the search then finds no other character either.
bool Blank(const std::string& s)
{
    return s.find_first_not_of(' ') == std::string::npos;
}
} // namespace

bool HasControlChar(const std::string& s)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // fall below 0x20 and make accented names fail.
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

std::string ControlCharMessage(const std::string& field)
{
    return "Control characters are not allowed in the " + field + " !";
}

std::string CheckItemText(const std::string& text, const std::string& field)
{
    // Length comes first, so a text that is both too long and holds a control byte reports its
    // length.
    if (std::string m = LengthMessage(text, kItemNameLimit); !m.empty())
        return m;
    return HasControlChar(text) ? ControlCharMessage(field) : "";
}

std::string CheckGroupTexts(const GroupEditData& d)
{
    return CheckItemText(d.name, "Description");
}

std::string CheckUserTexts(const UserEditData& d)
{
    // The pairs hold pointers, so no text is copied, and their order decides which message wins
    // when several fields fail.
    for (auto [text, field] : {std::pair{&d.name, "Name"}, std::pair{&d.login, "Login Id"},
                               std::pair{&d.computer, "Computer Name"}})
        if (std::string m = CheckItemText(*text, field); !m.empty())
            return m;
    return "";
}

std::string AddressTextProblem(const std::string& text)
{
    const size_t slash = text.find('/');
    const std::string addr = text.substr(0, slash);
    auto a = NetAddress::Parse(addr);
    // An IPv4 spelling that only ParseItemAddress reads gets a second chance here before the text
    // is refused.
    uint32_t v4 = 0;
    if (!a && ParseItemAddress(addr, &v4))
        a = NetAddress::FromV4(v4);
    if (!a)
        return "\"" + addr + "\" is not an IPv4 or IPv6 address.";
    if (slash == std::string::npos)
        return "";
    const std::string bits = text.substr(slash + 1);
    const int max = a->IsV4() ? 32 : 128;
    // The limit of three digits is tested before std::stoi runs, so the conversion can neither
    // overflow nor throw.
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos || std::stoi(bits) > max)
        return "The prefix length after \"/\" must be a number from 0 to " + std::to_string(max) + ".";
    if (!ParseRange(a->ToString() + "/" + bits)) {
        // The network the administrator probably meant, with the host bits cleared.
        const int n = std::stoi(bits) + (a->IsV4() ? 96 : 0);
        NetAddress::Bytes b = a->Raw();
        for (int i = n; i < 128; ++i)
            b[size_t(i / 8)] &= uint8_t(~(0x80u >> (i % 8)));
        return "\"" + text + "\" has bits set past its prefix; the network is " + NetAddress(b).ToString() + "/" + bits + ".";
    }
    return "";
}

std::string GroupRangeProblem(const GroupEditData& d)
{
    if (!d.rangeSet)
        return "";
    if (d.first.find('/') != std::string::npos)
        return AddressTextProblem(d.first);
    // Two plain IPv4 texts get no extra line; the message for the code from CheckGroupDialog
    // stands alone.
    if (!LooksIpv6(d.first) && !LooksIpv6(d.last))
        return "";
    for (const std::string* t : {&d.first, &d.last})
        if (std::string m = AddressTextProblem(*t); !m.empty())
            return m;
    auto a = NetAddress::Parse(d.first), b = NetAddress::Parse(d.last);
    if (a && b && FamilyOf(*a) != FamilyOf(*b))
        return "The initial and final addresses must both be IPv4 or both IPv6.";
    if (a && b && *b < *a)
        return "The final address lies before the initial one.";
    return "";
}

std::string UserAddressProblem(const UserEditData& d)
{
    // A dynamic user's address is ignored, and IPv4 text adds nothing here.
    return !d.dynamic && LooksIpv6(d.address) ? AddressTextProblem(d.address) : "";
}

int CheckGroupDialog(const GroupEditData& d)
{
    if (Blank(d.name))
        return kErrNoName;
    // Prefixes and IPv6 must branch off before the 32-bit comparison below, which can only hold
    // IPv4. With a slash in the first field the last field is not looked at.
    if (d.rangeSet && (d.first.find('/') != std::string::npos || LooksIpv6(d.first) || LooksIpv6(d.last))) {
        if (d.first.find('/') != std::string::npos)
            return ParseRange(d.first) ? kAccessOk : kErrWrongAddress;
        auto a = NetAddress::Parse(d.first), b = NetAddress::Parse(d.last);
        if (!a || !b || FamilyOf(*a) != FamilyOf(*b))
            return kErrWrongAddress;
        return *b < *a ? kErrRangeOrder : kAccessOk;
    }
    if (d.rangeSet) {
        uint32_t a = 0, b = 0;
        if (d.first.empty() || d.last.empty() || !ParseItemAddress(d.first, &a) || !ParseItemAddress(d.last, &b))
            return kErrWrongAddress;
        if (a > b)
            return kErrRangeOrder;
    }
    return kAccessOk;
}

int CheckUserDialog(const UserEditData& d, const std::string& computerAtOpening, AccessDatabase& db)
{
    if (d.dynamic && d.computer.empty())
        return kErrNoComputerName;
    if (Blank(d.name))
        return kErrNoName;
    if (!d.dynamic && d.address.empty())
        return kErrNoAddress;
    if (!d.dynamic && LooksIpv6(d.address) && !NetAddress::Parse(d.address))
        return kErrWrongAddress;
    // An unchanged name is not looked up, since the user's own stored entry would make it count as
    // taken.
    if (d.computer != computerAtOpening && db.ComputerNameInUse(d.computer))
        return kErrComputerNameUsed;
    return kAccessOk;
}

std::string CheckMailboxPage(const std::string& name, const std::string& password, const std::string& again,
                             const std::string& nameAtOpening, AccessDatabase& db)
{
    if (Blank(name))
        return "Please, insert the local mailbox";
    if (HasControlChar(name))
        return ControlCharMessage("Internal MailBox");
    if (HasControlChar(password) || HasControlChar(again))
        return ControlCharMessage("Password");
    // The repeated password needs no space test: if only that one has a space, the comparison
    // below fails.
    if (HasSpace(name) || HasSpace(password))
        return "Space is not allowed !";
    if (password != again)
        return "Wrong Password !\nPlease, retype it.";
    if (name != nameAtOpening && db.InternalMailboxInUse(name))
        return "Internal MailBox already used !\nPlease choose a different name.";
    // The POP3 server never opens a maildrop with an empty password.
    if (password.empty())
        return "Please, insert a password: the mailbox cannot be used without one.";
    return "";
}

std::vector<std::string> CheckExternMailboxDialog(const std::string& server, const std::string& login,
                                                  const std::string& password, const std::string& again, std::string* key)
{
    std::vector<std::string> msgs;
    // The server gives at most one message, and the key is built only from a server text free of
    // spaces and control bytes. The later tests run regardless, so the space message can appear up
    // to three times.
    if (HasSpace(server))
        msgs.push_back("Space is not allowed !");
    else if (HasControlChar(server))
        msgs.push_back(ControlCharMessage("POP3 Server"));
    else if (!BuildAccountKey(server, login, key))
        msgs.push_back("Wrong POP3 Server !");
    if (login.empty())
        msgs.push_back("Please, insert LoginID");
    if (HasSpace(login))
        msgs.push_back("Space is not allowed !");
    if (HasControlChar(login))
        msgs.push_back(ControlCharMessage("Login ID"));
    if (HasSpace(password))
        msgs.push_back("Space is not allowed !");
    if (HasControlChar(password) || HasControlChar(again))
        msgs.push_back(ControlCharMessage("Password"));
    // Two empty passwords pass; ExternMailboxModel::Ok takes such a pair to mean that the password
    // stays.
    if (password != again)
        msgs.push_back("Wrong Password !\nPlease, retype it.");
    return msgs;
}

} // namespace vs
