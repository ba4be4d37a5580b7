#pragma once

// What the poll cycle's files share and nothing outside them uses: its
// limits and the clock readings its turns compare. TPoller is split by
// what a newcomer looks for: Poller.cpp the start, the stop and the cycle
// (its beginning, its end, its pages, the found servers that join it),
// PollerTurns.cpp a server's turn step by step (address, lookup, ping,
// retries, time-outs, places), PollerReplies.cpp the socket (replies read
// in batches, what they do to a turn, sends).

#include <QDateTime>
#include <QtGlobal>

namespace PollerParts {

// A reply or a lookup answer that has not come within this many whole
// seconds ends the turn (the default and the limits of the Timeout hook).
constexpr int DefaultTimeoutSeconds = 30;
constexpr int MinTimeoutSeconds = 1;
constexpr int MaxTimeoutSeconds = 30;
// An unanswered ping or status request is sent again at 1/6, 2/6 and 3/6 of
// the time-out: half of it is left for the answer to the last one.
constexpr int Resends = 3;
constexpr int ResendParts = 6;
// The first pings of a cycle with several turns at once: this many go out at
// once, then one more every PaceMicroseconds. Sent in one burst, their
// answers would queue in front of the thread that reads them and inflate the
// readings; once the first round is out, the answers come in staggered and
// so do the pings of the freed places.
constexpr int PaceBurst = 8;
constexpr qint64 PaceMicroseconds = 125;
// Several at once, a turn whose answer is overdue gives up its place: when
// it has waited longer than the answers of this cycle take (their smoothed
// round trip plus four times its variation, as a retransmission timer
// reckons it), but never less than ParkFloorMs and never longer than the
// first retry (a sixth of the time-out, also before any answer came).
constexpr qint64 ParkFloorMs = 25;
// The fast timer of several turns at once: fine while pings wait for their
// pace, coarser once only retries and time-outs are left.
constexpr int PaceTimerMs = 1;
constexpr int DeadlineTimerMs = 5;
// Receive buffer per turn in flight: an ack and a print reply of up to a
// datagram each, duplicates of a retry, and the kernel's own bookkeeping per
// datagram, with room to spare; 256 turns ask for 4 MiB.
constexpr int ReceiveBufferPerTurn = 16 * 1024;
constexpr int TickMs = 1000;
constexpr int DefaultIntervalMinutes = 5;
// At most this many servers are in their turn at once.
constexpr int MaxParallel = 256;

// The key of an IPv4 address (host order) and a port in the tables of the
// turns (who owns it, who was pinged there, whose sends fail); never 0.
inline quint64 Destination(quint32 address, quint16 port)
{
    return (quint64(1) << 48) | (quint64(address) << 16) | quint64(port);
}

// Whole seconds between two local times, fraction cut off, compared as the
// wall clock shows them: a daylight-saving jump counts as an hour passed, so
// any wait ends at the next tick. A time never set is infinitely far away.
qint64 WholeSecondsApart(const QDateTime& a, const QDateTime& b);

// A local time as the wall clock shows it, in milliseconds, so that two
// readings compare as WholeSecondsApart does. Reckoned once per reading, so
// the fast timer compares plain numbers.
qint64 WallMs(const QDateTime& time);

} // namespace PollerParts
