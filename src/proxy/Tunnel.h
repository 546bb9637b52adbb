#pragma once
// The enciphered tunnel between two installations: on a tunnel port the
// client-to-server bytes of an intranet client are wrapped into frames, and
// frames arriving from the other installation are unwrapped before they go
// to the real server. The transform hides traffic from casual reading; it
// is not encryption.
//
// Frame: 12-byte header of three little-endian 32-bit fields (marker, nonce,
// payload length XOR nonce), then the enciphered payload.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vs {

class EngineDoc;

namespace tunnel {

// Both installations of a tunnel must use the same values.
constexpr uint32_t kMarker = 0x7E1A5C03;
constexpr uint32_t kMultiplier = 0x9E3779B1; // M: spreads the tick count
constexpr uint32_t kNonceMask = 0x3C6EF372; // C
constexpr uint32_t kFrameKeyMask = 0xA54FF53A; // K
constexpr size_t kHeaderSize = 12;
constexpr size_t kKeySize = 16;
// A frame announcing more is no frame of ours: the session closes.
constexpr size_t kMaxPayload = 1024 * 1024;
constexpr const char* kKeyFileName = "tunnel.key";

using Key = std::array<uint8_t, kKeySize>;

// The payload cipher, in place, over payload[0..n).
void Encipher(std::string& payload, const Key& key, uint32_t frameKey);
void Decipher(std::string& payload, const Key& key, uint32_t frameKey);

// At least a header long and beginning with the marker.
bool IsTunnelFrame(std::string_view block);

// One frame holding payload; tick: the millisecond tick the nonce comes from.
std::string WrapFrame(std::string_view payload, const Key& key, uint32_t tick);

// The whole-block transform: a block of frames is unwrapped (frames back to
// back, a length past the end cut to the bytes present, a rest shorter than a
// header dropped) and true returned; any other block is wrapped into one
// frame and false returned.
bool TunnelTransform(std::string& block, const Key& key, uint32_t tick);

// Frames that arrive in pieces: bytes go in as they come, whole payloads
// come out in order.
class Unwrapper {
public:
    explicit Unwrapper(const Key& key) : m_key(key) {}
    // Appends the payloads completed by in to out; false when a frame
    // announces more than kMaxPayload.
    bool Feed(std::string_view in, std::string& out);
    size_t Pending() const { return m_pending.size(); }

private:
    Key m_key;
    std::string m_pending;
};

enum class KeyLoad { Ok, Missing, Unsafe, Malformed };
// Reads path: 16 raw bytes, or 32 hex digits (white space around them
// allowed). The file must not be readable or writable by group or others.
KeyLoad LoadKey(const std::string& path, Key& key);
std::string KeyLoadText(KeyLoad result, const std::string& path);

} // namespace tunnel

// The client-to-server filter of one tunnel session. The first bytes decide:
// the other installation's frames are unwrapped as they are read, before any
// step looks at them (frames cut by TCP included); an intranet client's plain
// bytes are wrapped block by block on their way out, heads, bodies and relayed
// bytes alike, so the far side gets every byte in order.
class TunnelFilter {
public:
    explicit TunnelFilter(const tunnel::Key& key) : m_key(key), m_unwrap(key) {}
    // A read from the client, in place (empty while a frame is incomplete);
    // false fails the session (plain bytes from outside the intranet, or a
    // frame out of bounds).
    bool Inbound(std::string& bytes, bool inIntranet);
    // Client bytes about to go to the server, in place.
    void Outbound(std::string& bytes) const;
    bool Wraps() const { return m_mode == Mode::Wrap; }

private:
    enum class Mode { Unknown, Wrap, Unwrap };
    tunnel::Key m_key;
    tunnel::Unwrapper m_unwrap;
    Mode m_mode = Mode::Unknown;
    std::string m_first; // a first read too short to tell the marker from plain bytes
};

// The filter for a session of a tunnel port, with the key from the home's
// key file; none (and a "Sys" audit record naming the file) without a
// usable key.
std::unique_ptr<TunnelFilter> OpenTunnelFilter(EngineDoc& doc, const std::string& client, int port,
                                               const std::string& protocol);

} // namespace vs
