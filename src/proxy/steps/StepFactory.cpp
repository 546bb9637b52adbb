// The one place that picks a protocol's steps from the listener's type.
#include "engine/Configuration.h"
#include "proxy/RequestSocket.h"
#include "proxy/steps/FtpStep.h"
#include "proxy/steps/HttpStep.h"
#include "proxy/steps/ProtocolStep.h"
#include "proxy/steps/Pop3Step.h"
#include "proxy/steps/RealAudioStep.h"
#include "proxy/steps/RelayStep.h"
#include "proxy/steps/ReversedStep.h"
#include "proxy/steps/SocksStep.h"
#include "proxy/steps/TelnetStep.h"

namespace vs {

namespace {

// Gopher, irc, generic and forwarded ports: no step of their own; they work
// with a fixed target or an HTTP request's absolute URI. A fixed target
// gets the client's bytes as they are.
class PlainStep : public ProtocolStep {
public:
    void StartFixed(RequestSocket& session, const std::string&, int) override { session.RelayClientData(true); }
};

} // namespace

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
    case kProtoTelnet:
        return std::make_unique<TelnetStep>();
    case kProtoPop3:
        return std::make_unique<Pop3Step>();
    case kProtoSmtp:
        return std::make_unique<RelayStep>(RelayStep::Server::Smtp);
    case kProtoNntp:
        return std::make_unique<RelayStep>(RelayStep::Server::News);
    case kProtoRealAudio:
        return std::make_unique<RealAudioStep>();
    default:
        return std::make_unique<PlainStep>();
    }
}

} // namespace vs
