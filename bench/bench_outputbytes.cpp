// Writes every output of a fixed set of servers at a fixed moment: the
// server pages and the main page with the starter templates, the JSON feed
// with its series files, the light feed and the players feed (the store's
// rows made up from the same servers). The same build writes the same
// bytes every time, so the folders of two builds, written with the same
// arguments, are compared byte for byte with diff -r: a change meant to
// make the outputs cheaper must leave them alike. It prints how long each
// output took.
//
//   bench_outputbytes FOLDER [SERVERS (default 1000)]
//
// Written again into the same folder, every file is found unchanged.
// Not run by ctest.

#include "base/AtomicFile.h"
#include "base/LocalZone.h"
#include "base/Settings.h"
#include "pages/JsonFeed.h"
#include "pages/LightFeed.h"
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "pages/PlayersFeed.h"
#include "pages/ServerInfo.h"
#include "poll/Server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include "FakePages.h"

#include <cstdio>
#include <memory>
#include <vector>

using namespace Bench;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: bench_outputbytes FOLDER [SERVERS]\n");
        return 2;
    }
    PinLocalZone();
    const QString folder = QDir(arguments[1]).absolutePath();
    const int count = arguments.size() > 2 ? std::clamp(arguments[2].toInt(), 1, 100000) : 1000;
    // A fixed moment: 2028-01-04 12:00:00 UTC.
    const QDateTime moment = QDateTime::fromSecsSinceEpoch(1830600000);
    const QDir examples(QStringLiteral(VEXMOOR_EXAMPLES));
    for (const char* sub : {"flags", "maps", "servers-series"}) {
        if (!QDir().mkpath(folder + u'/' + QLatin1String(sub))) {
            std::fprintf(stderr, "bench_outputbytes: cannot make %s\n", qPrintable(folder));
            return 1;
        }
    }
    for (const char* name :
         {"item.html", "main.html", "page.html", "style.css", "servers.js", "flags/unknown.png", "maps/unknown.png"}) {
        const QString target = QDir(folder).filePath(QLatin1String(name));
        QFile::remove(target);
        if (!QFile::copy(examples.filePath(QLatin1String(name)), target)) {
            std::fprintf(stderr, "bench_outputbytes: cannot copy %s\n", name);
            return 1;
        }
    }
    QDir::setCurrent(folder);
    const TPageSettings settings = TPageSettings::From(TSettings());

    // Each server's players named its own, as on the public lists; the
    // store has seen each of them there, and a fifth of the servers a
    // player of a server no longer listed.
    TServerList servers;
    std::vector<TSeenPlayer> seen;
    const qint64 now = moment.toSecsSinceEpoch();
    for (int i = 0; i < count; ++i) {
        auto server = std::make_unique<TServer>();
        server->mHost = QStringLiteral("Q2-%1.example.net").arg(i + 1, 4, 10, QLatin1Char('0'));
        server->mPort = i % 3 == 0 ? DefaultServerPort : DefaultServerPort + 1 + i % 7;
        server->mLast = moment;
        Apply(MakeReply(i, moment), *server, 0);
        for (TPlayer& player : server->mList) {
            player.Name += QString::number(i);
            seen.push_back({player.Name, server->mHost.toLower(), server->mPort, server->mName, now - 60 * (i % 50),
                            qint64(1 + (i * 7 + player.Score) % 40)});
        }
        if (i % 5 == 0)
            seen.push_back({QStringLiteral("Wanderer%1").arg(i % 97), QStringLiteral("gone-%1.example.net").arg(i % 13),
                            DefaultServerPort, QStringLiteral("Gone {%1}").arg(i), now - 86400 * (i % 40),
                            qint64(i % 9 + 1)});
        servers.push_back(std::move(server));
    }

    int failed = 0;
    const auto told = [&failed](const char* what, const QString& error, const QElapsedTimer& timer) {
        std::printf("%-14s %8.1f ms%s%s\n", what, double(timer.nsecsElapsed()) / 1e6, error.isEmpty() ? "" : ": ",
                    qPrintable(error));
        failed += error.isEmpty() ? 0 : 1;
    };
    QElapsedTimer timer;
    timer.start();
    TPageWrites writes;
    WritePages(settings, servers, [moment] { return moment; }, {nullptr, &writes, nullptr, nullptr});
    told("pages", writes.Failed ? QStringLiteral("%1 failed").arg(writes.Failed) : QString(), timer);
    std::printf("%-14s %d written, %d unchanged\n", "", writes.Written, writes.Unchanged);
    timer.start();
    told("servers.json",
         WriteJsonFeed(QStringLiteral("servers.json"), settings, servers, moment, QStringLiteral("servers-series")),
         timer);
    timer.start();
    told("light feed", WriteLightFeed(QStringLiteral("servers-light.json"), servers, moment, 5, &settings), timer);
    timer.start();
    const QByteArray players = PlayersFeed(settings, servers, seen, moment);
    told("players feed", QString(), timer);
    timer.start();
    told("players.json", WriteFileAtomically(QStringLiteral("players.json"), players), timer);
    timer.start();
    TIsoTimes times;
    QString seriesError;
    for (const auto& server : servers) {
        const QString error =
            WriteFileAtomically(QStringLiteral("servers-series/") + SeriesFileName(*server),
                                JsonSeries(*server, now, times), nullptr, nullptr, now);
        if (seriesError.isEmpty())
            seriesError = error;
    }
    told("series", seriesError, timer);
    return failed == 0 ? 0 : 1;
}
