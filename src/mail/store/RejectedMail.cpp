/*
 * Manages a folder of refused messages purely through file names: an id is turned into a path, and
 * the message and its optional reply text share that id. No state is held in memory, so every call
 * looks at the disk afresh. Listing and reading hand the bytes to the message codec, which decides
 * whether a file is intact. Requeueing gives the file a name in the queue folder before its old
 * name goes, then flushes both folders.
 */
#include "mail/store/RejectedMail.h"

#include "platform/Fs.h"
#include "platform/Hex.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Pads to eight upper-case digits, so id 0x1A gives "/0000001A.100" under dir.
std::string FileName(const std::string& dir, uint32_t id)
{
    char b[32];
    std::snprintf(b, sizeof b, "/%08X.%d", id, kMbxKindQueued);
    return dir + b;
}

std::string ReplyName(const std::string& dir, uint32_t id)
{
    char b[32];
    std::snprintf(b, sizeof b, "/%08X.reply", id);
    return dir + b;
}

} // namespace

std::string RejectedDirectory(const std::string& mailBoxDir) { return mailBoxDir + "/rejected"; }

// Exactly eight digits fill 32 bits, so the shift loses nothing: "0000001a" gives 26. Shorter text
// is refused rather than padded.
std::optional<uint32_t> RejectedParseId(const std::string& text)
{
    if (text.size() != 8)
        return std::nullopt;
    uint32_t id = 0;
    for (char c : text) {
        int d = vs::HexDigit(c);
        if (d < 0)
            return std::nullopt;
        id = (id << 4) | uint32_t(d);
    }
    return id;
}

// When the file cannot be read, the parser is not reached and out keeps its old content; a damaged
// file leaves it empty.
bool RejectedRead(const std::string& mailBoxDir, uint32_t id, MbxMessage& out)
{
    std::string bytes;
    return vs::ReadWholeFile(FileName(RejectedDirectory(mailBoxDir), id), &bytes) &&
           MbxParseMessage(bytes, kMbxKindQueued, out);
}

std::vector<RejectedEntry> RejectedList(const std::string& mailBoxDir)
{
    std::vector<RejectedEntry> out;
    const std::string dir = RejectedDirectory(mailBoxDir);
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return out;
    const std::string suffix = "." + std::to_string(kMbxKindQueued);
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // The length is tested first because substr(8) throws on a shorter name. "0000001A.100"
        // has the 12 characters needed; "0000001A.reply" has 14 and is passed over.
        if (name.size() != 8 + suffix.size() || name.substr(8) != suffix)
            continue;
        auto id = RejectedParseId(name.substr(0, 8));
        if (!id)
            continue;
        RejectedEntry entry;
        entry.id = *id;
        struct stat st {};
        // Without following links, a symbolic link is not a regular file and is skipped, as a
        // folder is.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // The inode change time moves when a file gains a new link, whereas the modification time
        // would still tell when its content was written.
        entry.when = st.st_ctime;
        std::string bytes;
        // A file that cannot be read or parsed is still listed, with its text fields empty.
        if (vs::ReadWholeFile(FileName(dir, *id), &bytes)) {
            MbxMessage m;
            if (MbxParseMessage(bytes, kMbxKindQueued, m)) {
                entry.reversePath = m.reversePath;
                entry.recipients = m.recipients;
            }
            std::vector<std::string> subject;
            if (MbxParseHeader(bytes, kMbxKindQueued, "Subject", subject) && !subject.empty())
                entry.subject = subject[0];
        }
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const RejectedEntry& a, const RejectedEntry& b) { return a.id < b.id; });
    return out;
}

// Keeps only the first line: "550 no\r\nmore" is stored as "550 no". Without a line break
// find_first_of gives npos, and substr takes the whole text.
bool RejectedSetReply(const std::string& mailBoxDir, uint32_t id, const std::string& reply)
{
    std::string line = reply.substr(0, reply.find_first_of("\r\n"));
    return vs::AtomicWriteFile(ReplyName(RejectedDirectory(mailBoxDir), id), line + "\n", 0600);
}

std::string RejectedReply(const std::string& mailBoxDir, uint32_t id)
{
    std::string text;
    if (!vs::ReadWholeFile(ReplyName(RejectedDirectory(mailBoxDir), id), &text))
        return {};
    return text.substr(0, text.find_first_of("\r\n"));
}

// Tries up to 256 consecutive ids, starting with the old one. The unsigned count may wrap: from
// 0xFFFFFFF8 it runs through 0 and stops before 0xF8.
std::optional<uint32_t> RejectedRequeue(const std::string& mailBoxDir, uint32_t id)
{
    const std::string from = FileName(RejectedDirectory(mailBoxDir), id);
    char queue[16];
    std::snprintf(queue, sizeof queue, "/%08X", kMbxQueueId);
    const std::string queueDir = mailBoxDir + queue;
    // The result can be ignored: without the folder, the link below fails and the function returns
    // nullopt.
    vs::MakeDirs(queueDir, 0700);
    // The old name may have been given to a newer message meanwhile.
    for (uint32_t n = id; n != id + 256; ++n) {
        const std::string to = FileName(queueDir, n);
        // link refuses a taken name with EEXIST, where rename would silently replace the message
        // already queued there. Linking before unlinking also means the message has a name at
        // every moment.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            // A new refusal brings its own reply.
            ::unlink(ReplyName(RejectedDirectory(mailBoxDir), id).c_str());
            MbxSyncDirectory(queueDir);
            MbxSyncDirectory(RejectedDirectory(mailBoxDir));
            return n;
        }
        // Only a taken name is worth another id; a missing source, for example, would fail for
        // each of them.
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

bool RejectedDelete(const std::string& mailBoxDir, uint32_t id)
{
    // The result is fixed before the reply is removed, so a missing reply does not turn a deletion
    // into a failure.
    const bool ok = ::unlink(FileName(RejectedDirectory(mailBoxDir), id).c_str()) == 0;
    ::unlink(ReplyName(RejectedDirectory(mailBoxDir), id).c_str());
    if (ok)
        MbxSyncDirectory(RejectedDirectory(mailBoxDir));
    return ok;
}
