#pragma once
// The "http" port: requests name their target in an absolute URI (taken by
// the HTTP extraction that every port runs first) and go through the page
// cache.
#include "proxy/HttpRequest.h"
#include "proxy/steps/ProtocolStep.h"

namespace vs {

class HttpStep : public ProtocolStep {
public:
    bool UsesPageCache() const override { return true; }
    std::string FailureAnswer(SessionFailure why) const override { return HttpFailureAnswer(why); }
    bool ShortIdle() const override { return true; }
};

} // namespace vs
