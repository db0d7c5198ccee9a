// The HTTP probe: the web probe whose attempts start over plain TCP (HTTPBase.h).
#pragma once

#include <utility>

#include "HTTPBase.h"

namespace vesk::dem {

class HTTPProbe : public HTTPProbeBase {
 public:
  HTTPProbe(DualContext& context, const InterfaceAddresses& interfaces,
            ::proto::SyntheticProbingDestinations destination, ResultCallback callback)
      : HTTPProbeBase(context, interfaces, std::move(destination), std::move(callback),
                      HttpTransport::plain, "HTTPProbe") {}
};

}  // namespace vesk::dem
