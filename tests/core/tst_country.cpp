/*
 * Checks how TCountryDb turns an address into a country code on a TServer, and how the name table
 * turns a code into a name. The lookup tests open a database, put a known value in mCode, run
 * CountryCodeStep and compare mCode afterwards, so that a code written, a code cleared and a code
 * left alone can be told apart. Other tests cover databases that are absent, damaged, closed,
 * reopened or overwritten while in use, and lookups that throw. The fixtures must be built before
 * the run; files meant to fail are written to a temporary folder shared by the tests.
 */
#include "pages/Country.h"
#include "pages/CountryNames.h"
#include "poll/Server.h"

#include "TestFiles.h"

#include <QtTest>

#include <stdexcept>

// The databases are written by tests/data/make-test-mmdb.pl before this test
// runs; VEXMOOR_COUNTRY_DB names their folder.
static QString DbFile(const QString& name)
{
    // With the variable unset this gives "/" plus the name, so the open fails and the message
    // shows that path.
    return qEnvironmentVariable("VEXMOOR_COUNTRY_DB") + u'/' + name;
}

// Opens a fixture database; *why tells what went wrong.
static bool OpenDb(TCountryDb& db, const QString& name, QString* why)
{
    const QString path = DbFile(name);
    QString error;
    // The result is kept first because error is filled by the call itself; *why is then set on
    // success as well, where it goes unread.
    const bool opened = db.Open(path, &error);
    *why = path + QStringLiteral(": ") + error;
    return opened;
}

// This has to be a macro: QVERIFY2 leaves the function it stands in, so inside a helper it would
// leave only the helper and the test would go on with a closed database.
#define OPEN_DB(db, name)                                                                  \
    do {                                                                                   \
        QString why_;                                                                      \
        QVERIFY2(OpenDb((db), (name), &why_), qPrintable(why_));                           \
    } while (false)

// Qt Test runs the private slots in the order declared. A slot ending in _data fills the table for
// the slot it is named after, which then runs once per row.
class TestCountry : public QObject
{
    Q_OBJECT

private slots:
    void codeStep_data();
    void codeStep();
    void lookupsOff_data();
    void lookupsOff();
    void openFails_data();
    void openFails();
    void reopen();
    void fileRewrittenWhileOpen();
    void flatLayout_data();
    void flatLayout();
    void geoipDatabase_data();
    void geoipDatabase();
    void lookupThrows_data();
    void lookupThrows();
    void countryName_data();
    void countryName();
    void nameTable();

private:
    // Lives as long as the test object, so files written by one row are still there for the next.
    // Nothing may write absent.mmdb or missing.mmdb, whose rows rely on there being no such file.
    QTemporaryDir mTemp;
};

void TestCountry::codeStep_data()
{
    // "XX" stands for a code from an earlier cycle. "XX" to "XX" means the step left it alone,
    // "XX" to "" that it cleared it; starting from "" the two would look the same.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");

    // Listed in the database.
    QTest::newRow("found") << "198.51.100.7" << "XX" << "DE";
    QTest::newRow("found, first of network") << "198.51.100.0" << "" << "DE";
    // Being listed is what counts: an entry without a country clears the old code, while an
    // address that is not listed keeps it.
    QTest::newRow("found without country") << "203.0.113.5" << "XX" << "";
    QTest::newRow("found country without code") << "203.0.113.200" << "XX" << "";
    QTest::newRow("listed loopback keeps its code") << "127.0.0.2" << "" << "US";
    QTest::newRow("listed private keeps its code") << "192.168.7.1" << "" << "FR";
    QTest::newRow("country code under country wins over the top one") << "192.0.2.10" << "XX" << "DE";
    QTest::newRow("top country code when country has none") << "192.0.2.70" << "XX" << "NL";

    // Not listed: loopback and private ranges, bounds included.
    QTest::newRow("127.0.0.1") << "127.0.0.1" << "" << "L1";
    QTest::newRow("127.0.0.0") << "127.0.0.0" << "XX" << "L1";
    QTest::newRow("127.255.255.255") << "127.255.255.255" << "" << "L1";
    QTest::newRow("126.255.255.255") << "126.255.255.255" << "XX" << "XX";
    QTest::newRow("128.0.0.0") << "128.0.0.0" << "XX" << "XX";
    QTest::newRow("10.0.0.0") << "10.0.0.0" << "" << "P1";
    QTest::newRow("10.255.255.255") << "10.255.255.255" << "" << "P1";
    QTest::newRow("9.255.255.255") << "9.255.255.255" << "XX" << "XX";
    QTest::newRow("11.0.0.0") << "11.0.0.0" << "XX" << "XX";
    // This private range runs over second bytes 16 to 31, so the rows with 15 and 32 must stay
    // untouched.
    QTest::newRow("172.16.0.0") << "172.16.0.0" << "" << "P1";
    QTest::newRow("172.31.255.255") << "172.31.255.255" << "" << "P1";
    QTest::newRow("172.15.255.255") << "172.15.255.255" << "XX" << "XX";
    QTest::newRow("172.32.0.1") << "172.32.0.1" << "XX" << "XX";
    // The same unlisted address with no earlier code: the step must not make one up.
    QTest::newRow("172.32.0.1, first cycle") << "172.32.0.1" << "" << "";
    // A local range replaces even a real code left from before.
    QTest::newRow("192.168.1.10") << "192.168.1.10" << "DE" << "P1";
    QTest::newRow("192.168.0.0") << "192.168.0.0" << "" << "P1";
    QTest::newRow("192.168.255.255") << "192.168.255.255" << "" << "P1";
    QTest::newRow("192.167.255.255") << "192.167.255.255" << "XX" << "XX";
    QTest::newRow("192.169.0.0") << "192.169.0.0" << "XX" << "XX";
    QTest::newRow("public, not listed") << "8.8.8.8" << "XX" << "XX";
    QTest::newRow("IPv6, not listed") << "2001:db8::1" << "XX" << "XX";
}

void TestCountry::codeStep()
{
    QFETCH(QString, address);
    QFETCH(QString, before);
    QFETCH(QString, after);

    TCountryDb db;
    OPEN_DB(db, "test-country.mmdb");
    QVERIFY(db.IsOpen());
    TServer server;
    // Set before the step, since the step may leave the field as it is, and that is one of the
    // results checked.
    server.mCode = before;
    db.CountryCodeStep(server, address);
    QCOMPARE(server.mCode, after);
}

void TestCountry::lookupsOff_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("address");

    // Four states by three addresses give twelve rows. With the database open the addresses would
    // yield "L1", "P1" and "DE", so a lookup that still worked would show.
    const QStringList states{"never opened", "missing file", "not a database", "closed"};
    for (const QString& state : states) {
        for (const char* address : {"127.0.0.1", "192.168.1.10", "198.51.100.7"})
            QTest::addRow("%s, %s", qPrintable(state), address) << state << QString::fromLatin1(address);
    }
}

void TestCountry::lookupsOff()
{
    QFETCH(QString, state);
    QFETCH(QString, address);
    QVERIFY(mTemp.isValid());

    TCountryDb db;
    // "never opened" has no branch here: the object stays as constructed.
    if (state == "missing file") {
        QVERIFY(!db.Open(mTemp.filePath("absent.mmdb")));
    } else if (state == "not a database") {
        const QString path = mTemp.filePath("text.mmdb");
        WriteBytes(path, "This is not a country database.\n");
        QVERIFY(!db.Open(path));
    } else if (state == "closed") {
        OPEN_DB(db, "test-country.mmdb");
        db.Close();
    }
    QVERIFY(!db.IsOpen());

    // Starting from "" catches a step that writes a code, starting from "XX" one that clears it.
    // Without a database even the loopback and private ranges give nothing.
    for (const QString& before : {QString(), QStringLiteral("XX")}) {
        TServer server;
        server.mCode = before;
        db.CountryCodeStep(server, address);
        QCOMPARE(server.mCode, before);
    }
}

void TestCountry::openFails_data()
{
    QTest::addColumn<QString>("kind");
    // Whether Open has to explain the failure. A missing file or a folder fails without a message;
    // a file that is there but cannot be used must be reported.
    QTest::addColumn<bool>("reported");

    QTest::newRow("missing file") << "missing" << false;
    QTest::newRow("folder of that name") << "folder" << false;
    QTest::newRow("empty file") << "empty" << true;
    QTest::newRow("text file") << "text" << true;
    QTest::newRow("cut-off database") << "truncated" << true;
}

void TestCountry::openFails()
{
    QFETCH(QString, kind);
    QFETCH(bool, reported);
    QVERIFY(mTemp.isValid());

    // For "missing" no branch below creates anything, so the path leads nowhere.
    const QString path = mTemp.filePath(kind + ".mmdb");
    if (kind == "folder") {
        QVERIFY(QDir(mTemp.path()).mkpath(path));
    } else if (kind == "empty") {
        WriteBytes(path, {});
    } else if (kind == "text") {
        WriteBytes(path, QByteArray("<html>GeoLite2-Country</html>\n").repeated(100));
    } else if (kind == "truncated") {
        // The format keeps its metadata at the end of the file, so the first half has lost it. The
        // size check makes sure that the half is a real piece of a database and not next to
        // nothing.
        const QByteArray good = ReadBytes(DbFile("test-country.mmdb"));
        QVERIFY(good.size() > 100);
        WriteBytes(path, good.left(good.size() / 2));
    }

    TCountryDb db;
    // Filled beforehand so that the rows without a report prove that Open empties the string.
    QString error = "stale";
    QVERIFY(!db.Open(path, &error));
    QVERIFY(!db.IsOpen());
    if (reported) {
        QVERIFY2(error.contains(path), qPrintable(error));
        // Asks for more than the path: with a path of 40 characters the message needs at least 71,
        // which leaves room for a reason.
        QVERIFY2(error.size() > path.size() + 30, qPrintable(error));
    } else {
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
}

void TestCountry::reopen()
{
    QVERIFY(mTemp.isValid());
    const QString text = mTemp.filePath("reopen.mmdb");
    WriteBytes(text, "not a database");

    TCountryDb db;
    OPEN_DB(db, "test-country.mmdb");
    // Opening over an open database must work without a Close in between.
    OPEN_DB(db, "test-country.mmdb");
    TServer server;
    db.CountryCodeStep(server, "198.51.100.1");
    QCOMPARE(server.mCode, "DE");

    // A failed open leaves no database behind, not even the earlier one.
    QVERIFY(!db.Open(text));
    QVERIFY(!db.IsOpen());
    // A lookup without a database leaves mCode alone, so the "DE" from above would stay and fail
    // the comparison below.
    server.mCode.clear();
    db.CountryCodeStep(server, "198.51.100.1");
    QCOMPARE(server.mCode, "");
}

void TestCountry::fileRewrittenWhileOpen()
{
    // The database is read once: a file copied over in place (same file,
    // shorter content) changes nothing until the next start.
    QVERIFY(mTemp.isValid());
    const QString path = mTemp.filePath("rewritten.mmdb");
    // Works on a copy, because the fixture itself is still needed by the tests that follow.
    WriteBytes(path, ReadBytes(DbFile("test-country.mmdb")));
    TCountryDb db;
    QString error;
    QVERIFY2(db.Open(path, &error), qPrintable(error));

    QFile file(path);
    // Truncate empties the existing file and keeps it in place, unlike a new file renamed over it;
    // a database still reading from the file would lose its data here.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write("x"), qint64(1));
    // Closing flushes the byte, so the file on disk has changed before the lookups start.
    file.close();

    TServer server;
    db.CountryCodeStep(server, "198.51.100.7");
    QCOMPARE(server.mCode, "DE");
    db.CountryCodeStep(server, "127.0.0.1");
    QCOMPARE(server.mCode, "L1");
}

// Records that hold the code at the top as country_code.
void TestCountry::flatLayout_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("after");

    QTest::newRow("code at the top") << "198.51.100.7" << "BR";
    // Here "country" is text and not a map, so the lookup has to pass over it and take the code
    // beside it.
    QTest::newRow("country as text beside the code") << "203.0.113.5" << "NL";
    QTest::newRow("found without a code") << "203.0.113.200" << "";
    // An empty code counts as found and replaces "XX", just as a missing one does.
    QTest::newRow("empty code") << "192.0.2.1" << "";
    QTest::newRow("loopback, not listed") << "127.0.0.1" << "L1";
    QTest::newRow("private, not listed") << "10.1.2.3" << "P1";
    QTest::newRow("public, not listed") << "8.8.8.8" << "XX";
}

void TestCountry::flatLayout()
{
    QFETCH(QString, address);
    QFETCH(QString, after);

    TCountryDb db;
    OPEN_DB(db, "test-country-flat.mmdb");
    TServer server;
    // With "XX" set first, an expected "" shows that the step cleared the field.
    server.mCode = "XX";
    db.CountryCodeStep(server, address);
    QCOMPARE(server.mCode, after);
}

// Built by scripts/geoip-to-mmdb.pl from tests/data/sample-geoip.txt.
void TestCountry::geoipDatabase_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("after");

    QTest::newRow("first of file") << "1.0.0.0" << "AU";
    QTest::newRow("last of a range") << "1.0.0.255" << "AU";
    QTest::newRow("next range") << "1.0.1.0" << "CN";
    QTest::newRow("end of next range") << "1.0.3.255" << "CN";
    QTest::newRow("back to the first country") << "1.0.4.0" << "AU";
    QTest::newRow("joined ranges, first half") << "1.0.8.0" << "DE";
    QTest::newRow("joined ranges, second half") << "1.0.8.255" << "DE";
    // Not listed and public, so the "XX" set by the test stays.
    QTest::newRow("no country in the file") << "1.0.9.1" << "XX";
    QTest::newRow("after the last range") << "1.0.10.0" << "XX";
    QTest::newRow("high address") << "223.255.255.255" << "JP";
    QTest::newRow("private, no country in the file") << "10.1.2.3" << "P1";
    QTest::newRow("loopback listed in the file") << "127.0.0.1" << "L1";
}

void TestCountry::geoipDatabase()
{
    QFETCH(QString, address);
    QFETCH(QString, after);

    TCountryDb db;
    OPEN_DB(db, "sample-geoip.mmdb");
    TServer server;
    server.mCode = "XX";
    db.CountryCodeStep(server, address);
    QCOMPARE(server.mCode, after);
}

void TestCountry::lookupThrows_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("address");

    QTest::newRow("damaged tree, listed") << "test-country-corrupt.mmdb" << "198.51.100.7";
    // Loopback and private addresses fail too: a damaged tree must not be hidden behind "L1" or
    // "P1".
    QTest::newRow("damaged tree, loopback") << "test-country-corrupt.mmdb" << "127.0.0.1";
    QTest::newRow("damaged tree, private") << "test-country-corrupt.mmdb" << "10.1.2.3";
    QTest::newRow("damaged tree, IPv6") << "test-country-corrupt.mmdb" << "2001:db8::1";
    // The database is sound in these two rows; the address text is what makes the lookup fail.
    QTest::newRow("not an address") << "test-country.mmdb" << "no.such.host";
    QTest::newRow("empty address") << "test-country.mmdb" << "";
}

void TestCountry::lookupThrows()
{
    QFETCH(QString, file);
    QFETCH(QString, address);

    TCountryDb db;
    OPEN_DB(db, file);
    TServer server;
    server.mCode = "XX";
    // An exception of another type is not caught here, and Qt Test then fails the test.
    try {
        db.CountryCodeStep(server, address);
        QFAIL("the lookup did not fail");
    } catch (const std::runtime_error& e) {
        const QString message = QString::fromUtf8(e.what());
        // The message must quote the address, which for the empty one means a bare pair of quotes.
        QVERIFY2(message.contains(u'"' + address + u'"'), qPrintable(message));
    }
    // A lookup that throws must not have touched the earlier code.
    QCOMPARE(server.mCode, "XX");
}

void TestCountry::countryName_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");

    QTest::newRow("DE") << "DE" << "Germany";
    // Codes are matched exactly: other case, extra letters or a blank in front give the same
    // answer as a code that does not exist.
    QTest::newRow("lower case") << "de" << "Unknown Country";
    QTest::newRow("mixed case") << "De" << "Unknown Country";
    QTest::newRow("Kosovo") << "XK" << "Kosovo";
    QTest::newRow("loopback") << "L1" << "Local Network";
    QTest::newRow("private") << "P1" << "Private Network";
    QTest::newRow("empty") << "" << "Unknown Country";
    QTest::newRow("not assigned") << "ZZ" << "Unknown Country";
    QTest::newRow("three letters") << "DEU" << "Unknown Country";
    QTest::newRow("blank around") << " DE" << "Unknown Country";
    QTest::newRow("first ISO row") << "AD" << "Andorra";
    QTest::newRow("last row") << "ZW" << "Zimbabwe";
    QTest::newRow("no point after St") << "KN" << "St Kitts and Nevis";
    QTest::newRow("square brackets CC") << "CC" << "Cocos [Keeling] Islands";
    QTest::newRow("square brackets MM") << "MM" << "Myanmar [Burma]";
    QTest::newRow("Jordan") << "JO" << "Hashemite Kingdom of Jordan";
    QTest::newRow("CD") << "CD" << "Congo";
    QTest::newRow("CG") << "CG" << "Republic of the Congo";
    QTest::newRow("KR") << "KR" << "Republic of Korea";
    QTest::newRow("LT") << "LT" << "Republic of Lithuania";
    QTest::newRow("MD") << "MD" << "Republic of Moldova";
    QTest::newRow("SZ") << "SZ" << "Swaziland";
    QTest::newRow("MK") << "MK" << "Macedonia";
    QTest::newRow("TL") << "TL" << "East Timor";
    QTest::newRow("comma in name") << "BQ" << "Bonaire, Sint Eustatius, and Saba";
    QTest::newRow("no accents AX") << "AX" << "Aland";
    QTest::newRow("no accents CW") << "CW" << "Curacao";
    QTest::newRow("no accents RE") << "RE" << "Reunion";
    QTest::newRow("no accents BL") << "BL" << "Saint-Barthelemy";
    QTest::newRow("no accents ST") << "ST" << "Sao Tome and Principe";
    QTest::newRow("US") << "US" << "United States";
    QTest::newRow("GB") << "GB" << "United Kingdom";
}

void TestCountry::countryName()
{
    QFETCH(QString, code);
    QFETCH(QString, name);
    QCOMPARE(CountryName(code), name);
}

void TestCountry::nameTable()
{
    const QStringList codes = CountryCodes();
    // Two local codes and 250 countries. Adding or dropping a country means changing this number.
    QCOMPARE(codes.size(), 252);
    QCOMPARE(codes.mid(0, 2), (QStringList{"L1", "P1"}));

    // The rest in strictly ascending order: sorted and free of repeats.
    for (qsizetype i = 3; i < codes.size(); ++i)
        QVERIFY2(codes[i - 1] < codes[i], qPrintable(codes[i - 1] + u' ' + codes[i]));

    static const QRegularExpression twoCapitals("^[A-Z]{2}$");
    static const QRegularExpression plainName("^[ -~]+$");
    // Skips "L1" and "P1", whose digit would fail the pattern.
    for (const QString& code : codes.mid(2))
        QVERIFY2(twoCapitals.match(code).hasMatch(), qPrintable(code));
    for (const QString& code : codes) {
        const QString name = CountryName(code);
        // Ties the list to the lookup: each listed code must have a name of its own, in printable
        // ASCII from blank to tilde.
        QVERIFY2(name != "Unknown Country" && plainName.match(name).hasMatch(),
                 qPrintable(code + u' ' + name));
    }
}

// Runs without a display. The include below is needed because the Q_OBJECT class is declared in a
// .cpp file.
QTEST_GUILESS_MAIN(TestCountry)
#include "tst_country.moc"
