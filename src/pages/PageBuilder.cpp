#include "pages/PageBuilder.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>

#include "base/TextFile.h"
#include "base/TextUtil.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A template named by a setting: empty when the setting is empty or names
// no file.
QString SettingTemplate(const QString& setting)
{
    if (!SettingFileExists(setting))
        return {};
    return ReadTemplate(LocalPath(setting));
}

// Writes every byte; false on any error.
bool WriteAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// The file that a name stands for: a symbolic link is followed to the file
// it points to, so the page is written there and the link stays a link. A
// chain of links too long to follow leaves the name itself.
QByteArray FinalName(const QString& fileName)
{
    QFileInfo info(fileName);
    if (!info.isSymLink())
        return QFile::encodeName(fileName);
    for (int depth = 0; depth < 128; ++depth) {
        info.setFile(info.symLinkTarget());
        if (!info.isSymLink())
            return QFile::encodeName(info.filePath());
    }
    return QFile::encodeName(fileName);
}

// The temporary names of a page: hidden, the page's own name, a random part
// and ".tmp" (".servers.html.1k3h9x0a2q.tmp"). The random part is a 48-bit
// number written in base 36 without leading zeros, 8 to 10 characters long.
constexpr int RandomBits = 48;
constexpr qsizetype RandomMin = 8, RandomMax = 10;

QByteArray TemporaryPrefix(const QByteArray& target)
{
    const qsizetype slash = target.lastIndexOf('/');
    return target.left(slash + 1) + '.' + target.mid(slash + 1) + '.';
}

QByteArray RandomPart()
{
    for (;;) {
        const QByteArray part = QByteArray::number(QRandomGenerator::global()->generate64() >> (64 - RandomBits), 36);
        if (part.size() >= RandomMin)
            return part;
    }
}

// Whether a name's middle part is one that RandomPart gives.
bool IsRandomPart(QByteArrayView part)
{
    if (part.size() < RandomMin || part.size() > RandomMax || part.front() == '0')
        return false;
    quint64 value = 0;
    for (const char c : part) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 10;
        else
            return false;
        value = value * 36 + quint64(digit); // at most 36^10, no overflow
    }
    return value < (quint64(1) << RandomBits);
}

// The folder part of a file name, "." for a bare name.
QByteArray FolderOf(const QByteArray& target)
{
    const qsizetype slash = target.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : target.left(slash);
}

// Removes what earlier runs that ended in the middle of writing this page
// left beside it: regular files of this user named exactly as this page's
// temporaries are, nothing else. Only a run that dies leaves one (every
// failure in a run removes its own), so this is done at the first write of
// each page in a run: a cycle stays linear in the number of pages.
void RemoveLeftovers(const QByteArray& target)
{
    static QMutex mutex;
    static QSet<QByteArray> cleaned;
    {
        const QMutexLocker lock(&mutex);
        if (cleaned.contains(target))
            return;
        cleaned.insert(target);
    }
    const QByteArray prefix = TemporaryPrefix(target);
    const QByteArray namePrefix = prefix.mid(prefix.lastIndexOf('/') + 1);
    const QByteArray suffix = QByteArrayLiteral(".tmp");
    DIR* folder = ::opendir(FolderOf(target).constData());
    if (!folder)
        return;
    const int folderFd = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const QByteArrayView name(entry->d_name);
        if (!name.startsWith(namePrefix) || !name.endsWith(suffix) ||
            !IsRandomPart(name.sliced(namePrefix.size(), name.size() - namePrefix.size() - suffix.size())))
            continue;
        struct stat status = {};
        if (::fstatat(folderFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
            status.st_uid == ::geteuid())
            ::unlinkat(folderFd, entry->d_name, 0);
    }
    ::closedir(folder);
}

// Creates a new, hidden file beside target under a temporary name, created
// exclusively, so it never takes the place of another file. Returns its
// descriptor, or -1 with errno set.
int CreateTemporary(const QByteArray& target, mode_t mode, QByteArray& name)
{
    const QByteArray prefix = TemporaryPrefix(target);
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = prefix + RandomPart() + ".tmp";
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Gives the unnamed file fd a temporary name beside target. Returns 0, or
// the errno of the failure.
int NameUnnamed(int fd, const QByteArray& target, QByteArray& name)
{
    const QByteArray prefix = TemporaryPrefix(target);
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = prefix + RandomPart() + ".tmp";
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// Writes bytes to a new file beside target and leaves it, whole, under a
// temporary name. keepMode gives it exactly mode (a replaced page keeps its
// permissions); otherwise the umask applies to mode, as to any new file. The file has no name until it is
// whole, so a run that dies while writing leaves nothing behind; only where
// the file system has no unnamed files (or /proc is missing) is it named
// from the start. Returns 0, or the errno of the failure; a failure leaves
// no file.
int WriteTemporary(const QByteArray& target, mode_t mode, bool keepMode, const QByteArray& bytes,
                   QByteArray& name)
{
    int fd = ::open(FolderOf(target).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
        int failure = WriteAll(fd, bytes) ? 0 : (errno ? errno : EIO);
        if (keepMode)
            ::fchmod(fd, mode);
        if (failure == 0)
            failure = NameUnnamed(fd, target, name);
        if (::close(fd) != 0 && failure == 0) {
            failure = errno;
            ::unlink(name.constData());
        }
        if (failure != ENOENT) // ENOENT: no /proc to name it through
            return failure;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return errno;
    }

    fd = CreateTemporary(target, mode, name);
    if (fd < 0)
        return errno;
    int failure = WriteAll(fd, bytes) ? 0 : (errno ? errno : EIO);
    if (keepMode)
        ::fchmod(fd, mode);
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0)
        ::unlink(name.constData());
    return failure;
}

// Puts the finished temporary file in the place of target. An existing page
// is swapped with it in one step, and the old page, now under the temporary
// name, removed: as atomic as renaming over the page, but without the write
// to disk that ext4 forces on a file renamed over another, which pages
// rewritten in every cycle do not need.
bool MoveIntoPlace(const QByteArray& temporary, const QByteArray& target, bool replacing)
{
    if (replacing &&
        ::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) == 0) {
        ::unlink(temporary.constData());
        return true;
    }
    // No page to swap with, or a file system that cannot swap names.
    return ::rename(temporary.constData(), target.constData()) == 0;
}

// Truncates and writes the file itself: for a folder in which no new file
// may be created but whose page may still be written.
void WriteInPlace(const QByteArray& target, const QByteArray& bytes)
{
    const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    WriteAll(fd, bytes);
    ::close(fd);
}

} // namespace

QDateTime BuildPages(const TPageSettings& settings, TServerList& servers,
                     const std::function<QDateTime()>& now, const TPageWritten& pageWritten)
{
    // Counted before the rows are filled: filling resets each server's
    // status and players.
    const TServerCounts totals = CountServers(servers);
    QString embedded;
    const QString itemTemplate = SettingTemplate(settings.ItemIn);
    const QString pageTemplate = SettingTemplate(settings.PageIn);
    bool gray = true;
    int position = 0;
    for (const auto& server : servers) {
        ++position;
        QString item = itemTemplate;
        QString page = pageTemplate;
        const QString pageFileName = PageFileName(settings, *server, position);
        FillServerTexts(settings, *server, position, gray, pageFileName, item, page, now());
        // Rows are joined with CR LF; empty rows before the first real one
        // leave no trace.
        if (!embedded.isEmpty())
            embedded += QStringLiteral("\r\n");
        embedded += item;
        if (!page.isEmpty() && !pageFileName.isEmpty()) {
            WriteOutput(LocalPath(pageFileName), page);
            if (pageWritten)
                pageWritten(position, LocalPath(pageFileName), page);
        }
        gray = !gray;
        ResetCycleFields(*server);
    }

    const QDateTime last = now();
    if (embedded.isEmpty())
        return last;
    QString main = SettingTemplate(settings.MainIn);
    // The totals go in before the rows, so a "{online}" that a row carries
    // (in a server's name, say) stays as it is.
    ReplaceAll(main, u"{servers}", QString::number(totals.Servers));
    ReplaceAll(main, u"{online}", QString::number(totals.Online));
    ReplaceAll(main, u"{players}", QString::number(totals.Players));
    ReplaceAll(main, u"{embed}", embedded);
    ReplaceAll(main, u"{last}", FormatStamp(last));
    ReplaceAll(main, u"{year}", last.toString(QStringLiteral("yyyy")));
    if (!main.isEmpty() && !settings.MainOut.isEmpty())
        WriteOutput(LocalPath(settings.MainOut), main);
    return last;
}

QString ReadTemplate(const QString& fileName)
{
    return ReadUtf8File(fileName);
}

void WriteOutput(const QString& fileName, const QString& text) noexcept
{
    if (fileName.isEmpty() || fileName.contains(QChar(0)))
        return;
    try {
        const QByteArray target = FinalName(fileName);
        // Under Plain, a "{" of server text is carried through every
        // replacement as a mark so no step takes it for a placeholder; now
        // that all are done it is written as what it is.
        QByteArray bytes;
        if (text.contains(QChar(SealedBrace))) {
            QString unsealed = text;
            UnsealText(unsealed);
            bytes = unsealed.toUtf8();
        } else {
            bytes = text.toUtf8();
        }

        // A page that this user may not write (the operator made it
        // read-only) keeps its content, as a plain write would fail on it.
        struct stat old = {};
        const bool replacing = ::stat(target.constData(), &old) == 0 && S_ISREG(old.st_mode);
        if (replacing && ::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
            return;
        RemoveLeftovers(target);

        // The page is written to a new file beside it that then takes its
        // place in one step, so a web server serving the folder never sees a
        // half-written page. It is not synced to the disk: pages are written
        // again in every cycle.
        // A new page gets the permissions of any newly created file (the
        // umask applies); a replaced page keeps those it had.
        const mode_t mode = replacing ? (old.st_mode & 0777) : 0666;
        QByteArray temporary;
        const int failure = WriteTemporary(target, mode, replacing, bytes, temporary);
        if (failure != 0) {
            // No new file may be made in the folder, or the page's name leaves
            // no room for the longer temporary one: the page itself may still
            // be writable. Other failures (a full disk, say) leave the page
            // as it is rather than risk truncating it.
            if (failure == EACCES || failure == EPERM || failure == ENAMETOOLONG)
                WriteInPlace(target, bytes);
            return;
        }
        if (!MoveIntoPlace(temporary, target, replacing))
            ::unlink(temporary.constData());
    } catch (...) {
        // A page that cannot be written keeps its last content; the cycle
        // goes on.
    }
}
