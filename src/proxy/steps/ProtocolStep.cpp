#include "proxy/steps/ProtocolStep.h"

namespace vs {

bool ProtocolStep::Start(RequestSocket&)
{
    return true;
}

void ProtocolStep::StartFixed(RequestSocket&, const std::string&, int) {}

bool ProtocolStep::ExtractTarget(RequestSocket&, std::string&, std::string&, int&)
{
    return false;
}

std::optional<std::string_view> ProtocolStep::AuditText(std::string_view block, bool) const
{
    return block;
}

void ProtocolStep::ServerCreated(RequestSocket&, ServerSocket&) {}

void ProtocolStep::ServerConnected(RequestSocket&, ServerSocket&, bool) {}

bool ProtocolStep::ServerData(RequestSocket&, ServerSocket&, std::string&)
{
    return true;
}

void ProtocolStep::SessionEnded(RequestSocket&) {}

} // namespace vs
