#include "poll/MasterListener.h"

#include "poll/DatagramPort.h"

#include <algorithm>
#include <cmath>

namespace {

const QByteArray Prefix("\xff\xff\xff\xff", 4);
const QByteArray PrintPrefix("\xff\xff\xff\xffprint", 9);

// The word of a datagram without the connectionless prefix (optional here:
// browsers send "query" without it).
QByteArrayView Word(QByteArrayView bytes)
{
    if (bytes.startsWith(Prefix))
        bytes = bytes.sliced(4);
    return bytes;
}

// The word alone, or with a final line feed, a final NUL or both.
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

// How often an unanswered probe's request goes out within its step.
constexpr int StageSends = 3;
constexpr int CheckMs = 250;
constexpr int ReadWindowMs = 100;
constexpr int ReadsPerWindow = TMasterListener::ReadsPerSecond * ReadWindowMs / 1000;

} // namespace

TMasterAsk ReadMasterAsk(QByteArrayView datagram)
{
    const QByteArrayView word = Word(datagram);
    if (word.startsWith("heartbeat\n"))
        return TMasterAsk::Heartbeat;
    if (IsWord(word, "ping"))
        return TMasterAsk::Ping;
    if (IsWord(word, "shutdown") || word.startsWith("shutdown\n"))
        return TMasterAsk::Shutdown;
    if (IsWord(word, "query"))
        return TMasterAsk::Query;
    return TMasterAsk::None;
}

TMasterListener::TMasterListener(QObject* parent) : QObject(parent), mSocket(std::make_unique<TDatagramPort>())
{
    connect(mSocket.get(), &TDatagramPort::Readable, this, &TMasterListener::Read);
    mCheckTimer.setInterval(CheckMs);
    connect(&mCheckTimer, &QTimer::timeout, this, &TMasterListener::Check);
    mMonotonic.start();
}

TMasterListener::~TMasterListener() = default;

qint64 TMasterListener::Now() const
{
    return NowMs() / 1000;
}

qint64 TMasterListener::NowMs() const
{
    return (mNow ? mNow() : QDateTime::currentDateTime()).toMSecsSinceEpoch();
}

bool TMasterListener::Start(const QHostAddress& address, quint16 port, QString* error)
{
    Stop();
    bool ok = false;
    mAddress = address.toIPv4Address(&ok);
    if (!ok) {
        if (error)
            *error = QStringLiteral("not an IPv4 address");
        return false;
    }
    if (!mSocket->Open(mAddress, port, error))
        return false;
    // As a master on loopback would check what it names: loopback and the
    // private ranges pass, since game servers on this machine and its
    // networks register too.
    QList<quint16> ownPorts = mOwnPorts;
    ownPorts << mSocket->LocalPort();
    mCheck = TFoundCheck(0x7f000001u, TLocalNetworks::OfThisMachine(), ownPorts);
    // The decoys: no honest server ever answers there.
    for (int i = 0; i < Decoys; ++i) {
        auto decoy = std::make_unique<TDatagramPort>();
        if (!decoy->OpenRandom(mAddress, error)) {
            Stop();
            return false;
        }
        TDatagramPort* raw = decoy.get();
        connect(raw, &TDatagramPort::Readable, this, [this, raw] { ReadDecoy(raw); });
        mDecoys.push_back(std::move(decoy));
    }
    mTokens = 0;
    mTokensNs = mMonotonic.nsecsElapsed();
    mReadWindowMs = mMonotonic.elapsed();
    mReadsInWindow = 0;
    mReadPaused = false;
    mRefused = mBytesSent = mDroppedTold = mRefusedTold = mReadCount = 0;
    mToldAt = Now();
    mToldOnce = false;
    mCheckTimer.start();
    return true;
}

void TMasterListener::Stop()
{
    mCheckTimer.stop();
    mSocket->Close();
    mDecoys.clear();
    mProbes.clear();
    mProbesOf.clear();
    mAskers.clear();
    mBarred.clear();
}

bool TMasterListener::IsActive() const
{
    return mSocket->IsOpen();
}

quint16 TMasterListener::LocalPort() const
{
    return mSocket->LocalPort();
}

quint64 TMasterListener::Dropped() const
{
    return mSocket->KernelDrops();
}

void TMasterListener::Read()
{
    // At most a batch a turn of the event loop, and at most ReadsPerWindow
    // in a window: a flood waits in the system's queue, which drops the
    // rest and counts it, and the poll cycle on this thread goes on.
    const qint64 nowMs = mMonotonic.elapsed();
    if (nowMs - mReadWindowMs >= ReadWindowMs) {
        mReadWindowMs = nowMs;
        mReadsInWindow = 0;
    }
    const int allowed = std::min(ReadBatch, ReadsPerWindow - mReadsInWindow);
    if (allowed <= 0) {
        if (!std::exchange(mReadPaused, true)) {
            mSocket->SetReadEnabled(false);
            QTimer::singleShot(int(std::max<qint64>(1, ReadWindowMs - (nowMs - mReadWindowMs))), this,
                               &TMasterListener::ResumeReading);
        }
        return;
    }
    std::vector<TDatagram> datagrams;
    datagrams.reserve(size_t(allowed));
    const int read = mSocket->Read(allowed, datagrams);
    mReadsInWindow += read;
    mReadCount += quint64(read);
    for (const TDatagram& datagram : datagrams) {
        if (!datagram.Truncated)
            HandleDatagram(datagram.Data, datagram.Sender, datagram.Port);
    }
    TellDrops(Now());
}

void TMasterListener::ResumeReading()
{
    mReadPaused = false;
    if (IsActive())
        mSocket->SetReadEnabled(true);
}

void TMasterListener::HandleDatagram(const QByteArray& datagram, quint32 sender, quint16 port)
{
    if (port == 0)
        return;
    const qint64 now = Now();
    Expire(now);
    switch (ReadMasterAsk(datagram)) {
    case TMasterAsk::Heartbeat:
        Heartbeat(sender, port, now);
        break;
    case TMasterAsk::Ping:
        if (MayAnswer(sender, now, false))
            Answer({Prefix + "ack"}, sender, port);
        break;
    case TMasterAsk::Shutdown:
        Shutdown(sender, port);
        break;
    case TMasterAsk::Query:
        if (MayAnswer(sender, now, true))
            Query(sender, port);
        break;
    case TMasterAsk::None:
        break;
    }
}

void TMasterListener::Heartbeat(quint32 sender, quint16 port, qint64 now)
{
    const auto registered = mRegistered.find(AddressKey(sender, port));
    if (registered != mRegistered.end()) {
        registered->Heartbeat = now;
        return;
    }
    StartProbe(sender, port, TProbeKind::Register);
}

void TMasterListener::Shutdown(quint32 sender, quint16 port)
{
    // Only a registered server's own address and port make it probed; it
    // stays unless the probe goes unanswered.
    if (mRegistered.contains(AddressKey(sender, port)))
        StartProbe(sender, port, TProbeKind::Shutdown);
}

bool TMasterListener::MayAnswer(quint32 sender, qint64 now, bool query)
{
    auto at = mAskers.find(sender);
    if (at == mAskers.end()) {
        if (mAskers.size() >= MaxAskers) {
            ++mRefused; // a flood from many addresses: no answers until the minute is over
            return false;
        }
        at = mAskers.insert(sender, TAsks{now, 0, 0});
    }
    if (now - at->MinuteStart >= 60 || now < at->MinuteStart)
        *at = TAsks{now, 0, 0};
    int& count = query ? at->Queries : at->Pings;
    if (count >= (query ? QueriesPerMinute : PingsPerMinute))
        return false;
    ++count;
    return true;
}

void TMasterListener::Query(quint32 sender, quint16 port)
{
    Answer(WriteServerLists(mServed), sender, port);
}

bool TMasterListener::Answer(const QByteArrayList& datagrams, quint32 address, quint16 port)
{
    // The budget fills at mBudget bytes a second up to zero; an answer goes
    // out whole while it is not below zero, and takes it below by its size.
    // Over any span of T seconds no more than mBudget * T plus one answer
    // can go out, and a single answer is never cut.
    const qint64 nowNs = mMonotonic.nsecsElapsed();
    mTokens = std::min(0.0, mTokens + double(nowNs - mTokensNs) * mBudget / 1e9);
    mTokensNs = nowNs;
    if (mTokens < 0) {
        ++mRefused;
        return false;
    }
    for (const QByteArray& datagram : datagrams) {
        const qint64 bytes = datagram.size() + HeaderBytes;
        mTokens -= double(bytes);
        if (mSocket->Send(datagram, address, port))
            mBytesSent += quint64(bytes);
    }
    return true;
}

void TMasterListener::StartProbe(quint32 sender, quint16 port, TProbeKind kind)
{
    const quint64 key = AddressKey(sender, port);
    if (!IsActive() || mCheck.Check(sender, port) != TFoundDrop::None || mProbes.count(key) || mBarred.contains(sender))
        return; // probed already: its answer or its time-out comes
    if (int(mProbes.size()) >= MaxProbes || mProbesOf.value(sender) >= ProbesPerAddress)
        return;
    const qint64 second = mMonotonic.elapsed() / 1000;
    if (second != mStartSecond) {
        mStartSecond = second;
        mStartsInSecond = 0;
    }
    if (mStartsInSecond >= ProbeStartsPerSecond)
        return;
    ++mStartsInSecond;
    TProbe probe;
    probe.Address = sender;
    probe.Port = port;
    probe.Kind = kind;
    if (!SendStage(probe))
        return;
    ++mProbesOf[sender];
    mProbes.emplace(key, std::move(probe));
}

bool TMasterListener::SendStage(TProbe& probe)
{
    // Every step from a socket of its own on a port drawn at random: the
    // answer must come there, from the server's own address and port.
    auto socket = std::make_unique<TDatagramPort>();
    if (!socket->OpenRandom(mAddress, nullptr) || !socket->Connect(probe.Address, probe.Port, nullptr))
        return false;
    const quint64 key = AddressKey(probe.Address, probe.Port);
    connect(socket.get(), &TDatagramPort::Readable, this, [this, key] { ReadProbe(key); });
    // The old one is freed later: this may run inside its own signal.
    if (probe.Socket)
        probe.Socket.release()->deleteLater();
    probe.Socket = std::move(socket);
    probe.StageMs = NowMs();
    probe.Sends = 1;
    probe.Reads = 0;
    const QByteArray request = probe.Stage == 2 ? Prefix + "status" : Prefix + "ping";
    probe.Socket->Send(request, 0, 0);
    return true;
}

void TMasterListener::ReadProbe(quint64 key)
{
    const auto at = mProbes.find(key);
    if (at == mProbes.end())
        return;
    TProbe& probe = at->second;
    std::vector<TDatagram> datagrams;
    probe.Socket->Read(StageReads, datagrams);
    for (const TDatagram& datagram : datagrams) {
        const bool expected = probe.Stage == 2 ? datagram.Data.startsWith(PrintPrefix)
                                               : IsWord(Word(datagram.Data), "ack");
        if (expected && !datagram.Truncated) {
            ProbeAnswered(key); // may end the probe: nothing of it is used after
            return;
        }
        if (++probe.Reads >= StageReads) {
            // Only silence takes a registered server off after a shutdown.
            EndProbe(key, probe.Kind == TProbeKind::Shutdown);
            return;
        }
    }
}

void TMasterListener::ProbeAnswered(quint64 key)
{
    TProbe& probe = mProbes.at(key);
    if (probe.Kind == TProbeKind::Register && probe.Stage < 2) {
        ++probe.Stage;
        // The old socket goes: a late answer there finds no one.
        if (!SendStage(probe))
            EndProbe(key, false);
        return;
    }
    EndProbe(key, true);
}

void TMasterListener::EndProbe(quint64 key, bool answered)
{
    const auto at = mProbes.find(key);
    if (at == mProbes.end())
        return;
    const quint32 address = at->second.Address;
    const quint16 port = at->second.Port;
    const TProbeKind kind = at->second.Kind;
    // Freed later: this may run inside the socket's own signal.
    if (at->second.Socket)
        at->second.Socket.release()->deleteLater();
    mProbes.erase(at);
    if (--mProbesOf[address] <= 0)
        mProbesOf.remove(address);
    const QString name = QStringLiteral("%1:%2").arg(DottedAddress(address)).arg(port);
    if (kind == TProbeKind::Shutdown) {
        if (answered)
            return;
        mRegistered.remove(key);
        std::erase_if(mServed, [key](const TFoundServer& server) { return server.Key() == key; });
        emit LogLine(QStringLiteral("Master shutdown: ") + name);
        return;
    }
    if (!answered || mRegistered.size() >= std::max(mMaxServers, 0))
        return;
    mRegistered.insert(key, TRegistration{Now()});
    // It has just answered a full poll: served at once, until the next
    // cycle says how it stands.
    if (std::none_of(mServed.begin(), mServed.end(), [key](const TFoundServer& server) { return server.Key() == key; }))
        mServed.push_back({address, port, {}});
    // Once a registration: a heartbeat that renews it is not told again.
    emit LogLine(QStringLiteral("Master registered: ") + name);
    emit ServerRegistered();
}

void TMasterListener::ReadDecoy(TDatagramPort* decoy)
{
    // Nobody has been told these ports: whatever comes was sprayed over
    // ports at random, and its sender's probes are not to be trusted.
    std::vector<TDatagram> datagrams;
    decoy->Read(ReadBatch, datagrams);
    const qint64 now = Now();
    for (const TDatagram& datagram : datagrams)
        Bar(datagram.Sender, now);
}

void TMasterListener::Bar(quint32 address, qint64 now)
{
    if (!mBarred.contains(address)) {
        if (mBarred.size() >= MaxBarred)
            mBarred.erase(mBarred.begin()); // the table stays bounded; any one may go
        emit LogLine(QStringLiteral("Master: answers sprayed over ports from %1; its heartbeats are ignored for %2 minutes")
                         .arg(DottedAddress(address))
                         .arg(BarSeconds / 60));
    }
    mBarred.insert(address, now + BarSeconds);
    // Its registrations fail; a shutdown's probe counts as answered, so
    // that spraying never takes a registered server off the list.
    std::vector<std::pair<quint64, bool>> ends;
    for (const auto& [key, probe] : mProbes) {
        if (probe.Address == address)
            ends.emplace_back(key, probe.Kind == TProbeKind::Shutdown);
    }
    for (const auto& [key, answered] : ends)
        EndProbe(key, answered);
}

void TMasterListener::Check()
{
    const qint64 nowMs = NowMs();
    std::vector<quint64> over;
    for (auto& [key, probe] : mProbes) {
        const qint64 spent = nowMs - probe.StageMs;
        if (spent >= StageMs || spent < 0) {
            over.push_back(key);
        } else if (probe.Sends < StageSends && spent >= qint64(probe.Sends) * StageMs / StageSends) {
            ++probe.Sends;
            probe.Socket->Send(probe.Stage == 2 ? Prefix + "status" : Prefix + "ping", 0, 0);
        }
    }
    for (const quint64 key : over)
        EndProbe(key, false);
    Expire(nowMs / 1000);
    TellDrops(nowMs / 1000);
}

void TMasterListener::TellDrops(qint64 now)
{
    // At once the first time, then at most once a minute, and only when
    // there is something new.
    const quint64 dropped = Dropped();
    if ((dropped == mDroppedTold && mRefused == mRefusedTold) || (mToldOnce && qAbs(now - mToldAt) < 60))
        return;
    emit LogLine(QStringLiteral("Master port over its limits: %1 datagrams dropped unread, %2 answers not sent "
                                "(MasterBudget, senders counted) %3")
                     .arg(dropped - mDroppedTold)
                     .arg(mRefused - mRefusedTold)
                     .arg(mToldOnce ? QStringLiteral("in the last %1 s").arg(qAbs(now - mToldAt))
                                    : QStringLiteral("since the port opened")));
    mToldOnce = true;
    mDroppedTold = dropped;
    mRefusedTold = mRefused;
    mToldAt = now;
}

void TMasterListener::Expire(qint64 now)
{
    if (now == mLastExpiry)
        return;
    mLastExpiry = now;
    for (auto it = mAskers.begin(); it != mAskers.end();) {
        if (qAbs(now - it->MinuteStart) >= 60)
            it = mAskers.erase(it);
        else
            ++it;
    }
    for (auto it = mBarred.begin(); it != mBarred.end();) {
        if (now >= it.value() || it.value() - now > BarSeconds)
            it = mBarred.erase(it);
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
        servers.push_back(
            {quint32(it.key() >> 16), quint16(it.key() & 0xffff), {TOrigin::Heartbeat, {}}, it->Heartbeat});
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
        mRegistered.insert(AddressKey(server.Address, server.Port), TRegistration{server.Heartbeat});
    }
}
