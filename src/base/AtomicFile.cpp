#include "base/AtomicFile.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// The file that a name stands for, and whether a regular file is there to
// be replaced: a symbolic link is followed to the file it points to, so the
// file is written there and the link stays a link. A chain of links too
// long to follow leaves the name itself.
struct TTarget
{
    QByteArray Name;
    bool Replacing = false;
    struct stat Old = {}; // the replaced file's status
};

TTarget FindTarget(const QString& fileName)
{
    // Asked of the system directly first: nearly every name is no link,
    // and then one call tells all.
    TTarget target;
    target.Name = QFile::encodeName(fileName);
    if (::lstat(target.Name.constData(), &target.Old) != 0)
        return target;
    if (!S_ISLNK(target.Old.st_mode)) {
        target.Replacing = S_ISREG(target.Old.st_mode);
        return target;
    }
    QFileInfo info(fileName);
    // A link removed in between leaves the name itself.
    for (int depth = 0; info.isSymLink() && depth < 128; ++depth) {
        info.setFile(info.symLinkTarget());
        if (!info.isSymLink())
            target.Name = QFile::encodeName(info.filePath());
    }
    target.Replacing = ::stat(target.Name.constData(), &target.Old) == 0 && S_ISREG(target.Old.st_mode);
    return target;
}

// The program never changes its user: asked once.
uid_t EffectiveUser()
{
    static const uid_t user = ::geteuid();
    return user;
}

// 0 when this user may write the file to be replaced (or there is none to
// replace), else the errno: a file the operator made read-only keeps its
// content, as a plain write would fail on it. The owner of a file that its owner may write is let
// through without asking the system (a call per file in every cycle); a
// read-only file system or an immutable file then refuses the new file or
// the swap instead, with the same message.
int WriteRefused(const TTarget& target)
{
    if (!target.Replacing)
        return 0;
    if (target.Old.st_uid == EffectiveUser() && (target.Old.st_mode & S_IWUSR))
        return 0;
    return ::faccessat(AT_FDCWD, target.Name.constData(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// The temporary names of a file: hidden, the file's own name, a random part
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
        const QByteArray part =
            QByteArray::number(QRandomGenerator::global()->generate64() >> (64 - RandomBits), 36);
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

// The file that a temporary name was made for (".page.html.1k3h9x0a2q.tmp"
// gives "page.html"); empty for any name that no temporary file has.
QByteArray TemporaryOwner(QByteArrayView name)
{
    const QByteArrayView suffix(".tmp");
    if (!name.startsWith('.') || !name.endsWith(suffix))
        return {};
    const QByteArrayView inner = name.sliced(1, name.size() - 1 - suffix.size());
    const qsizetype dot = inner.lastIndexOf('.');
    if (dot <= 0 || !IsRandomPart(inner.sliced(dot + 1)))
        return {};
    return inner.first(dot).toByteArray();
}

// The folder part of a file name, "." for a bare name.
QByteArray FolderOf(const QByteArray& target)
{
    const qsizetype slash = target.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : target.left(slash);
}

// Temporary files found in a folder, by the file they were made for.
using TLeftovers = QHash<QByteArray, QList<QByteArray>>;

TLeftovers ListLeftovers(DIR* folder)
{
    TLeftovers found;
    while (const dirent* entry = ::readdir(folder)) {
        const QByteArrayView name(entry->d_name);
        const QByteArray owner = TemporaryOwner(name);
        if (!owner.isEmpty())
            found[owner].append(name.toByteArray());
    }
    return found;
}

// Removes what earlier runs that ended in the middle of writing this file
// left beside it: regular files of this user named exactly as this file's
// temporaries are, nothing else. Only a run that dies leaves one (every
// failure in a run removes its own), so each folder is listed once per run,
// at its first write, and each file's leftovers from that listing removed
// at the file's first write: a cycle stays linear in the number of files
// however many share a folder.
void RemoveLeftovers(const QByteArray& target)
{
    static QMutex mutex;
    static QHash<QByteArray, TLeftovers> listed; // by folder
    const QByteArray folderName = FolderOf(target);
    QList<QByteArray> leftovers;
    {
        const QMutexLocker lock(&mutex);
        auto folder = listed.find(folderName);
        if (folder == listed.end()) {
            DIR* handle = ::opendir(folderName.constData());
            if (!handle)
                return; // listed again at the next write: it may appear
            folder = listed.insert(folderName, ListLeftovers(handle));
            ::closedir(handle);
        }
        leftovers = folder->take(target.mid(target.lastIndexOf('/') + 1));
    }
    for (const QByteArray& name : leftovers) {
        const QByteArray path = folderName + '/' + name;
        struct stat status = {};
        if (::lstat(path.constData(), &status) == 0 && S_ISREG(status.st_mode) &&
            status.st_uid == EffectiveUser())
            ::unlink(path.constData());
    }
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

// Writes bytes to a new file beside target and leaves it, whole, under a
// temporary name. keepMode gives it exactly mode (a replaced file keeps its
// permissions); otherwise the umask applies to mode, as to any new file.
// The file is named from the start: an unnamed one (O_TMPFILE) would need
// a second call to name it (linkat through /proc) and a place on the file
// system's list of orphans, in every write. A run that dies while writing
// leaves its temporary file behind, which the next run removes at its
// first write of that file (RemoveLeftovers). Returns 0, or the errno of
// the failure; a failure leaves no file.
int WriteTemporary(const QByteArray& target, mode_t mode, bool keepMode, const QByteArray& bytes,
                   QByteArray& name)
{
    const int fd = CreateTemporary(target, mode, name);
    if (fd < 0)
        return errno;
    int failure = WriteAll(fd, bytes) ? 0 : (errno ? errno : EIO);
    if (failure == 0 && keepMode)
        ::fchmod(fd, mode);
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0)
        ::unlink(name.constData());
    return failure;
}

// Puts the finished temporary file in the place of target. An existing file
// is swapped with it in one step, and the old one, now under the temporary
// name, removed: as atomic as renaming over the file, but without the write
// to disk that ext4 forces on a file renamed over another, which files
// rewritten in every cycle do not need. Returns 0, or the errno of the
// failure.
int MoveIntoPlace(const QByteArray& temporary, const QByteArray& target, bool replacing)
{
    if (replacing &&
        ::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) == 0) {
        ::unlink(temporary.constData());
        return 0;
    }
    // No file to swap with, or a file system that cannot swap names.
    return ::rename(temporary.constData(), target.constData()) == 0 ? 0 : errno;
}

// Truncates and writes the file itself: for a folder in which no new file
// may be created but whose file may still be written. Returns 0, or the
// errno of the failure.
int WriteInPlace(const QByteArray& target, const QByteArray& bytes)
{
    const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    int failure = WriteAll(fd, bytes) ? 0 : (errno ? errno : EIO);
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    return failure;
}

// Whether the regular file at target, of the given size, holds exactly
// bytes: a page that did not change is left as it is, so its modification
// time stays for mirrors and caches. Any error reading it counts as a
// difference, and the file is written.
bool HoldsAlready(const QByteArray& target, off_t size, const QByteArray& bytes)
{
    if (size != off_t(bytes.size()))
        return false;
    const int fd = ::open(target.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Each read asks for one byte more than is left to compare: a read
    // that gives less than it asked for has met the end of the file, so a
    // file that holds exactly these bytes is read in one call, not two.
    char buffer[65536];
    qsizetype at = 0;
    bool same = true;
    for (;;) {
        const size_t wanted = size_t(std::min<qsizetype>(bytes.size() - at + 1, qsizetype(sizeof buffer)));
        const ssize_t got = ::read(fd, buffer, wanted);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || at + got > bytes.size() || std::memcmp(buffer, bytes.constData() + at, size_t(got)) != 0) {
            same = false;
            break;
        }
        at += got;
        if (got == 0 || size_t(got) < wanted)
            break;
    }
    ::close(fd);
    return same && at == bytes.size();
}

// The whole write; returns 0, or the errno of the failure.
int Write(const QString& fileName, const QByteArray& bytes, qint64 madeAt, bool& inPlace, bool& unchanged)
{
    if (fileName.isEmpty())
        return ENOENT;
    if (fileName.contains(QChar(0)))
        return EINVAL;
    const TTarget found = FindTarget(fileName);
    const QByteArray& target = found.Name;
    const bool replacing = found.Replacing;
    const struct stat& old = found.Old;
    if (const int refused = WriteRefused(found))
        return refused;
    RemoveLeftovers(target);
    // A file last modified before the moment the bytes name holds another
    // moment: known to differ without reading it.
    // A moment of a clock ahead of the system's proves nothing.
    const bool older = madeAt != NoMoment && qint64(old.st_mtim.tv_sec) < madeAt && madeAt <= qint64(::time(nullptr));
    if (replacing && !older && HoldsAlready(target, old.st_size, bytes)) {
        unchanged = true;
        return 0;
    }

    // A new file gets the permissions of any newly created file (the umask
    // applies); a replaced file keeps those it had.
    const mode_t mode = replacing ? (old.st_mode & 0777) : 0666;
    QByteArray temporary;
    const int failure = WriteTemporary(target, mode, replacing, bytes, temporary);
    if (failure != 0) {
        // No new file may be made in the folder, or the file's name leaves
        // no room for the longer temporary one: the file itself may still
        // be writable. Other failures (a full disk, say) leave the file as
        // it is rather than risk truncating it.
        if (failure == EACCES || failure == EPERM || failure == ENAMETOOLONG) {
            inPlace = true;
            return WriteInPlace(target, bytes);
        }
        return failure;
    }
    const int moved = MoveIntoPlace(temporary, target, replacing);
    if (moved != 0)
        ::unlink(temporary.constData());
    return moved;
}

} // namespace

QString WriteFileAtomically(const QString& fileName, const QByteArray& bytes, bool* inPlace, bool* unchanged,
                            qint64 bytesMadeAt) noexcept
{
    bool wroteInPlace = false;
    bool keptAsItWas = false;
    if (inPlace)
        *inPlace = false;
    if (unchanged)
        *unchanged = false;
    try {
        const int failure = Write(fileName, bytes, bytesMadeAt, wroteInPlace, keptAsItWas);
        if (inPlace)
            *inPlace = failure == 0 && wroteInPlace;
        if (unchanged)
            *unchanged = failure == 0 && keptAsItWas;
        return failure == 0 ? QString() : qt_error_string(failure);
    } catch (...) {
        // Memory ran out on the way: the file keeps its last content.
        // The text is static: making it needs no memory.
        return QStringLiteral("Cannot allocate memory");
    }
}

TAtomicFileWriter::TAtomicFileWriter(const QString& fileName) noexcept : mFileName(fileName)
{
    try {
        if (fileName.isEmpty() || fileName.contains(QChar(0))) {
            // Told as the whole write tells it.
            mGather = true;
            return;
        }
        const TTarget found = FindTarget(fileName);
        mTarget = found.Name;
        mReplacing = found.Replacing;
        const struct stat& old = found.Old;
        mFailure = WriteRefused(found);
        if (mFailure != 0)
            return;
        RemoveLeftovers(mTarget);
        mMode = mReplacing ? (old.st_mode & 0777) : 0666;
        // Named from the start, as WriteTemporary makes it.
        mFd = CreateTemporary(mTarget, mode_t(mMode), mTemporary);
        if (mFd < 0) {
            // No new file may be made here: the rare case is left to the
            // whole write, with every fall-back it has.
            mTemporary.clear();
            mGather = true;
            return;
        }
        if (mReplacing) {
            mOld = ::open(mTarget.constData(), O_RDONLY | O_CLOEXEC);
            mSame = mOld >= 0;
            mOldSize = qint64(old.st_size);
        }
    } catch (...) {
        mFailure = ENOMEM;
    }
}

TAtomicFileWriter::~TAtomicFileWriter()
{
    if (!mFinished)
        Abandon();
}

void TAtomicFileWriter::Abandon() noexcept
{
    if (mOld >= 0)
        ::close(mOld);
    mOld = -1;
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
    if (!mTemporary.isEmpty())
        ::unlink(mTemporary.constData());
    mTemporary.clear();
    mGathered = QByteArray();
    mPending = QByteArray();
}

void TAtomicFileWriter::Write(QByteArrayView bytes) noexcept
{
    if (mFailure != 0 || mFinished || bytes.isEmpty())
        return;
    if (mGather) {
        try {
            mGathered.append(bytes);
        } catch (...) {
            mFailure = ENOMEM;
        }
        return;
    }
    // Small pieces (a page's rows, each with its line break) are gathered
    // into larger ones: a call to the system for each would cost far more
    // than the copy.
    if (mPending.size() + bytes.size() > PendingBytes) {
        Put(mPending);
        mPending.resize(0);
    }
    if (bytes.size() < PendingBytes) {
        try {
            if (mPending.capacity() < PendingBytes)
                mPending.reserve(PendingBytes);
            mPending.append(bytes);
            return;
        } catch (...) {
            // Written at once instead, without the copy.
        }
    }
    Put(bytes);
}

void TAtomicFileWriter::Put(QByteArrayView bytes) noexcept
{
    if (mFailure != 0 || bytes.isEmpty())
        return;
    // Bytes beyond the old file's end differ without reading it.
    if (mSame && mCompared + bytes.size() > mOldSize)
        mSame = false;
    if (mSame) {
        // Compared with the old file as it goes: its mtime stays when
        // nothing differs.
        char buffer[65536];
        qsizetype at = 0;
        while (mSame && at < bytes.size()) {
            const size_t wanted = size_t(std::min<qsizetype>(bytes.size() - at, qsizetype(sizeof buffer)));
            const ssize_t got = ::read(mOld, buffer, wanted);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || std::memcmp(buffer, bytes.data() + at, size_t(got)) != 0)
                mSame = false;
            at += got > 0 ? got : 0;
        }
        mCompared += at;
    }
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(mFd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            mFailure = errno ? errno : EIO;
            return;
        }
        data += written;
        left -= written;
    }
}

QString TAtomicFileWriter::Finish(bool* inPlace, bool* unchanged) noexcept
{
    if (inPlace)
        *inPlace = false;
    if (unchanged)
        *unchanged = false;
    if (mFinished)
        return qt_error_string(EINVAL);
    mFinished = true;
    Put(mPending);
    if (mGather && mFailure == 0) {
        const QByteArray bytes = std::move(mGathered);
        Abandon();
        return WriteFileAtomically(mFileName, bytes, inPlace, unchanged);
    }
    int failure = mFailure;
    if (failure == 0 && mSame) {
        // The old file must end where the new one does: every byte of it
        // was found the same (its size as it was when the writer began;
        // one more read where it was larger, in case it has shrunk since).
        ssize_t got = 0;
        if (mCompared != mOldSize) {
            char byte;
            do {
                got = ::read(mOld, &byte, 1);
            } while (got < 0 && errno == EINTR);
        }
        if (got == 0) {
            Abandon();
            if (unchanged)
                *unchanged = true;
            return {};
        }
    }
    if (mOld >= 0)
        ::close(mOld);
    mOld = -1;
    if (failure == 0 && mReplacing)
        ::fchmod(mFd, mode_t(mMode));
    if (failure == 0 && mFd < 0)
        failure = EBADF;
    if (mFd >= 0 && ::close(mFd) != 0 && failure == 0)
        failure = errno;
    mFd = -1;
    if (failure == 0) {
        failure = MoveIntoPlace(mTemporary, mTarget, mReplacing);
        if (failure == 0)
            mTemporary.clear();
    }
    Abandon();
    return failure == 0 ? QString() : qt_error_string(failure);
}
