#include "base/AtomicFile.h"

#include <QtTest>

#include "TestFolder.h"

#include <cerrno>
#include <csignal>
#include <functional>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The result of a write that is to succeed: empty, or the message shown
// when it failed.
#define QVERIFY_WRITTEN(call)                                                                                         \
    do {                                                                                                              \
        const QString error_ = (call);                                                                                \
        QVERIFY2(error_.isEmpty(), qPrintable(error_));                                                              \
    } while (false)

// The bytes written through TAtomicFileWriter in pieces of the given size.
QString WriteInPieces(const QString& name, const QByteArray& bytes, qsizetype piece, bool* inPlace = nullptr,
                      bool* unchanged = nullptr)
{
    TAtomicFileWriter file(name);
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        file.Write(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
    return file.Finish(inPlace, unchanged);
}

} // namespace

class TestAtomicFile : public QObject
{
    Q_OBJECT

private slots:
    void replaces();
    void failures_data();
    void failures();
    void writeIntoLockedFolder();
    void permissions_data();
    void permissions();
    void nameTooLongForTemporary();
    void writeThroughLink();
    void readOnlyFileKept();
    void leftoversRemoved();
    void leftoversOfEachFileInAFolder();
    void killedWritesLeaveNothing();
    void failedWritesLeaveNothing();
    void readersSeeWholeFiles();
    void sameBytesKeepTheirTime_data();
    void sameBytesKeepTheirTime();
    void piecesAsOneWrite();
    void madeAfterTheFile_data();
    void madeAfterTheFile();
};

void TestAtomicFile::replaces()
{
    TFolder folder;
    const QString name = folder.File("out/page.html");
    QVERIFY_WRITTEN(WriteFileAtomically(name, "a much longer old text"));
    QVERIFY_WRITTEN(WriteFileAtomically(name, "\xC3\xA4\r\nb"));
    QCOMPARE(folder.Read("out/page.html"), QByteArray("\xC3\xA4\r\nb"));
    QVERIFY_WRITTEN(WriteFileAtomically(name, QByteArray()));
    QCOMPARE(folder.Read("out/page.html"), QByteArray());
    QCOMPARE(folder.Names("out"), QStringList{"page.html"});
}

void TestAtomicFile::failures_data()
{
    QTest::addColumn<QString>("name"); // in the folder; "" is the empty name
    QTest::addColumn<int>("error");

    QTest::newRow("empty name") << "" << ENOENT;
    QTest::newRow("a folder in the place of the file") << "out" << EISDIR;
    QTest::newRow("a file in the place of a folder") << "out/page.html/x" << ENOTDIR;
    QTest::newRow("no such folder") << "none/page.html" << ENOENT;
}

void TestAtomicFile::failures()
{
    // A file that cannot be written changes nothing, leaves no temporary
    // file and tells why in the system's words.
    QFETCH(QString, name);
    QFETCH(int, error);

    TFolder folder;
    folder.Write("out/page.html", "old");
    const QStringList before = folder.Names("");
    QCOMPARE(WriteFileAtomically(name.isEmpty() ? QString() : folder.File(name), "x"), qt_error_string(error));
    QCOMPARE(folder.Names(""), before);
    QVERIFY(QFileInfo(folder.File("out")).isDir());
    QCOMPARE(folder.Names("out"), QStringList{"page.html"});
    QCOMPARE(folder.Read("out/page.html"), QByteArray("old"));
}

void TestAtomicFile::writeIntoLockedFolder()
{
    // No new file may be made in the folder: a file that is there is written
    // in place, a new one fails.
    TFolder folder;
    folder.Write("out/page.html", "old");
    QVERIFY(QFile::setPermissions(folder.Path(), QFileDevice::Permissions(0x7777)));
    QCOMPARE(::chmod(QFile::encodeName(folder.File("out/page.html")).constData(), 0666), 0);
    QCOMPARE(::chmod(QFile::encodeName(folder.File("out")).constData(), 0555), 0);
    // 0: as expected; 10: the page failed; 11: the new file did not fail;
    // 12: the write in place was not told.
    const int status = RunUnprivileged([&folder] {
        bool pageInPlace = false;
        bool otherInPlace = true;
        if (!WriteFileAtomically(folder.File("out/page.html"), "new", &pageInPlace).isEmpty())
            return 10;
        if (WriteFileAtomically(folder.File("out/other.html"), "new", &otherInPlace) != qt_error_string(EACCES))
            return 11;
        // Told, so the operator can learn that a kill may leave it cut
        // short; a write that failed was written nowhere.
        return pageInPlace && !otherInPlace ? 0 : 12;
    });
    QCOMPARE(::chmod(QFile::encodeName(folder.File("out")).constData(), 0755), 0);
    QCOMPARE(status, 0);
    QCOMPARE(folder.Read("out/page.html"), QByteArray("new"));
    QVERIFY(!folder.Exists("out/other.html"));
    // With the folder open again the file is replaced, not written in place.
    bool replacedInPlace = true;
    QCOMPARE(WriteFileAtomically(folder.File("out/page.html"), "newer", &replacedInPlace), QString());
    QVERIFY(!replacedInPlace);
}

void TestAtomicFile::permissions_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("existing"); // -1: no file yet
    QTest::addColumn<int>("expected");

    QTest::newRow("new file, umask 022") << 0022 << -1 << 0644;
    QTest::newRow("new file, umask 027") << 0027 << -1 << 0640;
    QTest::newRow("new file, umask 002") << 0002 << -1 << 0664;
    QTest::newRow("replaced file keeps 0604") << 0027 << 0604 << 0604;
    QTest::newRow("replaced file keeps 0600") << 0022 << 0600 << 0600;
    QTest::newRow("replaced file keeps 0664") << 0022 << 0664 << 0664;
}

void TestAtomicFile::permissions()
{
    QFETCH(int, mask);
    QFETCH(int, existing);
    QFETCH(int, expected);

    TFolder folder;
    if (existing >= 0) {
        folder.Write("out/page.html", "old page");
        QCOMPARE(::chmod(QFile::encodeName(folder.File("out/page.html")).constData(), mode_t(existing)), 0);
    }
    const mode_t oldMask = ::umask(mode_t(mask));
    const QString error = WriteFileAtomically(folder.File("out/page.html"), "new");
    ::umask(oldMask);

    QCOMPARE(error, QString());
    QCOMPARE(folder.Read("out/page.html"), QByteArray("new"));
    QCOMPARE(folder.Mode("out/page.html"), expected);
    QCOMPARE(folder.Names("out"), QStringList{"page.html"});
}

void TestAtomicFile::nameTooLongForTemporary()
{
    // A file name that leaves no room for the longer name of a temporary
    // file beside it is written in place.
    TFolder folder;
    const QString name = QStringLiteral("out/") + QString(240, u'p') + QStringLiteral(".html");
    QVERIFY_WRITTEN(WriteFileAtomically(folder.File(name), "first"));
    QCOMPARE(folder.Read(name), QByteArray("first"));
    QVERIFY_WRITTEN(WriteFileAtomically(folder.File(name), "second"));
    QCOMPARE(folder.Read(name), QByteArray("second"));
    QCOMPARE(folder.Names("out"), QStringList{name.mid(4)});
}

void TestAtomicFile::writeThroughLink()
{
    // A file that is a symbolic link is written where the link points; the
    // link stays.
    TFolder folder;
    folder.Write("real.html", "old");
    QVERIFY(QFile::link(folder.File("real.html"), folder.File("out/page.html")));
    QVERIFY_WRITTEN(WriteFileAtomically(folder.File("out/page.html"), "new"));
    QVERIFY(QFileInfo(folder.File("out/page.html")).isSymLink());
    QCOMPARE(folder.Read("real.html"), QByteArray("new"));
    QCOMPARE(folder.Names("out"), QStringList{"page.html"});
    QCOMPARE(folder.Names("").filter(QStringLiteral("real")), QStringList{"real.html"});
}

void TestAtomicFile::readOnlyFileKept()
{
    // A file the operator made read-only keeps its content, as a plain write
    // would fail on it; a writable one beside it is still replaced.
    TFolder folder;
    folder.Write("out/locked.html", "old");
    folder.Write("out/open.html", "old");
    QVERIFY(QFile::setPermissions(folder.Path(), QFileDevice::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(folder.File("out"), QFileDevice::Permissions(0x7777)));
    QCOMPARE(::chmod(QFile::encodeName(folder.File("out/locked.html")).constData(), 0444), 0);
    QCOMPARE(::chmod(QFile::encodeName(folder.File("out/open.html")).constData(), 0666), 0);

    // The same for files of the user who writes them: their owner's
    // permissions decide.
    folder.Write("out/own-locked.html", "old");
    folder.Write("out/own-open.html", "old");
    QCOMPARE(::chmod(QFile::encodeName(folder.File("out/own-locked.html")).constData(), 0444), 0);
    if (::geteuid() == 0) {
        for (const char* name : {"out/own-locked.html", "out/own-open.html"})
            QCOMPARE(::chown(QFile::encodeName(folder.File(name)).constData(), 65534, 65534), 0);
    }

    // 0: as expected; 10: a locked file "written"; 11: an open one not.
    const int status = RunUnprivileged([&folder] {
        for (const char* name : {"out/locked.html", "out/own-locked.html"}) {
            if (WriteFileAtomically(folder.File(name), "new") != qt_error_string(EACCES))
                return 10;
        }
        for (const char* name : {"out/open.html", "out/own-open.html"}) {
            if (!WriteFileAtomically(folder.File(name), "new").isEmpty())
                return 11;
        }
        return 0;
    });
    QCOMPARE(status, 0);
    QCOMPARE(folder.Read("out/locked.html"), QByteArray("old"));
    QCOMPARE(folder.Mode("out/locked.html"), 0444);
    QCOMPARE(folder.Read("out/open.html"), QByteArray("new"));
    QCOMPARE(folder.Mode("out/open.html"), 0666);
    QCOMPARE(folder.Read("out/own-locked.html"), QByteArray("old"));
    QCOMPARE(folder.Read("out/own-open.html"), QByteArray("new"));
    QCOMPARE(folder.Names("out"), (QStringList{"locked.html", "open.html", "own-locked.html", "own-open.html"}));
}

void TestAtomicFile::leftoversRemoved()
{
    // Temporary files that earlier runs left beside the file are removed by
    // the next write of that file; anything else that only looks like one
    // stays.
    TFolder folder;
    const QStringList leftovers = {".page.html.1k3h9x0a2q.tmp", ".page.html.1abcdefg.tmp", ".page.html.2n9c0bb4fk.tmp"};
    const QStringList lookAlikes = {
        ".page.html.1abcdef.tmp",     // random part too short
        ".page.html.1abcdefghij.tmp", // too long
        ".page.html.zzzzzzzzzz.tmp",  // more than 48 bits
        ".page.html.0abcdefgh.tmp",   // leading zero
        ".page.html.1ABCDEFG.tmp",    // upper case
        ".page.html.1abc-efgh.tmp",   // not a base-36 digit
        ".page.html.1abcdefg.tmp.bak",
        ".page.html.1abcdefg.TMP",
        "page.html.1abcdefg.tmp",     // not hidden
        ".page.htm.1abcdefg.tmp",     // another file's name
        ".other.html.1abcdefg.tmp",   // another file's leftover
        ".page.html..1abcdefg.tmp",
        ".page.html.1abcdefg.tmp~",
        "page.html~",
    };
    for (const QString& name : leftovers + lookAlikes)
        folder.Write("out/" + name, "x");
    QVERIFY(QDir(folder.File("out")).mkdir(".page.html.1bcdefgh.tmp")); // a folder
    QVERIFY(QFile::link(folder.File("real"), folder.File("out/.page.html.1cdefghi.tmp"))); // a link
    QStringList survivors = lookAlikes + QStringList{".page.html.1bcdefgh.tmp", ".page.html.1cdefghi.tmp"};
    if (::geteuid() == 0) {
        // Another user's file of the right shape is not this program's.
        folder.Write("out/.page.html.1defghij.tmp", "x");
        QCOMPARE(::chown(QFile::encodeName(folder.File("out/.page.html.1defghij.tmp")).constData(), 65534, 65534), 0);
        survivors << ".page.html.1defghij.tmp";
    }
    QVERIFY(QDir(folder.Path()).mkdir("sub"));
    folder.Write("sub/.page.html.1abcdefg.tmp", "x"); // the same name in another folder

    QVERIFY_WRITTEN(WriteFileAtomically(folder.File("out/page.html"), "new"));
    QVERIFY_WRITTEN(WriteFileAtomically(folder.File("out/page.html"), "newer"));
    QCOMPARE(folder.Read("out/page.html"), QByteArray("newer"));
    survivors << "page.html";
    survivors.sort();
    QStringList names = folder.Names("out");
    names.sort();
    QCOMPARE(names, survivors);
    QVERIFY(folder.Exists("sub/.page.html.1abcdefg.tmp"));
}

void TestAtomicFile::leftoversOfEachFileInAFolder()
{
    // The folder is listed at its first write only: the leftovers of a file
    // written later come from that listing, and a leftover that appears
    // after it is a name in use, not one of an earlier run.
    TFolder folder;
    folder.Write("out/.a.html.1abcdefg.tmp", "x");
    folder.Write("out/.b.html.1abcdefg.tmp", "x");
    folder.Write("out/.b.html.2bcdefgh.tmp", "x");
    folder.Write("out/.c.html.1abcdefg.tmp", "x");

    QVERIFY_WRITTEN(WriteFileAtomically(folder.File("out/a.html"), "a"));
    QCOMPARE(folder.Names("out"),
             (QStringList{".b.html.1abcdefg.tmp", ".b.html.2bcdefgh.tmp", ".c.html.1abcdefg.tmp", "a.html"}));
    folder.Write("out/.c.html.3cdefghi.tmp", "x"); // after the listing
    QVERIFY_WRITTEN(WriteFileAtomically(folder.File("out/b.html"), "b"));
    QVERIFY_WRITTEN(WriteFileAtomically(folder.File("out/c.html"), "c"));
    QCOMPARE(folder.Names("out"), (QStringList{".c.html.3cdefghi.tmp", "a.html", "b.html", "c.html"}));
}

void TestAtomicFile::killedWritesLeaveNothing()
{
    // Runs killed at random moments while they write the file: the file is
    // always one whole version, and once the next run writes it no temporary
    // file is left in the folder. Every run is a child process that starts
    // without having written into this folder.
    TFolder folder;
    const QString page = folder.File("out/page.html");
    const QByteArray first(1 << 20, 'a'), second(1 << 20, 'b');
    folder.Write("out/page.html", first);
    QRandomGenerator random(8);
    int changed = 0;
    for (int run = 0; run < 40; ++run) {
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            for (int i = 0;; ++i)
                WriteFileAtomically(page, i % 2 ? first : second);
        }
        ::usleep(useconds_t(random.bounded(2000, 60000)));
        ::kill(child, SIGKILL);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        const QByteArray bytes = folder.Read("out/page.html");
        QVERIFY(bytes == first || bytes == second);
        changed += bytes.startsWith('b');
    }
    QVERIFY2(changed > 0, "no killed run finished a write: nothing was tried");
    const pid_t next = ::fork();
    QVERIFY(next >= 0);
    if (next == 0)
        ::_exit(WriteFileAtomically(page, "done").isEmpty() ? 0 : 1);
    int status = 0;
    QCOMPARE(::waitpid(next, &status, 0), next);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QCOMPARE(folder.Names("out"), QStringList{"page.html"});
    QCOMPARE(folder.Read("out/page.html"), QByteArray("done"));
}

void TestAtomicFile::failedWritesLeaveNothing()
{
    // A write that fails half-way (here the file size limit of the process,
    // as a full disk would) keeps the old file whole and leaves no
    // temporary file beside it, written whole or in pieces, new or
    // replacing.
    TFolder folder;
    const QByteArray old(8192, 'o'), large(1 << 20, 'n');
    folder.Write("out/page.html", old);
    folder.Write("out/pieces.html", old);
    // 0: as expected; 10 to 13: a write that did not fail with EFBIG.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{65536, 65536};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(20);
        const QString tooLarge = qt_error_string(EFBIG);
        if (WriteFileAtomically(folder.File("out/page.html"), large) != tooLarge)
            ::_exit(10);
        if (WriteInPieces(folder.File("out/pieces.html"), large, 4096) != tooLarge)
            ::_exit(11);
        if (WriteFileAtomically(folder.File("out/new.html"), large) != tooLarge)
            ::_exit(12);
        if (WriteInPieces(folder.File("out/new-pieces.html"), large, 100000) != tooLarge)
            ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(folder.Read("out/page.html"), old);
    QCOMPARE(folder.Read("out/pieces.html"), old);
    QCOMPARE(folder.Names("out"), (QStringList{"page.html", "pieces.html"}));
}

void TestAtomicFile::readersSeeWholeFiles()
{
    // While another process replaces the file again and again, whole and in
    // pieces, every read of it finds one whole version: never a file cut
    // short, mixed or missing.
    TFolder folder;
    const QString page = folder.File("out/page.html");
    const QByteArray first(300000, 'a'), second(200000, 'b');
    folder.Write("out/page.html", first);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        for (int i = 0;; ++i) {
            const QByteArray& bytes = i % 2 ? first : second;
            if (i % 4 < 2)
                WriteFileAtomically(page, bytes);
            else
                WriteInPieces(page, bytes, 50000);
        }
    }
    // The child is stopped before anything is checked.
    int firsts = 0, seconds = 0, torn = 0;
    QElapsedTimer timer;
    timer.start();
    // Bounded in reads and in time; both versions must have been seen.
    for (int read = 0; read < 20000 && timer.elapsed() < 5000 && (read < 200 || firsts == 0 || seconds == 0);
         ++read) {
        QFile file(page);
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing");
        if (bytes == first)
            ++firsts;
        else if (bytes == second)
            ++seconds;
        else
            ++torn;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QCOMPARE(torn, 0);
    QVERIFY2(firsts > 0 && seconds > 0, qPrintable(QStringLiteral("%1 and %2 whole reads").arg(firsts).arg(seconds)));
    const QByteArray last = folder.Read("out/page.html");
    QVERIFY(last == first || last == second);
}

void TestAtomicFile::sameBytesKeepTheirTime_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("unchanged");

    const QByteArray large(200 * 1024, 'x'); // more than one read
    QByteArray lastDiffers = large;
    lastDiffers.back() = 'y';
    QTest::newRow("same bytes") << QByteArray("<p>page</p>") << QByteArray("<p>page</p>") << true;
    QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    QTest::newRow("same size, other bytes") << QByteArray("<p>page</p>") << QByteArray("<p>pagE</p>") << false;
    QTest::newRow("longer") << QByteArray("<p>page</p>") << QByteArray("<p>page</p>\n") << false;
    QTest::newRow("shorter") << QByteArray("<p>page</p>") << QByteArray("<p>page") << false;
    QTest::newRow("emptied") << QByteArray("<p>page</p>") << QByteArray() << false;
    QTest::newRow("large, same") << large << large << true;
    QTest::newRow("large, last byte differs") << large << lastDiffers << false;
}

// A page whose bytes did not change is not written again: it keeps its
// modification time (mirrors and caches see it unchanged); any change
// rewrites it.
void TestAtomicFile::sameBytesKeepTheirTime()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, unchanged);

    TFolder folder;
    const QString name = folder.File("out/page.html");
    const QDateTime longAgo(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC);
    const auto inode = [&name] {
        struct stat status = {};
        return ::stat(QFile::encodeName(name).constData(), &status) == 0 ? status.st_ino : ino_t(0);
    };

    // Whole, and in pieces smaller and larger than one read of the old file
    // (gathered up to that size before they are written and compared).
    for (const qsizetype piece : {qsizetype(0), qsizetype(7), qsizetype(40000), qsizetype(65536 + 3)}) {
        folder.Write("out/page.html", old);
        QFile file(name);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(longAgo, QFileDevice::FileModificationTime));
        file.close();
        const ino_t before = inode();
        bool kept = !unchanged;
        QVERIFY_WRITTEN(piece == 0 ? WriteFileAtomically(name, bytes, nullptr, &kept)
                                   : WriteInPieces(name, bytes, piece, nullptr, &kept));
        QCOMPARE(kept, unchanged);
        QCOMPARE(folder.Read("out/page.html"), bytes);
        QCOMPARE(QFileInfo(name).lastModified().toUTC() == longAgo, unchanged);
        QCOMPARE(inode() == before, unchanged);
        QCOMPARE(folder.Names("out"), QStringList{"page.html"});
    }
}

// Written in pieces, a file is written as by one write: a new one, through
// a link, kept when it may not be written, left as it was when the writer
// is dropped before it is finished; never a temporary file left beside it.
void TestAtomicFile::piecesAsOneWrite()
{
    TFolder folder;
    const QByteArray bytes = QByteArray("<p>row</p>\r\n").repeated(30000); // several pieces of 64 KB
    QVERIFY_WRITTEN(WriteInPieces(folder.File("out/new.html"), bytes, 4096));
    QCOMPARE(folder.Read("out/new.html"), bytes);

    folder.Write("real.html", "old");
    QVERIFY(QFile::link(folder.File("real.html"), folder.File("out/link.html")));
    QVERIFY_WRITTEN(WriteInPieces(folder.File("out/link.html"), bytes, 100000));
    QVERIFY(QFileInfo(folder.File("out/link.html")).isSymLink());
    QCOMPARE(folder.Read("real.html"), bytes);

    folder.Write("out/dropped.html", "old");
    {
        TAtomicFileWriter file(folder.File("out/dropped.html"));
        file.Write("new");
    }
    QCOMPARE(folder.Read("out/dropped.html"), QByteArray("old"));

    bool unchanged = true;
    QCOMPARE(WriteInPieces(QString(), bytes, 10, nullptr, &unchanged), qt_error_string(ENOENT));
    QVERIFY(!unchanged);

    folder.Write("out/locked.html", "old");
    QVERIFY(QFile::setPermissions(folder.Path(), QFileDevice::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(folder.File("out"), QFileDevice::Permissions(0x7777)));
    QCOMPARE(::chmod(QFile::encodeName(folder.File("out/locked.html")).constData(), 0444), 0);
    const int status = RunUnprivileged([&folder] {
        return WriteInPieces(folder.File("out/locked.html"), "new", 1) == qt_error_string(EACCES) ? 0 : 10;
    });
    QCOMPARE(status, 0);
    QCOMPARE(folder.Read("out/locked.html"), QByteArray("old"));
    QCOMPARE(folder.Names("out"), (QStringList{"dropped.html", "link.html", "locked.html", "new.html"}));
}

QTEST_GUILESS_MAIN(TestAtomicFile)
void TestAtomicFile::madeAfterTheFile_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<qint64>("fileAge"); // seconds before the moment the bytes name
    QTest::addColumn<qint64>("ahead");   // seconds that moment is ahead of the clock
    QTest::addColumn<bool>("unchanged");

    const QByteArray same("{\"generated\":\"2031-04-05T12:00:00+00:00\"}\n");
    QTest::newRow("same bytes, the file as new as the moment") << same << qint64(0) << qint64(0) << true;
    QTest::newRow("same bytes, the file later") << same << qint64(-5) << qint64(0) << true;
    QTest::newRow("the file older than the moment") << same << qint64(1) << qint64(0) << false;
    QTest::newRow("a moment ahead of the clock") << same << qint64(1) << qint64(3600) << true;
    QTest::newRow("other bytes, the file as new") << QByteArray("{\"generated\":\"2031-04-05T11:55:00+00:00\"}\n")
                                                  << qint64(0) << qint64(0) << false;
}

// Bytes that name the moment they were made at cannot be in a file last
// modified before it: such a file is replaced without being read back. A
// file as new or newer is compared as any other, and a moment of a clock
// ahead of the system's proves nothing.
void TestAtomicFile::madeAfterTheFile()
{
    QFETCH(QByteArray, old);
    QFETCH(qint64, fileAge);
    QFETCH(qint64, ahead);
    QFETCH(bool, unchanged);

    TFolder folder;
    const QString name = folder.File("out/series.json");
    const QByteArray bytes("{\"generated\":\"2031-04-05T12:00:00+00:00\"}\n");
    const qint64 made = QDateTime::currentSecsSinceEpoch() - 100 + ahead;
    folder.Write("out/series.json", old);
    QFile file(name);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(made - fileAge), QFileDevice::FileModificationTime));
    file.close();

    bool kept = !unchanged;
    QVERIFY_WRITTEN(WriteFileAtomically(name, bytes, nullptr, &kept, made));
    QCOMPARE(kept, unchanged);
    QCOMPARE(folder.Read("out/series.json"), bytes);
    QCOMPARE(QFileInfo(name).lastModified().toSecsSinceEpoch() == made - fileAge, unchanged);
    QCOMPARE(folder.Names("out"), QStringList{"series.json"});
}

#include "tst_atomicfile.moc"
