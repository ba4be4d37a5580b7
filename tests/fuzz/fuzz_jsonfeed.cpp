// The JSON feed of a server made from any reply is always one valid JSON
// document.

#include "FuzzInput.h"
#include "base/Settings.h"
#include "pages/JsonFeed.h"
#include "pages/PageSettings.h"
#include "poll/Protocol.h"
#include "poll/Server.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TFuzzInput input(data, size);
    const uint8_t flags = input.Byte();
    TPageSettings settings = TPageSettings::From(TSettings());
    settings.Type = flags & 1;
    TServerList servers;
    BuildServerList({QStringLiteral("127.0.0.1"), QString::fromUtf8(input.Piece())}, servers);
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1780000000);
    for (auto& server : servers) {
        server->mCharset = (flags & 2) ? charsetGame : charsetWindows1252;
        ParsePrintReply(*server, TCommands::Get().mCommandPrint + input.Piece(), now);
    }
    const QString feed = JsonFeed(settings, servers, now);
    QJsonParseError error;
    QJsonDocument::fromJson(feed.toUtf8(), &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError);
    return 0;
}
