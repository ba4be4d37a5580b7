#include "poll/Poller.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QPointer>
#include <QUdpSocket>

#include "poll/Datagram.h"
#include "poll/Found.h"
#include "poll/Protocol.h"

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <ctime>
#endif
#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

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

// The key of an IPv4 address and a port; 0 for an address that is not an
// IPv4 text (no reply can come from it).
quint64 Destination(QStringView address, int port)
{
    quint32 value = 0;
    if (port < 0 || port > 65535 || !ReadDottedAddress(address, &value))
        return 0;
    return (quint64(1) << 48) | (quint64(value) << 16) | quint64(port);
}

QHostAddress AddressOf(const QString& text)
{
    quint32 value = 0;
    if (ReadDottedAddress(text, &value))
        return QHostAddress(value);
    return QHostAddress(text);
}

// Dotted decimal of an IPv4 sender, also when the socket reports it as an
// IPv4-mapped IPv6 address.
QString SenderText(const QHostAddress& address)
{
    bool ok = false;
    const quint32 value = address.toIPv4Address(&ok);
    return ok ? QHostAddress(value).toString() : address.toString();
}

QString FirstIPv4(const QHostInfo& info)
{
    for (const QHostAddress& address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address.toString();
    }
    return {};
}

QHostAddress DefaultBindAddress()
{
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            return address;
    }
    return QHostAddress(QHostAddress::AnyIPv4);
}

// Whole seconds between two local times, fraction cut off, compared as the
// wall clock shows them: a daylight-saving jump counts as an hour passed, so
// any wait ends at the next tick. A time never set is infinitely far away.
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

// A local time as the wall clock shows it, in milliseconds, so that two
// readings compare as WholeSecondsApart does. Reckoned once per reading, so
// the fast timer compares plain numbers.
qint64 WallMs(const QDateTime& time)
{
    if (!time.isValid())
        return 0;
    const QDateTime local = time.toLocalTime();
    return QDateTime(local.date(), local.time(), Qt::UTC).toMSecsSinceEpoch();
}

// How long ago the kernel received the datagram read last from the socket,
// in ns, by its receive stamp; 0 where there is none. The first call on a
// socket turns the stamps on (and has none yet).
qint64 WaitedSinceArrival(qintptr socket)
{
#ifdef SIOCGSTAMPNS
    timespec arrival{};
    if (socket < 0 || ::ioctl(int(socket), SIOCGSTAMPNS, &arrival) != 0)
        return 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const qint64 waited =
        (qint64(now.tv_sec) - qint64(arrival.tv_sec)) * 1000000000 + (qint64(now.tv_nsec) - qint64(arrival.tv_nsec));
    // A stamp from the future or from long ago (the clock was set) is no
    // reading.
    return waited > 0 && waited < qint64(60) * 1000000000 ? waited : 0;
#else
    Q_UNUSED(socket);
    return 0;
#endif
}

qint32 Milliseconds(const TStopwatch& watch)
{
    return qint32(std::min<qint64>(watch.ElapsedMs(), std::numeric_limits<qint32>::max()));
}

} // namespace

bool IsIPv4Text(const QString& text)
{
    return ReadDottedAddress(text, nullptr);
}

TPoller::TPoller(QObject* parent) : QObject(parent), mSocket(new QUdpSocket(this))
{
    // Replies are read into a buffer that any datagram fits: asking the
    // system for each datagram's size first would cost a call per reply.
    mReadBuffer.resize(MaxDatagramBytes);
    mWorkTimer.setInterval(TickMs);
    connect(&mWorkTimer, &QTimer::timeout, this, &TPoller::GuardedTick);
    mDeadlineTimer.setTimerType(Qt::PreciseTimer);
    mDeadlineTimer.setInterval(DeadlineTimerMs);
    connect(&mDeadlineTimer, &QTimer::timeout, this, &TPoller::CheckDeadlines);
    connect(mSocket, &QUdpSocket::readyRead, this, &TPoller::UDPServerUDPRead);
    connect(mSocket, &QUdpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        // A failed bind is reported as a listen error and a failed send by
        // the code that sent; what is left are errors of the open listener.
        // (An ICMP port-unreachable for an earlier ping is not reported for
        // an unconnected UDP socket on Linux; that server simply times out.)
        if (mSending || !IsActive())
            return;
        UDPServerUDPException(mSocket->errorString());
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
    mSocket->close();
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
    // Not shared: a port that another socket holds must fail here instead of
    // splitting the replies between two listeners.
    if (!mSocket->bind(address, quint16(port), QAbstractSocket::DontShareAddress)) {
        const QString error = mSocket->errorString();
        mPortInUse = mSocket->error() == QAbstractSocket::AddressInUseError;
        mSocket->close();
        FreeServerList(mServerList);
        if (later)
            later->clear();
        emit LogLine(QStringLiteral("Listen error: %1:%2: %3").arg(address.toString()).arg(port).arg(error));
        return TStartResult::ListenFailed;
    }

    // Turns the kernel's receive stamps on, so the first reply has one.
    WaitedSinceArrival(mSocket->socketDescriptor());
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
    mSocket->close();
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
    if (mHooks.HandOverPages) {
        mBuildingPages = true;
        try {
            mHooks.HandOverPages(mServerList);
        } catch (...) {
            mBuildingPages = false;
            throw;
        }
        return;
    }
    if (!mHooks.BuildPages) {
        // Without a page generator a cycle still ends cleanly: the next
        // cycle polls every server again.
        for (auto& each : mServerList)
            ResetCycleFields(*each);
        CloseCycle(Now());
        return;
    }
    QDateTime last;
    try {
        last = mHooks.BuildPages(mServerList);
    } catch (...) {
        AfterFailedPages();
        throw;
    }
    CloseCycle(last);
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
        UseAddress(index, std::exchange(turn.mAddress, QString()));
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
    if (IsIPv4Text(server.mHost)) {
        UseAddress(index, server.mHost);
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
        turn.mAddress.clear();
        turn.mStep = TStep::Address;
        throw;
    }
    if (turn.mStep == TStep::Resolved)
        UseAddress(index, std::exchange(turn.mAddress, QString()));
    else
        turn.mStep = TStep::LookingUp;
}

void TPoller::UseAddress(int index, QString address)
{
    TServer& server = *mServerList[size_t(index)];
    TTurn& turn = mTurns[size_t(index)];
    turn.mStep = TStep::Address;
    turn.mDestination = 0;
    turn.mAddress.clear();
    if (address.isEmpty()) {
        EndTurn(index, TOutcome::BadHost);
        return;
    }
    const quint64 destination = Destination(address, server.mPort);
    if (destination != 0 && mOwners.contains(destination)) {
        // Replies from there belong to the turn that pinged first.
        turn.mStep = TStep::WaitingForAddress;
        turn.mDestination = destination;
        turn.mAddress = std::move(address);
        return;
    }
    if (!MayPing()) {
        // Its place in the paced start: the address and port are its own
        // already, so a server with the same ones waits behind it.
        turn.mStep = TStep::WaitingToSend;
        turn.mDestination = destination;
        turn.mAddress = std::move(address);
        if (destination != 0)
            mOwners.insert(destination, index);
        ++mQueued;
        return;
    }
    SendPing(index, address, destination);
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
        if (destination != 0 && mOwners.value(destination, -1) == index)
            mOwners.remove(destination);
        turn.mDestination = 0;
        turn.mStep = TStep::Address;
        SendPing(index, std::exchange(turn.mAddress, QString()), destination);
        if (turn.mStep == TStep::Done) { // the send failed
            FreePlace(index);
            FillPlaces();
        }
    }
}

void TPoller::SendPing(int index, const QString& address, quint64 destination)
{
    TServer& server = *mServerList[size_t(index)];
    // The country of the address the ping goes to. An address text is read
    // as decimal here as everywhere, so "010.0.0.1" is 10.0.0.1, never the
    // octal 8.0.0.1 (or no address at all for "08.0.0.1") that a C-library
    // parser would make of it.
    if (mHooks.CountryStep)
        mHooks.CountryStep(server, AddressOf(address).toString());
    server.mAddr = address;
    server.mStage = stageAck;
    TTurn& turn = mTurns[size_t(index)];
    turn.mStep = TStep::WaitingForAck;
    if (destination != 0) {
        turn.mDestination = destination;
        mOwners.insert(destination, index);
        mPinged.insert(destination);
    }
    if (mPings < mParallel)
        ++mPings;
    server.mTimeTwo.Start();
    if (!Send(TCommands::Get().mCommandPing, server.mAddr, server.mPort)) {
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
        if (!Send(TCommands::Get().mCommandStatus, server.mAddr, server.mPort)) {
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
        const bool sent = Send(TCommands::Get().mCommandPing, server.mAddr, server.mPort);
        server.mTimeOne.Start();
        if (!sent) {
            EndTurn(index, TOutcome::Offline);
            return;
        }
        // The status request went with the ping: it goes again with it,
        // unless its print reply has come already and waits for the ack.
        if (turn.mStatusSent && !mEarlyPrints.contains(index) &&
            !Send(TCommands::Get().mCommandStatus, server.mAddr, server.mPort))
            EndTurn(index, TOutcome::Offline);
    } else if (turn.mStep == TStep::WaitingForPrint) {
        if (!Send(TCommands::Get().mCommandStatus, server.mAddr, server.mPort))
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
    if (IsActive() && mSocket->hasPendingDatagrams()) {
        UDPServerUDPRead();
        if (mWork < 0 || mBuildingPages || (IsActive() && mSocket->hasPendingDatagrams()))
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

void TPoller::EndCycleIfDone()
{
    if (mParallel > 1 && mWork >= 0 && !mBuildingPages && !FoundWait() &&
        mFinished == int(mServerList.size()))
        EndCycle();
}

void TPoller::AskReceiveBuffer()
{
    const int wanted = mParallel * ReceiveBufferPerTurn;
    if (wanted <= mReceiveBufferAsked)
        return;
    mReceiveBufferAsked = wanted;
    const int given = [this, wanted] {
#ifdef Q_OS_UNIX
        const int fd = int(mSocket->socketDescriptor());
        int have = 0;
        socklen_t size = sizeof have;
        if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &size) == 0 && have >= wanted)
            return have;
#ifdef SO_RCVBUFFORCE
        // Past the system's limit where the program may (as root); else
        // within it, below.
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
#endif
            if (fd >= 0)
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
        have = 0;
        size = sizeof have;
        // Linux reports twice the value set, its bookkeeping included, and
        // caps what it sets at net.core.rmem_max.
        if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &size) == 0)
            return have;
        return 0;
#else
        mSocket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, wanted);
        return mSocket->socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
#endif
    }();
    if (given < wanted && !mReceiveBufferLogged) {
        mReceiveBufferLogged = true;
        emit LogLine(QStringLiteral("Receive buffer: %1 bytes asked, %2 given; answers may be lost "
                                    "(the system's limit is net.core.rmem_max)")
                         .arg(wanted)
                         .arg(given));
    }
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
            UseAddress(waiting, std::exchange(next.mAddress, QString()));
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

void TPoller::HandleReply(const QByteArray& datagram, const QString& addr, int port, qint64 waitedNs)
{
    const quint64 destination = Destination(addr, port);
    const auto owner = mWork < 0 ? mOwners.constEnd() : mOwners.constFind(destination);
    if (owner == mOwners.constEnd()) {
        // From a server pinged before whose turn has ended: an answer that
        // came too late.
        if (mPinged.contains(destination))
            ++mLateReplies;
        return;
    }
    const int index = owner.value();
    TServer& server = *mServerList[size_t(index)];
    // The address as written must match too: "127.000.000.001" is pinged at
    // 127.0.0.1 but never takes its replies.
    if (server.mAddr.isEmpty() || addr != server.mAddr || port != server.mPort)
        return;

    const TCommands& commands = TCommands::Get();
    TTurn& turn = mTurns[size_t(index)];
    switch (turn.mStep) {
    case TStep::WaitingForAck: {
        if (!datagram.startsWith(commands.mCommandAck)) {
            // The status request went with the ping, and its print reply came
            // first: it waits for the ack, and is read only once that has
            // come. Without the ack the server ends Offline at the time-out,
            // and the print is never read.
            // What is held at once stays within the receive buffer's
            // budget, however many servers answer so (a server that sends
            // large prints and never an ack): past it the print is dropped,
            // and the next ping asks for it again.
            if (turn.mStatusSent && datagram.startsWith(commands.mCommandPrint) &&
                !mEarlyPrints.contains(index) &&
                mEarlyBytes + datagram.size() <= qint64(mParallel) * ReceiveBufferPerTurn) {
                mEarlyPrints.insert(index, datagram);
                mEarlyBytes += datagram.size();
            }
            return;
        }
        // Stopped first, at the ack's arrival, so that the readings end when
        // it came and not when this thread got to it.
        server.mTimeOne.Stop(waitedNs);
        server.mTimeTwo.Stop(waitedNs);
        server.mPing = Milliseconds(server.mTimeOne);
        server.mPong = Milliseconds(server.mTimeTwo);
        if (mParallel > 1)
            NoteRoundTrip(server.mPing);
        const QByteArray early = mEarlyPrints.isEmpty() ? QByteArray() : mEarlyPrints.take(index);
        mEarlyBytes -= early.size();
        if (!turn.mStatusSent && !Send(commands.mCommandStatus, addr, port)) {
            EndTurn(index, TOutcome::Offline);
            FreePlaceOutsideTick(index);
            return;
        }
        server.mStage = stagePrint;
        turn.mStep = TStep::WaitingForPrint;
        server.mLast = Now();
        turn.mStageWallMs = WallMs(server.mLast);
        turn.mResends = 0;
        if (!early.isEmpty()) {
            ParsePrintReply(server, early, server.mLast);
            EndTurn(index, TOutcome::Online);
            FreePlaceOutsideTick(index);
        }
        break;
    }
    case TStep::WaitingForPrint:
        if (!datagram.startsWith(commands.mCommandPrint))
            return;
        ParsePrintReply(server, datagram, Now());
        EndTurn(index, TOutcome::Online);
        FreePlaceOutsideTick(index);
        break;
    default:
        break; // done: a repeated reply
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
    // A resolver that hands the name back has not found an address.
    QString found = address == server.mHost ? QString() : address;
    if (turn.mStep == TStep::StartingLookup) {
        turn.mStep = TStep::Resolved;
        turn.mAddress = std::move(found);
        return;
    }
    // A late answer: the turn goes on now, the ping goes out at once.
    try {
        UseAddress(index, std::move(found));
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
    mEarlyPrints.clear();
    mEarlyBytes = 0;
    mTurns.clear();
    mInTurn.clear();
    mOwners.clear();
    mNext = 0;
    mFinished = 0;
}

bool TPoller::IsActive() const
{
    return mSocket->state() == QAbstractSocket::BoundState;
}

quint16 TPoller::LocalPort() const
{
    return mSocket->localPort();
}

QHostAddress TPoller::LocalAddress() const
{
    return mSocket->localAddress();
}

void TPoller::UDPServerUDPRead()
{
    // A stream of replies never holds the thread for long: after a slice
    // the rest waits for the next pass of the event loop, behind whatever
    // else is due (the replies carry their arrival time, so no ping grows).
    constexpr qint64 SliceMs = 8;
    QElapsedTimer slice;
    slice.start();
    while (IsActive() && mSocket->hasPendingDatagrams()) {
        if (slice.elapsed() >= SliceMs) {
            if (!std::exchange(mReadQueued, true))
                QTimer::singleShot(0, this, [this] {
                    mReadQueued = false;
                    UDPServerUDPRead();
                });
            return;
        }
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size = mSocket->readDatagram(mReadBuffer.data(), mReadBuffer.size(), &sender, &senderPort);
        if (size < 0)
            break; // the error itself arrives through errorOccurred
        const qint64 waited = WaitedSinceArrival(mSocket->socketDescriptor());
        try {
            HandleReply(mReadBuffer.first(size), SenderText(sender), senderPort, waited);
        } catch (const std::exception& error) {
            UDPServerUDPException(QString::fromUtf8(error.what()));
        }
    }
}

void TPoller::UDPServerUDPException(const QString& message)
{
    emit LogLine(QStringLiteral("Server error: ") + message);
    if (mHooks.StopOnError && mHooks.StopOnError() && IsActive()) {
        // Queued: the stop runs after this notification has returned, and
        // only if polling still runs then (a stop in between must not turn
        // into a start).
        QTimer::singleShot(0, this, [this] {
            if (IsActive())
                emit StopRequested();
        });
    }
}

bool TPoller::Send(const QByteArray& bytes, const QString& addr, int port)
{
    QString reason;
    quint32 value = 0;
    mSending = true;
    if (port >= 0 && port <= 65535 && ReadDottedAddress(addr, &value)) {
        reason = SendDatagram(*mSocket, bytes, value, quint16(port));
    } else if (mSocket->writeDatagram(bytes, AddressOf(addr), quint16(port)) != bytes.size()) {
        reason = mSocket->errorString();
    }
    mSending = false;
    if (reason.isEmpty()) {
        if (!mSendFailing.isEmpty())
            mSendFailing.remove(Destination(addr, port));
        return true;
    }
    // Told once while sends there keep failing; the server counts offline.
    if (!std::exchange(mSendFailing[Destination(addr, port)], true))
        emit LogLine(
            QStringLiteral("Send error: %1:%2: %3 (counted offline)").arg(addr).arg(port).arg(reason));
    return false;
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
