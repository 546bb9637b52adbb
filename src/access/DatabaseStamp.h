#pragma once
// What the window knows of the database file it loaded or saved last: a
// change on disk since then (the admin command line saved it) is seen by
// comparing stamps.
#include <cstdint>
#include <string>

namespace vs {

struct FileStamp {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampOfFile(const std::string& path);

} // namespace vs
