#include "pages/RowSpill.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Rows of the given sizes, each filled with bytes that tell it apart.
QList<QByteArray> MakeRows(const QList<int>& sizes)
{
    QList<QByteArray> rows;
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        QByteArray row = QByteArray::number(i) + ':';
        while (row.size() < sizes[i])
            row += char('a' + (row.size() + i) % 26);
        row.truncate(sizes[i]);
        rows.append(row);
    }
    return rows;
}

QList<QByteArray> ReadBack(const TRowSpill& spill, bool* ok, QString* error)
{
    QList<QByteArray> rows;
    *ok = spill.ForEach([&rows](const QByteArray& row) { rows.append(row); }, error);
    return rows;
}

QList<int> Repeated(int count, int size)
{
    return QList<int>(count, size);
}

// Writes beyond a size limit fail (EFBIG) for as long as it lives.
class TFileSizeLimit
{
public:
    explicit TFileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &mOld);
        mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = mOld;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~TFileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &mOld);
        std::signal(SIGXFSZ, mOldHandler);
    }

private:
    rlimit mOld{};
    void (*mOldHandler)(int) = nullptr;
};

} // namespace

class TestRowSpill : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void writesFail_data();
    void writesFail();
    void readBackFails();
};

void TestRowSpill::roundTrip_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<bool>("inFile"); // some rows went to the file

    QTest::newRow("no rows") << QList<int>() << false;
    QTest::newRow("few small rows stay pending") << QList<int>{5, 0, 17} << false;
    QTest::newRow("empty rows") << QList<int>{0, 0, 0, 0} << false;
    QTest::newRow("many rows over several pieces") << Repeated(3000, 97) << true;
    QTest::newRow("a row larger than a piece") << QList<int>{10, 200000, 10, 70000, 3} << true;
    // Lengths and rows cut at every place by the pieces' ends.
    QList<int> mixed;
    for (int i = 0; i < 2000; ++i)
        mixed << (i * 37) % 301;
    QTest::newRow("mixed sizes") << mixed << true;
}

// Every row comes back as it went in, in order, from the file and the
// memory alike, as often as it is read; the file has no name in the folder.
void TestRowSpill::roundTrip()
{
    QFETCH(QList<int>, sizes);
    QFETCH(bool, inFile);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QList<QByteArray> rows = MakeRows(sizes);
    TRowSpill spill(folder.path());
    for (const QByteArray& row : rows)
        spill.Append(row);
    QCOMPARE(spill.Size(), rows.size());
    QCOMPARE(spill.IsEmpty(), rows.isEmpty());
    QCOMPARE(spill.InFile() > 0, inFile);
    if (!rows.isEmpty()) {
        QCOMPARE(spill.First(), rows.front());
        QCOMPARE(spill.Last(), rows.back());
    }
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    for (int pass = 0; pass < 2; ++pass) {
        bool ok = false;
        QString error;
        QCOMPARE(ReadBack(spill, &ok, &error), rows);
        QVERIFY(ok);
        QCOMPARE(error, QString());
    }
}

void TestRowSpill::writesFail_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("someInFile");

    QTest::newRow("no folder") << QStringLiteral("missing folder") << false;
    QTest::newRow("no room from the start") << QStringLiteral("/dev/full") << false;
    QTest::newRow("no room half way") << QStringLiteral("size limit") << true;
    QTest::newRow("in memory by choice") << QStringLiteral("-1") << false;
}

// A file that cannot be made or written loses no row: those it did not
// take are kept in memory and come back after the others, in order.
void TestRowSpill::writesFail()
{
    QFETCH(QString, how);
    QFETCH(bool, someInFile);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QList<QByteArray> rows = MakeRows(Repeated(4000, 101));
    std::unique_ptr<TFileSizeLimit> limit;
    std::unique_ptr<TRowSpill> spill;
    if (how == QLatin1String("missing folder")) {
        spill = std::make_unique<TRowSpill>(folder.filePath(QStringLiteral("nowhere")));
    } else if (how == QLatin1String("/dev/full")) {
        const int fd = ::open("/dev/full", O_RDWR | O_CLOEXEC);
        QVERIFY(fd >= 0);
        spill = std::make_unique<TRowSpill>(fd);
    } else if (how == QLatin1String("size limit")) {
        spill = std::make_unique<TRowSpill>(folder.path());
        limit = std::make_unique<TFileSizeLimit>(150 * 1024);
    } else {
        spill = std::make_unique<TRowSpill>(-1);
    }
    for (const QByteArray& row : rows)
        spill->Append(row);
    limit.reset();
    QCOMPARE(spill->InFile() > 0, someInFile);
    QVERIFY(spill->InFile() < rows.size());
    bool ok = false;
    QString error;
    QCOMPARE(ReadBack(*spill, &ok, &error), rows);
    QVERIFY(ok);
}

// A file that takes the rows but cannot give them back says so.
void TestRowSpill::readBackFails()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray name = QFile::encodeName(folder.filePath(QStringLiteral("rows")));
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    TRowSpill spill(fd);
    const QList<QByteArray> rows = MakeRows(Repeated(2000, 100));
    for (const QByteArray& row : rows)
        spill.Append(row);
    QVERIFY(spill.InFile() > 0);
    bool ok = true;
    QString error;
    const QList<QByteArray> read = ReadBack(spill, &ok, &error);
    QVERIFY(!ok);
    QVERIFY(!error.isEmpty());
    QVERIFY(read.size() < rows.size());
}

QTEST_GUILESS_MAIN(TestRowSpill)
#include "tst_rowspill.moc"
