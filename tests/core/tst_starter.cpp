#include "app/IniFile.h"
#include "app/Settings.h"

#include <QtTest>

#include "TestFiles.h"

// The starter settings file of scripts/starter-settings.pl, written before
// this test runs; VEXMOOR_STARTER_INI names it.
class TestStarter : public QObject
{
    Q_OBJECT

private slots:
    void readsAsWritten();
    void savedUnchanged();

private:
    QTemporaryDir mTemp;
};

void TestStarter::readsAsWritten()
{
    const QString path = qEnvironmentVariable("VEXMOOR_STARTER_INI");
    QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));

    // Every key is in the file: read over values that differ from every
    // starter value, nothing may be left over.
    TSettings read;
    read.Port = 1;
    read.Ping = 6;
    read.Error = true;
    read.ItemIn = read.MainIn = read.MainOut = read.PageIn = read.PageOut = read.BadCode = read.Codes =
        read.BadMap = read.Preview = read.NA = read.Gray = read.Online = read.BadHost = read.Offline =
            QStringLiteral("?");
    read.Type = 0;
    read.Server = read.GameURL = read.MapURL = QStringList{QStringLiteral("?")};
    QString error;
    QVERIFY2(ReadSettings(path, read, &error), qPrintable(error));

    // The starter values, each where the starter templates look for it.
    TSettings expected;
    expected.ItemIn = QStringLiteral("templates/item.html");
    expected.MainIn = QStringLiteral("templates/main.html");
    expected.MainOut = QStringLiteral("pages/servers.html");
    expected.PageIn = QStringLiteral("templates/page.html");
    expected.PageOut = QStringLiteral("pages/{host}.html");
    expected.Codes = QStringLiteral("pages/flags/{cclow}.png");
    expected.Preview = QStringLiteral("pages/maps/{map}.png");
    expected.NA = QStringLiteral("\u2014");
    expected.Online = QStringLiteral("<span class=\"stat on\">Online</span>");
    expected.BadHost = QStringLiteral("<span class=\"stat bad\">Bad host</span>");
    expected.Offline = QStringLiteral("<span class=\"stat off\">Offline</span>");
    // The rest are the program's own defaults, the lists included.
    QCOMPARE(read.Port, expected.Port);
    QCOMPARE(read.Ping, expected.Ping);
    QCOMPARE(read.Error, expected.Error);
    QCOMPARE(read.Type, expected.Type);
    QCOMPARE(read.Server, expected.Server);
    QCOMPARE(read.GameURL, expected.GameURL);
    QCOMPARE(read.MapURL, expected.MapURL);
    QVERIFY(read == expected);
}

// Saving the values read gives the same bytes: the file is in the program's
// own format (byte-order mark, CR LF, key order, list quoting), so the
// operator's first save changes only what the operator changed.
void TestStarter::savedUnchanged()
{
    const QString path = qEnvironmentVariable("VEXMOOR_STARTER_INI");
    const QByteArray written = ReadBytes(path);
    QVERIFY(written.startsWith("\xEF\xBB\xBF[Vexmoor]\r\n"));
    QVERIFY(written.endsWith("\r\n\r\n"));

    TSettings read;
    QString error;
    QVERIFY2(ReadSettings(path, read, &error), qPrintable(error));
    QVERIFY(mTemp.isValid());
    const QString saved = mTemp.filePath(QStringLiteral("Vexmoor.ini"));
    SaveSettings(saved, read);
    QCOMPARE(ReadBytes(saved), written);
}

QTEST_GUILESS_MAIN(TestStarter)
#include "tst_starter.moc"
