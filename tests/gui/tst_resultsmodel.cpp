#include "ui/ResultsModel.h"

#include <QHostAddress>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QtTest>

#include "base/Settings.h"
#include "session/Session.h"

// The results window's sort compares the rows' fields directly; the order
// must be the one the columns' sort values give.
class TestResultsModel : public QObject
{
    Q_OBJECT

private slots:
    void sortsAsItsValues_data();
    void sortsAsItsValues();
};

void TestResultsModel::sortsAsItsValues_data()
{
    QTest::addColumn<int>("column");
    QTest::newRow("status") << int(TResultsModel::ColStatus);
    QTest::newRow("flag") << int(TResultsModel::ColFlag);
    QTest::newRow("name") << int(TResultsModel::ColName);
    QTest::newRow("address") << int(TResultsModel::ColAddress);
    QTest::newRow("map") << int(TResultsModel::ColMap);
    QTest::newRow("players") << int(TResultsModel::ColPlayers);
    QTest::newRow("ping") << int(TResultsModel::ColPing);
    QTest::newRow("last seen") << int(TResultsModel::ColLastSeen);
}

void TestResultsModel::sortsAsItsValues()
{
    QFETCH(int, column);

    // Hosts that differ in case only, share a prefix or a name, ports of
    // different lengths; the listener is never ticked, so nothing is sent
    // or looked up.
    const QStringList lines{"b.test:27910", "A.test:27910", "a.test:900", "a.test:27911", "a.te:27910",
                            "a-test:27910", "C.test:5",     "c.test:65535", "b.test:27",  "bb.test:27910",
                            "z.test:1",     "Z.test:2"};
    QTemporaryDir dir;
    TSession session(dir.filePath(QStringLiteral("Vexmoor.ini")));
    session.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    session.Poller().SetTimerEnabled(false);
    TSettings settings;
    settings.Server = lines;
    settings.Port = 0;
    session.SetSettings(settings);
    QCOMPARE(session.Start(), TPoller::TStartResult::Started);

    TResultsModel model(session);
    model.Sync();
    const QStringList names{"alpha", "Alpha", "", "beta", "ALPHA", "zulu", "Beta", "", "a", "b", "Ä", "ä"};
    const QStringList maps{"q2dm1", "Q2DM1", "", "q2dm2", "base1", "q2dm10", "q2dm1", "", "x", "X", "q2dm2", "a"};
    const QDateTime seen(QDate(2026, 3, 29), QTime(1, 30));
    const TServerList& servers = session.Poller().ServerList();
    for (int i = 0; i < int(servers.size()); ++i) {
        TServer& server = *servers[size_t(i)];
        server.mStatus = i % 4 == 3 ? statusOffline : (i % 5 == 4 ? statusBadHost : statusOnline);
        server.mStage = stageDone;
        server.mName = names.at(i);
        server.mMap = maps.at(i);
        server.mCode = i % 3 == 0 ? QStringLiteral("de") : (i % 3 == 1 ? QStringLiteral("DE") : QString());
        server.mPlays = i % 3;
        server.mLimit = 8;
        server.mPing = (i * 37) % 5;
        server.mLast = seen.addSecs((i % 4) * 1800);
        if (i != 2)
            emit session.TurnEnded(i);
    }
    model.Flush();

    TResultsFilter fast;
    fast.setSourceModel(&model);
    QSortFilterProxyModel byValues;
    byValues.setSortRole(TResultsModel::SortRole);
    byValues.setSortCaseSensitivity(Qt::CaseInsensitive);
    byValues.setSourceModel(&model);
    for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
        fast.sort(column, order);
        byValues.sort(column, order);
        QStringList fastOrder, valueOrder;
        for (int row = 0; row < model.rowCount(); ++row) {
            fastOrder << fast.index(row, TResultsModel::ColAddress).data().toString();
            valueOrder << byValues.index(row, TResultsModel::ColAddress).data().toString();
        }
        QCOMPARE(fastOrder, valueOrder);
    }
    session.Stop();
}

QTEST_MAIN(TestResultsModel)
#include "tst_resultsmodel.moc"
