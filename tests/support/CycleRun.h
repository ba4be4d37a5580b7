#pragma once

#include "Rigs.h"

// Ticks a session rig a second at a time until a cycle has given its
// summary; between cycles the clock jumps over the interval, and a server
// that does not answer meets its time-out by the clock. Each tick leaves the
// loopback replies a moment to arrive. False when no summary came.
bool RunSessionCycle(TSessionRig& rig, QSignalSpy& summaries);
