/*
 * Keeps messages as files, one directory per mailbox: a header with magic, kind and the byte total
 * of the data lines, then tagged records. A message enters through MbxMsgWriter, which streams
 * records into a temporary file; Commit fills in the total, syncs, and has the mailbox rename the
 * file to a free id under its lock. MbxMsgReader streams it back, and MbxMsgRead parses it whole.
 * Mailboxes sit in a linked list that MBXSServerInit creates and MBXSServerTerminate shuts down
 * but keeps allocated. The mailbox lock does not nest, so code holding it must not call a method
 * that starts with Begin.
 */
#include "mail/store/MailStore.h"

#include "mail/common/MailHome.h"
#include "platform/Clock.h"
#include "platform/Fs.h"
#include "platform/net/Resolver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kHostNameMax = 255;
// MbxMsgWriter names its files with this prefix and the ZoMbx constructor deletes leftovers by it,
// so both must use the same text. The leading dot is no hex digit, so HexId keeps an unfinished
// file out of the message list.
constexpr const char* kTempPrefix = ".tmp-";

enum class PathKind { Missing, Directory, Other };

// Follows symbolic links, and any stat failure counts as Missing, a permission error included.
PathKind Probe(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return PathKind::Missing;
    return S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::Other;
}

// Eight digits and the terminator fill the nine bytes: 31 gives "0000001F". The result names both
// the mailbox directory and its mutex.
std::string Hex8(uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// Repeats after short writes and signals until all n bytes are out. With n zero it succeeds
// without touching p, which lets MbxMsgAppend pass null content of length zero.
bool WriteAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // A write that returns 0 sets no errno, so EIO is put there for callers that report
            // the reason.
            if (w == 0)
                errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reaching the end of the file before n bytes counts as failure, so a file too short to hold its
// size field is refused. The descriptor's own position does not move.
bool PreadAll(int fd, char* p, size_t n, off_t offset)
{
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, offset);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
        offset += r;
    }
    return true;
}

// Used to patch the size field at offset 8 after the records have been written behind it; pwrite
// leaves the file position alone.
bool PwriteAll(int fd, const char* p, size_t n, off_t offset)
{
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, offset);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
        offset += w;
    }
    return true;
}

// Fixes the byte order on disk whatever the host uses: 0x01020304 is stored as 04 03 02 01.
void Le32(char* b, uint32_t v)
{
    b[0] = static_cast<char>(v & 0xFF);
    b[1] = static_cast<char>((v >> 8) & 0xFF);
    b[2] = static_cast<char>((v >> 16) & 0xFF);
    b[3] = static_cast<char>((v >> 24) & 0xFF);
}

uint32_t Le32(const char* b)
{
    // Read as unsigned bytes, because a signed char of 0x80 or more would be sign-extended and set
    // the upper 24 bits of the result.
    const auto* p = reinterpret_cast<const unsigned char*>(b);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Renames without replacing an existing file, so a final name is never clobbered.
bool RenameNoReplace(const std::string& from, const std::string& to)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL means the file system does not know the flag and ENOSYS that the kernel lacks the
    // call; both fall through to link. Any other error, EEXIST among them, is the real answer and
    // stays in errno for the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    // link refuses an existing target with EEXIST, which gives the same guarantee. For a moment
    // both names refer to the file, until the old one is unlinked.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

// Session threads of the servers outlive MBXSServerTerminate (they stop after
// it), so a store trace may be in flight while the manager is freed. Every
// store trace holds this shared; Terminate takes it exclusively between
// clearing the pointers and closing the manager.
std::shared_mutex g_traceInUse;

void TraceV(const std::atomic<TraceManager*>& trace, const char* format, va_list args)
{
    if (!trace.load())
        return; // shut down: no reader keeps Terminate waiting
    std::shared_lock<std::shared_mutex> use(g_traceInUse);
    // Loaded again under the shared hold, since the pointer may have been cleared after the first
    // look. If it is still set here, Terminate cannot get past its exclusive hold until this write
    // has finished.
    if (TraceManager* tm = trace.load())
        TraceWriteV(tm, 1, format, args);
}

void TraceF(const std::atomic<TraceManager*>& trace, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceF(const std::atomic<TraceManager*>& trace, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    TraceV(trace, format, args);
    va_end(args);
}

// The checks of a mailbox and of the list before use: the name is held here,
// and the directory is one. fn and missing are the caller's trace texts.
bool CheckStoreDirectory(const SyncMutex& mutex, const std::string& dir, const std::atomic<TraceManager*>& trace,
                         const char* fn, const char* missing)
{
    if (!mutex.Created()) {
        TraceF(trace, "%s <%s>: mbx already active", fn, dir.c_str());
        return false;
    }
    switch (Probe(dir)) {
    case PathKind::Missing:
        TraceF(trace, "%s <%s>: %s", fn, dir.c_str(), missing);
        return false;
    case PathKind::Other:
        TraceF(trace, "%s <%s>: file name exists", fn, dir.c_str());
        return false;
    case PathKind::Directory:
        break;
    }
    return true;
}

// Returns false at once when the calling thread already holds the lock, whatever the timeout.
// Helpers that run under the lock, such as ReadFile and MbxMsgName, therefore take no lock
// themselves.
bool LockStore(SyncMutex& mutex, std::atomic<bool>& locked, uint32_t timeoutMs)
{
    // The mutex would let its owner in again; the store refuses nesting.
    if (mutex.HeldByCaller())
        return false;
    if (!mutex.Wait(timeoutMs))
        return false;
    locked = true;
    return true;
}

bool UnlockStore(SyncMutex& mutex, std::atomic<bool>& locked)
{
    if (!locked || !mutex.HeldByCaller())
        return false;
    // Cleared before the release: afterwards another thread could already have taken the lock and
    // set the flag, and a late clear would wipe out its mark.
    locked = false;
    return mutex.Release();
}

} // namespace

// A rename or unlink changes the directory, not the file, so the directory needs its own fsync to
// survive a crash. This is best effort: a failure is not reported to the caller.
void MbxSyncDirectory(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// ---------------------------------------------------------------- ZoMbx

ZoMbx::ZoMbx(const std::string& base, uint32_t id, bool createDir, TraceManager* trace, const vs::Clock* clock)
    : m_id(id), m_mutex(Hex8(id)), m_trace(trace), m_clock(clock)
{
    // The separator is added only where base lacks one, so "a" and "a/" both give "a/0000001F" for
    // id 31.
    m_directory = base;
    if (m_directory.empty() || m_directory.back() != '/')
        m_directory += '/';
    m_directory += Hex8(id);
    Trace("ZoMbx: creating mbx <%s>", m_directory.c_str());
    // mkdir makes one level only, so the base directory must exist already. Its result is not
    // looked at here; CheckMbx finds out before each use whether the directory is there.
    if (createDir && Probe(m_directory) == PathKind::Missing)
        ::mkdir(m_directory.c_str(), 0700);
    m_hasMutex = m_mutex.Create();
    // Without the name, another holder may be storing into this directory, so the constructor
    // leaves before the cleanup below could delete its temporary files. The object still exists,
    // but CheckMbx refuses it.
    if (!m_hasMutex) {
        Trace("ZoMbx <%s>: mbx already active", m_directory.c_str());
        return;
    }
    // Holding the name, nobody else can be writing here: a temporary file is
    // what an earlier run left when it stopped in the middle of a store.
    if (DIR* dir = ::opendir(m_directory.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (std::string_view(e->d_name).starts_with(kTempPrefix))
                ::unlinkat(::dirfd(dir), e->d_name, 0);
        ::closedir(dir);
    }
}

ZoMbx::~ZoMbx()
{
    if (!m_shutDown)
        Shutdown();
}

// Runs once, whether called by the list or by the destructor. Taking the lock first lets an
// operation running on another thread finish before the mutex is closed. The trace pointer is
// dropped last so the line above can still be written.
void ZoMbx::Shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    Trace("~ZoMbx: deleting mbx <%s>", m_directory.c_str());
    MbxLock(SYNC_INFINITE);
    m_mutex.Close();
    m_locked = false;
    m_trace.store(nullptr);
}

void ZoMbx::Trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    TraceV(m_trace, format, args);
    va_end(args);
}

bool ZoMbx::CheckMbx()
{
    return CheckStoreDirectory(m_mutex, m_directory, m_trace, "CheckMbx", "mbx doesn't exist");
}

bool ZoMbx::MbxLock(uint32_t timeoutMs)
{
    return LockStore(m_mutex, m_locked, timeoutMs);
}

bool ZoMbx::MbxUnlock()
{
    return UnlockStore(m_mutex, m_locked);
}

// The usual entry of a mailbox operation. After true the caller holds the lock and must call
// MbxUnlock on each way out; after false it holds nothing new.
bool ZoMbx::Begin() { return CheckMbx() && MbxLock(SYNC_INFINITE); }

// The busy mark outlives the short lock around it. True goes only to the caller that changed it
// from clear to set, so of two competing threads just one gets true. False also comes back when
// the lock could not be taken, for instance because this thread already holds it.
bool ZoMbx::MbxSetBusy()
{
    if (!MbxLock(SYNC_INFINITE))
        return false;
    const bool was = m_busy;
    m_busy = true;
    MbxUnlock();
    return !was;
}

// True only when the mark was set before; a second reset returns false.
bool ZoMbx::MbxResetBusy()
{
    if (!MbxLock(SYNC_INFINITE))
        return false;
    const bool was = m_busy;
    m_busy = false;
    MbxUnlock();
    return was;
}

bool ZoMbx::MbxMsgName(int kind, uint32_t msgId, std::string& fileName) const
{
    // Id 31 of kind 1 gives "/0000001F.1". The longest case, a slash, eight digits, a dot and an
    // eleven-character int, needs 22 bytes with the terminator. HexId and MbxMsgList depend on
    // exactly this form.
    char b[32];
    std::snprintf(b, sizeof b, "/%08X.%d", msgId, kind);
    fileName = m_directory + b;
    return true;
}

namespace {
// Turns the wall clock into the first of 256 ids for the current second. For 0x65A1B2C3 seconds
// the shift and the cut to 32 bits give 0xA1B2C300, leaving the last two digits for the caller's
// sequence number. The top bits are lost, so values recur after 2^24 seconds, about 194 days;
// callers must therefore look for a free name instead of relying on the clock.
uint32_t IdBase(const vs::Clock* clock)
{
    const auto now = (clock ? *clock : static_cast<const vs::Clock&>(vs::SystemClock::Instance())).WallNow();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return static_cast<uint32_t>(static_cast<uint64_t>(seconds) << 8);
}
} // namespace

// Makes a file holding just the header, with size 0, to be filled by MbxMsgAppend. It carries its
// final name from the start, unlike a file of MbxMsgWriter. No mailbox lock is taken: O_EXCL
// decides who gets an id, and a lost race simply moves on to the next one.
bool ZoMbx::MbxMsgCreate(int kind, uint32_t& msgId)
{
    const uint32_t base = IdBase(m_clock);
    for (uint32_t seq = 0; seq < 256; ++seq) {
        const uint32_t id = base + seq;
        std::string name;
        MbxMsgName(kind, id, name);
        struct stat st {};
        if (::lstat(name.c_str(), &st) == 0)
            continue;
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        char header[kMbxFileHeaderSize];
        Le32(header, kMbxMagic);
        Le32(header + 4, static_cast<uint32_t>(kind));
        Le32(header + 8, 0);
        const bool ok = WriteAll(fd, header, sizeof header);
        // close can report a write error that came late, so a failure there counts as well and the
        // file is removed rather than left with a doubtful header.
        if (::close(fd) != 0 || !ok) {
            ::unlink(name.c_str());
            return false;
        }
        msgId = id;
        return true;
    }
    return false;
}

// The descriptor must be open for reading and writing, since a data line also reads and rewrites
// the size field. Other record types leave that field alone.
bool ZoMbx::MbxMsgAppend(int fd, uint32_t type, const void* content, uint32_t length)
{
    if (fd < 0 || (length > 0 && !content))
        return false;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0)
        return false;
    char head[kMbxRecordHeaderSize];
    Le32(head, kMbxMagic);
    Le32(head + 4, type);
    Le32(head + 8, length);
    if (!WriteAll(fd, head, sizeof head) || !WriteAll(fd, static_cast<const char*>(content), length))
        return false;
    // The record is written before the total is raised. With a field of 10 and a line of 5 bytes
    // it becomes 15; a stop between the two steps leaves them different, which MbxMsgReader
    // detects by comparing its own sum with the field.
    if (type == kMbxRecDataLine) {
        char size[4];
        if (!PreadAll(fd, size, 4, 8))
            return false;
        Le32(size, Le32(size) + length);
        if (!PwriteAll(fd, size, 4, 8))
            return false;
    }
    return true;
}

// Gives a finished temporary file its final name. The file lies in the same directory, so the
// rename makes the message appear whole or not at all. Ids are tried from the current second's
// base upwards, and the lock is held only for this step, not while the message is being received.
bool ZoMbx::MbxMsgPublish(const std::string& temp, int kind, uint32_t& msgId, int& error)
{
    if (!Begin()) {
        error = EBUSY;
        return false;
    }
    bool stored = false;
    const uint32_t base = IdBase(m_clock);
    for (uint32_t seq = 0; seq < 256 && !stored; ++seq) {
        std::string name;
        MbxMsgName(kind, base + seq, name);
        struct stat st {};
        if (::lstat(name.c_str(), &st) == 0)
            continue;
        if (RenameNoReplace(temp, name)) {
            msgId = base + seq;
            // Ends the loop through its condition. A name taken between lstat and the rename shows
            // up as EEXIST and only costs one more turn.
            stored = true;
        } else if (errno != EEXIST) {
            error = errno;
            break;
        }
    }
    // Relies on the caller passing error as 0: if it is still 0 here, all 256 names of this second
    // were taken.
    if (!stored && error == 0)
        error = EEXIST;
    if (stored)
        MbxSyncDirectory(m_directory);
    MbxUnlock();
    return stored;
}

bool ZoMbx::MbxMsgStore(int kind, std::optional<std::string_view> sourceHost,
                        std::optional<std::string_view> reversePath, const std::vector<std::string>& recipients,
                        const std::vector<std::string>& dataLines, uint32_t& msgId)
{
    MbxMsgWriter w;
    if (!w.Begin(this, kind, sourceHost, reversePath, recipients))
        return false;
    for (const std::string& line : dataLines)
        if (!w.AppendLine(line))
            return false;
    return w.Commit(msgId);
}

// Moves the file under its own name, so the id stays the same in the new directory. An existing
// target is not replaced, and both directories must be on one file system, because neither rename
// nor link crosses to another. On failure the message stays where it was.
bool ZoMbx::MbxMsgMove(int kind, uint32_t msgId, const std::string& toDirectory)
{
    if (!Begin())
        return false;
    std::string name;
    MbxMsgName(kind, msgId, name);
    vs::MakeDirs(toDirectory, 0700);
    // The substring starts at the last slash and keeps it, as in "/0000001F.1", so no separator is
    // added.
    const std::string target = toDirectory + name.substr(name.rfind('/'));
    const bool ok = RenameNoReplace(name, target);
    if (ok) {
        // The target is synced first, so the new entry is requested onto disk before the removal
        // of the old one.
        MbxSyncDirectory(toDirectory);
        MbxSyncDirectory(m_directory);
    } else {
        Trace("MbxMsgMove <%s>: Error %d moving message %08X.", m_directory.c_str(), errno, msgId);
    }
    MbxUnlock();
    return ok;
}

// ---------------------------------------------------------------- streamed files

namespace {
constexpr size_t kStreamBuffer = 256 * 1024;
}

// Abort first drops whatever an earlier message left open, so one writer can serve several
// messages in turn. The mailbox lock is not held while lines come in, so a slow sender does not
// block the mailbox.
bool MbxMsgWriter::Begin(ZoMbx* box, int kind, std::optional<std::string_view> sourceHost,
                         std::optional<std::string_view> reversePath, const std::vector<std::string>& recipients)
{
    Abort();
    if (!box || !box->CheckMbx())
        return false;
    m_box = box;
    m_kind = kind;
    m_failed = false;
    m_size = 0;
    m_temp = vs::UniqueTempName(box->Directory(), kTempPrefix);
    if (m_temp.empty())
        return false;
    // There is no O_CREAT: the file must already have been made by UniqueTempName.
    m_fd = ::open(m_temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (m_fd < 0) {
        ::unlink(m_temp.c_str());
        m_temp.clear();
        return false;
    }
    m_buffer.clear();
    // Record appends first and checks the limit afterwards, so the buffer runs past 256 KiB by up
    // to one record. The extra 4096 bytes spare a reallocation when that record is short.
    m_buffer.reserve(kStreamBuffer + 4096);
    char header[kMbxFileHeaderSize];
    Le32(header, kMbxMagic);
    Le32(header + 4, static_cast<uint32_t>(kind));
    // The total is not known yet; Commit overwrites this zero once the last line is in.
    Le32(header + 8, 0);
    m_buffer.append(header, sizeof header);
    if (sourceHost)
        Record(kMbxRecSourceHost, *sourceHost);
    if (reversePath)
        Record(kMbxRecReversePath, *reversePath);
    for (const std::string& r : recipients)
        Record(kMbxRecForwardPath, r);
    return !m_failed;
}

// The buffer is emptied even when the write fails. From then on m_failed blocks further records,
// and Commit, which starts with a Drain, cannot publish the file.
bool MbxMsgWriter::Drain()
{
    if (m_fd < 0 || m_failed)
        return false;
    if (!WriteAll(m_fd, m_buffer.data(), m_buffer.size()))
        m_failed = true;
    m_buffer.clear();
    return !m_failed;
}

// Success usually means only that the record is buffered; a disk error may surface at a later
// record or at Commit.
bool MbxMsgWriter::Record(uint32_t type, std::string_view content)
{
    if (m_fd < 0 || m_failed)
        return false;
    char head[kMbxRecordHeaderSize];
    Le32(head, kMbxMagic);
    Le32(head + 4, type);
    Le32(head + 8, static_cast<uint32_t>(content.size()));
    m_buffer.append(head, sizeof head);
    m_buffer.append(content.data(), content.size());
    return m_buffer.size() < kStreamBuffer || Drain();
}

bool MbxMsgWriter::AppendLine(std::string_view line)
{
    // The size field is 32 bits wide.
    if (m_size + line.size() > 0xFFFFFFFFull) {
        // Marking the failure here matters even if the caller ignores the result: Commit then
        // fails instead of storing a message with lines missing.
        m_failed = true;
        return false;
    }
    // Only line contents count, not record headers or the envelope records: lines of 10 and 5
    // bytes make 15.
    m_size += line.size();
    return Record(kMbxRecDataLine, line);
}

// Ends the message either way: afterwards the descriptor is closed and the temporary name is gone,
// renamed on success and unlinked on failure. Content and size are synced before the rename, so a
// final name never stands for data that was not yet requested onto disk.
bool MbxMsgWriter::Commit(uint32_t& msgId)
{
    if (m_fd < 0)
        return false;
    int error = 0;
    char size[4];
    Le32(size, static_cast<uint32_t>(m_size));
    bool ok = Drain() && PwriteAll(m_fd, size, 4, 8) && ::fsync(m_fd) == 0;
    // Drain returns false without a system call when an earlier step had already failed, so errno
    // may be zero here; EIO keeps the trace from reporting error 0.
    if (!ok)
        error = errno ? errno : EIO;
    if (::close(m_fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    m_fd = -1;
    if (ok)
        ok = m_box->MbxMsgPublish(m_temp, m_kind, msgId, error);
    if (!ok) {
        m_box->Trace("MbxMsgStore <%s>: Error %d writing message.", m_box->Directory().c_str(), error);
        ::unlink(m_temp.c_str());
    }
    m_temp.clear();
    return ok;
}

// May be called at any time, also twice or after Commit, because the descriptor and the name are
// tested and reset separately.
void MbxMsgWriter::Abort()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temp.empty()) {
        ::unlink(m_temp.c_str());
        m_temp.clear();
    }
    m_buffer.clear();
    m_buffer.shrink_to_fit();
}

MbxMsgReader::~MbxMsgReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool MbxMsgReader::Open(ZoMbx* box, int kind, uint32_t msgId)
{
    if (!box || !box->CheckMbx() || !box->MbxLock(SYNC_INFINITE))
        return false;
    std::string name;
    box->MbxMsgName(kind, msgId, name);
    // Once open, the file stays readable even if it is deleted meanwhile.
    const bool ok = OpenPath(name, kind);
    // The lock covers only the open, so reading a long message does not hold up the mailbox.
    box->MbxUnlock();
    return ok;
}

// Resets all reading state, so one reader can open several files in turn. A symbolic link, a wrong
// magic or a kind that differs from the one asked for makes it fail.
bool MbxMsgReader::OpenPath(const std::string& path, int kind)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_buffer.clear();
    m_pos = 0;
    m_sum = 0;
    m_whole = false;
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (m_fd < 0)
        return false;
    if (!Fill(kMbxFileHeaderSize) || Le32(m_buffer.data()) != kMbxMagic ||
        Le32(m_buffer.data() + 4) != static_cast<uint32_t>(kind))
        return false;
    m_sizeField = Le32(m_buffer.data() + 8);
    m_pos = kMbxFileHeaderSize;
    return true;
}

// Makes at least need unread bytes available at m_pos. It may erase consumed bytes and reallocate,
// so pointers into m_buffer do not survive a call. On failure the remaining unread bytes stay in
// the buffer.
bool MbxMsgReader::Fill(size_t need)
{
    if (m_buffer.size() - m_pos >= need)
        return true;
    m_buffer.erase(0, m_pos);
    m_pos = 0;
    char chunk[64 * 1024];
    while (m_buffer.size() < need) {
        ssize_t r = ::read(m_fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        m_buffer.append(chunk, static_cast<size_t>(r));
    }
    return true;
}

// False means both the end and a damaged file; m_whole tells them apart. It becomes true only when
// the file stops exactly at a record boundary and the total matches, so a cut header, a cut record
// or a bad magic leaves it false.
bool MbxMsgReader::Next(uint32_t& type, std::string& content)
{
    if (m_fd < 0)
        return false;
    if (!Fill(kMbxRecordHeaderSize)) {
        // A clean end: nothing left over, and the lines add up to the size field.
        m_whole = m_buffer.size() == m_pos && m_sum == m_sizeField;
        return false;
    }
    const char* h = m_buffer.data() + m_pos;
    if (Le32(h) != kMbxMagic)
        return false;
    type = Le32(h + 4);
    // Copied out of the buffer before the next Fill, which may invalidate h.
    const uint32_t length = Le32(h + 8);
    if (!Fill(kMbxRecordHeaderSize + size_t(length)))
        return false;
    content.assign(m_buffer.data() + m_pos + kMbxRecordHeaderSize, length);
    m_pos += kMbxRecordHeaderSize + length;
    // Mirrors the writer, which adds only data lines to the size field.
    if (type == kMbxRecDataLine)
        m_sum += length;
    return true;
}

// Takes no lock; the callers here hold the mailbox lock around it.
bool ZoMbx::ReadFile(int kind, uint32_t msgId, std::string& bytes)
{
    std::string name;
    MbxMsgName(kind, msgId, name);
    return vs::ReadWholeFile(name, &bytes);
}

bool ZoMbx::MbxMsgRead(int kind, uint32_t msgId, MbxMessage& out)
{
    // Emptied before anything can fail, so a refused lock does not leave an earlier message in the
    // caller's hands.
    out = MbxMessage{};
    if (!Begin())
        return false;
    std::string bytes;
    const bool ok = ReadFile(kind, msgId, bytes) && MbxParseMessage(bytes, kind, out);
    MbxUnlock();
    return ok;
}

// Reads just the four bytes at offset 8 and not the records, so the cost does not grow with the
// message. The result is the sum of the line contents, smaller than the file.
bool ZoMbx::MbxMsgSize(int kind, uint32_t msgId, uint32_t& size)
{
    size = 0;
    if (!Begin())
        return false;
    std::string name;
    MbxMsgName(kind, msgId, name);
    bool ok = false;
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char b[4];
        if (PreadAll(fd, b, 4, 8)) {
            size = Le32(b);
            ok = true;
        }
        ::close(fd);
    }
    MbxUnlock();
    return ok;
}

bool ZoMbx::MbxMsgDelete(int kind, uint32_t msgId)
{
    if (!Begin())
        return false;
    std::string name;
    MbxMsgName(kind, msgId, name);
    bool ok = false;
    // Serves as a test only: opening for writing fails for a missing file, a directory or a
    // symbolic link, and then nothing is unlinked.
    int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        ::close(fd);
        // Synced, so a crash right after the answer cannot bring the message back.
        ok = ::unlink(name.c_str()) == 0;
        if (ok)
            MbxSyncDirectory(m_directory);
    }
    MbxUnlock();
    return ok;
}

namespace {
// Upper-case digits only: those are the names MbxMsgName gives, and a name in
// another case would list an id that no read or delete can open here.
bool HexId(const char* s, uint32_t& id)
{
    // Reads exactly eight characters; MbxMsgList has checked the length of the name before it
    // calls. Each digit shifts the earlier ones up by four bits, so "0000001F" gives 31.
    id = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = s[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        id = (id << 4) | d;
    }
    return true;
}
} // namespace

bool ZoMbx::MbxMsgList(int kind, std::vector<uint32_t>& ids)
{
    ids.clear();
    if (!Begin())
        return false;
    DIR* dir = ::opendir(m_directory.c_str());
    if (!dir) {
        MbxUnlock();
        return false;
    }
    const std::string suffix = "." + std::to_string(kind);
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        // For kind 1 only names of ten characters ending in ".1" pass, such as "0000001F.1"; other
        // kinds and temporary files are skipped.
        if (name.size() != 8 + suffix.size() || name.substr(8) != suffix)
            continue;
        bool regular = e->d_type == DT_REG;
        // Some file systems do not report the type in the directory entry. lstat then decides, and
        // since it does not follow links, a link to a regular file is left out here too.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            regular = ::lstat((m_directory + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }
        uint32_t id;
        if (regular && HexId(e->d_name, id))
            ids.push_back(id);
    }
    ::closedir(dir);
    MbxUnlock();
    // readdir gives no particular order. Sorting works on a private copy of the ids, so it can
    // wait until the lock is released.
    std::sort(ids.begin(), ids.end());
    return true;
}

// count goes in as the capacity of ids and comes back as the number stored, while total is the
// number found. With 25 messages and a count of 10, the ten lowest ids are stored, count stays 10
// and total is 25. A null ids asks for the total alone.
bool ZoMbx::MbxMsgList(int kind, uint32_t& count, uint32_t& total, uint32_t* ids)
{
    const uint32_t capacity = ids ? count : 0;
    count = 0;
    total = 0;
    std::vector<uint32_t> all;
    if (!MbxMsgList(kind, all))
        return false;
    total = static_cast<uint32_t>(all.size());
    for (uint32_t id : all) {
        if (count >= capacity)
            break;
        ids[count++] = id;
    }
    return true;
}

bool ZoMbx::MbxMsgHeader(int kind, uint32_t msgId, const char* name, std::vector<std::string>& values)
{
    values.clear();
    if (!Begin())
        return false;
    std::string bytes;
    const bool ok = ReadFile(kind, msgId, bytes) && MbxParseHeader(bytes, kind, name, values);
    MbxUnlock();
    return ok;
}

// ---------------------------------------------------------------- ZoMbxList

ZoMbxList::ZoMbxList(const std::string& base, TraceManager* trace, const vs::Clock* clock)
    : m_base(base), m_mutex("ZOMBXLST"), m_trace(trace), m_clock(clock)
{
    m_hasMutex = m_mutex.Create();
    if (!m_hasMutex)
        TraceF(m_trace, "ZoMbxList: mbx already active");
}

// The mailboxes are freed only here, so a pointer from MbxListGet stays valid as long as the list
// does.
ZoMbxList::~ZoMbxList()
{
    Shutdown();
    while (m_head) {
        ZoMbx* next = m_head->next;
        delete m_head;
        m_head = next;
    }
}

// Shuts the mailboxes down while holding the list lock, so none can be added meanwhile. The order
// is list lock, then mailbox lock. The objects remain allocated for threads that still hold
// pointers to them.
void ZoMbxList::Shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    TraceF(m_trace, "~ZoMbxList: deleting mbxs");
    MbxListLock(SYNC_INFINITE);
    for (ZoMbx* m = m_head; m; m = m->next)
        m->Shutdown();
    m_mutex.Close();
    m_locked = false;
    m_trace.store(nullptr);
}

bool ZoMbxList::MbxListCheck()
{
    return CheckStoreDirectory(m_mutex, m_base, m_trace, "MbxListCheck", "mbx deos not exist");
}

bool ZoMbxList::MbxListLock(uint32_t timeoutMs)
{
    return LockStore(m_mutex, m_locked, timeoutMs);
}

bool ZoMbxList::MbxListUnlock()
{
    return UnlockStore(m_mutex, m_locked);
}

// Search and insertion happen under one hold of the list lock, so two threads asking for the same
// new id get the same object. A created mailbox is returned even when its constructor failed to
// get the name; its operations then fail in Begin.
ZoMbx* ZoMbxList::MbxListGet(uint32_t id, bool create)
{
    if (!MbxListCheck() || !MbxListLock(SYNC_INFINITE))
        return nullptr;
    ZoMbx* m = m_head;
    while (m && m->Id() != id)
        m = m->next;
    if (!m && create) {
        m = new ZoMbx(m_base, id, true, m_trace.load(), m_clock);
        m->next = m_head;
        if (m_head)
            m_head->previous = m;
        m_head = m;
    }
    MbxListUnlock();
    return m;
}

// ---------------------------------------------------------------- module

namespace {

std::mutex g_moduleMutex;
std::string g_hostName;
// Both pointers are changed under g_moduleMutex but read without it, which is why they are atomic.
std::atomic<TraceManager*> g_trace{nullptr};
std::atomic<ZoMbxList*> g_list{nullptr};
// Lists of finished runs: other threads may still hold pointers into them,
// which then fail safely instead of touching freed memory.
std::vector<std::unique_ptr<ZoMbxList>> g_retired;

} // namespace

// A repeated call succeeds without doing anything while a list is active. On failure neither
// global pointer is set, so a later call can try again.
bool MBXSServerInit()
{
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    if (g_list.load())
        return true;
    TraceManager* tm = TraceOpen(kTraceConfigFile, kTraceModuleMailStore);
    if (!tm) {
        // There is no trace to write to yet, so the message goes to standard output.
        std::printf("MBXSServerInit: Error initializing traces.\n");
        std::fflush(stdout);
        return false;
    }
    TraceWrite(tm, 1, "MBXSServerInit: ----------------------------------------------------------------");
    TraceWrite(tm, 1, "MBXSServerInit: Initializing TCP/IP.");
    // The socket layer needs no start-up here.
    std::string host = vs::LocalHostName();
    if (host.empty()) {
        TraceWrite(tm, 1, "MBXSServerInit: Error retrieving host name.");
        TraceClose(tm);
        return false;
    }
    if (host.size() > kHostNameMax)
        host.resize(kHostNameMax);
    TraceWrite(tm, 1, "MBXSServerInit: Host name <%s>.", host.c_str());
    g_hostName = host;
    const std::string base = vs::JoinPath(MailHome(), "MailBox");
    vs::MakeDirs(base, 0700);
    TraceWrite(tm, 1, "MBXSServerInit: initializing mailboxes.");
    g_trace.store(tm);
    // Stored last and fully built, because MbxListGet reads the pointer without the module mutex
    // and may use the list at once.
    g_list.store(new ZoMbxList(base, tm));
    return true;
}

// The order matters: the list pointer goes first so new callers get null, then Shutdown waits for
// running operations and clears the trace pointers, and only after the drain below is the manager
// closed.
bool MBXSServerTerminate()
{
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    TraceManager* tm = g_trace.load();
    if (ZoMbxList* list = g_list.exchange(nullptr)) {
        list->Shutdown();
        g_retired.emplace_back(list);
    }
    TraceWrite(tm, 1, "MBXSServerTerminate: Closing TCP/IP.");
    TraceWrite(tm, 1, "MBXSServerTerminate: closing trace manager.");
    g_trace.store(nullptr);
    // The list and its mailboxes no longer hand out tm; wait for the traces
    // that took it before that.
    { std::unique_lock<std::shared_mutex> drain(g_traceInUse); }
    if (tm)
        TraceClose(tm);
    g_hostName.clear();
    return true;
}

std::string MBXSHostName()
{
    // The copy is made under the mutex, since Init and Terminate change the string.
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    return g_hostName;
}

// Null before MBXSServerInit and after MBXSServerTerminate. A pointer fetched earlier still refers
// to a live object, because finished lists are kept.
ZoMbxList* MBXSMailboxList() { return g_list.load(); }

TraceManager* MBXSTrace() { return g_trace.load(); }

ZoMbx* MbxListGet(uint32_t id, bool create)
{
    // Loaded once into a local, so a Terminate between the test and the call cannot turn the
    // tested pointer into null.
    ZoMbxList* list = g_list.load();
    return list ? list->MbxListGet(id, create) : nullptr;
}
