/*
 * Carries out dial, hang-up and status requests by running the commands a phone-book entry names,
 * and turns the way they end into an error code with a remembered text. The phone book is read
 * again for each request that needs an entry, so an edit takes effect at the next call. Commands
 * run through RunCommand; Fail stores the text of a failure and ErrorString hands it out later.
 * m_mutex guards the handles, the dialled set and the texts, and is not held while a command runs.
 * A stop sets a flag and makes m_abortFd readable, which ends a stoppable command under way.
 */
#include "platform/ras/CommandRas.h"

#include "platform/ras/RunCommand.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace vs {

namespace {

// The password is left out on purpose: a process's environment can be read by the user's other
// processes. The dial command gets it on standard input instead.
std::vector<std::string> CommandEnv(const PhonebookEntry& e)
{
    return {"VS_RAS_ENTRY=" + e.name, "VS_RAS_USER=" + e.userName, "VS_RAS_DOMAIN=" + e.domain};
}

} // namespace

// Masking comes first, while the text is still whole. If control characters were replaced or the
// text cut to limit before that, a changed or shortened secret would no longer match and part of
// it would stay readable.
std::string CleanErrorText(const std::string& text, const std::string& secret, size_t limit)
{
    std::string s = text;
    // An empty secret would match at every position and the loop would never end. The search
    // resumes 8 characters on, past the mask, so a secret made of asterisks does not match its own
    // replacement.
    if (!secret.empty())
        for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at + 8))
            s.replace(at, secret.size(), "********");
    // One line for the audit record: line ends become "; ", other control characters spaces.
    std::string out;
    // A break is written only when more text follows, so blank lines and line ends at either edge
    // leave nothing: "\nno carrier\r\nretry\n" becomes "no carrier; retry".
    bool pendingBreak = false;
    for (char c : s) {
        if (c == '\n' || c == '\r') {
            pendingBreak = !out.empty();
            continue;
        }
        if (pendingBreak) {
            out += "; ";
            pendingBreak = false;
        }
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == ';'))
        out.pop_back();
    if (out.size() > limit)
        out.resize(limit);
    return out;
}

// If eventfd fails, m_abortFd is -1 and RunCommand leaves it out of its wait. A stop is then
// noticed only where Dial asks StopCode.
CommandRasBackend::CommandRasBackend(std::string phonebookPath, std::chrono::milliseconds exitHangUpTimeout)
    : m_path(std::move(phonebookPath))
    , m_abortFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_exitHangUpTimeout(exitHangUpTimeout)
{
}

CommandRasBackend::~CommandRasBackend()
{
    if (m_abortFd >= 0)
        close(m_abortFd);
}

// The flag is set before the descriptor wakes a waiting RunCommand, so the woken thread finds its
// reason in StopCode. The lock keeps flag and descriptor in step with ResumeDials.
void CommandRasBackend::StopDials(std::atomic<bool>& flag)
{
    std::lock_guard lock(m_mutex);
    flag.store(true);
    uint64_t one = 1;
    ssize_t n = write(m_abortFd, &one, sizeof one);
    (void)n;
}

void CommandRasBackend::AbortDials()
{
    StopDials(m_aborted);
}

void CommandRasBackend::CancelDials()
{
    StopDials(m_cancelled);
}

void CommandRasBackend::ResumeDials()
{
    // Without the lock, a CancelDials between the exchange and the read could set its flag and
    // then lose its wake-up to this read.
    std::lock_guard lock(m_mutex);
    if (!m_cancelled.exchange(false) || m_aborted.load())
        return; // nothing to clear; or stopped for good
    // An eventfd adds up its writes and one read takes the whole count: after three CancelDials it
    // holds 3, and this single read brings it back to 0 and unreadable.
    uint64_t count;
    ssize_t n = read(m_abortFd, &count, sizeof count); // clears it
    (void)n;
}

// An abort outranks a cancel, so a dial stopped by both reports that the program is ending.
int CommandRasBackend::StopCode() const
{
    return m_aborted.load() ? kRasErrorAborted : m_cancelled.load() ? kRasErrorCancelled : 0;
}

// Takes m_mutex itself, and std::mutex is not recursive, so a caller must have released the lock
// first. Returning the code lets callers record and return in one statement.
int CommandRasBackend::Fail(int code, std::string text)
{
    std::lock_guard lock(m_mutex);
    m_texts[code] = std::move(text);
    return code;
}

int CommandRasBackend::Load(Phonebook& book)
{
    std::string text;
    int rc = LoadPhonebook(m_path, book, text);
    return rc ? Fail(rc, text) : kRasOk;
}

// A name keeps its number for the life of the backend, as entries are not removed from m_handles.
// Repeated dials and enumerations of one entry therefore give the same handle, and the counter
// moves on only for a new name.
RasHandle CommandRasBackend::HandleFor(const std::string& entry)
{
    std::lock_guard lock(m_mutex);
    auto [it, added] = m_handles.try_emplace(entry, m_nextHandle);
    if (added)
        ++m_nextHandle;
    return it->second;
}

// An empty result means an unknown handle. It cannot be mistaken for an entry, because the parser
// rejects sections with an empty name.
std::string CommandRasBackend::EntryFor(RasHandle handle)
{
    std::lock_guard lock(m_mutex);
    for (const auto& [name, h] : m_handles)
        if (h == handle)
            return name;
    return {};
}

int CommandRasBackend::Run(const PhonebookEntry& e, const std::string& line, const char* what,
                           const std::string& stdinText, std::chrono::milliseconds timeout, const std::string& password,
                           bool stoppable)
{
    auto argv = SplitCommandLine(line);
    // SplitCommandLine gives nullopt for bad quoting and an empty list for a blank line; both end
    // here, with different texts.
    if (!argv || argv->empty())
        return Fail(kRasErrorNoCommand, "The phone-book entry '" + e.name + "' has " +
                                            (argv ? std::string("no ") + what + " command"
                                                  : std::string("a badly quoted ") + what + " command"));
    CommandSpec spec;
    spec.argv = std::move(*argv);
    spec.env = CommandEnv(e);
    spec.stdinText = stdinText;
    spec.timeout = timeout;
    // Without cancelFd a stop does not reach the command, which is how a hang-up can still run
    // while dials are stopped.
    if (stoppable)
        spec.cancelFd = m_abortFd;
    CommandResult r = RunCommand(spec);
    if (r.Succeeded())
        return kRasOk;
    if (r.cancelled) {
        int code = StopCode() ? StopCode() : kRasErrorCancelled; // resumed since: still this stop's outcome
        return Fail(code, RasErrorText(code));
    }
    if (!r.started)
        return Fail(kRasErrorCannotRun, CleanErrorText(std::string("Cannot run the ") + what + " command " +
                                                           spec.argv[0] + ": " + std::strerror(r.startErrno),
                                                       password));
    if (r.timedOut)
        return Fail(kRasErrorTimeout, CleanErrorText(std::string("The ") + what + " command " + spec.argv[0] +
                                                         " did not finish within " +
                                                         std::to_string(timeout.count() / 1000) + " seconds",
                                                     password));
    // A signal is folded into the exit-status range the way shells do it: a command killed by
    // signal 9 gives 137. The command's own stderr is preferred as text, and a sentence is made up
    // only when nothing is left of it after cleaning.
    int code = r.termSignal ? 128 + r.termSignal : r.exitStatus;
    std::string text = CleanErrorText(r.stderrText, password);
    if (text.empty())
        text = std::string("The ") + what + " command " + spec.argv[0] +
               (r.termSignal ? " was killed by signal " + std::to_string(r.termSignal)
                             : " failed with exit status " + std::to_string(r.exitStatus));
    // The made-up sentence has not been cleaned yet and contains argv[0], which can be long, so it
    // too is masked and cut to the limit.
    return Fail(code, CleanErrorText(text, password));
}

// Without a status command the only evidence is m_dialled, which Dial fills and HangUp empties.
// With one, anything but success counts as closed, including a time-out, bad quoting or a pending
// stop. Dial therefore asks StopCode after a negative answer.
bool CommandRasBackend::IsOpen(const PhonebookEntry& e)
{
    if (e.status.empty()) {
        std::lock_guard lock(m_mutex);
        return m_dialled.count(e.name) != 0;
    }
    auto argv = SplitCommandLine(e.status);
    if (!argv || argv->empty())
        return false;
    CommandSpec spec;
    spec.argv = std::move(*argv);
    spec.env = CommandEnv(e);
    spec.timeout = kStatusTimeout;
    spec.cancelFd = m_abortFd;
    return RunCommand(spec).Succeeded();
}

int CommandRasBackend::EnumConnections(std::vector<RasConnection>& out, size_t maxEntries)
{
    out.clear();
    Phonebook book;
    if (int rc = Load(book))
        return rc;
    std::vector<RasConnection> found;
    // Status commands run one after another, each with a 5 second time-out, so three hanging ones
    // block the caller for about 15 seconds.
    for (const PhonebookEntry& e : book.entries)
        if (IsOpen(e))
            found.push_back({HandleFor(e.name), e.name});
    // out was cleared at the start and is filled only on success, so a caller with too little room
    // gets an empty list, not a partial one.
    if (found.size() > maxEntries)
        return Fail(kRasErrorBufferTooSmall, RasErrorText(kRasErrorBufferTooSmall));
    out = std::move(found);
    return kRasOk;
}

int CommandRasBackend::GetConnectStatus(RasHandle handle)
{
    std::string name = EntryFor(handle);
    if (name.empty())
        return kRasErrorInvalidHandle;
    Phonebook book;
    if (int rc = Load(book))
        return rc;
    // An entry deleted or renamed in the phone book since the handle was given out counts as
    // closed.
    const PhonebookEntry* e = book.Find(name);
    return e && IsOpen(*e) ? kRasOk : kRasErrorInvalidHandle;
}

int CommandRasBackend::EnumEntries(std::vector<std::string>& out)
{
    out.clear();
    Phonebook book;
    if (int rc = Load(book))
        return rc;
    for (const PhonebookEntry& e : book.entries)
        out.push_back(e.name);
    return kRasOk;
}

int CommandRasBackend::LoadEntry(const std::string& name, PhonebookEntry& entry)
{
    Phonebook book;
    if (int rc = Load(book))
        return rc;
    const PhonebookEntry* found = book.Find(name);
    if (!found)
        return Fail(kRasErrorEntryNotFound, "The phone book has no entry '" + name + "'");
    // Copied because Find points into book, which is gone when this method returns.
    entry = *found;
    return kRasOk;
}

int CommandRasBackend::GetEntryDialParams(RasDialParams& params, bool& hasPassword)
{
    hasPassword = false;
    PhonebookEntry e;
    if (int rc = LoadEntry(params.entryName, e))
        return rc;
    params.userName = e.userName;
    params.password = e.password;
    params.domain = e.domain;
    hasPassword = !e.password.empty();
    return kRasOk;
}

int CommandRasBackend::Dial(const RasDialParams& params, RasHandle* handle)
{
    if (handle)
        *handle = 0;
    PhonebookEntry e;
    if (int rc = LoadEntry(params.entryName, e))
        return rc;
    // The caller's parameters win over the stored ones, as a dial dialog's would.
    if (!params.userName.empty())
        e.userName = params.userName;
    if (!params.domain.empty())
        e.domain = params.domain;
    std::string password = params.password.empty() ? e.password : params.password;
    if (e.dial.empty())
        return Fail(kRasErrorNoCommand, "The phone-book entry '" + e.name + "' has no Dial command");
    if (int code = StopCode())
        return Fail(code, RasErrorText(code));
    // Set before the command starts, so that a dial which fails or times out halfway can still be
    // hung up. Failures above this point leave the handle at 0, as nothing was started.
    if (handle)
        *handle = HandleFor(e.name);

    auto timeout = e.dialTimeoutSeconds > 0 ? std::chrono::seconds(e.dialTimeoutSeconds) : kDefaultDialTimeout;
    // One deadline covers the command and the wait for the link: with DialTimeout = 90 and a
    // command that takes 20 seconds, about 70 seconds remain for the status checks.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // With no password there is no line at all, not even the prefix, and the command reads an
    // empty standard input.
    int rc = Run(e, e.dial, "dial", password.empty() ? std::string() : e.passwordPrefix + password + "\n",
                 std::chrono::duration_cast<std::chrono::milliseconds>(timeout), password, true);
    if (rc)
        return rc;
    if (e.status.empty()) {
        std::lock_guard lock(m_mutex);
        m_dialled.insert(e.name);
        return kRasOk;
    }
    // Dial commands such as pon return before the link is up: the dial is
    // done when the status command says so, within the same time-out.
    for (;;) {
        if (IsOpen(e))
            return kRasOk;
        // Checked after IsOpen, since a stop also makes the status command fail; without this the
        // loop would go on until the deadline.
        if (int code = StopCode())
            return Fail(code, RasErrorText(code));
        // Gives up at once when the next check would come too late: with 200 ms left, a pause of
        // 250 ms would overrun the deadline.
        if (std::chrono::steady_clock::now() + std::chrono::milliseconds(250) >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return Fail(kRasErrorNotUp, "The connection '" + e.name + "' did not come up within " +
                                    std::to_string(timeout.count()) + " seconds of its dial command");
}

int CommandRasBackend::HangUp(RasHandle handle)
{
    std::string name = EntryFor(handle);
    if (name.empty())
        return kRasErrorInvalidHandle;
    {
        // Forgotten before the command runs, so an entry without a status command counts as closed
        // even if its hang-up fails.
        std::lock_guard lock(m_mutex);
        m_dialled.erase(name);
    }
    PhonebookEntry e;
    if (int rc = LoadEntry(name, e))
        return rc;
    if (e.hangUp.empty())
        return Fail(kRasErrorNoCommand, "The phone-book entry '" + name + "' has no HangUp command");
    // After an abort the shorter of the two limits applies, so an exit time-out above 30 seconds
    // does not lengthen the wait.
    auto timeout = m_aborted.load() ? std::min<std::chrono::milliseconds>(m_exitHangUpTimeout, kHangUpTimeout)
                                    : std::chrono::milliseconds(kHangUpTimeout);
    // The password is passed only to be masked in error texts; standard input stays empty.
    return Run(e, e.hangUp, "hang-up", {}, timeout, e.password, false);
}

std::string CommandRasBackend::ErrorString(int code)
{
    {
        // The remembered text goes first because it names the entry or command. There is one text
        // per code, so a later failure with the same code replaces it, whichever entry it came
        // from.
        std::lock_guard lock(m_mutex);
        auto it = m_texts.find(code);
        if (it != m_texts.end())
            return it->second;
    }
    if (*RasErrorText(code))
        return RasErrorText(code);
    if (code > 0 && code < 256)
        return "The dial command failed with exit status " + std::to_string(code);
    return "Unknown error " + std::to_string(code);
}

int CommandRasBackend::EditEntry(const std::string& entryName)
{
    // A first Configure creates the phone book, private from the start.
    int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL makes the open fail when the file exists, so the template is written only to a new
    // file and an existing phone book is left alone.
    if (fd >= 0) {
        std::string name = entryName.empty() ? std::string("Provider") : entryName;
        std::string text = "; Velmar-Share phone book: one section per entry. Keep this file mode 0600.\n"
                           "[" + name + "]\n"
                           "Dial = pon provider\n"
                           "HangUp = poff provider\n"
                           "Status = test -e /sys/class/net/ppp0\n"
                           "DialTimeout = 90\n"
                           "UserName =\n"
                           "Password =\n";
        ssize_t n = ::write(fd, text.data(), text.size());
        (void)n;
        ::close(fd);
    }
    std::vector<std::string> argv;
    // VISUAL goes before EDITOR. The value is split into words, so "code -w" gives a program and
    // an argument; one that is badly quoted or blank is passed over for the next choice.
    for (const char* var : {"VISUAL", "EDITOR"}) {
        const char* v = std::getenv(var);
        if (v && *v) {
            auto words = SplitCommandLine(v);
            if (words && !words->empty()) {
                argv = std::move(*words);
                break;
            }
        }
    }
    if (argv.empty())
        argv = {"xdg-open"};
    argv.push_back(m_path);
    // Only a failure to start is reported here. What the editor does later, including its exit
    // status, is not seen.
    int err = SpawnDetached(argv);
    if (err)
        return Fail(kRasErrorNoEditor, "Cannot open the phone book with " + argv[0] + ": " + std::strerror(err));
    return kRasOk;
}

} // namespace vs
