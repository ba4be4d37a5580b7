#include "poll/MasterClient.h"

#include "poll/Datagram.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QPointer>
#include <QUdpSocket>

#include <utility>

namespace {

constexpr int CheckMs = 50;
// Datagrams read in one pass of the event loop: a master that streams never
// holds the thread, the rest waits for the next pass.
constexpr int SliceDatagrams = 256;
constexpr qsizetype MaxDatagramBytes = 65536; // more than UDP carries

QString FirstIPv4(const QHostInfo& info)
{
    for (const QHostAddress& address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address.toString();
    }
    return {};
}

const QByteArray QueryPacket = QByteArrayLiteral("query\n");

} // namespace

TMasterClient::TMasterClient(QObject* parent) : QObject(parent), mSocket(new QUdpSocket(this))
{
    mReadBuffer.resize(MaxDatagramBytes);
    mTimer.setInterval(CheckMs);
    connect(&mTimer, &QTimer::timeout, this, &TMasterClient::Check);
    connect(mSocket, &QUdpSocket::readyRead, this, &TMasterClient::Read);
}

TMasterClient::~TMasterClient() = default;

QDateTime TMasterClient::Now() const
{
    return mHooks.Now ? mHooks.Now() : QDateTime::currentDateTime();
}

void TMasterClient::Query(const QStringList& lines, int timeoutSeconds)
{
    Abort();
    mRunning = true;
    mTimeoutSeconds = timeoutSeconds;
    mStarted = Now();
    for (const QString& line : lines) {
        QString host;
        int port = 0;
        if (!ReadMasterLine(line, &host, &port))
            continue;
        const QString name = host + u':' + QString::number(port);
        if (mRound.contains(name))
            continue;
        mRound << name;
        TMaster& master = mKnown[name];
        master.Host = host;
        master.Port = port;
        master.Name = name;
        master.Address = 0;
        master.Done = false;
        master.Answered = false;
        master.Answer = TMasterAnswer();
    }
    if (!mRound.isEmpty())
        mLocal = mHooks.LocalNetworks ? mHooks.LocalNetworks() : TLocalNetworks::OfThisMachine();
    if (!mRound.isEmpty() && mSocket->state() != QAbstractSocket::BoundState &&
        !mSocket->bind(mBindAddress, 0)) {
        emit LogLine(QStringLiteral("Masters not asked: %1").arg(mSocket->errorString()));
        for (const QString& name : std::as_const(mRound))
            mKnown[name].Done = true;
    }
    if (mTimerEnabled && !mRound.isEmpty())
        mTimer.start();

    for (const QString& name : std::as_const(mRound)) {
        TMaster& master = mKnown[name];
        if (master.Done)
            continue;
        quint32 address = 0;
        if (ReadDottedAddress(master.Host, &address)) {
            master.Address = address;
            Send(master);
            continue;
        }
        const quint64 id = ++mLookupSerial;
        master.LookupId = id;
        auto done = [self = QPointer<TMasterClient>(this), name, id](const QString& found) {
            if (self)
                self->Resolved(name, id, found);
        };
        if (mHooks.Resolve)
            mHooks.Resolve(master.Host, std::move(done));
        else
            QHostInfo::lookupHost(master.Host, this, [done](const QHostInfo& info) { done(FirstIPv4(info)); });
    }
    FinishIfDone();
}

void TMasterClient::Resolved(const QString& name, quint64 id, const QString& address)
{
    if (!mRunning || !mRound.contains(name))
        return;
    TMaster& master = mKnown[name];
    if (master.LookupId != id || master.Done)
        return;
    master.LookupId = 0;
    quint32 value = 0;
    if (!ReadDottedAddress(address, &value))
        return; // not found: the time-out tells it
    master.Address = value;
    Send(master);
    FinishIfDone();
}

void TMasterClient::Send(TMaster& master)
{
    QList<quint16> ownPorts = mOwnPorts;
    ownPorts << mSocket->localPort();
    master.Answer = TMasterAnswer(TFoundCheck(master.Address, mLocal, ownPorts), mMaxServers);
    const QString reason = SendDatagram(*mSocket, QueryPacket, master.Address, quint16(master.Port));
    if (reason.isEmpty()) {
        master.SendFailure.clear();
        return;
    }
    // As a master that does not answer, told once with the system's reason.
    master.Done = true;
    master.State = TState::Silent;
    if (std::exchange(master.SendFailure, reason) != reason)
        emit LogLine(QStringLiteral("Master not asked: %1: %2").arg(master.Name, reason));
}

void TMasterClient::Abort()
{
    mTimer.stop();
    mRunning = false;
    for (const QString& name : std::as_const(mRound))
        mKnown[name].LookupId = 0;
    mRound.clear();
}

void TMasterClient::Read()
{
    for (int read = 0; mSocket->hasPendingDatagrams(); ++read) {
        if (read == SliceDatagrams) {
            if (!std::exchange(mReadQueued, true))
                QTimer::singleShot(0, this, [this] {
                    mReadQueued = false;
                    Read();
                });
            return;
        }
        QHostAddress from;
        quint16 fromPort = 0;
        const qint64 size = mSocket->readDatagram(mReadBuffer.data(), mReadBuffer.size(), &from, &fromPort);
        if (size < 0)
            break;
        if (!mRunning)
            continue;
        bool ok = false;
        const quint32 sender = from.toIPv4Address(&ok);
        if (!ok)
            continue;
        // Only from a master of this round, at its own address and port. A
        // copy: the round may end (Finished) while it is read.
        const QStringList round = mRound;
        for (const QString& name : round) {
            TMaster& master = mKnown[name];
            if (master.Done || master.Address != sender || master.Port != fromPort)
                continue;
            Take(master, QByteArray::fromRawData(mReadBuffer.constData(), qsizetype(size)));
            if (!mRunning)
                break;
        }
    }
}

void TMasterClient::Take(TMaster& master, const QByteArray& datagram)
{
    master.Answered = true;
    master.LastDatagram.start();
    master.Answer.Take(datagram);
    // Enough for MaxServers, or more than any honest answer: the rest is
    // not read.
    if (master.Answer.Ended()) {
        EndAnswer(master);
        FinishIfDone();
    }
}

void TMasterClient::Check()
{
    if (!mRunning)
        return;
    const bool outOfTime = qAbs(mStarted.msecsTo(Now())) >= qint64(mTimeoutSeconds) * 1000;
    for (const QString& name : std::as_const(mRound)) {
        TMaster& master = mKnown[name];
        if (master.Done)
            continue;
        if (outOfTime || (master.Answered && master.LastDatagram.elapsed() >= QuietMs))
            EndAnswer(master);
    }
    FinishIfDone();
}

void TMasterClient::EndAnswer(TMaster& master)
{
    master.Done = true;
    master.LookupId = 0;
    const TState before = master.State;
    TMasterAnswer answer = std::exchange(master.Answer, TMasterAnswer());
    if (!master.Answered) {
        master.State = TState::Silent;
        if (before != TState::Silent)
            emit LogLine(QStringLiteral("Master does not answer: ") + master.Name);
        return;
    }
    if (answer.Bad()) {
        // None of its entries are used, and the last good list stands.
        master.State = TState::NotAList;
        if (before != TState::NotAList)
            emit LogLine(QStringLiteral("Master answer is not a server list: ") + master.Name);
        return;
    }
    const TFoundBy source{TOrigin::Master, master.Name};
    master.Last = answer.TakeServers();
    for (TFoundServer& entry : master.Last)
        entry.Source = source;
    if (answer.Dropped() > 0 && master.LastDropped == 0)
        emit LogLine(QStringLiteral("Master names addresses no game server should have: %1 (%2 dropped)")
                         .arg(master.Name)
                         .arg(answer.Dropped()));
    master.LastDropped = answer.Dropped();
    if (answer.Ended()) {
        // What it named up to here is used; told once while it lasts.
        master.State = TState::CutOff;
        if (before != TState::CutOff)
            emit LogLine(answer.Full()
                             ? QStringLiteral("Master names more than MaxServers (%1) servers, the rest "
                                              "of its answer is not read: %2")
                                   .arg(mMaxServers)
                                   .arg(master.Name)
                             : QStringLiteral("Master keeps sending, cut off after %1 bytes: %2")
                                   .arg(answer.Bytes())
                                   .arg(master.Name));
        return;
    }
    master.State = TState::Answers;
    if (before == TState::Silent || before == TState::NotAList)
        emit LogLine(QStringLiteral("Master answers again: %1 (%2 servers)")
                         .arg(master.Name)
                         .arg(qsizetype(master.Last.size())));
}

void TMasterClient::FinishIfDone()
{
    if (!mRunning)
        return;
    for (const QString& name : std::as_const(mRound)) {
        if (!mKnown[name].Done)
            return;
    }
    mTimer.stop();
    mRunning = false;
    emit Finished();
}

std::vector<TFoundServer> TMasterClient::Found() const
{
    std::vector<TFoundServer> found;
    for (const QString& name : std::as_const(mRound)) {
        const TMaster& master = *mKnown.constFind(name);
        found.insert(found.end(), master.Last.begin(), master.Last.end());
    }
    return found;
}

int TMasterClient::Dropped() const
{
    int dropped = 0;
    for (const QString& name : std::as_const(mRound))
        dropped += mKnown.constFind(name)->LastDropped;
    return dropped;
}
