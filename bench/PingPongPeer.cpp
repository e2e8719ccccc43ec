#include "PingPongPeer.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace bench {

namespace {

constexpr std::size_t kWordLength = 8;
constexpr int kPassedListener = testsupport::Process::kPassedFd;
// Lengths must be equal, so a mere prefix does not match, and a command longer than eight bytes is
// never found since the caller cuts words there.
const std::string* ReplyFor(const ReplyTable& replies, const char* word, std::size_t length) {
  for (const auto& [command, reply] : replies) {
    if (command.size() == length && std::memcmp(command.data(), word, length) == 0) return &reply;
  }
  return nullptr;
}

}  // namespace

void ServePingPong(int listener, const ReplyTable& replies) {
  const Fd connection = AcceptOne(listener);
  char received[4096];
  char word[kWordLength];
  // Kept across receives, so a line split between two of them is still put together.
  std::size_t wordLength = 0;
  for (;;) {
    const std::size_t count = RecvSome(connection.Get(), received, sizeof received);
    if (count == 0) return;
    for (std::size_t i = 0; i < count; ++i) {
      if (received[i] != '\n') {
        if (wordLength < kWordLength) word[wordLength++] = received[i];
        continue;
      }
      const std::string* reply = ReplyFor(replies, word, wordLength);
      if (reply != nullptr) SendAll(connection.Get(), reply->data(), reply->size());
      wordLength = 0;
    }
  }
}

PingPongThread::PingPongThread(ReplyTable replies)
    : replies_(std::move(replies)), listener_(ListenLoopback(0, 1)), port_(LocalPort(listener_.Get())) {
  thread_ = std::thread([this] {
    try {
      ServePingPong(listener_.Get(), replies_);
    } catch (const BenchError&) {
      // The listener was shut down, or the client went away: the work is over.
    }
  });
}

PingPongThread::~PingPongThread() {
  // Wakes the thread if no client ever connected.
  ::shutdown(listener_.Get(), SHUT_RDWR);
  // The shutdown does not end a connection already accepted, so this blocks until that client
  // closes.
  thread_.join();
}

namespace {

// The peer's command line: the option, then word and hex reply pairs.
std::vector<std::string> PeerArguments(const ReplyTable& replies) {
  std::vector<std::string> args = {kPingPongPeerOption};
  for (const auto& [word, reply] : replies) {
    args.push_back(word);
    args.push_back(ToHex(reply));
  }
  return args;
}

}  // namespace

PingPongProcess::PingPongProcess(const ReplyTable& replies) : PeerProcess(PeerArguments(replies), 1, {}) {}

int RunPingPongPeer(int argc, char** argv) {
  ReplyTable replies;
  // argv[1] is the option itself, so the pairs start at 2.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string reply;
    if (!FromHex(argv[i + 1], &reply)) {
      std::fprintf(stderr, "kestrova-bench: bad reply for %s\n", argv[i]);
      return 2;
    }
    replies.emplace_back(argv[i], reply);
  }
  try {
    const Fd listener(kPassedListener);
    ServePingPong(listener.Get(), replies);
  } catch (const BenchError& error) {
    std::fprintf(stderr, "kestrova-bench: ping-pong peer: %s\n", error.what());
    return 1;
  }
  return 0;
}

}  // namespace bench
