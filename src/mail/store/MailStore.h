#pragma once
// The mailbox store: one folder per mailbox under <home>/MailBox, named by the
// mailbox id in 8 upper-case hex digits, one file per message named
// "<id 8 hex>.<kind>". The outgoing queue is mailbox 0xFFFFFFF0 (kind 100);
// local mailboxes hold downloaded mail (kind 101).
//
// Message file, all integers 32-bit little-endian:
//   0 magic 1234321 | 4 kind | 8 size (sum of the data line lengths) | 12 records
// Record: 0 magic 1234321 | 4 type | 8 length n | 12 n content bytes.
// Types in writing order: 200 source host, 201 reverse path, 202 one forward
// path per recipient, 203 one data line as received (CR LF, dot-stuffing kept).
// A stored message is written under a temporary name (".tmp-*"), flushed to
// disk and renamed, and the folder is flushed too: once MbxMsgStore returns
// true the message survives a crash, and a reader or a listing sees a whole
// message or none. Temporaries left by a crash are removed when the mailbox
// is first used in the next run.
//
// Thread: any mail thread. The list lock guards the list; a mailbox lock its
// files and busy mark. A thread that already holds a lock fails at once when
// it asks for it again; other contention waits. Lock order: the POP3 session
// table, then the list lock, then one mailbox lock. The named mutexes
// ("ZOMBXLST", the 8 hex digits of each id) keep a second process away.
#include "mail/common/Sync.h"
#include "mail/common/TraceManager.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vs {
class Clock;
}

constexpr uint32_t kMbxQueueId = 0xFFFFFFF0;
constexpr int kMbxKindQueued = 100; // outgoing message in the queue mailbox
constexpr int kMbxKindStored = 101; // incoming message in a local mailbox, served by POP3
constexpr uint32_t kMbxMagic = 1234321; // 0x0012D591
constexpr uint32_t kMbxRecSourceHost = 200;
constexpr uint32_t kMbxRecReversePath = 201;
constexpr uint32_t kMbxRecForwardPath = 202;
constexpr uint32_t kMbxRecDataLine = 203;
constexpr size_t kMbxFileHeaderSize = 12;
constexpr size_t kMbxRecordHeaderSize = 12;

// One message as read: host and reverse path cut at their first NUL; recipients
// and data lines with their exact bytes.
struct MbxMessage {
    std::string sourceHost;
    std::string reversePath;
    std::vector<std::string> recipients;
    std::vector<std::string> dataLines;
};

// Pure codec of a message file's bytes (no file, no lock): fuzzable.
// Parse: false on bad magic, another kind, a record past the end, a truncated
// header, or a size field that the data lines do not add up to (a file cut at
// a record boundary); records of unknown types are skipped.
bool MbxParseMessage(std::string_view bytes, int kind, MbxMessage& out);
// Every value of the header (name compared without case, trimmed on the
// right), each followed by its continuation lines as separate values. True
// when the file is whole (as for MbxParseMessage) and its header part (up to
// the first empty line or the end) was read.
bool MbxParseHeader(std::string_view bytes, int kind, const char* name, std::vector<std::string>& values);
// The bytes of a whole message file; a missing host or path writes no record.
std::string MbxEncodeMessage(int kind, std::optional<std::string_view> sourceHost,
                             std::optional<std::string_view> reversePath,
                             const std::vector<std::string>& recipients,
                             const std::vector<std::string>& dataLines);

class MbxMsgWriter;

class ZoMbx {
public:
    // Directory base + "/" + 8 hex digits, made when missing and createDir is
    // set. Without its named mutex (another holder) the mailbox is unusable.
    ZoMbx(const std::string& base, uint32_t id, bool createDir, TraceManager* trace,
          const vs::Clock* clock = nullptr);
    ~ZoMbx();
    ZoMbx(const ZoMbx&) = delete;
    ZoMbx& operator=(const ZoMbx&) = delete;

    uint32_t Id() const { return m_id; }
    const std::string& Directory() const { return m_directory; }

    // The mutex exists and the directory is a directory.
    bool CheckMbx();
    bool MbxLock(uint32_t timeoutMs = SYNC_INFINITE);
    bool MbxUnlock();
    // Threads waiting for the lock now (tests synchronise on it).
    unsigned MbxLockWaiters() const { return m_mutex.Waiters(); }
    // True when the busy mark (a POP3 maildrop holds it) was clear and is now set.
    bool MbxSetBusy();
    // True when the busy mark was set and is now clear.
    bool MbxResetBusy();

    bool MbxMsgName(int kind, uint32_t msgId, std::string& fileName) const;
    // Creates a header-only message file under a fresh id. Caller holds the lock.
    bool MbxMsgCreate(int kind, uint32_t& msgId);
    // Appends one record to an open message file (a descriptor open for
    // reading and writing); a data line also adds its length to the size field.
    bool MbxMsgAppend(int fd, uint32_t type, const void* content, uint32_t length);
    // Writes the whole message, durably; false (nothing left behind) on any
    // failure, e.g. a full disk. sourceHost/reversePath std::nullopt: no record.
    bool MbxMsgStore(int kind, std::optional<std::string_view> sourceHost,
                     std::optional<std::string_view> reversePath,
                     const std::vector<std::string>& recipients,
                     const std::vector<std::string>& dataLines, uint32_t& msgId);
    bool MbxMsgRead(int kind, uint32_t msgId, MbxMessage& out);
    // The size field (sum of the data line lengths).
    bool MbxMsgSize(int kind, uint32_t msgId, uint32_t& size);
    // True when the file existed and was removed.
    bool MbxMsgDelete(int kind, uint32_t msgId);
    // count: in, the capacity of ids; out, the ids stored. total: every
    // message of the kind. Ids sorted ascending (arrival order). Call with
    // capacity 0 to learn the total.
    bool MbxMsgList(int kind, uint32_t& count, uint32_t& total, uint32_t* ids);
    bool MbxMsgList(int kind, std::vector<uint32_t>& ids);
    bool MbxMsgHeader(int kind, uint32_t msgId, const char* name, std::vector<std::string>& values);

    // Moves the message file into another folder under the same name (the
    // administrator's rejected/ folder), durably; false when it is missing
    // or the name is taken there.
    bool MbxMsgMove(int kind, uint32_t msgId, const std::string& toDirectory);

    // Deletion steps without freeing: lock for good and close the mutex, so
    // pointers still held by other threads fail safely.
    void Shutdown();

    // The last step of a streamed store: the flushed temporary file takes a
    // fresh message name. Takes the lock.
    bool MbxMsgPublish(const std::string& temp, int kind, uint32_t& msgId, int& error);

    ZoMbx* next = nullptr;
    ZoMbx* previous = nullptr;

private:
    friend class MbxMsgWriter;
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool Begin();
    bool ReadFile(int kind, uint32_t msgId, std::string& bytes);

    uint32_t m_id;
    std::string m_directory;
    std::atomic<bool> m_locked{false};
    bool m_busy = false;
    SyncMutex m_mutex;
    bool m_hasMutex = false;
    std::atomic<TraceManager*> m_trace;
    const vs::Clock* m_clock;
    bool m_shutDown = false;
};

// A message stored as it arrives, so its size costs no memory: the records go
// through a bounded buffer into a temporary file that no listing matches;
// Commit flushes it to disk and renames it into the mailbox. A writer that is
// destroyed or aborted before Commit leaves nothing behind. One thread.
class MbxMsgWriter {
public:
    MbxMsgWriter() = default;
    ~MbxMsgWriter() { Abort(); }
    MbxMsgWriter(const MbxMsgWriter&) = delete;
    MbxMsgWriter& operator=(const MbxMsgWriter&) = delete;

    bool Begin(ZoMbx* box, int kind, std::optional<std::string_view> sourceHost,
               std::optional<std::string_view> reversePath, const std::vector<std::string>& recipients);
    bool AppendLine(std::string_view line);
    // Sum of the data line lengths so far.
    uint64_t Size() const { return m_size; }
    bool IsOpen() const { return m_fd >= 0; }
    bool Commit(uint32_t& msgId);
    void Abort();

private:
    bool Record(uint32_t type, std::string_view content);
    bool Drain();

    ZoMbx* m_box = nullptr;
    int m_kind = 0;
    int m_fd = -1;
    bool m_failed = false;
    std::string m_temp;
    std::string m_buffer;
    uint64_t m_size = 0;
};

// Reads a message file record by record through a bounded buffer. Open
// checks the file header; Next gives each record in turn; once Next returns
// false, Whole() says whether the file ended cleanly and added up.
class MbxMsgReader {
public:
    MbxMsgReader() = default;
    ~MbxMsgReader();
    MbxMsgReader(const MbxMsgReader&) = delete;
    MbxMsgReader& operator=(const MbxMsgReader&) = delete;

    bool Open(ZoMbx* box, int kind, uint32_t msgId);
    bool OpenPath(const std::string& path, int kind);
    bool Next(uint32_t& type, std::string& content);
    bool Whole() const { return m_whole; }

private:
    bool Fill(size_t need);

    int m_fd = -1;
    std::string m_buffer;
    size_t m_pos = 0;
    uint32_t m_sizeField = 0;
    uint64_t m_sum = 0;
    bool m_whole = false;
};

class ZoMbxList {
public:
    // Without the named mutex "ZOMBXLST" (another holder) no mailbox can be reached.
    ZoMbxList(const std::string& base, TraceManager* trace, const vs::Clock* clock = nullptr);
    ~ZoMbxList();
    ZoMbxList(const ZoMbxList&) = delete;
    ZoMbxList& operator=(const ZoMbxList&) = delete;

    // The mailbox of the id; made (with its folder) when missing and create is set.
    ZoMbx* MbxListGet(uint32_t id, bool create);
    bool MbxListCheck();
    bool MbxListLock(uint32_t timeoutMs = SYNC_INFINITE);
    bool MbxListUnlock();
    const std::string& BaseDirectory() const { return m_base; }

    // Deletion steps without freeing the objects (see ZoMbx::Shutdown).
    void Shutdown();

private:
    std::string m_base;
    ZoMbx* m_head = nullptr;
    std::atomic<bool> m_locked{false};
    SyncMutex m_mutex;
    bool m_hasMutex = false;
    std::atomic<TraceManager*> m_trace;
    const vs::Clock* m_clock;
    bool m_shutDown = false;
};

// Flushes a folder's entries (a rename or unlink in it) to disk; best effort.
void MbxSyncDirectory(const std::string& dir);

// Module: trace manager (module 5), local host name, <home>/MailBox and the
// mailbox list. Call MailSetHome first.
bool MBXSServerInit();
bool MBXSServerTerminate();
// Read by the other mail modules. Empty / null outside Init..Terminate.
std::string MBXSHostName();
ZoMbxList* MBXSMailboxList();
TraceManager* MBXSTrace();
// MbxListGet on the module's list; null outside Init..Terminate.
ZoMbx* MbxListGet(uint32_t id, bool create);
