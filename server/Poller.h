// Poller: the state poller, which queries every present board over and over
// so that the cached states follow what happens at the boards, and reopens
// the boards whose port was lost.
//
// Runs on one thread for the life of the process. It owns nothing: it reaches
// the boards through the Commander, whose board list never changes, and each
// board locks itself.
#pragma once

#include <unistd.h>

#include "Commander.h"

// One poller cycle, in board order: a board whose port is closed is reopened
// when its back-off allows; a reopened board is resumed (see
// RelayBoard::Resume); every other open board is queried once. Each state
// taken over from a board goes to the Commander (auto-off, interlocks); each
// board tells its link after its turn (see RelayBoard::TellLink).
// Returns how many boards have their port open.
int PollBoardsOnce(Commander* commander);

// The pause after a cycle: 1 s less 0.2 s per board present, never below 0.
useconds_t PollerPauseUs(int present);
// The same, unless pauseMs (the Server's PollPauseMs) is set (>= 0): then
// that pause, whatever the boards.
useconds_t PollerPauseUs(int present, int pauseMs);

// Cycles and pauses for ever; never returns. pauseMs: see PollerPauseUs.
void PollForever(Commander* commander, int pauseMs = -1);
