/*
 * Checks the table model behind the results window: the order its rows sort in and what its Flag,
 * Found and Last seen cells give. The tests build a session on the loopback address with its poll
 * timer off, start it, wait for its output, then write results straight into the server objects
 * and emit TurnEnded by hand, as if polls had finished. Flush follows before cells are read, so
 * the order is start, change, signal, flush, compare. The stored-times test is the exception: it
 * lets Start alone fill the rows, and it alone uses a store. The fold test needs no session and
 * compares keys only.
 */
#include "ui/ResultsModel.h"

#include <QDir>
#include <QHostAddress>
#include <QIcon>
#include <QImage>
#include <QScopeGuard>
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
    // Qt Test runs private slots as tests, but a slot ending in _data only fills the table of rows
    // for the slot named without that ending.
    void sortsAsItsValues_data();
    void sortsAsItsValues();
    void foldsCompareAsTheTexts();
    void storedLastSeenAtTheStart();
    void flagPictures();
    void foundSaysWhereListed();
};

// Each row names one column to sort by. Flag and name come twice: the second time with texts whose
// case folding goes beyond plain letters, which the flag column gets through mCode and the name
// column through mName.
void TestResultsModel::sortsAsItsValues_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("specialLetters");
    QTest::newRow("status") << int(TResultsModel::ColStatus) << false;
    QTest::newRow("flag") << int(TResultsModel::ColFlag) << false;
    QTest::newRow("flag, special letters") << int(TResultsModel::ColFlag) << true;
    QTest::newRow("name") << int(TResultsModel::ColName) << false;
    QTest::newRow("name, special letters") << int(TResultsModel::ColName) << true;
    QTest::newRow("address") << int(TResultsModel::ColAddress) << false;
    QTest::newRow("map") << int(TResultsModel::ColMap) << false;
    QTest::newRow("players") << int(TResultsModel::ColPlayers) << false;
    QTest::newRow("ping") << int(TResultsModel::ColPing) << false;
    QTest::newRow("last seen") << int(TResultsModel::ColLastSeen) << false;
    QTest::newRow("found") << int(TResultsModel::ColFound) << false;
}

void TestResultsModel::sortsAsItsValues()
{
    QFETCH(int, column);
    QFETCH(bool, specialLetters);

    // Hosts that differ in case only, share a prefix or a name, ports of
    // different lengths; the listener is never ticked, so nothing is sent
    // or looked up.
    const QStringList lines{"b.test:27910", "A.test:27910", "a.test:900", "a.test:27911", "a.te:27910",
                            "a-test:27910", "C.test:5",     "c.test:65535", "b.test:27",  "bb.test:27910",
                            "z.test:1",     "Z.test:2"};
    // The folder is declared before the session, so it outlives it. Load is never called, so the
    // settings file need not exist; its path still fixes the folder that relative names start
    // from.
    QTemporaryDir dir;
    TSession session(dir.filePath(QStringLiteral("Vexmoor.ini")));
    session.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    session.Poller().SetTimerEnabled(false);
    TSettings settings;
    settings.Server = lines;
    // By socket convention port 0 lets the system pick a free port, so a port held by another
    // program does not get in the way.
    settings.Port = 0;
    session.SetSettings(settings);
    QCOMPARE(session.Start(), TPoller::TStartResult::Started);
    session.WaitForOutput();

    TResultsModel model(session);
    // This model is made after Start, so Sync is called to bring in the servers. In
    // storedLastSeenAtTheStart the model exists before Start and gets its rows without this call.
    model.Sync();
    // Here and in the two lists below there is one entry per server line, 12 in each. A new line
    // needs a new entry in all three, or at(i) runs past the end. Repeats, empty texts and pairs
    // that differ only in case make ties.
    const QStringList names{"alpha", "Alpha", "", "beta", "ALPHA", "zulu", "Beta", "", "a", "b", "Ä", "ä"};
    // Names whose letter case folds beyond plain letters, for the name column.
    const QStringList special{QString::fromUtf8("\xc3\x9f"), "SS", QString::fromUtf8("\xe1\xba\x9e"),
                              QString::fromUtf8("\xcf\x82"), QString::fromUtf8("\xce\xa3"),
                              QString::fromUtf8("\xf0\x90\x90\xa8"), QString::fromUtf8("\xf0\x90\x90\x80"),
                              QString(QChar(0xd801)), "k", QString::fromUtf8("\xe2\x84\xaa"), "i",
                              QString::fromUtf8("\xc4\xb0")};
    const QStringList maps{"q2dm1", "Q2DM1", "", "q2dm2", "base1", "q2dm10", "q2dm1", "", "x", "X", "q2dm2", "a"};
    const QDateTime seen(QDate(2026, 3, 29), QTime(1, 30));
    const TServerList& servers = session.Poller().ServerList();
    for (int i = 0; i < int(servers.size()); ++i) {
        TServer& server = *servers[size_t(i)];
        // Servers 3, 7 and 11 become offline, 4 and 9 bad hosts, the rest online, so the status
        // column has many equal values.
        server.mStatus = i % 4 == 3 ? statusOffline : (i % 5 == 4 ? statusBadHost : statusOnline);
        server.mStage = stageDone;
        server.mName = specialLetters ? special.at(i) : names.at(i);
        server.mMap = maps.at(i);
        server.mCode = i % 3 == 0 ? QStringLiteral("de") : (i % 3 == 1 ? QStringLiteral("DE") : QString());
        if (specialLetters)
            server.mCode = special.at(11 - i);
        server.mPlays = i % 3;
        server.mLimit = 8;
        // Gives 0, 2, 4, 1, 3 and then repeats, so servers 0, 5 and 10 tie at 0 and the pings do
        // not follow the list order.
        server.mPing = (i * 37) % 5;
        // Four times half an hour apart, shared by three servers each.
        server.mLast = seen.addSecs((i % 4) * 1800);
        // Server 2 is changed without its turn being signalled. Both proxies read the same model,
        // so their orders must agree whatever its row holds.
        if (i != 2)
            emit session.TurnEnded(i);
    }
    model.Flush();

    TResultsFilter fast;
    fast.setSourceModel(&model);
    // The reference order: a plain proxy that compares the SortRole values, strings without letter
    // case, while TResultsFilter is the sort under test.
    QSortFilterProxyModel byValues;
    byValues.setSortRole(TResultsModel::SortRole);
    byValues.setSortCaseSensitivity(Qt::CaseInsensitive);
    byValues.setSourceModel(&model);
    for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
        fast.sort(column, order);
        byValues.sort(column, order);
        QStringList fastOrder, valueOrder;
        for (int row = 0; row < model.rowCount(); ++row) {
            // Addresses identify the rows, since no two lines are equal when case counts. Ties
            // matter too: rows that one sort holds equal and the other does not can end up in a
            // different order.
            fastOrder << fast.index(row, TResultsModel::ColAddress).data().toString();
            valueOrder << byValues.index(row, TResultsModel::ColAddress).data().toString();
        }
        QCOMPARE(fastOrder, valueOrder);
    }
    session.Stop();
    session.WaitForOutput();
}

// The text columns sort by keys folded once per text: every pair of keys
// must compare as the texts themselves compare without letter case,
// through special foldings, letters beyond the first plane and unpaired
// surrogates.
void TestResultsModel::foldsCompareAsTheTexts()
{
    const QStringList texts{
        QString(), QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("ab"), QStringLiteral("aB"),
        QStringLiteral("b"), QStringLiteral("Ab"), QStringLiteral("abc"),
        QString::fromUtf8("\xc3\x9f"),         // sharp s
        QString::fromUtf8("\xe1\xba\x9e"),     // capital sharp s
        QStringLiteral("SS"), QStringLiteral("ss"),
        QString::fromUtf8("\xce\xa3"), QString::fromUtf8("\xcf\x83"), QString::fromUtf8("\xcf\x82"), // sigmas
        QString::fromUtf8("\xc4\xb0"), QStringLiteral("i"), QStringLiteral("I"), QString::fromUtf8("\xc4\xb1"),
        QString::fromUtf8("\xe2\x84\xaa"),     // Kelvin sign
        QStringLiteral("k"),
        QString::fromUtf8("\xe2\x84\xa6"), QString::fromUtf8("\xcf\x89"), // ohm sign, omega
        QString::fromUtf8("\xc2\xb5"), QString::fromUtf8("\xce\xbc"),     // micro sign, mu
        QString::fromUtf8("\xc7\x85"),         // title-case dz
        QString::fromUtf8("\xef\xac\x80"),     // ff ligature
        QString::fromUtf8("\xf0\x90\x90\x80"), // Deseret capital long i
        QString::fromUtf8("\xf0\x90\x90\xa8"), // its small letter
        QString::fromUtf8("a\xf0\x90\x90\x80" "b"), QString::fromUtf8("A\xf0\x90\x90\xa8"),
        QString(QChar(0xd801)), QString(QChar(0xdc00)), QString(QChar(0xd801)) + QStringLiteral("x"),
        QString(QChar(0xdc28)) + QString(QChar(0xd801)), QString(QChar(0xffff)),
        QString::fromUtf8("\xc3\xa9"), QString::fromUtf8("\xc3\x89"), QString::fromUtf8("e\xcc\x81"),
        QStringLiteral("127.0.0.1:27910"), QStringLiteral("127.0.0.10:00005"), QStringLiteral("Q2DM1"),
        QStringLiteral("q2dm10")};
    // QString::compare and std::u32string::compare promise only the sign of their result, not its
    // size, so both are reduced to -1, 0 or 1 before they are compared.
    const auto sign = [](int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); };
    // Takes every ordered pair, also a text with itself, so equality and both directions of each
    // comparison are checked.
    for (const QString& a : texts) {
        for (const QString& b : texts) {
            // The key's elements are 32 bits wide, which matters beyond the first plane: U+10400
            // is D801 DC00 in UTF-16, so by units it sorts below U+FFFF, but by code point above
            // it.
            const std::u32string foldA = SortFold(a);
            const std::u32string foldB = SortFold(b);
            // This number hides the list of the same name only inside the loop body; the loop
            // headers still see the list.
            const int texts = sign(QString::compare(a, b, Qt::CaseInsensitive));
            const int folds = sign(foldA.compare(foldB));
            if (texts != folds)
                QFAIL(qPrintable(QStringLiteral("\"%1\" and \"%2\": the texts compare %3, their folds %4")
                                     .arg(a, b)
                                     .arg(texts)
                                     .arg(folds)));
        }
    }
}

// With the store read aside, what it kept shows once the read is taken in,
// before any turn: also in rows the last start left without it.
void TestResultsModel::storedLastSeenAtTheStart()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDateTime seen(QDate(2026, 3, 29), QTime(1, 30));
    const QStringList lines{"a.test:27910", "b.test:27910"};
    {
        // A store that saw b.test answer.
        TServerList servers;
        // The store lives only in this block, so it is destroyed before the session opens the same
        // state.db.
        BuildServerList(lines, servers);
        TStore store;
        QVERIFY(store.Open(dir.filePath(QStringLiteral("state.db"))));
        store.Load(servers, seen.toSecsSinceEpoch());
        // Only b.test gets a time. LastSeen stays 0 for a.test, which the source function below
        // reads as never seen.
        servers[1]->mTrend.FirstSeen = servers[1]->mTrend.LastSeen = seen.toSecsSinceEpoch();
        // One record per server, in the order of the list.
        std::vector<TCycleRecord> records(2);
        records[0].Sample.Time = records[1].Sample.Time = seen.toSecsSinceEpoch();
        store.WriteCycle(servers, records, seen.toSecsSinceEpoch());
    }

    TSession session(dir.filePath(QStringLiteral("Vexmoor.ini")));
    session.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    session.Poller().SetTimerEnabled(false);
    TSettings settings;
    settings.Server = lines;
    settings.Port = 0;
    session.SetSettings(settings);
    TResultsModel model(session);
    // A stored time wins; with 0 the model's own time is passed through, which is invalid for a
    // row that has had no answer.
    model.SetLastSeenSource([](const TServer& server, const QDateTime& seenNow) {
        return server.mTrend.LastSeen == 0 ? seenNow : QDateTime::fromSecsSinceEpoch(server.mTrend.LastSeen);
    });

    // First without the store: the rows know of no answer.
    QCOMPARE(session.Start(), TPoller::TStartResult::Started);
    session.WaitForOutput();
    QCOMPARE(model.rowCount(), 2);
    QVERIFY(!model.Row(1).LastSeen.isValid());
    session.Stop();
    session.WaitForOutput();

    // The same list with the store: no turn has ended, yet the row shows it.
    session.Settings().State = QStringLiteral("state.db");
    // The rows already exist from the first start, so this one must refresh them, not just add new
    // ones.
    QCOMPARE(session.Start(), TPoller::TStartResult::Started);
    session.WaitForOutput();
    QVERIFY(session.StoreOpen());
    QCOMPARE(model.rowCount(), 2);
    QVERIFY(!model.Row(0).LastSeen.isValid());
    // The time survives the trip through whole seconds unchanged because it has no milliseconds.
    QCOMPARE(model.Row(1).LastSeen, seen);
    QCOMPARE(model.Row(1).LastSeenMs, seen.toMSecsSinceEpoch());
    // The text is in local time, as seen is, so the expected string holds in other time zones too.
    QCOMPARE(model.data(model.index(1, TResultsModel::ColLastSeen)).toString(),
             QStringLiteral("2026-03-29 01:30:00"));
    session.Stop();
    session.WaitForOutput();
}

// The flag column shows the picture that the Codes pattern names, looked
// for from the settings file's folder whatever the working folder is, with
// the code as its tooltip; a code without a picture shows as text.
void TestResultsModel::flagPictures()
{
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    QVERIFY(dir.isValid() && elsewhere.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("flags")));
    // One solid colour, so the pixel checked later in the middle of the icon must be red if this
    // picture was loaded.
    QImage flag(16, 11, QImage::Format_RGB32);
    flag.fill(Qt::red);
    QVERIFY(flag.save(dir.filePath(QStringLiteral("flags/de.png"))));
    const QString current = QDir::currentPath();
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    // The working folder belongs to the whole process, and a failed check returns early. The guard
    // puts it back on either path, before the temporary folders are removed.
    const auto restore = qScopeGuard([&current] { QDir::setCurrent(current); });

    TSession session(dir.filePath(QStringLiteral("Vexmoor.ini")));
    session.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    session.Poller().SetTimerEnabled(false);
    TSettings settings;
    settings.Server = {"a.test", "b.test", "c.test"};
    settings.Port = 0;
    // The test relies on the default pattern: {cclow} is the code in lower case, so DE leads to
    // flags/de.png, the file saved above.
    QCOMPARE(settings.Codes, QStringLiteral("flags\\{cclow}.png"));
    session.SetSettings(settings);
    QCOMPARE(session.Start(), TPoller::TStartResult::Started);
    session.WaitForOutput();
    TResultsModel model(session);
    model.Sync();
    // One code with a picture, one without, and no code at all.
    const QStringList codes{"DE", "FR", ""};
    const TServerList& servers = session.Poller().ServerList();
    for (int i = 0; i < 3; ++i) {
        servers[size_t(i)]->mStatus = statusOnline;
        servers[size_t(i)]->mStage = stageDone;
        servers[size_t(i)]->mCode = codes.at(i);
        emit session.TurnEnded(i);
    }
    model.Flush();

    const auto cell = [&model](int row, int role) { return model.index(row, TResultsModel::ColFlag).data(role); };
    const QIcon shown = cell(0, Qt::DecorationRole).value<QIcon>();
    QVERIFY(!shown.isNull());
    QCOMPARE(shown.pixmap(QSize(16, 11)).toImage().pixelColor(8, 5), QColor(Qt::red));
    QCOMPARE(cell(0, Qt::DisplayRole).toString(), QString());
    QCOMPARE(cell(0, Qt::ToolTipRole).toString(), QStringLiteral("DE"));
    // An invalid variant means the model gives nothing for the role, which is stricter than an
    // empty text.
    QVERIFY(!cell(1, Qt::DecorationRole).isValid());
    QCOMPARE(cell(1, Qt::DisplayRole).toString(), QStringLiteral("FR"));
    QCOMPARE(cell(1, Qt::ToolTipRole).toString(), QStringLiteral("FR"));
    QVERIFY(!cell(2, Qt::DecorationRole).isValid());
    QCOMPARE(cell(2, Qt::DisplayRole).toString(), QString());
    QVERIFY(!cell(2, Qt::ToolTipRole).isValid());
    // Sorting still goes by the code.
    QCOMPARE(cell(0, TResultsModel::SortRole).toString(), QStringLiteral("DE"));
    session.Stop();
    session.WaitForOutput();
}

// The Found column marks a found server no master names now; its tooltip
// says where a found server is listed; a server of the operator's list has
// no tooltip there.
void TestResultsModel::foundSaysWhereListed()
{
    QTemporaryDir dir;
    TSession session(dir.filePath(QStringLiteral("Vexmoor.ini")));
    session.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    session.Poller().SetTimerEnabled(false);
    TSettings settings;
    settings.Server = {QStringLiteral("a.test:27910"), QStringLiteral("b.test:27910"), QStringLiteral("c.test:27910")};
    settings.Port = 0;
    session.SetSettings(settings);
    QCOMPARE(session.Start(), TPoller::TStartResult::Started);
    session.WaitForOutput();
    TResultsModel model(session);
    model.Sync();
    const TServerList& servers = session.Poller().ServerList();
    // Server 0 stays as the operator's own line, server 1 is found and named by two masters, and
    // server 2 is found but named by none now.
    servers[1]->mFound = {TOrigin::Master, QStringLiteral("m1:27900")};
    servers[1]->mListings = {{QStringLiteral("m1:27900"), 0}, {QStringLiteral("m2:27900"), 0}};
    servers[2]->mFound = {TOrigin::Master, QStringLiteral("m1:27900")};
    servers[2]->mUnlisted = true;
    for (int i = 0; i < 3; ++i) {
        servers[size_t(i)]->mStage = stageDone;
        servers[size_t(i)]->mStatus = statusOffline;
        emit session.TurnEnded(i);
    }
    model.Flush();
    // Turning the value into a string makes a missing tooltip and an empty one look alike, so the
    // check on row 0 accepts either.
    const auto cell = [&model](int row, int role) {
        return model.index(row, TResultsModel::ColFound).data(role).toString();
    };
    QCOMPARE(cell(0, Qt::DisplayRole), QStringLiteral("listed"));
    QCOMPARE(cell(0, Qt::ToolTipRole), QString());
    QCOMPARE(cell(1, Qt::DisplayRole), QStringLiteral("master m1:27900"));
    // The tooltip names both masters in the order of mListings, while the cell itself shows only
    // the one in mFound.
    QCOMPARE(cell(1, Qt::ToolTipRole), QStringLiteral("Listed at: master m1:27900, master m2:27900"));
    QCOMPARE(cell(2, Qt::DisplayRole), QStringLiteral("master m1:27900 (not listed now)"));
    QCOMPARE(cell(2, Qt::ToolTipRole), QStringLiteral("Listed at: named by no master now"));
    session.Stop();
    session.WaitForOutput();
}

// Icons and pixmaps need a GUI application object, which this macro creates when the test is built
// with Qt's GUI modules.
QTEST_MAIN(TestResultsModel)
#include "tst_resultsmodel.moc"
