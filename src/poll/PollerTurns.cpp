// A server's turn, step by step: the places of a cycle and who gets the
// next one, the address step (an address as written, or a host name's
// lookup), the ping and the status request, their retries and time-outs,
// the paced first pings and the turns that give up their places while they
// wait, and the end of a turn.

#include "poll/Poller.h"

#include <QHostInfo>
#include <QPointer>

#include "poll/Found.h"
#include "poll/PollerParts.h"
#include "poll/Protocol.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

using namespace PollerParts;

namespace {

QString FirstIPv4(const QHostInfo& info)
{
    for (const QHostAddress& address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address.toString();
    }
    return {};
}

} // namespace

void TPoller::FillPlaces()
{
    // While the found servers wait for the answer, only the listed ones.
    const int count = int(FoundWait() ? mListed : mServerList.size());
    while (int(mInTurn.size()) < mParallel && mNext < count) {
        const int index = mNext++;
        mInTurn.push_back(index); // indices grow: the list stays in list order
        // One at a time, the first step waits for the next tick as it always
        // has; several at once, a free place is used at once.
        if (mParallel == 1)
            continue;
        AddressStep(index);
        if (mTurns[size_t(index)].mStep == TStep::Done)
            FreePlace(index);
    }
}

void TPoller::Step(int index)
{
    const TServer& server = *mServerList[size_t(index)];
    TTurn& turn = mTurns[size_t(index)];
    switch (turn.mStep) {
    case TStep::Address:
        AddressStep(index);
        return;
    case TStep::LookingUp:
        if (WholeSecondsApart(Now(), turn.mLookup.mStart) < mTimeoutSeconds)
            return;
        // No answer in time: the host counts as not found.
        CancelLookup(turn);
        EndTurn(index, TOutcome::BadHost);
        return;
    case TStep::WaitingForAddress:
        if (mOwners.contains(turn.mDestination))
            return; // another turn owns the address and port
        // Its owner ended, but the turn it was handed to could not send its
        // ping: the address and port are free, and this turn takes them
        // rather than waiting for a hand-over that never comes.
        UseAddress(index, std::exchange(turn.mTarget, TTarget()));
        return;
    case TStep::WaitingForAck:
    case TStep::WaitingForPrint: {
        const QDateTime now = Now();
        if (WholeSecondsApart(now, server.mLast) < mTimeoutSeconds) {
            Resend(index, WallMs(now));
            return;
        }
        EndTurn(index, TOutcome::Offline);
        return;
    }
    case TStep::WaitingToSend: // the paced pings go out in list order
    case TStep::StartingLookup: // only within the address step
    case TStep::Resolved:
    case TStep::Done: // the tick frees the place
    case TStep::Ended:
        return;
    }
}

void TPoller::AddressStep(int index)
{
    const TServer& server = *mServerList[size_t(index)];
    // An address text is read as decimal here as everywhere, so "010.0.0.1"
    // is 10.0.0.1, never the octal 8.0.0.1 (or no address at all for
    // "08.0.0.1") that a C-library parser would make of it.
    quint32 written = 0;
    if (ReadDottedAddress(server.mHost, &written)) {
        UseAddress(index, TTarget{written, true, true});
        return;
    }
    // A path is no host name ("../x", "/abs"): a bad host, never looked up.
    if (server.mHost.contains(u'/') || server.mHost.contains(u'\\')) {
        EndTurn(index, TOutcome::BadHost);
        return;
    }

    TTurn& turn = mTurns[size_t(index)];
    const quint64 id = ++mLookupSerial;
    turn.mLookup = TLookup{id, -1, Now()};
    // A resolver that answers at once lets the turn go on in this step,
    // exactly as a blocking lookup would.
    turn.mStep = TStep::StartingLookup;
    try {
        StartLookup(index, id, server.mHost);
    } catch (...) {
        // A resolver that fails leaves the address step to the next tick,
        // which starts a new lookup; an answer given already is dropped.
        CancelLookup(turn);
        turn.mTarget = TTarget();
        turn.mStep = TStep::Address;
        throw;
    }
    if (turn.mStep == TStep::Resolved)
        UseAddress(index, std::exchange(turn.mTarget, TTarget()));
    else
        turn.mStep = TStep::LookingUp;
}

void TPoller::UseAddress(int index, TTarget target)
{
    const TServer& server = *mServerList[size_t(index)];
    TTurn& turn = mTurns[size_t(index)];
    turn.mStep = TStep::Address;
    turn.mDestination = 0;
    turn.mTarget = TTarget();
    if (!target.Known) {
        EndTurn(index, TOutcome::BadHost);
        return;
    }
    const quint64 destination = Destination(target.Address, quint16(server.mPort));
    if (mOwners.contains(destination)) {
        // Replies from there belong to the turn that pinged first.
        turn.mStep = TStep::WaitingForAddress;
        turn.mDestination = destination;
        turn.mTarget = target;
        return;
    }
    if (!MayPing()) {
        // Its place in the paced start: the address and port are its own
        // already, so a server with the same ones waits behind it.
        turn.mStep = TStep::WaitingToSend;
        turn.mDestination = destination;
        turn.mTarget = target;
        mOwners.insert(destination, index);
        ++mQueued;
        return;
    }
    SendPing(index, target, destination);
}

bool TPoller::MayPing()
{
    if (mParallel == 1 || mPings >= mParallel)
        return true;
    if (mQueued > 0)
        return false; // the turns that wait go first, in list order
    return mPings < PaceBurst + mPaceClock.nsecsElapsed() / (PaceMicroseconds * 1000);
}

void TPoller::SendPaced()
{
    if (mQueued == 0)
        return;
    const std::vector<int> inTurn = mInTurn;
    for (const int index : inTurn) {
        if (mQueued == 0)
            return;
        TTurn& turn = mTurns[size_t(index)];
        if (turn.mStep != TStep::WaitingToSend)
            continue;
        if (mPings < mParallel && mPings >= PaceBurst + mPaceClock.nsecsElapsed() / (PaceMicroseconds * 1000))
            return;
        --mQueued;
        // SendPing takes the address and port again; if it fails, the turn
        // is back at its address step and owns nothing, as a failed ping
        // leaves any turn.
        const quint64 destination = turn.mDestination;
        if (mOwners.value(destination, -1) == index)
            mOwners.remove(destination);
        turn.mDestination = 0;
        turn.mStep = TStep::Address;
        SendPing(index, std::exchange(turn.mTarget, TTarget()), destination);
        if (turn.mStep == TStep::Done) { // the send failed
            FreePlace(index);
            FillPlaces();
        }
    }
}

void TPoller::SendPing(int index, TTarget target, quint64 destination)
{
    TServer& server = *mServerList[size_t(index)];
    // The country of the address the ping goes to, in dotted decimal: the
    // one text of the address that the turn makes, beside the server's own.
    const QString dotted = QHostAddress(target.Address).toString();
    if (mHooks.CountryStep)
        mHooks.CountryStep(server, dotted);
    // As written in the server line, or as the lookup found it.
    server.mAddr = target.Written ? server.mHost : dotted;
    server.mStage = stageAck;
    TTurn& turn = mTurns[size_t(index)];
    turn.mStep = TStep::WaitingForAck;
    turn.mTarget = target;
    turn.mPlain = !target.Written || server.mHost == dotted;
    turn.mDestination = destination;
    mOwners.insert(destination, index);
    mPinged.insert(destination);
    if (mPings < mParallel)
        ++mPings;
    server.mTimeTwo.Start();
    if (!Send(TCommands::Get().mCommandPing, index)) {
        EndTurn(index, TOutcome::Offline);
        return;
    }
    server.mTimeOne.Start();
    server.mLast = Now();
    turn.mStageWallMs = WallMs(server.mLast);
    turn.mResends = 0;
    // Several at once, the status request goes out with the ping: the turn
    // takes one round trip. The ping is still timed from its ack, and the
    // print reply still counts only once the ack has come. One at a time, the
    // status request waits for the ack.
    if (mParallel > 1) {
        if (!Send(TCommands::Get().mCommandStatus, index)) {
            EndTurn(index, TOutcome::Offline);
            return;
        }
        turn.mStatusSent = true;
    }
}

void TPoller::Resend(int index, qint64 nowWallMs)
{
    TTurn& turn = mTurns[size_t(index)];
    // One at a time with the full time-out, the defaults, a turn sends each
    // request once, as it always has.
    if (turn.mResends >= Resends || (mParallel == 1 && mTimeoutSeconds == DefaultTimeoutSeconds))
        return;
    // The retries that are due: after a clock jump or a late timer only one
    // request goes out, and the retries skipped are not made up.
    const qint64 since = qAbs(nowWallMs - turn.mStageWallMs);
    const qint64 part = qint64(mTimeoutSeconds) * 1000 / ResendParts;
    const qint64 due = std::min<qint64>(Resends, since / std::max<qint64>(part, 1));
    if (due <= turn.mResends)
        return;
    turn.mResends = quint8(due);
    TServer& server = *mServerList[size_t(index)];
    if (turn.mStep == TStep::WaitingForAck) {
        // The readings start again with this send: the ack that comes is
        // taken as the answer to the latest ping.
        server.mTimeTwo.Start();
        const bool sent = Send(TCommands::Get().mCommandPing, index);
        server.mTimeOne.Start();
        if (!sent) {
            EndTurn(index, TOutcome::Offline);
            return;
        }
        // The status request went with the ping: it goes again with it,
        // unless its print reply has come already and waits for the ack.
        if (turn.mStatusSent && !mEarlyPrints.contains(index) &&
            !Send(TCommands::Get().mCommandStatus, index))
            EndTurn(index, TOutcome::Offline);
    } else if (turn.mStep == TStep::WaitingForPrint) {
        if (!Send(TCommands::Get().mCommandStatus, index))
            EndTurn(index, TOutcome::Offline);
    }
}

void TPoller::CheckDeadlines()
{
    if (mWork < 0 || mParallel == 1 || mBuildingPages)
        return;
    // Replies that wait in the socket are read before any turn is judged:
    // a busy thread must not time out a server whose answer has come. What
    // one slice leaves waits for the next check, and so do new pings.
    if (IsActive()) {
        const bool allRead = UDPServerUDPRead();
        if (mWork < 0 || mBuildingPages || !allRead)
            return;
    }
    try {
        SendPaced();
        const qint64 nowWallMs = WallMs(Now());
        const qint64 timeoutMs = qint64(mTimeoutSeconds) * 1000;
        const qint64 parkMs = ParkAfterMs();
        std::vector<int> inTurn = mInTurn;
        inTurn.insert(inTurn.end(), mParked.begin(), mParked.end());
        for (const int index : inTurn) {
            TTurn& turn = mTurns[size_t(index)];
            if (turn.mStep != TStep::WaitingForAck && turn.mStep != TStep::WaitingForPrint)
                continue;
            if (qAbs(nowWallMs - turn.mStageWallMs) < timeoutMs) {
                Resend(index, nowWallMs);
                if (turn.mStep == TStep::Done) { // the send failed
                    FreePlace(index);
                    FillPlaces();
                    continue;
                }
                // A server whose answer is overdue goes on waiting without
                // its place: master lists are full of dead servers, and each
                // would hold a place for its whole wait. Its retries and its
                // time-out stay as they are.
                if (!turn.mParked && qAbs(nowWallMs - turn.mStageWallMs) >= parkMs) {
                    turn.mParked = true;
                    mInTurn.erase(std::find(mInTurn.begin(), mInTurn.end(), index));
                    mParked.push_back(index);
                    FillPlaces();
                }
                continue;
            }
            EndTurn(index, TOutcome::Offline);
            FreePlace(index);
            FillPlaces();
        }
        if (mWork >= 0 && mDeadlineTimer.isActive())
            mDeadlineTimer.setInterval(mQueued > 0 ? PaceTimerMs : DeadlineTimerMs);
        EndCycleIfDone();
    } catch (const std::exception& error) {
        // Called from the event loop, so nothing may be thrown from here. A
        // failure leaves the rest to the next check or tick.
        emit GeneralError(QString::fromUtf8(error.what()));
    }
}

qint64 TPoller::ParkAfterMs() const
{
    const qint64 firstRetry = std::max<qint64>(qint64(mTimeoutSeconds) * 1000 / ResendParts, 1);
    if (mRoundTrips == 0)
        return firstRetry;
    // Kept in eighths and quarters of a millisecond, as a retransmission
    // timer keeps them.
    const qint64 expected = (mSmoothedEighths / 8) + mVariationQuarters;
    return std::clamp(expected, std::min(ParkFloorMs, firstRetry), firstRetry);
}

void TPoller::NoteRoundTrip(qint64 ms)
{
    ms = std::max<qint64>(ms, 0);
    if (mRoundTrips++ == 0) {
        mSmoothedEighths = ms * 8;
        mVariationQuarters = ms * 2; // half the first reading
        return;
    }
    const qint64 error = ms - mSmoothedEighths / 8;
    mSmoothedEighths += error;                                  // srtt += (r - srtt) / 8
    mVariationQuarters += qAbs(error) - mVariationQuarters / 4; // rttvar += (|r - srtt| - rttvar) / 4
}

void TPoller::EndTurn(int index, TOutcome outcome)
{
    TServer& server = *mServerList[size_t(index)];
    TTurn& turn = mTurns[size_t(index)];
    switch (outcome) {
    case TOutcome::Online:
        break; // the print reply's parser has set the status, stage and time
    case TOutcome::Offline:
        // Without the ack the readings end now; after it, mPing and mPong
        // keep the values of the ack.
        if (turn.mStep == TStep::WaitingForAck) {
            server.mTimeOne.Stop();
            server.mTimeTwo.Stop();
        }
        server.mStatus = statusOffline;
        server.mStage = stageDone;
        server.mLast = Now();
        break;
    case TOutcome::BadHost:
        server.mStatus = statusBadHost;
        server.mStage = stageDone;
        server.mLast = Now();
        break;
    }
    turn.mStep = TStep::Done;
    emit TurnEnded(index);
}

void TPoller::FreePlace(int index)
{
    TTurn& turn = mTurns[size_t(index)];
    const quint64 owned = mOwners.value(turn.mDestination, -1) == index ? turn.mDestination : 0;
    if (!mEarlyPrints.isEmpty())
        mEarlyBytes -= mEarlyPrints.take(index).size();
    turn = TTurn();
    turn.mStep = TStep::Ended;
    if (owned != 0)
        mOwners.remove(owned);
    const auto place = std::find(mInTurn.begin(), mInTurn.end(), index);
    if (place != mInTurn.end())
        mInTurn.erase(place);
    else
        mParked.erase(std::find(mParked.begin(), mParked.end(), index));
    ++mFinished;

    const int count = int(mServerList.size());
    const int before = mWork;
    while (mWork < count - 1 && mTurns[size_t(mWork)].mStep == TStep::Ended)
        ++mWork;
    if (mParallel > 1)
        emit Panel1Changed(Progress(mFinished));
    else if (mWork != before)
        emit Panel1Changed(Progress(mWork + 1));

    if (owned == 0)
        return;
    // The first server in list order that waits for this address and port
    // sends its ping now.
    for (const int waiting : mInTurn) {
        TTurn& next = mTurns[size_t(waiting)];
        if (next.mStep == TStep::WaitingForAddress && next.mDestination == owned) {
            UseAddress(waiting, std::exchange(next.mTarget, TTarget()));
            return;
        }
    }
}

void TPoller::FreePlaceOutsideTick(int index)
{
    // One at a time, the next tick moves on, as it always has.
    if (mParallel == 1)
        return;
    // Called from the event loop, so nothing may be thrown from here. A
    // failure leaves the rest to the next tick.
    try {
        FreePlace(index);
        FillPlaces();
        EndCycleIfDone();
    } catch (const std::exception& error) {
        emit GeneralError(QString::fromUtf8(error.what()));
    }
}

void TPoller::StartLookup(int index, quint64 id, const QString& host)
{
    if (mHooks.Resolve) {
        // The guard makes an answer after the poller is gone harmless.
        mHooks.Resolve(host, [self = QPointer<TPoller>(this), index, id](const QString& address) {
            if (self)
                self->LookupAnswered(index, id, address);
        });
        return;
    }
    // With the poller as context, an answer after its end is never delivered.
    const int hostLookup = QHostInfo::lookupHost(
        host, this, [this, index, id](const QHostInfo& info) { LookupAnswered(index, id, FirstIPv4(info)); });
    TTurn& turn = mTurns[size_t(index)];
    if (turn.mLookup.mId == id) // not answered yet
        turn.mLookup.mHostLookup = hostLookup;
}

void TPoller::LookupAnswered(int index, quint64 id, const QString& address)
{
    // The id is unique and a turn keeps it only while it looks up, so an
    // answer for a turn that has moved on (a stop, a time-out, a second
    // answer, another cycle) finds no match.
    if (id == 0 || mWork < 0 || index < 0 || size_t(index) >= mTurns.size() ||
        mTurns[size_t(index)].mLookup.mId != id)
        return;
    TTurn& turn = mTurns[size_t(index)];
    turn.mLookup = TLookup();
    const TServer& server = *mServerList[size_t(index)];
    // A resolver that hands the name back, or anything but an IPv4 address,
    // has not found an address. The answer becomes a number here, once.
    TTarget found;
    found.Known = address != server.mHost && ReadDottedAddress(address, &found.Address);
    if (turn.mStep == TStep::StartingLookup) {
        turn.mStep = TStep::Resolved;
        turn.mTarget = found;
        return;
    }
    // A late answer: the turn goes on now, the ping goes out at once.
    try {
        UseAddress(index, found);
    } catch (const std::exception& error) {
        // Called from the event loop, so nothing may be thrown from here.
        emit GeneralError(QString::fromUtf8(error.what()));
        return;
    }
    if (turn.mStep == TStep::Done)
        FreePlaceOutsideTick(index);
}

void TPoller::CancelLookup(TTurn& turn)
{
    if (turn.mLookup.mHostLookup >= 0) {
        QHostInfo::abortHostLookup(turn.mLookup.mHostLookup);
        mLookupsAbandoned = true;
    }
    turn.mLookup = TLookup();
}

void TPoller::ClearTurns()
{
    mDeadlineTimer.stop();
    mFindingServers = false;
    mFoundHeld = false;
    mQueued = 0;
    for (const int index : mInTurn)
        CancelLookup(mTurns[size_t(index)]);
    mParked.clear();
    mEarlyPrints = {};
    mEarlyBytes = 0;
    // One per server: let go of, not only emptied, so that nothing of the
    // cycle's turns is held between cycles.
    std::vector<TTurn>().swap(mTurns);
    mInTurn.clear();
    mOwners.clear();
    mNext = 0;
    mFinished = 0;
}
