#include "PingPongPeer.h"

#include <sys/socket.h>

#include <cstring>

namespace bench {

namespace {
constexpr std::size_t kWordLength = 8;
}

PingPongPeer::PingPongPeer(std::vector<std::pair<std::string, std::string>> replies)
    : replies_(std::move(replies)), listener_(ListenLoopback(0, 1)), port_(LocalPort(listener_.Get())) {
  thread_ = std::thread([this] { Serve(); });
}

PingPongPeer::~PingPongPeer() {
  // Wakes the thread if no client ever connected.
  ::shutdown(listener_.Get(), SHUT_RDWR);
  thread_.join();
}

const std::string* PingPongPeer::ReplyFor(const char* word, std::size_t length) const {
  for (const auto& [command, reply] : replies_) {
    if (command.size() == length && std::memcmp(command.data(), word, length) == 0) return &reply;
  }
  return nullptr;
}

void PingPongPeer::Serve() noexcept {
  try {
    const Fd connection = AcceptOne(listener_.Get());
    char received[4096];
    char word[kWordLength];
    std::size_t wordLength = 0;
    for (;;) {
      const std::size_t count = RecvSome(connection.Get(), received, sizeof received);
      if (count == 0) return;
      for (std::size_t i = 0; i < count; ++i) {
        if (received[i] != '\n') {
          if (wordLength < kWordLength) word[wordLength++] = received[i];
          continue;
        }
        const std::string* reply = ReplyFor(word, wordLength);
        if (reply != nullptr) SendAll(connection.Get(), reply->data(), reply->size());
        wordLength = 0;
      }
    }
  } catch (const BenchError&) {
    // The listener was shut down, or the client went away: the peer's work is over.
  }
}

}  // namespace bench
