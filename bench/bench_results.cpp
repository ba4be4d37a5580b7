// How smooth the results window stays while a cycle of many servers ends
// its turns: 10 000 servers on 127.0.0.1 (no datagram is sent; the turn
// ends are fed to the session as the poller signals them), the window
// shown and sorted, and the longest time the event loop was held is
// measured by a 1 ms heartbeat. Target: at most 50 ms. Then every column
// is sorted both ways and timed. Target: at most 50 ms each.
//
//   bench_results [servers] [turn ends per event-loop pass]
//
// Runs on any platform plugin; QT_QPA_PLATFORM=offscreen needs no display.

#include <QApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include "session/Session.h"
#include "ui/ResultsForm.h"
#include "ui/ResultsModel.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const int perPass = argc > 2 ? std::max(1, atoi(argv[2])) : 50;

    QTemporaryDir dir;
    TSession session(dir.filePath(QStringLiteral("Vexmoor.ini")));
    session.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    session.Poller().SetTimerEnabled(false);
    TSettings settings;
    settings.Server.clear();
    for (int i = 0; i < count; ++i)
        settings.Server << QStringLiteral("127.%1.%2.%3:%4").arg(i / 65536 % 256).arg(i / 256 % 256).arg(i % 256 + 1).arg(27910 + i % 7);
    settings.Port = 0;
    session.SetSettings(settings);
    if (session.Start() != TPoller::TStartResult::Started) {
        std::fprintf(stderr, "cannot start the session\n");
        return 1;
    }
    // The list is made and the store read on the output's thread.
    session.WaitForOutput();

    TResultsForm form(session);
    form.ShowResults();
    form.Model()->Sync();
    // Sorted by a column whose values the turns change: the worst case.
    form.findChild<QTableView*>(QStringLiteral("ResultsView"))->sortByColumn(TResultsModel::ColPlayers, Qt::DescendingOrder);

    QElapsedTimer clock;
    qint64 last = -1;
    qint64 longest = 0;
    QTimer heartbeat;
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (last >= 0)
            longest = std::max(longest, now - last);
        last = now;
    });

    qint64 slowestSort = 0;
    int next = 0;
    QTimer feeder;
    feeder.setInterval(0);
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const TServerList& servers = session.Poller().ServerList();
        for (int n = 0; n < perPass && next < count; ++n, ++next) {
            TServer& server = *servers[size_t(next)];
            server.mStatus = next % 5 == 0 ? statusOffline : statusOnline;
            server.mStage = stageDone;
            server.mName = QStringLiteral("Server %1").arg(next);
            server.mMap = QStringLiteral("q2dm%1").arg(next % 8 + 1);
            server.mPlays = next % 17;
            server.mLimit = 16;
            server.mPing = next % 300;
            server.mLast = QDateTime::currentDateTime();
            emit session.TurnEnded(next);
        }
        if (next >= count) {
            feeder.stop();
            // Long enough for the last batch to be reported and drawn; then
            // every column sorted both ways, each timed with the view's
            // handling of the new order.
            QTimer::singleShot(500, &app, [&] {
                heartbeat.stop();
                auto* view = form.findChild<QTableView*>(QStringLiteral("ResultsView"));
                for (int column = 0; column < TResultsModel::ColCount; ++column) {
                    for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
                        QElapsedTimer sortClock;
                        sortClock.start();
                        view->sortByColumn(column, order);
                        QCoreApplication::processEvents();
                        const qint64 ms = sortClock.elapsed();
                        slowestSort = std::max(slowestSort, ms);
                        std::printf("sort by %-18s %-10s %4lld ms\n",
                                    qPrintable(form.Model()->headerData(column, Qt::Horizontal).toString()),
                                    order == Qt::AscendingOrder ? "ascending" : "descending",
                                    static_cast<long long>(ms));
                    }
                }
                QCoreApplication::quit();
            });
        }
    });

    clock.start();
    heartbeat.start();
    feeder.start();
    app.exec();
    session.Stop();

    std::printf("%d turn ends, %d per pass, in %lld ms; longest event-loop stall %lld ms (target <= 50 ms): %s\n",
                count, perPass, static_cast<long long>(clock.elapsed()), static_cast<long long>(longest),
                longest <= 50 ? "ok" : "over");
    std::printf("slowest sort of %d rows: %lld ms (target <= 50 ms): %s\n", count,
                static_cast<long long>(slowestSort), slowestSort <= 50 ? "ok" : "over");
    return 0;
}
