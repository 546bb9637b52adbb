#include "proxy/steps/ReversedStep.h"

#include "proxy/RequestSocket.h"

namespace vs {

bool ReversedStep::Start(RequestSocket& session)
{
    if (session.Server())
        return true;
    session.ClearFirstBlock();
    return session.ConnectServer(session.ListenerTargetHost(), session.ListenerTargetPort());
}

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
