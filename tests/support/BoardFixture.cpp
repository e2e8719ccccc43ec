#include "BoardFixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace boardtest {

BoardOnSim::BoardOnSim(sim::SimOptions options)
    : sim_(std::make_unique<sim::SimBoard>(std::move(options))),
      board_(std::make_unique<RelayBoard>(sim_->DevicePath().c_str())) {
  opened_ = board_->Open() == 0;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

PtyPair::PtyPair() {
  termios raw{};
  cfmakeraw(&raw);
  char name[128] = {};
  if (openpty(&controller_, &serial_, name, &raw, nullptr) != 0) {
    controller_ = serial_ = -1;
    return;
  }
  serialPath_ = name;
  fcntl(controller_, F_SETFD, FD_CLOEXEC);
  fcntl(serial_, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
  if (serial_ >= 0) {
    close(serial_);
  }
  if (controller_ >= 0) {
    close(controller_);
  }
}

std::size_t PtyCapacity() {
  const PtyPair pty;
  if (!pty.Ok()) {
    return 0;
  }
  fcntl(pty.Serial(), F_SETFL, fcntl(pty.Serial(), F_GETFL) | O_NONBLOCK);
  const std::vector<unsigned char> chunk(512, 0x00);
  std::size_t taken = 0;
  for (;;) {
    const ssize_t written = write(pty.Serial(), chunk.data(), chunk.size());
    if (written <= 0) {
      return taken;
    }
    taken += static_cast<std::size_t>(written);
  }
}

ScopedTempDir::ScopedTempDir() {
  std::string pattern = testing::TempDir() + "kestrova-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
}

ScopedTempDir::~ScopedTempDir() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

}  // namespace boardtest
