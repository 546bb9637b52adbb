#pragma once
// The phone book of the commands backend, <home>/phonebook.ini:
//
//   [Entry name]
//   Dial = pon provider
//   HangUp = poff provider
//   Status = /usr/local/bin/link-up ppp0
//   DialTimeout = 90
//   UserName = alice
//   Password = secret
//   Domain =
//   PasswordPrefix =
//
// Command lines are split into argv words (whitespace separates, "..." and
// '...' group, a backslash quotes the next character outside '...'); nothing
// else is interpreted: no variables, no globbing, no shell.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

struct PhonebookEntry {
    std::string name;
    std::string dial, hangUp, status; // command lines as written
    int dialTimeoutSeconds = 0; // 0: the default
    std::string userName, password, domain;
    std::string passwordPrefix; // put before the password on the dial command's stdin
};

struct Phonebook {
    std::vector<PhonebookEntry> entries;
    // Lines that did not parse (1-based), for the error text.
    std::vector<int> badLines;
    const PhonebookEntry* Find(std::string_view name) const;
};

// Word splitting of one command line; nullopt on an unterminated quote or a
// trailing backslash.
std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line);

Phonebook ParsePhonebook(std::string_view text);

// Reads the file, refusing one that another user owns or that group or others
// may read or write (it holds passwords and names commands this process runs).
// 0, or kRasErrorPhonebookUnsafe / kRasErrorPhonebookUnreadable with a text.
int LoadPhonebook(const std::string& path, Phonebook& out, std::string& errorText);

} // namespace vs
