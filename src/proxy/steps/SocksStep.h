#pragma once
// The "socks" port. FIXME: the SOCKS request itself is not read yet; an HTTP
// request sent on the port keeps the port it asked for.
#include "proxy/steps/ProtocolStep.h"

namespace vs {

class SocksStep : public ProtocolStep {
public:
    bool HttpKeepsPort() const override { return true; }
};

} // namespace vs
