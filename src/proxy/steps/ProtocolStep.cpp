/*
 * Gives the hooks their behaviour for a protocol that does not override them: a client read passes
 * on whole as one command, server data passes unchanged, and the notifications do nothing.
 */
#include "proxy/steps/ProtocolStep.h"

namespace vs {

bool ProtocolStep::Start(RequestSocket&)
{
    return true;
}

void ProtocolStep::StartFixed(RequestSocket&, const std::string&, int) {}

bool ProtocolStep::ExtractTarget(RequestSocket&, std::string&, std::string&, int&)
{
    // Host and port stay unset, so the caller must not use them after false.
    return false;
}

HttpTarget ProtocolStep::HttpRequestTarget(RequestSocket&, std::string& block, std::string& host, int& port,
                                           int defaultPort)
{
    // HttpKeepsPort is virtual: a step can change the port choice without replacing this method.
    return ExtractHttpTarget(block, host, port, defaultPort, HttpKeepsPort());
}

void ProtocolStep::FixedTargetBlock(RequestSocket&, std::string&) {}

std::optional<std::string_view> ProtocolStep::AuditText(std::string_view block, bool) const
{
    // The view points into the caller's block and is valid only as long as that is.
    return block;
}

void ProtocolStep::SplitClientData(RequestSocket&, std::string data, std::vector<ClientPiece>& out)
{
    out.push_back(ClientPiece{std::move(data), false});
}

int ProtocolStep::PrepareCommand(RequestSocket&, std::string&, const std::string&, int)
{
    // Mode 1 sends the command to a server; 0 would oblige the step to answer it.
    return 1;
}

void ProtocolStep::CommandForwarded(RequestSocket&, ServerSocket&, std::string_view) {}

void ProtocolStep::FileSent(RequestSocket&) {}

void ProtocolStep::ServerCreated(RequestSocket&, ServerSocket&) {}

void ProtocolStep::ServerConnected(RequestSocket&, ServerSocket&, bool) {}

bool ProtocolStep::ServerData(RequestSocket&, ServerSocket&, std::string&)
{
    return true;
}

uint64_t ProtocolStep::UnwatchedServerBytes(RequestSocket&, ServerSocket&)
{
    // Zero lets nothing be spliced past a watching step.
    return 0;
}

void ProtocolStep::ServerDataSkipped(RequestSocket&, ServerSocket&, uint64_t) {}

void ProtocolStep::ServerFinished(RequestSocket&, ServerSocket&) {}

void ProtocolStep::SessionEnded(RequestSocket&) {}

} // namespace vs
