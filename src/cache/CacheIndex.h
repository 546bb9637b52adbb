#pragma once
// The cache index file "database.db": 580-byte records with no header, the
// count being the file size / 580. Read and written field by field,
// little-endian, so the file is the same on every machine.
//
//   0  char[61]  host ("name" or "name:port"), zero-terminated
//  61  char[201] request line up to the blank before the version, zero-terminated
// 262  char[260] file: full path of the cached response, zero-terminated
// 522  8 x u16   last-modified (year, month, day of week, day, h, m, s, ms; UTC)
// 538  8 x u16   validated
// 554  8 x u16   last used
// 570  u16       zero
// 572  i32       expected length (head + Content-Length), -1 unknown
// 576  i32       stored length
#include "platform/Time.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vs {

constexpr size_t kCacheHostSize = 61;
constexpr size_t kCacheRequestSize = 201;
constexpr size_t kCacheFileSize = 260;
constexpr size_t kCacheRecordSize = 580;

struct CacheIndexRecord {
    char host[kCacheHostSize] = {};
    char request[kCacheRequestSize] = {};
    char file[kCacheFileSize] = {};
    SystemTime lastModified;
    SystemTime validated;
    SystemTime lastUsed;
    int32_t expectedLength = 0;
    int32_t storedLength = 0;
};

namespace cacheindex {
constexpr size_t kHost = 0;
constexpr size_t kRequest = kHost + kCacheHostSize;
constexpr size_t kFile = kRequest + kCacheRequestSize;
constexpr size_t kLastModified = kFile + kCacheFileSize;
constexpr size_t kValidated = kLastModified + 16;
constexpr size_t kLastUsed = kValidated + 16;
constexpr size_t kZero = kLastUsed + 16;
constexpr size_t kExpected = kZero + 2;
constexpr size_t kStored = kExpected + 4;
constexpr size_t kEnd = kStored + 4;
static_assert(kRequest == 61 && kFile == 262 && kLastModified == 522 && kValidated == 538 && kLastUsed == 554
              && kZero == 570 && kExpected == 572 && kStored == 576);
static_assert(kEnd == kCacheRecordSize);
} // namespace cacheindex

void EncodeCacheRecord(const CacheIndexRecord& rec, uint8_t (&out)[kCacheRecordSize]);
// False when the record is not sound: a text field without its terminating
// zero, an empty host or request, a date out of range, or lengths that no
// stored page can have.
bool DecodeCacheRecord(const uint8_t* in, CacheIndexRecord& out);
// The sound records of an index image, in file order; a short tail is
// ignored. dropped (optional) counts the records rejected as unsound.
std::vector<CacheIndexRecord> ParseCacheIndex(std::string_view data, int* dropped = nullptr);

} // namespace vs
