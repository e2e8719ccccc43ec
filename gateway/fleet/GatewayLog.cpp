// GatewayLog: see GatewayLog.h.
#include "GatewayLog.h"

#include <cstdio>
#include <mutex>

namespace kestrova::gateway {

namespace {

std::mutex consoleMutex;

void WriteLine(std::FILE* stream, const std::string& text) {
  // Built before the lock is taken, so a thread holds it only for the write and the flush.
  const std::string line = "kestrova-gateway: " + text + "\n";
  std::lock_guard<std::mutex> lock(consoleMutex);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void Say(const std::string& text) { WriteLine(stdout, text); }

void Complain(const std::string& text) { WriteLine(stderr, text); }

std::string Shown(const std::string& text, std::size_t limit) {
  std::string shown = text.substr(0, limit);
  for (char& c : shown) {
    // Where char is signed, bytes from 0x80 up are negative and caught by the first test; where it
    // is unsigned, the second catches them.
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  if (text.size() > limit) shown += "...";
  return shown;
}

}  // namespace kestrova::gateway
