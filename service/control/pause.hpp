#pragma once
// Pausing and resuming live transfers without ending them.
//
// A pause moves each running context of a session from Active to a paused
// state, writes the paused status of its message, stores a pause row (time
// and reason) and tells the peer with a PAUSE control envelope; a resume
// undoes the three (RESUME). Pausing starts or stops no task by itself: the
// senders and receivers read the context's state. Only the caller whose
// compare-and-swap won writes a context's status and pause row, so racing
// pauses and resumes write once per winning transition.
//
// The status written after a transition is the one of the state as it
// stands under the message's payload lock (`TransferRegistry::
// write_live_status`), so a context that another task moved on meanwhile
// gets the status of its newer state, and one that ended gets none here:
// its ending writes that.

#include "service/transfers/transfer.hpp"
