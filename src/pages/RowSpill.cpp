#include "pages/RowSpill.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The rows are written in pieces of about this size.
constexpr qsizetype PieceBytes = 64 * 1024;

QString SystemMessage(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void AppendLength(QByteArray& bytes, quint32 length)
{
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
}

quint32 LengthAt(const char* at)
{
    quint32 length = 0;
    std::memcpy(&length, at, sizeof length);
    return length;
}

} // namespace

TRowSpill::TRowSpill(const QString& folder)
{
#ifdef O_TMPFILE
    if (folder.isEmpty())
        return;
    const QByteArray name = QFile::encodeName(folder);
    do
        mFd = ::open(name.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    while (mFd < 0 && errno == EINTR);
#else
    Q_UNUSED(folder);
#endif
}

TRowSpill::TRowSpill(int fd) : mFd(fd) {}

TRowSpill::~TRowSpill()
{
    if (mFd >= 0)
        ::close(mFd);
}

void TRowSpill::Append(const QByteArray& row)
{
    if (mCount == 0)
        mFirst = row;
    mLast = row;
    AppendLength(mPending, quint32(row.size()));
    mPending += row;
    ++mPendingRows;
    ++mCount;
    if (mPending.size() >= PieceBytes)
        Flush();
}

// The pending rows go to the file as a whole or not at all: after a failed
// write they stay in memory, and so do all that follow.
void TRowSpill::Flush()
{
    if (mFd < 0 || !mSpilling)
        return;
    qsizetype done = 0;
    while (done < mPending.size()) {
        const ssize_t wrote = ::pwrite(mFd, mPending.constData() + done, size_t(mPending.size() - done),
                                       off_t(mFileBytes + done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            mSpilling = false; // what the file holds is still read back
            return;
        }
        done += wrote;
    }
    mFileBytes += done;
    mInFile += mPendingRows;
    mPending.clear();
    mPendingRows = 0;
}

bool TRowSpill::ForEach(const std::function<void(const QByteArray& row)>& each, QString* error) const
{
    // The file: read in pieces, a row reaching past a piece's end is read
    // whole on its own.
    QByteArray piece;
    qint64 offset = 0;
    const auto read = [this, &offset, error](QByteArray& into, qint64 wanted) {
        into.resize(qsizetype(wanted));
        qint64 got = 0;
        while (got < wanted) {
            const ssize_t n = ::pread(mFd, into.data() + got, size_t(wanted - got), off_t(offset + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (error)
                    *error = n < 0 ? SystemMessage(errno) : QStringLiteral("the rows' file was cut short");
                return false;
            }
            got += n;
        }
        offset += wanted;
        return true;
    };
    while (offset < mFileBytes) {
        if (!read(piece, std::min<qint64>(PieceBytes, mFileBytes - offset)))
            return false;
        qsizetype at = 0;
        while (at < piece.size()) {
            if (piece.size() - at < qsizetype(sizeof(quint32))) {
                // A length cut by the piece's end: read again from it.
                offset -= piece.size() - at;
                break;
            }
            const quint32 length = LengthAt(piece.constData() + at);
            if (piece.size() - at - qsizetype(sizeof(quint32)) >= qsizetype(length)) {
                each(piece.sliced(at + qsizetype(sizeof(quint32)), length));
                at += qsizetype(sizeof(quint32)) + length;
                continue;
            }
            // The row reaches past the piece: read it whole.
            offset -= piece.size() - at - qsizetype(sizeof(quint32));
            QByteArray row;
            if (!read(row, length))
                return false;
            each(row);
            break;
        }
    }
    for (qsizetype at = 0; at < mPending.size();) {
        const quint32 length = LengthAt(mPending.constData() + at);
        each(mPending.sliced(at + qsizetype(sizeof(quint32)), length));
        at += qsizetype(sizeof(quint32)) + length;
    }
    return true;
}
