#pragma once
// The database file "Tovane.dat": the item tree in pre-order, each user's
// mailbox settings (passwords scrambled) and the mailbox registry's ids.
// Little-endian fields, written and read field by field.
#ifndef Q_MOC_RUN // moc cannot read the standard <compare> this pulls in
#include "platform/net/NetAddress.h"
#endif

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

class AccessDatabase;

constexpr int32_t kDatabaseVersion = 1;
constexpr const char* kDatabaseFileName = "Tovane.dat";
constexpr const char* kLegacyDatabaseFileName = "tarn-base.dat";

// Result codes of the file transfer.
enum : int {
    kFileOk = 0,
    kFileNoMemory = -1,
    kFileFormatError = -2,
    kFileIoError = -3,
    kFileCannotOpen = -10,
    kFileTooManyNodes = -101,
};

// One node record as stored.
struct NodeRecord {
    int32_t depth = 0;
    int32_t type = 0;
    std::string label;
    int32_t image = 0;
    int32_t childFlag = 0;
    int32_t parentSlot = -1, itemSlot = -1, sortPosition = 0, enabled = 1, disabledAncestors = 0, linked = 1, itemDepth = 0;
    uint32_t auditPorts = 0;
    int32_t auditReserved = -1, auditEnabled = 1;
    uint32_t protocolPorts = 0;
    int32_t protocolReserved = -1, protocolEnabled = 1;
    bool hasMailbox = false;
    std::array<uint8_t, 2648> mailbox{}; // passwords in clear once parsed
    std::array<uint8_t, 800> data{};
};

// The IPv6 part of one item, kept in a block after the last node record
// (which a loader without it leaves unread). A group: its IPv6 range; a user:
// its fixed IPv6 address and its computer name, both of which the node record
// holds blank (the user is written as dynamic with no name to resolve, so
// that loader matches it to no client).
struct Ipv6Entry {
    int32_t itemSlot = -1;
    NetRange range;
    std::string computer; // users only
};

struct DatabaseContents {
    int32_t version = kDatabaseVersion;
    uint32_t lastMailboxId = 0;
    std::array<uint32_t, 3030> mailboxIds{};
    bool headerRead = false;
    int32_t activeUsers = 0;
    std::vector<NodeRecord> nodes;
    std::vector<Ipv6Entry> ipv6;
};

// Pure parser: checks every length before reading. Returns 0, -10 (version
// above 1), -2 (damaged or truncated), -101 (more than 300 nodes).
int ParseDatabase(std::string_view bytes, DatabaseContents* out);
std::string SerializeDatabase(const DatabaseContents& contents);

// The password scrambling of the mailbox block, in place.
void ScramblePasswords(uint8_t* mailbox);
void UnscramblePasswords(uint8_t* mailbox);

// The full path of the database file under home ("/..." is taken as it is).
std::string DatabasePath(const std::string& home, const std::string& name = kDatabaseFileName);

// Loads path into db (legacy rename first, ".BAK" copy of a version-0 file,
// messages through the notifier); the tree is the default tree after any
// failure. home is where MailBox lives; after a good load its unused mail
// directories are removed unless removeUnusedMail is false. A damaged file
// (-2, -101) is first copied to "<path>.damaged"; *keptDamaged tells whether
// that copy was made, so a save may replace the file.
int LoadDatabaseFile(AccessDatabase& db, const std::string& path, const std::string& home, bool removeUnusedMail = true,
                     bool* keptDamaged = nullptr);
// Saves db to path atomically (mode 0600: the file holds mailbox passwords).
int SaveDatabaseFile(AccessDatabase& db, const std::string& path);

// The exclusive lock a change takes for its read-edit-save, so that two
// administrators' commands (or a command and the program) cannot lose each
// other's edits: flock on "<database file>.lock". Released on destruction.
class DatabaseFileLock {
public:
    DatabaseFileLock() = default;
    ~DatabaseFileLock();
    DatabaseFileLock(const DatabaseFileLock&) = delete;
    DatabaseFileLock& operator=(const DatabaseFileLock&) = delete;
    // Waits up to timeoutMs (0: one try); false when another holder kept it.
    bool Acquire(const std::string& databasePath, int timeoutMs);
    bool Held() const { return m_fd >= 0; }
    // After a failed Acquire: errno of opening or locking the lock file, 0
    // when another holder kept it for the whole wait.
    int Error() const { return m_error; }

private:
    int m_fd = -1;
    int m_error = 0;
};

// What to tell a user whose save could not have the lock of the file at
// path (what: "configuration file", "settings file"): that the lock file
// cannot be opened, with why, or that another program holds it.
std::string LockRefusalText(const std::string& path, const std::string& what);

// Removes the temporary files that interrupted saves left in the database
// file's folder (".tmp-*"), unless a save holds the lock right now. Call at
// start, before anything of this program writes there.
int SweepInterruptedSaves(const std::string& databasePath);

} // namespace vs
