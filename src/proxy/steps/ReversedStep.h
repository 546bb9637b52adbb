#pragma once
// Reversed sessions (a server connecting back to a listener of ours, as FTP
// data connections do): the session connects at once to the listener's fixed
// target and relays both ways.
#include "proxy/steps/ProtocolStep.h"

namespace vs {

class ReversedStep : public ProtocolStep {
public:
    bool Start(RequestSocket& session) override;
    bool ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port) override;
    bool BulkClientData() const override { return true; }
};

} // namespace vs
