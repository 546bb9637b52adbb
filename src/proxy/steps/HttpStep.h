#pragma once
// The "http" port: requests name their target in an absolute URI (taken by
// the HTTP extraction that every port runs first) and go through the page
// cache.
#include "proxy/steps/ProtocolStep.h"

namespace vs {

class HttpStep : public ProtocolStep {
public:
    bool UsesPageCache() const override { return true; }
};

} // namespace vs
