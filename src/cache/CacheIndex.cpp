/*
 * Converts cache index records to and from their fixed 580-byte form. The Put and Get helpers move
 * single fields byte by byte, so neither struct padding nor the machine's byte order reaches the
 * file. ParseCacheIndex walks an image in record steps and keeps what DecodeCacheRecord accepts;
 * EncodeCacheRecord writes what it is given, unchecked.
 */
#include "cache/CacheIndex.h"

#include <cstring>

namespace vs {

namespace {

void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void PutI32(uint8_t* p, int32_t v)
{
    // Shifting the unsigned value keeps negatives well defined: -1 becomes four 0xFF bytes, which
    // GetI32 turns back into -1.
    uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(u >> (8 * i));
}

uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

int32_t GetI32(const uint8_t* p)
{
    return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}

void PutTime(uint8_t* p, const SystemTime& t)
{
    const uint16_t v[8] = {t.year, t.month, t.dayOfWeek, t.day, t.hour, t.minute, t.second, t.milliseconds};
    for (int i = 0; i < 8; ++i)
        PutU16(p + 2 * i, v[i]);
}

SystemTime GetTime(const uint8_t* p)
{
    SystemTime t;
    t.year = GetU16(p);
    t.month = GetU16(p + 2);
    t.dayOfWeek = GetU16(p + 4);
    t.day = GetU16(p + 6);
    t.hour = GetU16(p + 8);
    t.minute = GetU16(p + 10);
    t.second = GetU16(p + 12);
    t.milliseconds = GetU16(p + 14);
    return t;
}

bool TimeSound(const SystemTime& t)
{
    // Each field is checked on its own, without the length of the month. An all-zero time fails on
    // its year.
    return t.year >= 1601 && t.year <= 30827 && t.month >= 1 && t.month <= 12 && t.dayOfWeek <= 6 && t.day >= 1
        && t.day <= 31 && t.hour <= 23 && t.minute <= 59 && t.second <= 60 && t.milliseconds <= 999;
}

// Copies a zero-terminated field; false when the zero is missing.
template <size_t N>
bool GetText(const uint8_t* p, char (&dst)[N])
{
    const void* nul = std::memchr(p, 0, N);
    if (!nul)
        return false;
    // Bytes behind the zero in the file are not carried over; the rest of dst is zeroed.
    std::memset(dst, 0, N);
    std::memcpy(dst, p, size_t(static_cast<const uint8_t*>(nul) - p));
    return true;
}

template <size_t N>
void PutText(uint8_t* p, const char (&src)[N])
{
    // Stops at N - 1 so that a zero always follows: a host keeps at most 60 characters.
    size_t n = strnlen(src, N - 1);
    std::memset(p, 0, N);
    std::memcpy(p, src, n);
}

} // namespace

void EncodeCacheRecord(const CacheIndexRecord& rec, uint8_t (&out)[kCacheRecordSize])
{
    using namespace cacheindex;
    std::memset(out, 0, sizeof out);
    PutText(out + kHost, rec.host);
    PutText(out + kRequest, rec.request);
    PutText(out + kFile, rec.file);
    PutTime(out + kLastModified, rec.lastModified);
    PutTime(out + kValidated, rec.validated);
    PutTime(out + kLastUsed, rec.lastUsed);
    PutU16(out + kZero, 0);
    PutI32(out + kExpected, rec.expectedLength);
    PutI32(out + kStored, rec.storedLength);
}

bool DecodeCacheRecord(const uint8_t* in, CacheIndexRecord& out)
{
    using namespace cacheindex;
    CacheIndexRecord r;
    if (!GetText(in + kHost, r.host) || !GetText(in + kRequest, r.request) || !GetText(in + kFile, r.file))
        return false;
    // An empty file path is refused too, not only an empty host or request.
    if (!r.host[0] || !r.request[0] || !r.file[0])
        return false;
    r.lastModified = GetTime(in + kLastModified);
    r.validated = GetTime(in + kValidated);
    r.lastUsed = GetTime(in + kLastUsed);
    if (!TimeSound(r.lastModified) || !TimeSound(r.validated) || !TimeSound(r.lastUsed))
        return false;
    r.expectedLength = GetI32(in + kExpected);
    r.storedLength = GetI32(in + kStored);
    if (r.expectedLength < -1 || r.storedLength < 0)
        return false;
    // Assigned only after every check, so a rejected record leaves the caller's out untouched.
    out = r;
    return true;
}

std::vector<CacheIndexRecord> ParseCacheIndex(std::string_view data, int* dropped)
{
    std::vector<CacheIndexRecord> records;
    int bad = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    // off grows only while a whole record remains, so the unsigned subtraction cannot wrap. With
    // 1300 bytes, records at 0 and 580 are read and the last 140 bytes end the loop. A bad record
    // costs only itself, since the next one starts at a fixed distance.
    for (size_t off = 0; data.size() - off >= kCacheRecordSize; off += kCacheRecordSize) {
        CacheIndexRecord r;
        if (DecodeCacheRecord(p + off, r))
            records.push_back(r);
        else
            ++bad;
    }
    if (dropped)
        *dropped = bad;
    return records;
}

} // namespace vs
