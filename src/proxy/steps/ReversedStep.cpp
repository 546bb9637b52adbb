/*
 * Takes the target from the listener and not from the client's bytes, whether Start makes the
 * connection or ExtractTarget reports the target on the first block.
 */
#include "proxy/steps/ReversedStep.h"

#include "proxy/RequestSocket.h"

namespace vs {

bool ReversedStep::Start(RequestSocket& session)
{
    if (session.Server())
        return true;
    session.ClearFirstBlock();
    if (!session.ConnectServer(session.ListenerTargetHost(), session.ListenerTargetPort(), true))
        return false;
    // Data connections carry no commands: nothing in them names a target.
    session.RelayClientData(false);
    return true;
}

// The block is left as it is: its bytes are payload for the target.
bool ReversedStep::ExtractTarget(RequestSocket& session, std::string&, std::string& host, int& port)
{
    if (!session.FirstBlock())
        return false;
    session.ClearFirstBlock();
    host = session.ListenerTargetHost();
    port = session.ListenerTargetPort();
    return true;
}

} // namespace vs
