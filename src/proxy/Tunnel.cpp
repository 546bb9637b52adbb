/*
 * Turns byte blocks into keyed frames and back, and picks the direction for a connection from its
 * first bytes. A frame is a header of marker, nonce and masked length, followed by the enciphered
 * payload. TunnelFilter::Inbound settles the mode: input that starts with the marker is unwrapped
 * through Unwrapper::Feed, while plain intranet input passes and makes Outbound wrap what goes the
 * other way. Until Inbound has settled on wrapping, Outbound leaves its bytes unchanged.
 * OpenTunnelFilter yields a filter only when the key file loads.
 */
#include "proxy/Tunnel.h"

#include "engine/EngineDoc.h"
#include "platform/Hex.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vs {

namespace tunnel {

namespace {

// There is no bounds check: callers make sure that four bytes exist at the offset. The uint8_t
// casts keep a negative char from spreading its sign into the higher bytes.
uint32_t Le32(std::string_view s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

void PutLe32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += char(uint8_t(v >> (8 * i)));
}

uint8_t Rotl(uint8_t x, unsigned n)
{
    n &= 7;
    return n ? uint8_t(x << n | x >> (8 - n)) : x;
}

uint8_t Rotr(uint8_t x, unsigned n)
{
    n &= 7;
    return n ? uint8_t(x >> n | x << (8 - n)) : x;
}

// The keyed XOR of the first step; its own inverse.
uint8_t Mix(uint8_t p, size_t i, const Key& key, uint32_t frameKey)
{
    // Byte 5, for example, is XORed with key[5], with 5 and with bits 8 to 15 of frameKey.
    return uint8_t(p ^ key[i % 16] ^ uint8_t(i % 16) ^ uint8_t(frameKey >> (8 * (i % 4))));
}

// Unwraps the frame at the start of in (header and payload whole).
void UnwrapOne(std::string_view frame, const Key& key, std::string& out)
{
    uint32_t nonce = Le32(frame, 4);
    std::string payload(frame.substr(kHeaderSize));
    Decipher(payload, key, nonce ^ kFrameKeyMask);
    out += payload;
}

// The 32-bit value wraps after about 49.7 days. It only feeds the nonce, which travels in the
// header, so the two ends need no common clock.
uint32_t TickNow()
{
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

// The 16-bit counter c wraps after 65536 bytes while i runs on; Decipher counts the same way, and
// both must stay in step.
void Encipher(std::string& payload, const Key& key, uint32_t frameKey)
{
    uint16_t c = 0;
    for (size_t i = 0; i < payload.size(); ++i, ++c) {
        uint8_t lo = uint8_t(c), hi = uint8_t(c >> 8);
        uint8_t x = Mix(uint8_t(payload[i]), i, key, frameKey);
        x = uint8_t(x + lo) ^ hi;
        x = Rotl(x, c % 8);
        x = Rotl(x, 2);
        // Bit 2 decides and is itself left out of the mask, so Decipher can test the same bit.
        // With lo = 7 the mask is 3: 0x0C becomes 0x0F, and 0x0F ^ 3 gives 0x0C back.
        if (x & 4)
            x ^= uint8_t(lo & ~4);
        payload[i] = char(x);
    }
}

// Undoes Encipher's steps in reverse order: the conditional XOR, the two rotations, hi and lo,
// then Mix. A change to one function needs its mirror image in the other.
void Decipher(std::string& payload, const Key& key, uint32_t frameKey)
{
    uint16_t c = 0;
    for (size_t i = 0; i < payload.size(); ++i, ++c) {
        uint8_t lo = uint8_t(c), hi = uint8_t(c >> 8);
        uint8_t x = uint8_t(payload[i]);
        if (x & 4)
            x ^= uint8_t(lo & ~4);
        x = Rotr(x, 2);
        x = Rotr(x, c % 8);
        x = uint8_t((x ^ hi) - lo);
        payload[i] = char(Mix(x, i, key, frameKey));
    }
}

bool IsTunnelFrame(std::string_view block)
{
    return block.size() >= kHeaderSize && Le32(block, 0) == kMarker;
}

std::string WrapFrame(std::string_view payload, const Key& key, uint32_t tick)
{
    uint32_t nonce = (tick * kMultiplier) ^ kNonceMask;
    std::string frame;
    frame.reserve(kHeaderSize + payload.size());
    PutLe32(frame, kMarker);
    PutLe32(frame, nonce);
    // The length is masked with the nonce and read back by the same XOR: 5 under nonce 0x10 is
    // stored as 0x15, and 0x15 ^ 0x10 is 5.
    PutLe32(frame, uint32_t(payload.size()) ^ nonce);
    std::string body(payload);
    Encipher(body, key, nonce ^ kFrameKeyMask);
    frame += body;
    return frame;
}

// Works in either direction and reports which: false when a plain block was wrapped, true when
// frames were unwrapped. Several frames in one block are joined into one payload; a tail shorter
// than a header is left out.
bool TunnelTransform(std::string& block, const Key& key, uint32_t tick)
{
    if (!IsTunnelFrame(block)) {
        block = WrapFrame(block, key, tick);
        return false;
    }
    std::string out;
    size_t at = 0;
    while (block.size() - at >= kHeaderSize) {
        uint32_t nonce = Le32(block, at + 4);
        size_t length = Le32(block, at + 8) ^ nonce;
        size_t available = block.size() - at - kHeaderSize;
        if (length > available)
            length = available; // a length past the end is cut to the bytes present
        UnwrapOne(std::string_view(block).substr(at, kHeaderSize + length), key, out);
        at += kHeaderSize + length;
    }
    block.swap(out);
    return true;
}

bool Unwrapper::Feed(std::string_view in, std::string& out)
{
    m_pending.append(in);
    size_t at = 0;
    while (m_pending.size() - at >= kHeaderSize) {
        uint32_t nonce = Le32(m_pending, at + 4);
        size_t length = Le32(m_pending, at + 8) ^ nonce;
        // Checked before waiting for the payload, so a huge announced length cannot make m_pending
        // grow towards it. After false the consumed frames are still in m_pending, so the stream
        // cannot be continued.
        if (length > kMaxPayload)
            return false;
        if (m_pending.size() - at - kHeaderSize < length)
            break; // the rest of this frame is still on its way
        UnwrapOne(std::string_view(m_pending).substr(at, kHeaderSize + length), m_key, out);
        at += kHeaderSize + length;
    }
    // Erased once after the loop, because the views passed to UnwrapOne point into m_pending; what
    // stays is the start of an unfinished frame.
    m_pending.erase(0, at);
    return true;
}

KeyLoad LoadKey(const std::string& path, Key& key)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return KeyLoad::Missing;
    // Any permission bit for group or others rejects the file: 0640 & 077 leaves 040, while 0600
    // leaves 0.
    if ((st.st_mode & 077) != 0)
        return KeyLoad::Unsafe;
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return KeyLoad::Missing;
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The raw form is tried first and untrimmed, since a binary key may contain bytes that look
    // like white space.
    if (text.size() == kKeySize) {
        std::memcpy(key.data(), text.data(), kKeySize);
        return KeyLoad::Ok;
    }
    size_t first = text.find_first_not_of(" \t\r\n");
    size_t last = text.find_last_not_of(" \t\r\n");
    // Surrounding white space is allowed for the hex form: 32 digits and a newline give first = 0
    // and last = 31, which makes 32.
    if (first == std::string::npos || last - first + 1 != 2 * kKeySize)
        return KeyLoad::Malformed;
    for (size_t i = 0; i < kKeySize; ++i) {
        int h = HexDigit(text[first + 2 * i]), l = HexDigit(text[first + 2 * i + 1]);
        if (h < 0 || l < 0)
            return KeyLoad::Malformed;
        key[i] = uint8_t(h << 4 | l);
    }
    return KeyLoad::Ok;
}

std::string KeyLoadText(KeyLoad result, const std::string& path)
{
    switch (result) {
    case KeyLoad::Ok:
        return "tunnel key read from " + path;
    case KeyLoad::Missing:
        return "no tunnel key file " + path;
    case KeyLoad::Unsafe:
        return "tunnel key file " + path + " is readable by others (chmod 600 it)";
    case KeyLoad::Malformed:
        return "tunnel key file " + path + " holds neither 16 bytes nor 32 hex digits";
    }
    return {};
}

} // namespace tunnel

bool TunnelFilter::Inbound(std::string& bytes, bool inIntranet)
{
    if (bytes.empty())
        return true;
    if (m_mode == Mode::Unknown) {
        // The other installation's frames, or an intranet client's plain bytes.
        std::string marker;
        for (int i = 0; i < 4; ++i)
            marker += char(uint8_t(tunnel::kMarker >> (8 * i)));
        bytes.insert(0, m_first);
        m_first.clear();
        // Compares only as many bytes as have arrived: two bytes are held against the marker's
        // first two. A full match or a partial one both count as prefix.
        const bool prefix = marker.compare(0, std::min<size_t>(4, bytes.size()), bytes, 0, 4) == 0;
        if (prefix && bytes.size() < marker.size()) {
            m_first.swap(bytes); // wait for the rest of the marker
            return true;
        }
        if (prefix)
            m_mode = Mode::Unwrap;
        else if (inIntranet)
            m_mode = Mode::Wrap;
        else
            return false;
    }
    if (m_mode == Mode::Wrap)
        return true;
    std::string out;
    // An incomplete frame is no failure: Feed keeps it, and bytes may come back empty with true.
    if (!m_unwrap.Feed(bytes, out))
        return false;
    bytes.swap(out);
    return true;
}

void TunnelFilter::Outbound(std::string& bytes) const
{
    if (m_mode == Mode::Wrap && !bytes.empty())
        bytes = tunnel::WrapFrame(bytes, m_key, tunnel::TickNow());
}

// The key file is read anew for each filter, so a replaced key applies to filters opened
// afterwards. A null result means the key did not load, and the reason has gone to the audit
// record.
std::unique_ptr<TunnelFilter> OpenTunnelFilter(EngineDoc& doc, const std::string& client, int port,
                                               const std::string& protocol)
{
    std::string path = doc.Home() + "/" + tunnel::kKeyFileName;
    tunnel::Key key{};
    tunnel::KeyLoad r = tunnel::LoadKey(path, key);
    if (r != tunnel::KeyLoad::Ok) {
        doc.WriteAuditRecord(true, "Sys," + client + "," + std::to_string(port) + "," + protocol +
                                       ", ,SYSTEM: Tunnel refused: " + tunnel::KeyLoadText(r, path));
        return nullptr;
    }
    return std::make_unique<TunnelFilter>(key);
}

} // namespace vs
