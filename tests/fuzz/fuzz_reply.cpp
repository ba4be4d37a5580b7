// The print reply parser under both charsets: any datagram after the
// prefix, parsed twice into one server (the best players and the history
// carry over), never crashes and leaves the player count as many as lines.

#include "FuzzInput.h"
#include "poll/Protocol.h"
#include "poll/Server.h"

#include <QDateTime>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TFuzzInput input(data, size);
    TServer server;
    server.mHost = QStringLiteral("127.0.0.1");
    server.mPort = 27910;
    server.mCharset = (input.Byte() & 1) ? charsetGame : charsetWindows1252;
    const QByteArray datagram = TCommands::Get().mCommandPrint + input.Rest();
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1780000000);
    ParsePrintReply(server, datagram, now);
    ParsePrintReply(server, datagram, now.addSecs(300));
    FUZZ_CHECK(server.mPlays == server.mList.size());
    return 0;
}
