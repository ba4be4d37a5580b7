#include "base/TextUtil.h"

#include <QtTest>

#include <cstdlib>

// Stamps write the time separator of the user's regional settings. This test
// runs under a Finnish locale, whose separator is a point.
class TestStamps : public QObject
{
    Q_OBJECT

private slots:
    void regionalSeparator();
    void fields_data();
    void fields();
};

void TestStamps::regionalSeparator()
{
    const QDateTime moment(QDate(2026, 1, 2), QTime(3, 4, 5, 6));
    QCOMPARE(TimeSeparator(), QStringLiteral("."));
    QCOMPARE(FormatStamp(moment), QStringLiteral("2026-01-02 03.04.05"));
    QCOMPARE(FormatLogStamp(moment), QStringLiteral("2026-01-02 03.04.05.006"));
}

void TestStamps::fields_data()
{
    QTest::addColumn<QDateTime>("moment");

    QTest::newRow("local") << QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999));
    QTest::newRow("midnight") << QDateTime(QDate(2000, 1, 1), QTime(0, 0));
    QTest::newRow("first four-digit year") << QDateTime(QDate(1000, 1, 1), QTime(1, 2, 3));
    QTest::newRow("last four-digit year") << QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59));
    QTest::newRow("three-digit year") << QDateTime(QDate(999, 12, 31), QTime(23, 59, 59));
    QTest::newRow("five-digit year") << QDateTime(QDate(10000, 1, 1), QTime(0, 0));
    QTest::newRow("year before 1") << QDateTime(QDate(-1, 6, 1), QTime(12, 0));
    QTest::newRow("offset") << QDateTime(QDate(2030, 2, 28), QTime(22, 30, 7), Qt::OffsetFromUTC, -9000);
    QTest::newRow("utc") << QDateTime(QDate(1970, 1, 1), QTime(0, 0, 1), Qt::UTC);
    QTest::newRow("invalid") << QDateTime();
}

void TestStamps::fields()
{
    QFETCH(QDateTime, moment);

    // The stamp is the moment's own fields as Qt formats them, with the
    // regional separator.
    QString expected = moment.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    expected.replace(u':', TimeSeparator());
    QCOMPARE(FormatStamp(moment), expected);
}

int main(int argc, char* argv[])
{
    // Before the application exists, so the system locale is read from here.
    setenv("LC_ALL", "fi_FI.UTF-8", 1);
    QCoreApplication app(argc, argv);
    TestStamps test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_stamps.moc"
