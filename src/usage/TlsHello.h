#pragma once
// The server name a TLS client asks for, read from the first bytes of a
// tunnel without decrypting anything: the ClientHello is sent in the clear.
//
// Pure: fed the client's bytes as they have come so far (from the start of
// the connection), it says whether more are needed. Bytes that are not a
// ClientHello, or one that has not ended within kMaxHelloBytes, are
// NotHello: the caller relays them unchanged and unnamed.
#include <cstddef>
#include <string>
#include <string_view>

namespace vs::tls {

// A hello is one handshake message; real ones fit in a few hundred bytes,
// post-quantum key shares in a few kilobytes.
inline constexpr size_t kMaxHelloBytes = 16384;

enum class HelloResult { NeedMore, Named, Unnamed, NotHello };

struct HelloScan {
    HelloResult result = HelloResult::NeedMore;
    std::string name; // Named: the host name, lower case
};

HelloScan ScanClientHello(std::string_view bytes);

} // namespace vs::tls
