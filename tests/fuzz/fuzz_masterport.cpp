// The master port's reading of heartbeats, shutdowns, pings and queries: a
// run of datagrams from a few senders of 127/8, with the clock moving
// between them. Whatever comes, nothing registers (no probe is answered),
// the tables keep their limits, and what was sent stays within the budget.
//
// Input: records of a clock step (tenths of a second), a sender (the last
// byte of 127.0.0.x), a port (two bytes) and a datagram up to a NUL.

#include "FuzzInput.h"
#include "poll/MasterListener.h"

#include <QCoreApplication>
#include <QElapsedTimer>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_masterport";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);

    TFuzzInput input(data, size);
    QDateTime now = QDateTime::fromSecsSinceEpoch(1780000000);
    TMasterListener listener;
    listener.SetClock([&now] { return now; });
    QString error;
    FUZZ_CHECK(listener.Start(QHostAddress(QHostAddress::LocalHost), 0, &error));
    listener.SetServed({{0x0a000001u, 27910, {}}, {0x0a000002u, 27911, {}}});
    QElapsedTimer elapsed;
    elapsed.start();
    while (!input.Empty()) {
        now = now.addMSecs(100 * input.Byte());
        const quint32 sender = 0x7f000000u | input.Byte();
        const auto port = input.Number<quint16>();
        const QByteArray datagram = input.Piece();
        const TMasterAsk ask = ReadMasterAsk(datagram);
        if (!datagram.contains("heartbeat") && !datagram.contains("shutdown") && !datagram.contains("ping") &&
            !datagram.contains("query"))
            FUZZ_CHECK(ask == TMasterAsk::None);
        listener.HandleDatagram(datagram, sender, port);
        if (input.Byte() & 1)
            listener.Check();
        FUZZ_CHECK(listener.CandidateCount() <= TMasterListener::MaxProbes);
        FUZZ_CHECK(listener.QuerySenderCount() <= TMasterListener::MaxAskers);
        FUZZ_CHECK(listener.Registered().empty());
    }
    // The budget fills with time; one answer may go over it.
    const double allowed = double(elapsed.nsecsElapsed()) * listener.Budget() / 1e9 + 1400 + TMasterListener::HeaderBytes;
    FUZZ_CHECK(double(listener.BytesSent()) <= allowed);
    return 0;
}
