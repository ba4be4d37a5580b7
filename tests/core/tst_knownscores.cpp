#include "session/KnownScores.h"

#include <QtTest>

namespace {

quint64 SameForAll(QByteArrayView)
{
    return 7;
}

quint64 ByLength(QByteArrayView name)
{
    return quint64(name.size());
}

using TNoted = QList<QPair<QString, qint32>>;

} // namespace

class TestKnownScores : public QObject
{
    Q_OBJECT

private slots:
    void covers_data();
    void covers();
    void clearForgets();
};

void TestKnownScores::covers_data()
{
    QTest::addColumn<int>("hash"); // 0 the program's, 1 one value for all, 2 the length
    QTest::addColumn<TNoted>("noted");
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint32>("score");
    QTest::addColumn<bool>("covered"); // the write may be skipped

    const TNoted some{{"Alpha", 10}, {"beta", 3}, {"Gamma", 25}, {"", 1}, {QString::fromUtf8("Jörg"), 8}};
    for (int hash = 0; hash < 3; ++hash) {
        const QByteArray kind = QByteArray::number(hash);
        QTest::newRow(kind + " same score") << hash << some << "Alpha" << 10 << true;
        QTest::newRow(kind + " lower score") << hash << some << "Gamma" << 4 << true;
        QTest::newRow(kind + " higher score") << hash << some << "beta" << 4 << false;
        QTest::newRow(kind + " unknown name") << hash << some << "Delta" << 1 << false;
        QTest::newRow(kind + " case differs") << hash << some << "alpha" << 1 << false;
        QTest::newRow(kind + " prefix") << hash << some << "Alph" << 1 << false;
        QTest::newRow(kind + " longer") << hash << some << "Alphas" << 1 << false;
        QTest::newRow(kind + " not UTF-8 alike") << hash << some << "Jorg" << 1 << false;
        QTest::newRow(kind + " non-ASCII") << hash << some << QString::fromUtf8("Jörg") << 8 << true;
        QTest::newRow(kind + " empty name") << hash << some << "" << 1 << true;
        QTest::newRow(kind + " noted twice, the higher kept")
            << hash << TNoted{{"x", 5}, {"x", 9}, {"x", 2}} << "x" << 9 << true;
        QTest::newRow(kind + " nothing noted") << hash << TNoted() << "x" << 0 << false;
    }
    // A long name: its length takes more than one byte.
    const QString longName(300, u'n');
    QTest::newRow("long name") << 0 << TNoted{{"a", 1}, {longName, 4}, {"b", 2}} << longName << 3 << true;
    QTest::newRow("long name, shorter asked") << 2 << TNoted{{longName, 4}} << QString(299, u'n') << 3 << false;
}

// A write is spared only for exactly the name noted, however its hash
// falls: names that share a hash are still told apart, so a shared hash
// costs at most a write that changes nothing, never a score left out.
void TestKnownScores::covers()
{
    QFETCH(int, hash);
    QFETCH(TNoted, noted);
    QFETCH(QString, name);
    QFETCH(qint32, score);
    QFETCH(bool, covered);

    const TKnownScores::THash hashes[] = {nullptr, &SameForAll, &ByLength};
    TKnownScores known(hashes[hash]);
    for (const auto& [each, value] : noted)
        known.Note(each, value);
    QCOMPARE(known.Covers(name, score), covered);
    // Every name noted is still known with its highest score.
    for (const auto& [each, value] : noted)
        QVERIFY(known.Covers(each, value));
}

void TestKnownScores::clearForgets()
{
    TKnownScores known;
    known.Note(QStringLiteral("a"), 3);
    known.Note(QStringLiteral("b"), 4);
    QCOMPARE(known.Size(), 2);
    known.Clear();
    QCOMPARE(known.Size(), 0);
    QVERIFY(!known.Covers(QStringLiteral("a"), 1));
    known.Note(QStringLiteral("b"), 1);
    QVERIFY(known.Covers(QStringLiteral("b"), 1));
    QVERIFY(!known.Covers(QStringLiteral("b"), 2));
}

QTEST_GUILESS_MAIN(TestKnownScores)
#include "tst_knownscores.moc"
