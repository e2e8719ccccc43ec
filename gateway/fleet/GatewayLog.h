// GatewayLog: the gateway's console lines, each written whole.
//
// Every line starts "kestrova-gateway: " and is written with one call under
// one lock, so that lines of different threads never interleave: progress on
// standard output, problems on standard error. Shown makes text from outside
// (MQTT topics and payloads) safe to put in a line.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace kestrova::gateway {

void Say(const std::string& text);
void Complain(const std::string& text);

// At most limit bytes of text, every byte outside printable ASCII as '?'.
std::string Shown(const std::string& text, std::size_t limit = 80);

}  // namespace kestrova::gateway
