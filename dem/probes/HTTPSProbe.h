// The HTTPS probe: the web probe whose attempts start over TLS (HTTPBase.h); the server's
// certificate is verified against the system's trust store and the destination's host.
#pragma once

#include <utility>

#include "HTTPBase.h"

namespace vesk::dem {

class HTTPSProbe : public HTTPProbeBase {
 public:
  HTTPSProbe(DualContext& context, const InterfaceAddresses& interfaces,
             ::proto::SyntheticProbingDestinations destination, ResultCallback callback)
      : HTTPProbeBase(context, interfaces, std::move(destination), std::move(callback),
                      HttpTransport::tls, "HTTPSProbe") {}
};

}  // namespace vesk::dem
