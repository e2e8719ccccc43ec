// StateKeeping: joins the state store to the running server. At start-up it
// plans each board's start from the settings and what the store holds; then
// it feeds the store and the history every change of a board's known state,
// and the store every change of the switch a relay is owed, with due times turned from the steady clock into the wall
// clock (and back at the next start), since only the wall clock means the
// same after a restart.
//
// Ownership: refers to the store, which must outlive the boards and the
// Commander (the server keeps both for its whole life). Thread rules:
// PlanStart and RecordStartStates run on the main thread at start-up;
// FollowBoards runs there before any other thread uses the boards; the
// observers it installs, and the one SwitchRecorder makes, run on whichever
// thread changes a board or a relay and only queue changes in the store.
#pragma once

#include <vector>

#include "Commander.h"
#include "History.h"
#include "RBSettings.h"
#include "RelayBoard.h"
#include "StateStore.h"

namespace statekeeping {

// The start of each board: its own StartState, else serverDefault. Restore
// takes the stored state where the store holds one (no store, or none for
// the board: Init); Keep and Restore take the switches the store says were
// owed, which are then dropped from the store, as are those of boards that
// start under Init: whatever is still owed is recorded again as the
// Commander takes it over. stored is null without a store.
StartPlan PlanStart(const std::vector<RBSettings*>& settings, StartPolicy serverDefault, const StoredState* stored,
                    StateStore* store);

// Records every later change of each board's state in the history and, when
// there is one, in the store; the history measures the first changes
// against the states stored (null: none).
void FollowBoards(StateStore* store, History& history, const StoredState* stored, RelayBoard** boards, int count);

// Records the state of each present board as it is now, through the
// observers FollowBoards installed (so in order with any change the keeper's
// timer makes meanwhile): a start that left a board as it found it changes
// nothing the observers would have seen.
void RecordStartStates(RelayBoard** boards, int count);

// The observer that records each relay's owed switch in the store.
RelayKeeper::SwitchObserver SwitchRecorder(StateStore& store);

}  // namespace statekeeping
