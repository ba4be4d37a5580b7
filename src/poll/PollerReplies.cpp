// The listener's side of the poll cycle: the bind, the replies read in
// batches with the kernel's receive stamps and handed to the turn that owns
// their address and port (all as numbers), and the sends.

#include "poll/Poller.h"

#include "poll/DatagramPort.h"
#include "poll/PollerParts.h"
#include "poll/Protocol.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <utility>

using namespace PollerParts;

namespace {

// How long ago the system received a datagram, by its receive stamp (ns
// since the epoch), in ns; 0 without a stamp.
qint64 WaitedSince(qint64 arrivalNs)
{
    if (arrivalNs <= 0)
        return 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const qint64 waited = qint64(now.tv_sec) * 1000000000 + qint64(now.tv_nsec) - arrivalNs;
    // A stamp from the future or from long ago (the clock was set) is no
    // reading.
    return waited > 0 && waited < qint64(60) * 1000000000 ? waited : 0;
}

qint32 Milliseconds(const TStopwatch& watch)
{
    return qint32(std::min<qint64>(watch.ElapsedMs(), std::numeric_limits<qint32>::max()));
}

} // namespace

bool TPoller::Listen(const QHostAddress& address, int port, QString* error)
{
    bool ipv4 = false;
    const quint32 value = address.toIPv4Address(&ipv4);
    if (!ipv4) {
        *error = QStringLiteral("The address is not available");
        return false;
    }
    // Not shared: a port that another socket holds must fail here instead of
    // splitting the replies between two listeners.
    QString reason;
    if (mSocket->Open(value, quint16(port), &reason))
        return true;
    const int code = mSocket->OpenError();
    mPortInUse = code == EADDRINUSE;
    // Worded as the log has always worded the refusals an operator meets.
    switch (code) {
    case EADDRINUSE: *error = QStringLiteral("The bound address is already in use"); break;
    case EADDRNOTAVAIL: *error = QStringLiteral("The address is not available"); break;
    case EACCES: *error = QStringLiteral("The address is protected"); break;
    default: *error = reason; break;
    }
    return false;
}

bool TPoller::UDPServerUDPRead()
{
    // A stream of replies never holds the thread for long: after a slice
    // the rest waits for the next pass of the event loop (the listener's
    // notifier fires again while datagrams wait), behind whatever else is
    // due. The replies carry their arrival time, so no ping grows.
    constexpr qint64 SliceMs = 8;
    // Read at a time: a batch of the system's calls, and of the buffer that
    // any datagram fits (its pages are touched only by what comes).
    constexpr int Batch = 16;
    QElapsedTimer slice;
    slice.start();
    std::vector<TDatagram> batch;
    batch.reserve(Batch);
    while (IsActive()) {
        if (slice.elapsed() >= SliceMs)
            return false;
        batch.clear();
        const int read = mSocket->Read(Batch, batch);
        for (const TDatagram& datagram : batch) {
            if (!IsActive())
                return true; // stopped by a reply's consequences: the rest is no reply any more
            try {
                HandleReply(datagram.Data, datagram.Sender, datagram.Port, WaitedSince(datagram.ArrivalNs));
            } catch (const std::exception& error) {
                UDPServerUDPException(QString::fromUtf8(error.what()));
            }
        }
        if (read < Batch)
            return true;
    }
    return true;
}

void TPoller::HandleReply(const QByteArray& datagram, quint32 address, quint16 port, qint64 waitedNs)
{
    const quint64 destination = Destination(address, port);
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
    TTurn& turn = mTurns[size_t(index)];
    // The address as written must be the sender's too: "127.000.000.001" is
    // pinged at 127.0.0.1 but never takes its replies.
    if (!turn.mPlain)
        return;

    const TCommands& commands = TCommands::Get();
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
        if (!turn.mStatusSent && !Send(commands.mCommandStatus, index)) {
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

bool TPoller::Send(const QByteArray& bytes, int index)
{
    const TServer& server = *mServerList[size_t(index)];
    const TTurn& turn = mTurns[size_t(index)];
    const quint16 port = quint16(server.mPort);
    const quint64 destination = Destination(turn.mTarget.Address, port);
    QString reason;
    if (mSocket->SendTo(bytes, turn.mTarget.Address, port, &reason)) {
        if (!mSendFailing.isEmpty())
            mSendFailing.remove(destination);
        return true;
    }
    // Told once while sends there keep failing; the server counts offline.
    if (!mSendFailing.contains(destination)) {
        mSendFailing.insert(destination);
        emit LogLine(QStringLiteral("Send error: %1:%2: %3 (counted offline)").arg(server.mAddr).arg(server.mPort).arg(reason));
    }
    return false;
}

void TPoller::AskReceiveBuffer()
{
    const int wanted = mParallel * ReceiveBufferPerTurn;
    if (wanted <= mReceiveBufferAsked)
        return;
    mReceiveBufferAsked = wanted;
    const int given = [this, wanted] {
        const int fd = mSocket->Descriptor();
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
    }();
    if (given < wanted && !mReceiveBufferLogged) {
        mReceiveBufferLogged = true;
        emit LogLine(QStringLiteral("Receive buffer: %1 bytes asked, %2 given; answers may be lost "
                                    "(the system's limit is net.core.rmem_max)")
                         .arg(wanted)
                         .arg(given));
    }
}
