// The one place that picks a protocol's steps from the listener's type.
#include "engine/Configuration.h"
#include "proxy/steps/FtpStep.h"
#include "proxy/steps/HttpStep.h"
#include "proxy/steps/ProtocolStep.h"
#include "proxy/steps/ReversedStep.h"
#include "proxy/steps/SocksStep.h"

namespace vs {

std::unique_ptr<ProtocolStep> MakeProtocolStep(uint16_t type)
{
    // Types compare as whole values: a reversed port carries only its mark.
    switch (type) {
    case kProtoHttp:
        return std::make_unique<HttpStep>();
    case kProtoReversed:
        return std::make_unique<ReversedStep>();
    case kProtoSocks:
        return std::make_unique<SocksStep>();
    case kProtoFtp:
        return std::make_unique<FtpStep>();
    default:
        // Gopher, irc, generic and forwarded ports: no step of their own;
        // they work with a fixed target or an HTTP request's absolute URI.
        // FIXME: telnet, pop3, smtp, nntp and real audio get
        // their steps here; until then they behave like such a port.
        return std::make_unique<ProtocolStep>();
    }
}

} // namespace vs
