#include "pages/PageBuilder.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include "app/TextFile.h"
#include "app/TextUtil.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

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

// Creates a new, hidden file beside target, named by a random suffix and
// created exclusively, so it never takes the place of another file. Returns
// its descriptor, or -1 with errno set.
int CreateTemporary(const QByteArray& target, mode_t mode, QByteArray& name)
{
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray prefix = target.left(slash + 1) + '.' + target.mid(slash + 1) + '.';
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = prefix + QByteArray::number(QRandomGenerator::global()->generate64() >> 16, 36) + ".tmp";
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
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
                     const std::function<QDateTime()>& now)
{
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
        if (!page.isEmpty() && !pageFileName.isEmpty())
            WriteOutput(LocalPath(pageFileName), page);
        gray = !gray;
        ResetCycleFields(*server);
    }

    const QDateTime last = now();
    if (embedded.isEmpty())
        return last;
    QString main = SettingTemplate(settings.MainIn);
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

        // The page is written to a new file beside it that then takes its
        // place in one step, so a web server serving the folder never sees a
        // half-written page. It is not synced to the disk: pages are written
        // again in every cycle.
        // A new page gets the permissions of any newly created file (the
        // umask applies); a replaced page keeps those it had.
        struct stat old = {};
        const bool replacing = ::stat(target.constData(), &old) == 0 && S_ISREG(old.st_mode);
        const mode_t mode = replacing ? (old.st_mode & 0777) : 0666;
        QByteArray temporary;
        const int fd = CreateTemporary(target, mode, temporary);
        if (fd < 0) {
            // No new file may be made in the folder, or the page's name leaves
            // no room for the longer temporary one: the page itself may still
            // be writable. Other failures (a full disk, say) leave the page
            // as it is rather than risk truncating it.
            if (errno == EACCES || errno == EPERM || errno == ENAMETOOLONG)
                WriteInPlace(target, bytes);
            return;
        }
        bool written = WriteAll(fd, bytes);
        if (replacing)
            ::fchmod(fd, mode);
        written = ::close(fd) == 0 && written;
        if (!written || !MoveIntoPlace(temporary, target, replacing))
            ::unlink(temporary.constData());
    } catch (...) {
        // A page that cannot be written keeps its last content; the cycle
        // goes on.
    }
}
