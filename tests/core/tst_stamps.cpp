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
};

void TestStamps::regionalSeparator()
{
    const QDateTime moment(QDate(2026, 1, 2), QTime(3, 4, 5, 6));
    QCOMPARE(TimeSeparator(), QStringLiteral("."));
    QCOMPARE(FormatStamp(moment), QStringLiteral("2026-01-02 03.04.05"));
    QCOMPARE(FormatLogStamp(moment), QStringLiteral("2026-01-02 03.04.05.006"));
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
