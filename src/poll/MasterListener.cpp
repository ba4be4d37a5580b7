#include "poll/MasterListener.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <algorithm>

namespace {

const QByteArray Prefix("\xff\xff\xff\xff", 4);

// The word of a datagram without the connectionless prefix (optional here:
// browsers send "query" without it) and without a final line feed and NUL.
QByteArrayView Word(QByteArrayView bytes)
{
    if (bytes.startsWith(Prefix))
        bytes = bytes.sliced(4);
    return bytes;
}

bool IsWord(QByteArrayView bytes, const char* word)
{
    const QByteArrayView expected(word);
    if (!bytes.startsWith(expected))
        return false;
    QByteArrayView rest = bytes.sliced(expected.size());
    if (rest.startsWith('\n'))
        rest = rest.sliced(1);
    if (rest.startsWith('\0'))
        rest = rest.sliced(1);
    return rest.isEmpty();
}

} // namespace

TMasterListener::TMasterListener(QObject* parent)
    : QObject(parent), mSocket(new QUdpSocket(this)), mProbe(new QUdpSocket(this))
{
    connect(mSocket, &QUdpSocket::readyRead, this, &TMasterListener::Read);
    connect(mProbe, &QUdpSocket::readyRead, this, &TMasterListener::ReadProbe);
}

TMasterListener::~TMasterListener() = default;

qint64 TMasterListener::Now() const
{
    return (mNow ? mNow() : QDateTime::currentDateTime()).toSecsSinceEpoch();
}

bool TMasterListener::Start(const QHostAddress& address, quint16 port, QString* error)
{
    Stop();
    if (mSocket->bind(address, port, QAbstractSocket::DontShareAddress)) {
        if (mProbe->bind(address, 0))
            return true;
        if (error)
            *error = mProbe->errorString();
    } else if (error) {
        *error = mSocket->errorString();
    }
    mSocket->close();
    mProbe->close();
    return false;
}

void TMasterListener::Stop()
{
    mSocket->close();
    mProbe->close();
    mCandidates.clear();
    mCandidatesOf.clear();
    mQueries.clear();
}

bool TMasterListener::IsActive() const
{
    return mSocket->state() == QAbstractSocket::BoundState;
}

quint16 TMasterListener::LocalPort() const
{
    return mSocket->localPort();
}

void TMasterListener::Read()
{
    while (IsActive() && mSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = mSocket->receiveDatagram(1400);
        if (!datagram.isValid())
            break;
        bool ok = false;
        const quint32 sender = datagram.senderAddress().toIPv4Address(&ok);
        if (ok)
            HandleDatagram(datagram.data(), sender, quint16(datagram.senderPort()));
    }
}

void TMasterListener::ReadProbe()
{
    while (mProbe->state() == QAbstractSocket::BoundState && mProbe->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = mProbe->receiveDatagram(64);
        if (!datagram.isValid())
            break;
        bool ok = false;
        const quint32 sender = datagram.senderAddress().toIPv4Address(&ok);
        if (ok && IsWord(Word(datagram.data()), "ack"))
            Acked(sender, quint16(datagram.senderPort()), Now());
    }
}

void TMasterListener::HandleDatagram(const QByteArray& datagram, quint32 sender, quint16 port)
{
    if (port == 0)
        return;
    const qint64 now = Now();
    Expire(now);
    const QByteArrayView word = Word(datagram);
    if (word.startsWith("heartbeat\n"))
        Heartbeat(sender, port, now);
    else if (IsWord(word, "ping"))
        Send(Prefix + "ack", sender, port);
    else if (IsWord(word, "shutdown") || word.startsWith("shutdown\n")) {
        // Only from the server's own address and port; anything else
        // changes nothing.
        const auto at = mRegistered.find(AddressKey(sender, port));
        if (at != mRegistered.end())
            at->Shutdown = true;
    } else if (IsWord(word, "query"))
        Query(sender, port, now);
}

void TMasterListener::Heartbeat(quint32 sender, quint16 port, qint64 now)
{
    const quint64 key = AddressKey(sender, port);
    const auto registered = mRegistered.find(key);
    if (registered != mRegistered.end()) {
        registered->Heartbeat = now;
        registered->Shutdown = false;
        return;
    }
    if (!IsServerAddress(sender, port, true) || mCandidates.contains(key))
        return; // pinged already: its answer or its time-out comes
    int& count = mCandidatesOf[sender];
    if (count >= CandidatesPerAddress || mCandidates.size() >= MaxCandidates) {
        if (count == 0)
            mCandidatesOf.remove(sender);
        return;
    }
    ++count;
    mCandidates.insert(key, TCandidate{now});
    if (mProbe->state() == QAbstractSocket::BoundState)
        mProbe->writeDatagram(Prefix + "ping", QHostAddress(sender), port);
}

void TMasterListener::Acked(quint32 sender, quint16 port, qint64 now)
{
    const quint64 key = AddressKey(sender, port);
    if (!mCandidates.remove(key))
        return;
    if (--mCandidatesOf[sender] <= 0)
        mCandidatesOf.remove(sender);
    if (mRegistered.size() >= std::max(mMaxServers, 0))
        return;
    mRegistered.insert(key, TRegistration{now, false});
    // Once a registration: a heartbeat that renews it is not told again.
    emit LogLine(QStringLiteral("Master registered: %1:%2").arg(DottedAddress(sender)).arg(port));
}

void TMasterListener::Query(quint32 sender, quint16 port, qint64 now)
{
    auto at = mQueries.find(sender);
    if (at == mQueries.end()) {
        if (mQueries.size() >= MaxQuerySenders)
            return; // a flood from many addresses: no answers until the minute is over
        at = mQueries.insert(sender, TQueries{now, 0});
    }
    if (now - at->MinuteStart >= 60 || now < at->MinuteStart) {
        at->MinuteStart = now;
        at->Count = 0;
    }
    if (at->Count >= QueriesPerMinute)
        return;
    ++at->Count;
    std::vector<TFoundServer> served;
    served.reserve(mServed.size());
    for (const TFoundServer& server : mServed) {
        const auto registered = mRegistered.constFind(server.Key());
        if (registered == mRegistered.constEnd() || !registered->Shutdown)
            served.push_back(server);
    }
    for (const QByteArray& datagram : WriteServerLists(served))
        Send(datagram, sender, port);
}

void TMasterListener::Send(const QByteArray& bytes, quint32 address, quint16 port)
{
    if (IsActive())
        mSocket->writeDatagram(bytes, QHostAddress(address), port);
}

void TMasterListener::Expire(qint64 now)
{
    if (now == mLastExpiry)
        return;
    mLastExpiry = now;
    for (auto it = mCandidates.begin(); it != mCandidates.end();) {
        if (qAbs(now - it->Since) < CandidateSeconds) {
            ++it;
            continue;
        }
        const quint32 address = quint32(it.key() >> 16);
        if (--mCandidatesOf[address] <= 0)
            mCandidatesOf.remove(address);
        it = mCandidates.erase(it);
    }
    for (auto it = mQueries.begin(); it != mQueries.end();) {
        if (qAbs(now - it->MinuteStart) >= 60)
            it = mQueries.erase(it);
        else
            ++it;
    }
    for (auto it = mRegistered.begin(); it != mRegistered.end();) {
        if (qAbs(now - it->Heartbeat) >= RegisteredSeconds)
            it = mRegistered.erase(it);
        else
            ++it;
    }
}

std::vector<TFoundServer> TMasterListener::Registered() const
{
    std::vector<TFoundServer> servers;
    for (auto it = mRegistered.cbegin(); it != mRegistered.cend(); ++it)
        servers.push_back({quint32(it.key() >> 16), quint16(it.key() & 0xffff), {TOrigin::Heartbeat, {}}});
    // The order of the hash is no order: by address and port.
    std::sort(servers.begin(), servers.end(),
              [](const TFoundServer& a, const TFoundServer& b) { return a.Key() < b.Key(); });
    return servers;
}

std::vector<TRegisteredServer> TMasterListener::RegisteredForStore() const
{
    std::vector<TRegisteredServer> servers;
    for (auto it = mRegistered.cbegin(); it != mRegistered.cend(); ++it)
        servers.push_back({quint32(it.key() >> 16), quint16(it.key() & 0xffff), it->Heartbeat});
    return servers;
}

void TMasterListener::Restore(const std::vector<TRegisteredServer>& servers, int maxServers)
{
    const qint64 now = Now();
    for (const TRegisteredServer& server : servers) {
        if (mRegistered.size() >= std::max(maxServers, 0))
            break;
        if (!IsServerAddress(server.Address, server.Port, true) || qAbs(now - server.Heartbeat) >= RegisteredSeconds)
            continue;
        mRegistered.insert(AddressKey(server.Address, server.Port), TRegistration{server.Heartbeat, false});
    }
}
