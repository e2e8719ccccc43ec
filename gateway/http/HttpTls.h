// HttpTls: the HTTPS side of the Http settings: whether this build's HTTP
// library can serve TLS at all, and reading and checking the certificate and
// key files before anything starts, so that a bad file is one clear line at
// start-up rather than a server that fails later.
//
// Plain functions without state; safe from any thread. TlsPem is a value the
// caller owns.
#pragma once

#include <string>

#include "GatewaySettings.h"

namespace kestrova::gateway {

// The contents of the certificate and key files; empty when HTTP is plain.
struct TlsPem {
  std::string certificate;
  std::string key;
};

// Whether the linked libmicrohttpd was built with TLS (the target's is not).
bool TlsAvailable();

// For settings with Certificate and Key: reads both PEM files (paths as
// resolved by LoadGatewaySettings) into *pem and checks that the key belongs
// to the certificate. False with one line in *error otherwise; true with
// nothing read for plain HTTP.
bool LoadTlsFiles(const HttpSettings& settings, TlsPem* pem, std::string* error);

}  // namespace kestrova::gateway
