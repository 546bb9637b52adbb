/*
 * Reads the phone-book file and turns it into entries, and splits the command lines they hold into
 * argv words. LoadPhonebook checks ownership, mode and size before it hands the text to
 * ParsePhonebook, which goes through it line by line and keeps the current section as an index.
 * Lines it cannot use are recorded by number and do not stop the parse. Commands stay as written
 * in the entries; SplitCommandLine is applied to them only when they are run.
 */
#include "platform/ras/Phonebook.h"

#include "platform/ras/Ras.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vs {

namespace {

// A carriage return is dropped only at the end, which is where files with CRLF line ends have it.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The length is compared first because key is a view without a terminating null, and so that a
// prefix does not match: "Dial" is not taken for "DialTimeout". Case is ignored, so "hangup"
// works.
bool KeyIs(std::string_view key, const char* name)
{
    return key.size() == std::strlen(name) && ::strncasecmp(key.data(), name, key.size()) == 0;
}

} // namespace

// Names must match exactly, case included. The pointer leads into entries and is valid only while
// that vector is neither changed nor destroyed.
const PhonebookEntry* Phonebook::Find(std::string_view name) const
{
    for (const PhonebookEntry& e : entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line)
{
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that a quoted empty string still counts as an argument: pon
    // "my isp" '' gives three words, the last one empty.
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Handled before the backslash test, because inside single quotes a backslash is an
        // ordinary character.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= line.size())
                return std::nullopt;
            word += line[++i];
            inWord = true;
            continue;
        }
        if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is gathered.
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote)
        return std::nullopt;
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

Phonebook ParsePhonebook(std::string_view text)
{
    Phonebook book;
    size_t current = size_t(-1); // index: the vector grows under it
    int lineNo = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // Without a newline, find gives npos and substr takes the rest, so a last line needs no
        // line end.
        std::string_view line = Trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineNo;
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            std::string_view name = line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : std::string_view();
            // Reset before the name is checked, so that the keys below a malformed header are
            // reported as bad and not added to the section before it.
            current = size_t(-1);
            if (name.empty()) {
                book.badLines.push_back(lineNo);
                continue;
            }
            for (size_t i = 0; i < book.entries.size(); ++i)
                if (book.entries[i].name == name)
                    current = i; // a repeated section continues the first
            if (current == size_t(-1)) {
                current = book.entries.size();
                book.entries.push_back(PhonebookEntry{});
                book.entries.back().name = std::string(name);
            }
            continue;
        }
        // Only the first equals sign splits, so a value may contain more of them. A semicolon
        // within a value is kept as well, since comments are recognised only at the start of a
        // line.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || current == size_t(-1)) {
            book.badLines.push_back(lineNo);
            continue;
        }
        PhonebookEntry* entry = &book.entries[current];
        std::string_view key = Trim(line.substr(0, eq));
        // Blanks around the value are lost, so a password cannot begin or end with one.
        std::string value(Trim(line.substr(eq + 1)));
        // A key given twice keeps its last value, also across repeated sections.
        if (KeyIs(key, "Dial"))
            entry->dial = value;
        else if (KeyIs(key, "HangUp"))
            entry->hangUp = value;
        else if (KeyIs(key, "Status"))
            entry->status = value;
        else if (KeyIs(key, "DialTimeout")) {
            char* end = nullptr;
            long v = std::strtol(value.c_str(), &end, 10);
            // An empty value needs its own test because strtol would give 0 with nothing left
            // over. "90s" fails on the leftover s, and a number too large for long comes back as a
            // limit outside 0 to 3600. A rejected value leaves the earlier setting in place.
            if (value.empty() || *end || v < 0 || v > 3600)
                book.badLines.push_back(lineNo);
            else
                entry->dialTimeoutSeconds = int(v);
        } else if (KeyIs(key, "UserName"))
            entry->userName = value;
        else if (KeyIs(key, "Password"))
            entry->password = value;
        else if (KeyIs(key, "Domain"))
            entry->domain = value;
        else if (KeyIs(key, "PasswordPrefix"))
            entry->passwordPrefix = value;
        else
            book.badLines.push_back(lineNo);
    }
    return book;
}

int LoadPhonebook(const std::string& path, Phonebook& out, std::string& errorText)
{
    // Emptied first, so a failed load does not leave entries of an earlier one behind.
    out = Phonebook{};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return kRasOk; // no phone book yet: no entries
        errorText = "The phone book " + path + " cannot be read: " + std::strerror(errno);
        return kRasErrorPhonebookUnreadable;
    }
    struct stat st {};
    // The checks look at the open descriptor and not at the path, so they hold for the very file
    // that is read below, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errorText = "The phone book " + path + " is not a regular file";
        return kRasErrorPhonebookUnreadable;
    }
    // Refused rather than fixed: the passwords in it may already have been
    // read, and a file others can write could name any command.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077)) {
        ::close(fd);
        errorText = "The phone book " + path + " may be read or changed by other users; make it yours with mode 0600 (chmod 600)";
        return kRasErrorPhonebookUnsafe;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            errorText = "The phone book " + path + " cannot be read: " + std::strerror(errno);
            return kRasErrorPhonebookUnreadable;
        }
        if (n == 0)
            break;
        text.append(buf, size_t(n));
        // Bounds the memory at 1 MiB plus at most one buffer of 4096 bytes, even if the file grows
        // while it is being read.
        if (text.size() > (1u << 20)) {
            ::close(fd);
            errorText = "The phone book " + path + " is too large";
            return kRasErrorPhonebookUnreadable;
        }
    }
    ::close(fd);
    // Bad lines do not make the load fail; they are passed on in out.badLines.
    out = ParsePhonebook(text);
    return kRasOk;
}

} // namespace vs
