/*
 * Wraps POSIX file calls, reporting failure through false or an empty string. The atomic write
 * combines the helpers: it creates a temporary file beside the target, fills and flushes it, then
 * renames it into place.
 */
#include "platform/Fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vs {

// The empty file is left on disk to reserve the name, so the caller has to rename or remove it.
// mkostemp overwrites the X characters, hence the writable copy.
std::string UniqueTempName(const std::string& dir, const std::string& prefix)
{
    std::string tmpl = JoinPath(dir, prefix + "XXXXXX");
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0)
        return {};
    close(fd);
    return std::string(buf.data());
}

// out is untouched when the open fails, but holds the part read so far when a later read fails.
bool ReadWholeFile(const std::string& path, std::string* out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out->append(buf, size_t(n));
    }
    close(fd);
    return true;
}

// The temporary file goes into the target's own folder because rename cannot cross file systems.
bool AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode)
{
    std::string tmp = UniqueTempName(DirName(path), ".tmp-");
    if (tmp.empty())
        return false;
    // The clean-up keeps errno of the step that failed, so callers can say why.
    auto fail = [&tmp](int fd) {
        // A write that returns 0 sets no errno, so EIO stands in for it.
        int e = errno ? errno : EIO;
        if (fd >= 0)
            close(fd);
        unlink(tmp.c_str());
        errno = e;
        return false;
    };
    int fd = open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return fail(-1);
    // mkostemp created the file with mode 0600; fchmod applies the requested mode without the
    // umask.
    fchmod(fd, mode);
    size_t done = 0;
    while (done < data.size()) {
        errno = 0;
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(fd);
        done += size_t(n);
    }
    // Flushed before the rename, or a crash could leave the final name on incomplete data.
    if (fsync(fd) != 0)
        return fail(fd);
    if (close(fd) != 0)
        return fail(-1);
    if (rename(tmp.c_str(), path.c_str()) != 0)
        return fail(-1);
    return true;
}

bool MakeDirs(const std::string& path, mode_t mode)
{
    if (path.empty())
        return false;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::string parent = DirName(path);
    // The parent's result is not needed, as a missing parent makes the mkdir below fail.
    if (parent != path && !parent.empty() && parent != "/" && parent != ".")
        MakeDirs(parent, mode);
    // EEXIST covers another thread or process making the folder since the stat above.
    return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Purely textual: "a/b" gives "a", "/x" gives "/", "x" gives "." and "a/b/" gives "a/b".
std::string DirName(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string JoinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

} // namespace vs
