#include "poll/Poller.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QPointer>
#include <QScopeGuard>
#include <QUdpSocket>

#include "poll/Protocol.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

// A reply or a lookup answer that has not come within this many whole
// seconds ends the turn.
constexpr qint64 ReplyTimeoutSeconds = 30;
constexpr int TickMs = 1000;
constexpr int DefaultIntervalMinutes = 5;

// The four numbers of an IPv4 text, read as decimal: "010" is ten, never
// octal eight as the C library would read it.
bool ParseIPv4Text(const QString& text, quint32* address)
{
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4)
        return false;
    quint32 value = 0;
    for (const QString& part : parts) {
        if (part.isEmpty())
            return false;
        quint32 number = 0;
        for (const QChar c : part) {
            if (c < u'0' || c > u'9')
                return false;
            number = number * 10 + (c.unicode() - u'0');
            if (number > 255)
                return false;
        }
        value = (value << 8) | number;
    }
    if (address)
        *address = value;
    return true;
}

QHostAddress AddressOf(const QString& text)
{
    quint32 value = 0;
    if (ParseIPv4Text(text, &value))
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

qint32 Milliseconds(const TStopwatch& watch)
{
    return qint32(std::min<qint64>(watch.ElapsedMs(), std::numeric_limits<qint32>::max()));
}

} // namespace

bool IsIPv4Text(const QString& text)
{
    return ParseIPv4Text(text, nullptr);
}

TPoller::TPoller(QObject* parent) : QObject(parent), mSocket(new QUdpSocket(this))
{
    mWorkTimer.setInterval(TickMs);
    connect(&mWorkTimer, &QTimer::timeout, this, [this] {
        // A failed tick leaves the cycle where it stood, so the next tick
        // tries the same step again.
        try {
            WorkTimerTimer();
        } catch (const std::exception& error) {
            emit GeneralError(QString::fromUtf8(error.what()));
        }
    });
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

TPoller::~TPoller()
{
    mWorkTimer.stop();
    CancelLookup();
    mWork = -1;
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
    if (!enabled)
        mWorkTimer.stop();
    else if (IsActive())
        mWorkTimer.start();
}

TPoller::TStartResult TPoller::StartPolling(const QStringList& serverLines, int port)
{
    if (serverLines.isEmpty())
        return TStartResult::NoServers;
    BuildServerList(serverLines, mServerList);
    if (mServerList.empty())
        return TStartResult::NoServers;

    const QHostAddress address = mBindAddressSet ? mBindAddress : DefaultBindAddress();
    // Not shared: a port that another socket holds must fail here instead of
    // splitting the replies between two listeners.
    if (!mSocket->bind(address, quint16(port), QAbstractSocket::DontShareAddress)) {
        const QString error = mSocket->errorString();
        mSocket->close();
        FreeServerList(mServerList);
        emit LogLine(QStringLiteral("Listen error: ") + error);
        return TStartResult::ListenFailed;
    }

    mWork = -1;
    mLast = Now().addMSecs(-qint64(IntervalMinutes()) * 60000);
    emit Panel0Changed(QStringLiteral("Next: 0 sec"));
    emit Panel1Changed(Progress(0));
    if (mTimerEnabled)
        mWorkTimer.start();
    return TStartResult::Started;
}

void TPoller::StopPolling()
{
    mWorkTimer.stop();
    // Before the listener closes, so that nothing more is taken as a reply
    // and a lookup that answers later finds no turn.
    mWork = -1;
    CancelLookup();
    mSocket->close();
    emit CycleEnded();
    FreeServerList(mServerList);
    emit Panel0Changed(QStringLiteral("Idle"));
    emit Panel1Changed(QStringLiteral("0 / 0"));
    emit TrayHintChanged(QStringLiteral("Idle"));
}

void TPoller::WorkTimerTimer()
{
    if (mServerList.empty())
        return; // not polling

    if (mWork == -1) {
        const qint64 elapsed = WholeSecondsApart(Now(), mLast);
        const qint64 interval = qint64(IntervalMinutes()) * 60;
        if (elapsed <= interval) {
            const QString text = QStringLiteral("Next: %1 sec").arg(interval - elapsed);
            emit Panel0Changed(text);
            emit TrayHintChanged(text);
            return;
        }
        mWork = 0;
        emit Panel1Changed(Progress(1));
        emit CycleStarted();
    }

    TServer& server = *mServerList.at(size_t(mWork));
    switch (server.mStage) {
    case stageNone:
        if (mLookup != 0) {
            if (WholeSecondsApart(Now(), mLookupStart) < ReplyTimeoutSeconds)
                return;
            // No answer in time: the host counts as not found.
            CancelLookup();
            UseAddress(server, QString());
            break;
        }
        if (!AddressStep(server))
            return;
        break;
    case stageAck:
        if (WholeSecondsApart(Now(), server.mLast) < ReplyTimeoutSeconds)
            return;
        server.mTimeOne.Stop();
        server.mTimeTwo.Stop();
        server.mStatus = statusOffline;
        server.mStage = stageDone;
        server.mLast = Now();
        break;
    case stagePrint:
        if (WholeSecondsApart(Now(), server.mLast) < ReplyTimeoutSeconds)
            return;
        server.mStatus = statusOffline;
        server.mStage = stageDone;
        server.mLast = Now();
        break;
    case stageDone:
        break;
    }

    const int count = int(mServerList.size());
    if (mWork < count - 1) {
        ++mWork;
        emit Panel1Changed(Progress(mWork + 1));
        return;
    }

    // An exception of the page generator leaves the cycle open on its last
    // server, so the next tick runs the generator again.
    if (mHooks.BuildPages) {
        mLast = mHooks.BuildPages(mServerList);
    } else {
        // Without a page generator a cycle still ends cleanly: the next
        // cycle polls every server again.
        for (auto& each : mServerList)
            ResetCycleFields(*each);
        mLast = Now();
    }
    mWork = -1;
    emit Panel1Changed(Progress(0));
    emit CycleEnded();
}

void TPoller::HandleReply(const QByteArray& datagram, const QString& addr, int port)
{
    if (mWork < 0 || size_t(mWork) >= mServerList.size())
        return;
    TServer& server = *mServerList.at(size_t(mWork));
    if (server.mAddr.isEmpty() || addr != server.mAddr || port != server.mPort)
        return;

    const TCommands& commands = TCommands::Get();
    switch (server.mStage) {
    case stageAck:
        if (!datagram.startsWith(commands.mCommandAck))
            return;
        // Stopped first, so that the readings end when the ack is handled.
        server.mTimeOne.Stop();
        server.mTimeTwo.Stop();
        server.mPing = Milliseconds(server.mTimeOne);
        server.mPong = Milliseconds(server.mTimeTwo);
        Send(commands.mCommandStatus, addr, port);
        server.mStage = stagePrint;
        server.mLast = Now();
        break;
    case stagePrint:
        if (!datagram.startsWith(commands.mCommandPrint))
            return;
        ParsePrintReply(server, datagram, Now());
        break;
    case stageNone:
    case stageDone:
        break;
    }
}

bool TPoller::AddressStep(TServer& server)
{
    if (IsIPv4Text(server.mHost))
        return UseAddress(server, server.mHost);

    const quint64 id = ++mLookupSerial;
    mLookup = id;
    mLookupStart = Now();
    // A resolver that answers at once lets the turn go on in this tick,
    // exactly as a blocking lookup would.
    mInlineLookup = id;
    mInlineAnswered = false;
    {
        const auto inlineDone = qScopeGuard([this] { mInlineLookup = 0; });
        try {
            StartLookup(id, server.mHost);
        } catch (...) {
            // A resolver that fails leaves the address step to the next tick.
            if (mLookup == id)
                CancelLookup();
            throw;
        }
    }
    if (!mInlineAnswered)
        return false;
    mInlineAnswered = false;
    return UseAddress(server, std::exchange(mInlineAddress, QString()));
}

bool TPoller::UseAddress(TServer& server, const QString& address)
{
    if (address.isEmpty()) {
        server.mStatus = statusBadHost;
        server.mStage = stageDone;
        server.mLast = Now();
        return true;
    }
    // The country of the address the ping goes to. An address text is read
    // as decimal here as everywhere, so "010.0.0.1" is 10.0.0.1, never the
    // octal 8.0.0.1 (or no address at all for "08.0.0.1") that a C-library
    // parser would make of it.
    if (mHooks.CountryStep)
        mHooks.CountryStep(server, AddressOf(address).toString());
    server.mAddr = address;
    server.mStage = stageAck;
    server.mTimeTwo.Start();
    Send(TCommands::Get().mCommandPing, server.mAddr, server.mPort);
    server.mTimeOne.Start();
    server.mLast = Now();
    return false;
}

void TPoller::StartLookup(quint64 id, const QString& host)
{
    if (mHooks.Resolve) {
        // The guard makes an answer after the poller is gone harmless.
        mHooks.Resolve(host, [self = QPointer<TPoller>(this), id](const QString& address) {
            if (self)
                self->LookupAnswered(id, address);
        });
        return;
    }
    // With the poller as context, an answer after its end is never delivered.
    const int hostLookup = QHostInfo::lookupHost(host, this, [this, id](const QHostInfo& info) {
        LookupAnswered(id, FirstIPv4(info));
    });
    if (mLookup == id) // not answered yet
        mHostLookup = hostLookup;
}

void TPoller::LookupAnswered(quint64 id, const QString& address)
{
    if (id == 0 || id != mLookup || mWork < 0 || size_t(mWork) >= mServerList.size())
        return; // the turn has moved on: a stop, a time-out, or a second answer
    mLookup = 0;
    mHostLookup = -1;
    TServer& server = *mServerList.at(size_t(mWork));
    // A resolver that hands the name back has not found an address.
    const QString found = address == server.mHost ? QString() : address;
    if (id == mInlineLookup) {
        mInlineAnswered = true;
        mInlineAddress = found;
        return;
    }
    // A late answer: the turn goes on now, the ping goes out at once.
    // Called from the event loop, so nothing may be thrown from here.
    try {
        UseAddress(server, found);
    } catch (const std::exception& error) {
        emit GeneralError(QString::fromUtf8(error.what()));
    }
}

void TPoller::CancelLookup()
{
    if (mHostLookup >= 0)
        QHostInfo::abortHostLookup(mHostLookup);
    mHostLookup = -1;
    mLookup = 0;
}

bool TPoller::IsActive() const
{
    return mSocket->state() == QAbstractSocket::BoundState;
}

quint16 TPoller::LocalPort() const
{
    return mSocket->localPort();
}

void TPoller::UDPServerUDPRead()
{
    while (IsActive() && mSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = mSocket->receiveDatagram();
        if (!datagram.isValid())
            break; // the error itself arrives through errorOccurred
        if (mWork == -1)
            continue;
        try {
            HandleReply(datagram.data(), SenderText(datagram.senderAddress()), datagram.senderPort());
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

void TPoller::Send(const QByteArray& bytes, const QString& addr, int port)
{
    mSending = true;
    const qint64 written = mSocket->writeDatagram(bytes, AddressOf(addr), quint16(port));
    mSending = false;
    if (written != bytes.size())
        throw std::runtime_error(mSocket->errorString().toStdString());
}

QDateTime TPoller::Now() const
{
    return mHooks.Now ? mHooks.Now() : QDateTime::currentDateTime();
}

int TPoller::IntervalMinutes() const
{
    return mHooks.IntervalMinutes ? mHooks.IntervalMinutes() : DefaultIntervalMinutes;
}

QString TPoller::Progress(int position) const
{
    return QStringLiteral("%1 / %2").arg(position).arg(qsizetype(mServerList.size()));
}
