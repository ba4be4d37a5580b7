// The page fill: a template and a server reply from the input, filled as a
// row and a page under both output types. Under HTML, no control character
// of the server reaches the page unless the template has it.

#include "FuzzInput.h"
#include "base/Settings.h"
#include "pages/PageSettings.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"
#include "poll/Protocol.h"
#include "poll/Server.h"

#include <QDateTime>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TFuzzInput input(data, size);
    const uint8_t flags = input.Byte();
    TPageSettings settings = TPageSettings::From(TSettings());
    settings.Type = flags & 1;
    settings.PageOut = (flags & 2) ? QStringLiteral("{host}.html") : QStringLiteral("{id}.html");
    const QString pageTemplate = QString::fromUtf8(input.Piece());
    TServer server;
    // The host is the operator's listed text, not the server's: one of a few.
    const QString hosts[] = {QStringLiteral("127.0.0.1"), QStringLiteral("Q2.Example:27911"),
                             QStringLiteral("..hidden"), QStringLiteral(".dot:27912")};
    server.mHost = hosts[(flags >> 4) & 3];
    server.mPort = 27910;
    server.mCharset = (flags & 4) ? charsetGame : charsetWindows1252;
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1780000000);
    ParsePrintReply(server, TCommands::Get().mCommandPrint + input.Rest(), now);

    QString item = pageTemplate;
    QString page = pageTemplate;
    const QString pageFile = PageFileName(settings, server, 1);
    FUZZ_CHECK(!pageFile.startsWith(u'.'));
    FillServerTexts(settings, server, 1, (flags & 8) != 0, pageFile, item, page, now);
    UnsealText(page);
    if (settings.Html()) {
        for (const QChar c : std::as_const(page)) {
            if (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
                FUZZ_CHECK(pageTemplate.contains(c));
        }
    }
    return 0;
}
