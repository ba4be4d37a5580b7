// The poll cycle's course: the start and the stop of polling, the tick, the
// beginning and the end of a cycle, the pages of a finished one (built here
// or handed over), and the servers found by masters that join a running
// cycle. A server's turn is in PollerTurns.cpp, the socket in
// PollerReplies.cpp.

#include "poll/Poller.h"

#include <QHostInfo>
#include <QNetworkInterface>

#include "poll/DatagramPort.h"
#include "poll/Found.h"
#include "poll/PollerParts.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

using namespace PollerParts;

namespace {

QHostAddress DefaultBindAddress()
{
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            return address;
    }
    return QHostAddress(QHostAddress::AnyIPv4);
}

} // namespace

namespace PollerParts {

qint64 WholeSecondsApart(const QDateTime& a, const QDateTime& b)
{
    if (!a.isValid() || !b.isValid())
        return std::numeric_limits<qint64>::max();
    const QDateTime localA = a.toLocalTime();
    const QDateTime localB = b.toLocalTime();
    const QDateTime wallA(localA.date(), localA.time(), Qt::UTC);
    const QDateTime wallB(localB.date(), localB.time(), Qt::UTC);
    return qAbs(wallA.msecsTo(wallB)) / 1000;
}

qint64 WallMs(const QDateTime& time)
{
    if (!time.isValid())
        return 0;
    const QDateTime local = time.toLocalTime();
    return QDateTime(local.date(), local.time(), Qt::UTC).toMSecsSinceEpoch();
}

} // namespace PollerParts

bool IsIPv4Text(const QString& text)
{
    return ReadDottedAddress(text, nullptr);
}

TPoller::TPoller(QObject* parent) : QObject(parent), mSocket(new TDatagramPort(this))
{
    // Any reply is read whole (a full server's print reply is longer than
    // the master listener's datagrams), and each carries the kernel's
    // receive stamp, so that the ping ends at its arrival.
    mSocket->SetMaxBytes(TDatagramPort::LargestBytes);
    mSocket->SetArrivalStamps(true);
    mWorkTimer.setInterval(TickMs);
    connect(&mWorkTimer, &QTimer::timeout, this, &TPoller::GuardedTick);
    mDeadlineTimer.setTimerType(Qt::PreciseTimer);
    mDeadlineTimer.setInterval(DeadlineTimerMs);
    connect(&mDeadlineTimer, &QTimer::timeout, this, &TPoller::CheckDeadlines);
    connect(mSocket, &TDatagramPort::Readable, this, [this] { UDPServerUDPRead(); });
    // A failed bind is reported as a listen error and a failed send by the
    // code that sent; what is left are refused reads of the open listener.
    // (An ICMP port-unreachable for an earlier ping is not reported for an
    // unconnected UDP socket on Linux; that server simply times out.)
    connect(mSocket, &TDatagramPort::Failed, this, [this](const QString& reason) {
        if (IsActive())
            UDPServerUDPException(reason);
    });
}

void TPoller::GuardedTick()
{
    // A failed tick leaves the cycle where it stood, so the next tick tries
    // the same step again.
    try {
        WorkTimerTimer();
    } catch (const std::exception& error) {
        emit GeneralError(QString::fromUtf8(error.what()));
    }
}

TPoller::~TPoller()
{
    mWorkTimer.stop();
    mWork = -1;
    ClearTurns();
    mSocket->Close();
    FreeServerList(mServerList);
}

void TPoller::SetHooks(TPollHooks hooks)
{
    mHooks = std::move(hooks);
}

void TPoller::SetBindAddress(const QHostAddress& address)
{
    mBindAddress = address;
    mBindAddressSet = true;
}

void TPoller::SetTimerEnabled(bool enabled)
{
    mTimerEnabled = enabled;
    if (!enabled) {
        mWorkTimer.stop();
        mDeadlineTimer.stop();
    } else if (IsActive()) {
        mWorkTimer.start();
        if (mWork != -1 && mParallel > 1)
            mDeadlineTimer.start();
    }
}

TPoller::TStartResult TPoller::StartPolling(const QStringList& serverLines, int port, bool mayFind,
                                            std::vector<TListedServer>* later)
{
    mDropped.clear();
    mPortInUse = false;
    if (later)
        later->clear();
    if (serverLines.isEmpty() && !mayFind)
        return TStartResult::NoServers;
    if (later) {
        *later = ListServerLines(serverLines, mServerList, &mDropped);
        if (later->empty() && !mayFind)
            return TStartResult::NoServers;
        mListed = later->size();
    } else {
        BuildServerList(serverLines, mServerList, &mDropped);
        if (mServerList.empty() && !mayFind)
            return TStartResult::NoServers;
        mListed = mServerList.size();
    }
    mMayFind = mayFind;
    mPinged.clear();
    mLateReplies = 0;
    mSendFailing.clear();

    const QHostAddress address = mBindAddressSet ? mBindAddress : DefaultBindAddress();
    QString error;
    if (!Listen(address, port, &error)) {
        FreeServerList(mServerList);
        if (later)
            later->clear();
        emit LogLine(QStringLiteral("Listen error: %1:%2: %3").arg(address.toString()).arg(port).arg(error));
        return TStartResult::ListenFailed;
    }

    mWork = -1;
    mLast = Now().addMSecs(-qint64(IntervalMinutes()) * 60000);
    emit Panel0Changed(QStringLiteral("Next: 0 sec"));
    emit Panel1Changed(Progress(0));
    if (mTimerEnabled)
        mWorkTimer.start();
    if (ParallelTurns() > 1) {
        // Several at once: the first cycle begins at the first tick, which
        // comes at once instead of a second later, so the first requests go
        // out as polling starts. One at a time keeps its tick-for-tick pace
        // from the start.
        mLast = QDateTime();
        if (mTimerEnabled)
            QTimer::singleShot(0, this, [this] {
                if (IsActive() && mWork == -1 && !mLast.isValid())
                    GuardedTick();
            });
    }
    return TStartResult::Started;
}

void TPoller::TakeServerList(TServerList&& servers)
{
    if (mWork != -1)
        return; // a cycle runs on the list it has
    FreeServerList(mServerList);
    mServerList = std::move(servers);
    mListed = mServerList.size();
    emit Panel1Changed(Progress(0));
}

void TPoller::StopPolling()
{
    mWorkTimer.stop();
    // Before the listener closes, so that nothing more is taken as a reply
    // and a lookup that answers later finds no turn.
    mWork = -1;
    mBuildingPages = false;
    ClearTurns();
    mSocket->Close();
    mListed = 0;
    mMayFind = false;
    mSoon = false;
    emit CycleEnded();
    FreeServerList(mServerList);
    emit Panel0Changed(QStringLiteral("Idle"));
    emit Panel1Changed(QStringLiteral("0 / 0"));
    emit TrayHintChanged(QStringLiteral("Idle"));
}

void TPoller::WorkTimerTimer()
{
    if ((mServerList.empty() && !(mMayFind && IsActive())) || mBuildingPages)
        return; // not polling, or every turn is over and the pages are being written

    if (mWork == -1) {
        const qint64 elapsed = WholeSecondsApart(Now(), mLast);
        const qint64 interval = qint64(IntervalMinutes()) * 60;
        if (elapsed <= interval && !mSoon) {
            const QString text = QStringLiteral("Next: %1 sec").arg(interval - elapsed);
            emit Panel0Changed(text);
            emit TrayHintChanged(text);
            return;
        }
        if (mHooks.MayBeginCycle && !mHooks.MayBeginCycle())
            return;
        BeginCycle();
    }
    if (mParallel > 1)
        SendPaced();

    // A copy: a server that gets its turn during this tick has its first
    // step at the next tick (one at a time) or has had it already (several
    // at once). The turns waiting without a place take their steps too.
    std::vector<int> inTurn = mInTurn;
    inTurn.insert(inTurn.end(), mParked.begin(), mParked.end());
    for (const int index : inTurn) {
        if (mTurns[size_t(index)].mStep == TStep::Ended)
            continue;
        Step(index);
        if (mTurns[size_t(index)].mStep == TStep::Done) {
            FreePlace(index);
            FillPlaces();
        }
    }
    FillPlaces();

    // An exception of the page generator leaves the cycle open with every
    // turn over, so the next tick runs the generator again.
    if (mFinished == int(mServerList.size()) && !FoundWait())
        EndCycle();
}

void TPoller::PollSoon()
{
    mSoon = true;
}

void TPoller::BeginCycle()
{
    mSoon = false;
    const int count = int(mServerList.size());
    mParallel = ParallelTurns();
    mTimeoutSeconds = mHooks.Timeout
                          ? std::clamp(mHooks.Timeout(), MinTimeoutSeconds, MaxTimeoutSeconds)
                          : DefaultTimeoutSeconds;
    mPings = 0;
    mQueued = 0;
    mRoundTrips = 0;
    mSmoothedEighths = 0;
    mVariationQuarters = 0;
    mEarlyPrints.clear();
    mEarlyBytes = 0;
    mPaceClock.start();
    if (mParallel > 1) {
        AskReceiveBuffer();
        if (mTimerEnabled)
            mDeadlineTimer.start(PaceTimerMs);
    }
    mTurns.assign(size_t(count), TTurn());
    mInTurn.clear();
    mInTurn.reserve(size_t(mParallel));
    mOwners.clear();
    mOwners.reserve(mParallel);
    mNext = 0;
    mFinished = 0;
    mWork = 0;
    emit Panel1Changed(Progress(mParallel == 1 ? 1 : 0));
    emit CycleStarted();
    // The found servers wait for this cycle's answer, which may change them.
    mFindingServers = bool(mHooks.FindServers);
    mFoundHeld = false;
    if (mFindingServers)
        mHooks.FindServers();
    FillPlaces();
}

void TPoller::BeginHeldCycle()
{
    if (!mTimerEnabled || ParallelTurns() <= 1)
        return;
    QTimer::singleShot(0, this, [this] {
        if (IsActive() && mWork == -1 && !mLast.isValid())
            GuardedTick();
    });
}

TMergeResult TPoller::ServersFound(const std::vector<TFoundServer>& found, const TExcludeList& exclude,
                                   int maxServers)
{
    if (mWork < 0 || !mFindingServers || mBuildingPages)
        return {};
    // None of the found servers has had its turn yet, so their part of the
    // list may change; the listed ones keep their places and turns.
    const TMergeResult result = MergeFound(mServerList, mListed, found, exclude, maxServers, Now().toSecsSinceEpoch());
    mFindingServers = false;
    mTurns.resize(mServerList.size());
    for (size_t i = mListed; i < mTurns.size(); ++i)
        mTurns[i] = TTurn();
    if (result.Changed && mHooks.ServersChanged)
        mFoundHeld = mHooks.ServersChanged(mServerList, result.FirstNew);
    if (result.Changed)
        emit Panel1Changed(Progress(mParallel == 1 ? mWork + 1 : mFinished));
    if (mFoundHeld)
        return result;
    try {
        FillPlaces();
        EndCycleIfDone();
    } catch (const std::exception& error) {
        emit GeneralError(QString::fromUtf8(error.what()));
    }
    return result;
}

void TPoller::FoundServersReady()
{
    if (!std::exchange(mFoundHeld, false) || mWork < 0)
        return;
    try {
        FillPlaces();
        EndCycleIfDone();
    } catch (const std::exception& error) {
        emit GeneralError(QString::fromUtf8(error.what()));
    }
}

void TPoller::EndCycle()
{
    mBuildingPages = true;
    if (!mHooks.HandOverPages) {
        // Without a page writer a cycle still ends cleanly: the next cycle
        // polls every server again.
        for (auto& each : mServerList)
            ResetCycleFields(*each);
        PagesBuilt(Now());
        return;
    }
    try {
        mHooks.HandOverPages(mServerList);
    } catch (...) {
        mBuildingPages = false;
        throw;
    }
}

void TPoller::PagesBuilt(const QDateTime& last)
{
    if (!std::exchange(mBuildingPages, false))
        return;
    CloseCycle(last);
}

void TPoller::PagesFailed(const QString& message)
{
    if (!std::exchange(mBuildingPages, false))
        return;
    AfterFailedPages();
    emit GeneralError(message);
}

void TPoller::CloseCycle(const QDateTime& last)
{
    mLast = last;
    mWork = -1;
    ClearTurns();
    emit Panel1Changed(Progress(0));
    emit CycleEnded();
}

void TPoller::AfterFailedPages()
{
    // A failure after every server was written and reset (the main
    // template) leaves the last server with no result: it is polled again
    // before the pages are built again. A failure before (the item or page
    // template) touched no server, and the next tick builds again at once.
    if (!mServerList.empty() && mServerList.back()->mStage == stageNone)
        RepollLast();
}

void TPoller::RepollLast()
{
    const int index = int(mServerList.size()) - 1;
    mTurns[size_t(index)] = TTurn();
    mInTurn.push_back(index);
    --mFinished;
    mWork = index;
}

void TPoller::EndCycleIfDone()
{
    if (mParallel > 1 && mWork >= 0 && !mBuildingPages && !FoundWait() &&
        mFinished == int(mServerList.size()))
        EndCycle();
}

bool TPoller::IsActive() const
{
    return mSocket->IsOpen();
}

quint16 TPoller::LocalPort() const
{
    return mSocket->LocalPort();
}

QHostAddress TPoller::LocalAddress() const
{
    return mSocket->IsOpen() ? QHostAddress(mSocket->LocalAddress()) : QHostAddress();
}

QDateTime TPoller::Now() const
{
    return mHooks.Now ? mHooks.Now() : QDateTime::currentDateTime();
}

int TPoller::IntervalMinutes() const
{
    return mHooks.IntervalMinutes ? mHooks.IntervalMinutes() : DefaultIntervalMinutes;
}

int TPoller::ParallelTurns() const
{
    return mHooks.Parallel ? std::clamp(mHooks.Parallel(), 1, MaxParallel) : 1;
}

QString TPoller::Progress(int position) const
{
    // Before a start's servers are made, the count of the lines.
    return QStringLiteral("%1 / %2").arg(position).arg(qsizetype(std::max(mServerList.size(), mListed)));
}
