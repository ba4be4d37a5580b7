#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <limits>

// Writing an output file that a web server may be reading at the same
// moment: the file is replaced in one step and never seen half-written.
//
// - The bytes go to a new file beside the target, under a temporary name,
//   that then takes the target's place: swapped with the old file in one
//   step, the old one then removed. A run that dies while writing leaves
//   the whole old file in place, and at most the temporary file it was
//   writing beside it, which the next run removes (see below).
// - A symbolic link is followed: the file it points to is replaced and the
//   link stays a link.
// - A replaced file keeps its permissions; a new one gets those of any new
//   file (the umask applies).
// - A file this user may not write keeps its content, as a plain write
//   would fail on it. In a folder where no new file may be made the file
//   itself is written in place.
// - A file that already holds exactly these bytes is not written again: its
//   modification time stays, so mirrors and caches see it unchanged.
//   *unchanged, when given, tells so.
// - Nothing is synced to the disk: output files are written again in every
//   cycle, and a sync per file would make a cycle wait on the disk.
//
// Temporary files are named ".<file>.<random>.tmp", the random part 8 to 10
// base-36 characters, and hold this user's bytes only while they are
// written; every failure removes its own. The first write into a folder
// lists it once, and each file's first write removes what an earlier run
// that was killed while writing that very file left beside it: nothing
// else, and no second listing of the folder, however many files go into it.
//
// Returns an empty text when the file was written, else the system's
// message for the failure ("Permission denied"); the file then keeps its
// last content and no temporary file is left. *inPlace, when given, tells
// whether the file was written in place. Never throws.
//
// bytesMadeAt, when given, is a moment (seconds since the epoch) that the
// bytes name as the one they were made at, as a feed's "generated" stamp
// does: a file last modified before it cannot hold them, so it is replaced
// without being read back.
inline constexpr qint64 NoMoment = std::numeric_limits<qint64>::min();

QString WriteFileAtomically(const QString& fileName, const QByteArray& bytes, bool* inPlace = nullptr,
                            bool* unchanged = nullptr, qint64 bytesMadeAt = NoMoment) noexcept;

// The same write for bytes made piece by piece, so that a large file is
// never whole in memory: Write hands over each piece in order (small ones
// are gathered up to 64 KB before they go to the file), Finish puts the
// file in place and answers as WriteFileAtomically does. A file that
// already holds exactly the bytes handed over is left as it is. Where no
// new file may be made beside the target, the pieces are gathered and
// written as WriteFileAtomically writes them. A writer dropped before
// Finish leaves the file as it was and nothing beside it. Never throws.
class TAtomicFileWriter
{
public:
    explicit TAtomicFileWriter(const QString& fileName) noexcept;
    ~TAtomicFileWriter();
    TAtomicFileWriter(const TAtomicFileWriter&) = delete;
    TAtomicFileWriter& operator=(const TAtomicFileWriter&) = delete;

    void Write(QByteArrayView bytes) noexcept;
    QString Finish(bool* inPlace = nullptr, bool* unchanged = nullptr) noexcept;

private:
    void Abandon() noexcept;
    void Put(QByteArrayView bytes) noexcept; // compared and written

    static constexpr qsizetype PendingBytes = 64 * 1024;

    QString mFileName;
    QByteArray mTarget;    // the file written: a link's target
    QByteArray mTemporary; // its temporary name, once it has one
    QByteArray mGathered;  // the pieces, where they are gathered
    QByteArray mPending;   // small pieces not yet written
    bool mGather = false;
    bool mReplacing = false;
    bool mSame = false;    // every byte so far is the old file's
    int mFd = -1;          // the new file
    int mOld = -1;         // the old file, read while it is the same
    qint64 mOldSize = 0;   // its size when the writer began
    qint64 mCompared = 0;  // the bytes found the same so far
    int mFailure = 0;      // the errno of the first failure
    unsigned mMode = 0;
    bool mFinished = false;
};
