#include "poll/MasterClient.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QPointer>
#include <QUdpSocket>

#include <utility>

namespace {

constexpr int CheckMs = 50;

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
        master.Bad = false;
        master.Round.clear();
    }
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
}

void TMasterClient::Send(TMaster& master)
{
    mSocket->writeDatagram(QueryPacket, QHostAddress(master.Address), quint16(master.Port));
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
    while (mSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = mSocket->receiveDatagram();
        if (!datagram.isValid())
            break;
        if (!mRunning)
            continue;
        bool ok = false;
        const quint32 sender = datagram.senderAddress().toIPv4Address(&ok);
        if (!ok)
            continue;
        // Only from a master of this round, at its own address and port.
        for (const QString& name : std::as_const(mRound)) {
            TMaster& master = mKnown[name];
            if (master.Done || master.Address != sender || master.Port != datagram.senderPort())
                continue;
            master.Answered = true;
            master.LastDatagram.start();
            if (!ReadServerList(datagram.data(), master.Round))
                master.Bad = true;
        }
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
    if (!master.Answered) {
        master.State = TState::Silent;
        if (before != TState::Silent)
            emit LogLine(QStringLiteral("Master does not answer: ") + master.Name);
        return;
    }
    if (master.Bad) {
        // None of its entries are used, and the last good list stands.
        master.State = TState::NotAList;
        if (before != TState::NotAList)
            emit LogLine(QStringLiteral("Master answer is not a server list: ") + master.Name);
        return;
    }
    const bool loopback = (master.Address >> 24) == 127;
    const TFoundBy source{TOrigin::Master, master.Name};
    master.Last.clear();
    for (TFoundServer& entry : master.Round) {
        if (!IsServerAddress(entry.Address, entry.Port, loopback))
            continue;
        entry.Source = source;
        master.Last.push_back(entry);
    }
    master.Round.clear();
    master.Round.shrink_to_fit();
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
