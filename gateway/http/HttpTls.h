// HttpTls: the HTTPS side of the Http settings: whether this build's HTTP
// library can serve TLS at all, and reading and checking the certificate and
// key files before anything starts, so that a bad file is one clear line at
// start-up rather than a server that fails later.
//
// Plain functions without state; safe from any thread.
#pragma once

#include <string>

namespace kestrova::gateway {

struct HttpSettings;

// Whether the linked libmicrohttpd was built with TLS (the target's is not).
bool TlsAvailable();

// For settings with Certificate and Key: reads both PEM files (paths as
// resolved by LoadHttpSettings) into the settings and checks that the key
// belongs to the certificate. False with one line in *error otherwise.
bool LoadTlsFiles(HttpSettings& settings, std::string* error);

}  // namespace kestrova::gateway
