/*
 * Rebuilds a ClientHello from the TLS records at the start of a connection and takes the host name
 * out of it. ScanClientHello joins record bodies until the length in the message header is
 * reached, then NameFromHello walks the fields in order with Reader. Nothing is kept between
 * calls, so the caller must pass all bytes from the start each time, not just the new ones.
 */
#include "usage/TlsHello.h"

#include <cstdint>

namespace vs::tls {

namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameType = 0;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecordBody = 16384 + 2048; // the protocol's own bound on a record

// A bounds-checked reader over the handshake message.
struct Reader {
    std::string_view b;
    size_t at = 0;
    // Stays false after the first short read; from then on Left() is 0 and reads return nothing,
    // so a run of reads needs one check at its end.
    bool ok = true;

    size_t Left() const { return ok ? b.size() - at : 0; }
    uint32_t Take(size_t n) // n of 1..3 bytes, big-endian
    {
        if (!ok || Left() < n) {
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v = (v << 8) | uint8_t(b[at++]);
        return v;
    }
    std::string_view Bytes(size_t n)
    {
        if (!ok || Left() < n) {
            ok = false;
            return {};
        }
        std::string_view s = b.substr(at, n);
        at += n;
        return s;
    }
};

bool IsHostName(std::string_view n)
{
    if (n.empty() || n.size() > 253)
        return false;
    for (char c : n) {
        bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
        if (!fits)
            return false;
    }
    return true;
}

// The server name out of a whole ClientHello body (after its 4-byte header).
HelloScan NameFromHello(std::string_view body)
{
    Reader r{body};
    r.Take(2); // legacy version
    r.Bytes(32); // random
    r.Bytes(r.Take(1)); // session id
    size_t suites = r.Take(2);
    // A suite takes two bytes, so an odd length cannot be a hello. A failed Take gives 0 and is
    // caught by the r.ok test below.
    if (suites % 2 != 0)
        return {HelloResult::NotHello, {}};
    r.Bytes(suites);
    r.Bytes(r.Take(1)); // compression methods
    if (!r.ok)
        return {HelloResult::NotHello, {}};
    if (r.Left() == 0)
        return {HelloResult::Unnamed, {}}; // a hello without extensions
    // A reader of its own confines the extensions to their stated length.
    Reader ext{r.Bytes(r.Take(2))};
    if (!r.ok)
        return {HelloResult::NotHello, {}};
    while (ext.ok && ext.Left() > 0) {
        uint32_t type = ext.Take(2);
        Reader data{ext.Bytes(ext.Take(2))};
        if (!ext.ok)
            return {HelloResult::NotHello, {}};
        if (type != kServerNameExtension)
            continue;
        // A cut-off list ends the loop below without a name, so it counts as Unnamed and not as
        // NotHello.
        Reader list{data.Bytes(data.Take(2))};
        while (list.ok && list.Left() > 0) {
            uint32_t nameType = list.Take(1);
            std::string_view name = list.Bytes(list.Take(2));
            if (list.ok && nameType == kHostNameType) {
                if (!IsHostName(name))
                    return {HelloResult::Unnamed, {}};
                std::string lower(name);
                for (char& c : lower)
                    if (c >= 'A' && c <= 'Z')
                        c = char(c - 'A' + 'a');
                return {HelloResult::Named, std::move(lower)};
            }
        }
        return {HelloResult::Unnamed, {}};
    }
    return {ext.ok ? HelloResult::Unnamed : HelloResult::NotHello, {}};
}

} // namespace

HelloScan ScanClientHello(std::string_view bytes)
{
    // The handshake message may span several records: join their bodies.
    std::string message;
    size_t at = 0;
    size_t need = 0; // the whole message's size once its header is in
    while (true) {
        if (bytes.size() - at < kRecordHeader)
            break;
        auto rec = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        if (rec[0] != kHandshakeRecord || rec[1] != 3 || rec[2] > 4)
            return {HelloResult::NotHello, {}};
        size_t len = size_t(rec[3]) << 8 | rec[4];
        if (len == 0 || len > kMaxRecordBody)
            return {HelloResult::NotHello, {}};
        // A partly received record is used as well, so the hello's header can be checked before
        // the record is whole.
        size_t have = std::min(len, bytes.size() - at - kRecordHeader);
        message.append(bytes.substr(at + kRecordHeader, have));
        if (message.size() >= 4 && need == 0) {
            auto h = reinterpret_cast<const uint8_t*>(message.data());
            if (h[0] != kClientHello)
                return {HelloResult::NotHello, {}};
            // Three length bytes follow the type: 00 01 FC give 508, so need is 512 with the
            // 4-byte header.
            need = 4 + (size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3]);
            if (need > kMaxHelloBytes)
                return {HelloResult::NotHello, {}};
        }
        if (need != 0 && message.size() >= need)
            return NameFromHello(std::string_view(message).substr(4, need - 4));
        if (have < len)
            break; // this record is still coming
        // Only whole records get here, so at never passes bytes.size() and the subtraction at the
        // top of the loop cannot wrap.
        at += kRecordHeader + len;
    }
    if (bytes.size() >= kMaxHelloBytes)
        return {HelloResult::NotHello, {}};
    return {HelloResult::NeedMore, {}};
}

} // namespace vs::tls
