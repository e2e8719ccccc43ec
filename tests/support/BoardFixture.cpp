#include "BoardFixture.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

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
  int controller = -1;
  int serial = -1;
  if (openpty(&controller, &serial, name, &raw, nullptr) != 0) {
    return;
  }
  controller_.Reset(controller);
  serial_.Reset(serial);
  serialPath_ = name;
  fcntl(controller, F_SETFD, FD_CLOEXEC);
  fcntl(serial, F_SETFD, FD_CLOEXEC);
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

}  // namespace boardtest
