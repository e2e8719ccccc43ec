#include "Poller.h"

#include <chrono>
#include <thread>

#include "ChangeCause.h"
#include "RelayBoard.h"

namespace {

// A reopened board first has to tell its state; the others are queried. The
// update of the cached state is what counts; the keeper then learns of relays
// switched at the board itself, or found on when a board comes back.
void PollBoard(Commander* commander, int index, RelayBoard* board) {
  if (!board->Present()) {
    const CauseScope cause(cause::kReconnect);
    if (board->Resume(1)) commander->BoardStateSeen(index);
    return;
  }
  const CauseScope cause(cause::kBoard);
  unsigned char scratch = 0;
  if (board->Get(1, &scratch) == BoardResult::Ok) commander->BoardStateSeen(index);
}

}  // namespace

int PollBoardsOnce(Commander* commander) {
  int open = 0;
  for (int i = 0; i < commander->boardCount; ++i) {
    RelayBoard* board = commander->boards[i];
    if (board == nullptr) continue;
    if (!board->PortOpen() && !board->Reopen(std::chrono::steady_clock::now())) continue;
    ++open;
    PollBoard(commander, i, board);
    board->TellLink();
  }
  return open;
}

useconds_t PollerPauseUs(int present) {
  const long pause = 1000000L - 200000L * present;
  return pause > 0 ? static_cast<useconds_t>(pause) : 0;
}

useconds_t PollerPauseUs(int present, int pauseMs) {
  if (pauseMs < 0) return PollerPauseUs(present);
  return static_cast<useconds_t>(pauseMs) * 1000U;
}

void PollForever(Commander* commander, int pauseMs) {
  for (;;) {
    const useconds_t pause = PollerPauseUs(PollBoardsOnce(commander), pauseMs);
    if (pause > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause));
  }
}
