/*
 * Starts programs without a shell, either waiting for the result (RunCommand) or leaving them to
 * run on their own (SpawnDetached). Both build the argument and environment arrays before fork,
 * and both learn through a close-on-exec pipe whether exec worked: end of file means it did, a
 * number is the errno of the failure. RunCommand then waits for exit, time-out or a readable
 * cancel descriptor while it collects stderr, and kills the child's process group in the last two
 * cases. The child must be reaped exactly once, after which its pid may no longer be signalled.
 */
#include "platform/ras/RunCommand.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vs {

namespace {

// A cap on what is kept, not on what is read; see Drain.
constexpr size_t kStderrLimit = 4096;

// Owns one descriptor and closes it on every return path. Close resets it to -1, so an early Close
// followed by the destructor does not close a number that has been reused. Copying is deleted
// because two owners would close twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Everything the child needs is built before fork: after fork in a threaded
// program only async-signal-safe calls are allowed.
struct ExecImage {
    // argv points into the caller's strings and envp into envStore, so args must outlive this
    // object and neither may change once the arrays are built.
    std::vector<std::string> envStore;
    std::vector<char*> argv;
    std::vector<char*> envp;

    ExecImage(const std::vector<std::string>& args, const std::vector<std::string>& extra)
    {
        for (char** e = environ; e && *e; ++e) {
            std::string_view item(*e);
            std::string_view name = item.substr(0, item.find('='));
            bool replaced = false;
            // A variable in extra replaces the inherited one of the same name; with both present,
            // the program might see either.
            for (const std::string& x : extra)
                if (std::string_view(x).substr(0, x.find('=')) == name)
                    replaced = true;
            if (!replaced)
                envStore.emplace_back(item);
        }
        for (const std::string& x : extra)
            envStore.push_back(x);
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Pointers are taken only after envStore is complete, because growth moves its strings and
        // would leave earlier pointers dangling.
        for (std::string& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// Child side: only async-signal-safe calls.
[[noreturn]] void ExecChild(const ExecImage& img, int in, int out, int err, int report, bool newSession)
{
    // Either way the child leads a process group of its own, so RunCommand can signal it together
    // with its descendants. A new session also cuts a detached program off from the terminal.
    if (newSession)
        ::setsid();
    else
        ::setpgid(0, 0);
    // Exec keeps the signal mask and ignored signals, so they are reset here; a blocked SIGTERM
    // would otherwise make the program deaf to the stop.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // dup2 leaves the copy without close-on-exec, so it survives exec while the original closes. A
    // negative descriptor means that stream is inherited.
    if (in >= 0)
        ::dup2(in, 0);
    if (out >= 0)
        ::dup2(out, 1);
    if (err >= 0)
        ::dup2(err, 2);
    ::execvpe(img.argv[0], img.argv.data(), img.envp.data());
    // Reached only when exec failed. The errno goes to the parent, which can thus tell this apart
    // from a program that itself exits with 127.
    int e = errno;
    ssize_t n = ::write(report, &e, sizeof e);
    (void)n;
    ::_exit(127);
}

// A pidfd becomes readable when the process exits, which lets poll wait for exit and output
// together. On -1 the caller falls back to short waits.
int PidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// False once the writers have closed the pipe.
bool Drain(int fd, std::string& into)
{
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        // Past the limit the data is still read but dropped, since a child would block on a full
        // pipe. With 4000 bytes kept and 1024 read, 96 are added and 928 dropped. The inner min
        // keeps the unsigned subtraction from wrapping.
        size_t room = kStderrLimit - std::min(kStderrLimit, into.size());
        into.append(buf, std::min(size_t(n), room));
    }
}

// Reads the exec report: 0 when exec succeeded (the pipe closed), else errno.
int ReadExecReport(int fd)
{
    // Blocks until the child execs or fails. The caller must have closed its own write end, or end
    // of file would not come.
    int e = 0;
    for (;;) {
        ssize_t n = ::read(fd, &e, sizeof e);
        if (n < 0 && errno == EINTR)
            continue;
        return n == sizeof e ? e : 0;
    }
}

// Does not wait: waitpid gives 0 while the child runs. After a true result it must not be called
// again for the same pid, as ECHILD would then overwrite the real status with 255.
bool Reaped(pid_t pid, int& status)
{
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == ECHILD) {
            status = 255 << 8; // reaped elsewhere (SIGCHLD ignored): the outcome is unknown, so not a success
            return true;
        }
        return r == pid;
    }
}

} // namespace

CommandResult RunCommand(const CommandSpec& spec)
{
    CommandResult result;
    if (spec.argv.empty() || spec.argv[0].empty()) {
        result.startErrno = ENOENT;
        return result;
    }
    if (spec.cancelFd >= 0) {
        // A zero time-out only looks. If a stop is already pending, the command is not started at
        // all.
        pollfd c{spec.cancelFd, POLLIN, 0};
        if (::poll(&c, 1, 0) > 0) {
            result.cancelled = true;
            return result;
        }
    }
    ExecImage img(spec.argv, spec.env);

    Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int p[2];
    Fd inRead, errRead, errWrite, repRead, repWrite;
    Fd inWrite;
    if (!spec.stdinText.empty()) {
        if (::pipe2(p, O_CLOEXEC) != 0) {
            result.startErrno = errno;
            return result;
        }
        inRead.fd = p[0];
        inWrite.fd = p[1];
        // Written before the child exists, so a child that never reads stdin
        // cannot make this block or raise SIGPIPE (the text is far below the pipe's size).
        size_t len = std::min<size_t>(spec.stdinText.size(), 4096);
        ssize_t n = ::write(inWrite.fd, spec.stdinText.data(), len);
        (void)n;
        // Closed so that the child finds end of file after the text instead of waiting for more.
        inWrite.Close();
    }
    if (::pipe2(p, O_CLOEXEC) != 0) {
        result.startErrno = errno;
        return result;
    }
    errRead.fd = p[0];
    errWrite.fd = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        result.startErrno = errno;
        return result;
    }
    repRead.fd = p[0];
    repWrite.fd = p[1];

    pid_t pid = ::fork();
    if (pid < 0) {
        result.startErrno = errno;
        return result;
    }
    if (pid == 0)
        ExecChild(img, inRead.fd >= 0 ? inRead.fd : devnull.fd, devnull.fd, errWrite.fd, repWrite.fd, false);

    // The parent's copies have to go before the reads: an open repWrite would block ReadExecReport
    // for good, and an open errWrite would hide the end of stderr.
    inRead.Close();
    errWrite.Close();
    repWrite.Close();
    int execErr = ReadExecReport(repRead.fd);
    int status = 0;
    if (execErr) {
        ::waitpid(pid, &status, 0);
        result.startErrno = execErr;
        return result;
    }
    result.started = true;
    ::fcntl(errRead.fd, F_SETFL, O_NONBLOCK);

    // Wait for the process, not for EOF: a dial command may leave a daemon
    // behind that keeps stderr open.
    Fd pidfd(PidfdOpen(pid));
    auto deadline = std::chrono::steady_clock::now() + spec.timeout;
    bool exited = false;
    while (!exited) {
        // Asked before the clock, so a command that ended right at the deadline still counts as
        // finished.
        if (Reaped(pid, status)) {
            exited = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fds[3];
        int count = 0;
        int errAt = -1, cancelAt = -1;
        // Once closed, stderr is left out of the set, because a pipe without writers would wake
        // poll on every turn.
        if (errRead.fd >= 0) {
            errAt = count;
            fds[count++] = {errRead.fd, POLLIN, 0};
        }
        if (pidfd.fd >= 0)
            fds[count++] = {pidfd.fd, POLLIN, 0};
        if (spec.cancelFd >= 0) {
            cancelAt = count;
            fds[count++] = {spec.cancelFd, POLLIN, 0};
        }
        // Without a pidfd the exit is noticed by polling waitpid.
        long long wait = pidfd.fd >= 0 ? std::min<long long>(left.count(), 1000) : std::min<long long>(left.count(), 20);
        // With 300 ms left this waits up to 300 ms with a pidfd, but only 20 ms without one.
        int n = ::poll(fds, nfds_t(count), int(wait));
        if (n > 0 && errAt >= 0 && (fds[errAt].revents & (POLLIN | POLLHUP | POLLERR)))
            if (!Drain(errRead.fd, result.stderrText))
                errRead.Close();
        if (n > 0 && cancelAt >= 0 && (fds[cancelAt].revents & POLLIN)) {
            // The command may have ended just as the stop came. If so, its real outcome is kept
            // and nothing is killed.
            result.cancelled = !Reaped(pid, status);
            exited = !result.cancelled;
            break;
        }
    }
    if (!exited) {
        result.timedOut = !result.cancelled;
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
        // A stop at shut-down has less time to give than a time-out.
        int grace = result.cancelled ? 25 : 100;
        // Checked every 20 ms, so the process gets about 2 seconds to end after a time-out and
        // half a second after a stop. SIGKILL cannot be caught, so the blocking wait that follows
        // it can be relied on to return.
        bool gone = false;
        for (int i = 0; i < grace && !(gone = Reaped(pid, status)); ++i)
            ::usleep(20000);
        if (!gone) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    // Collects what was written between the last poll and the exit. The descriptor is
    // non-blocking, so a daemon that still holds stderr open does not stall this.
    if (errRead.fd >= 0)
        Drain(errRead.fd, result.stderrText);
    // After a time-out or stop the status reflects the kill above, not the command's own result,
    // so it is not reported.
    if (!result.timedOut && !result.cancelled) {
        if (WIFEXITED(status))
            result.exitStatus = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.termSignal = WTERMSIG(status);
    }
    return result;
}

int SpawnDetached(const std::vector<std::string>& argv)
{
    if (argv.empty() || argv[0].empty())
        return ENOENT;
    ExecImage img(argv, {});
    Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return errno;
    Fd repRead(p[0]), repWrite(p[1]);
    pid_t pid = ::fork();
    if (pid < 0)
        return errno;
    if (pid == 0) {
        // The grandchild runs the program; the middle child exits at once so
        // init adopts the program and the caller has no child to reap later.
        pid_t g = ::fork();
        if (g == 0)
            ExecChild(img, devnull.fd, -1, -1, repWrite.fd, true);
        ::_exit(g < 0 ? 1 : 0);
    }
    // As in RunCommand, this copy must be closed before the report is read. The middle child's
    // copy closes when it exits, which leaves the program's, and exec closes that.
    repWrite.Close();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Waits for the exec, not for the program: 0 means it was started.
    return ReadExecReport(repRead.fd);
}

} // namespace vs
