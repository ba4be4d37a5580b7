#include "pages/PageBuilder.h"

#include <QFile>
#include <QFileInfo>

#include "base/AtomicFile.h"
#include "base/TextFile.h"
#include "base/TextUtil.h"
#include "pages/Charts.h"
#include "pages/RowSpill.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// A template named by a setting: empty when the setting is empty, names no
// file or one that cannot be read (TemplateProblem tells why).
QString SettingTemplate(const TPageSettings& settings, const QString& setting)
{
    const QString path = settings.FilePath(setting);
    if (!SettingFileExists(path) || !TemplateProblem(path).isEmpty())
        return {};
    return ReadTemplate(path);
}

// The bytes of a page: under Plain, a "{" of server text is carried through
// every replacement as a mark so no step takes it for a placeholder; now that
// all are done it is written as what it is.
QByteArray OutputBytes(const QString& text)
{
    if (!text.contains(QChar(SealedBrace)))
        return text.toUtf8();
    QString unsealed = text;
    UnsealText(unsealed);
    return unsealed.toUtf8();
}

// Counts a page's write and tells onWriteError when it failed; true when
// the page was written (or found unchanged).
bool CountWrite(const QString& fileName, const QString& error, bool inPlace, bool unchanged,
                const TWriteErrorSink& onWriteError, TPageWrites& writes)
{
    if (!error.isEmpty()) {
        ++writes.Failed;
        if (onWriteError)
            onWriteError(fileName, error);
        return false;
    }
    ++(unchanged ? writes.Unchanged : writes.Written);
    if (inPlace && writes.InPlace.isEmpty())
        writes.InPlace = fileName;
    return true;
}

// Writes a page, counts it and tells onWriteError when it could not be
// written; true when it was. written, when given, gets the bytes written.
bool WritePage(const QString& fileName, const QString& text, const TWriteErrorSink& onWriteError,
               TPageWrites& writes, QByteArray* written = nullptr)
{
    bool inPlace = false;
    bool unchanged = false;
    QString error;
    try {
        const QByteArray bytes = OutputBytes(text);
        error = WriteFileAtomically(fileName, bytes, &inPlace, &unchanged);
        if (written)
            *written = bytes;
    } catch (...) {
        error = QStringLiteral("Cannot allocate memory");
    }
    return CountWrite(fileName, error, inPlace, unchanged, onWriteError, writes);
}

// The main page's rows and texts are kept as UTF-8, a "{" of server text
// sealed under Plain as this byte, which no UTF-8 text holds: a row is a
// third of the size of its text, and the late placeholders ("{last}",
// "{year}", "{zone}") are found in the bytes as in the text.
constexpr char SealedByte = char(0xFF);

QByteArray MarkedBytes(const QString& text)
{
    qsizetype at = text.indexOf(QChar(SealedBrace));
    if (at < 0)
        return text.toUtf8();
    QByteArray bytes;
    bytes.reserve(text.size() + 16);
    qsizetype from = 0;
    for (; at >= 0; at = text.indexOf(QChar(SealedBrace), at + 1)) {
        if (at > 0 && text.at(at - 1).isHighSurrogate())
            continue;
        bytes += QStringView(text).sliced(from, at - from).toUtf8();
        bytes += SealedByte;
        from = at + 1;
    }
    bytes += QStringView(text).sliced(from).toUtf8();
    return bytes;
}

// The late placeholders in their order, filled in bytes; then the marks
// written as what they are.
struct TLateValues
{
    QByteArray Last, Year, Zone;
    void Fill(QByteArray& bytes) const
    {
        if (!bytes.contains('{'))
            return;
        bytes.replace("{last}", Last);
        bytes.replace("{year}", Year);
        bytes.replace("{zone}", Zone);
    }
};

void Unmark(QByteArray& bytes)
{
    if (bytes.contains(SealedByte))
        bytes.replace(SealedByte, '{');
}

// Whether a late placeholder would begin in left and end in right: filled
// piece by piece, it would then not be found as in the whole text.
bool Straddles(QByteArrayView left, QByteArrayView right)
{
    for (const QByteArrayView placeholder : {QByteArrayView("{last}"), QByteArrayView("{year}"),
                                             QByteArrayView("{zone}")}) {
        for (qsizetype split = 1; split < placeholder.size(); ++split) {
            if (left.endsWith(placeholder.first(split)) && right.startsWith(placeholder.sliced(split)))
                return true;
        }
    }
    return false;
}

// Writes the main page: its text with the rows in place of every "{embed}",
// the late placeholders filled, made and written piece by piece so that the
// page of many servers is never whole in memory. The same bytes as filling
// the whole text and writing it; true when it was written.
bool WriteMainPage(const QString& fileName, const QString& main, const TRowSpill& rows,
                   const TLateValues& late, const TWriteErrorSink& onWriteError, TPageWrites& writes)
{
    QString error;
    bool inPlace = false;
    bool unchanged = false;
    try {
        // The text between the rows.
        QList<QByteArray> pieces;
        const QStringView view(main);
        qsizetype from = 0;
        for (qsizetype at = view.indexOf(u"{embed}"); at >= 0; at = view.indexOf(u"{embed}", from)) {
            pieces.append(MarkedBytes(view.sliced(from, at - from).toString()));
            from = at + 7;
        }
        pieces.append(MarkedBytes(view.sliced(from).toString()));
        const QByteArrayView first(rows.First());
        const QByteArrayView lastRow(rows.Last());
        // A placeholder could also reach over a row or a piece shorter than
        // itself: such a page is filled whole too.
        bool whole = pieces.size() > 1 && rows.Size() == 1 && rows.First().size() < 6;
        for (qsizetype i = 0; i + 1 < pieces.size() && !whole; ++i) {
            whole = Straddles(pieces[i], first) || Straddles(lastRow, pieces[i + 1]) ||
                    (i > 0 && pieces[i].size() < 6);
        }
        if (whole) {
            // A template that splits a late placeholder around its rows:
            // filled as one text.
            QByteArray joined;
            bool read = true;
            if (pieces.size() > 1) {
                qsizetype row = 0;
                read = rows.ForEach(
                    [&joined, &row](const QByteArray& bytes) {
                        if (row++ > 0)
                            joined += "\r\n";
                        joined += bytes;
                    },
                    &error);
            }
            if (read) {
                QByteArray bytes = pieces.front();
                for (qsizetype i = 1; i < pieces.size(); ++i) {
                    bytes += joined;
                    bytes += pieces[i];
                }
                bytes.replace("{last}", late.Last);
                bytes.replace("{year}", late.Year);
                bytes.replace("{zone}", late.Zone);
                Unmark(bytes);
                error = WriteFileAtomically(fileName, bytes, &inPlace, &unchanged);
            }
        } else {
            // A writer dropped before Finish leaves the page as it was: rows
            // that could not be read back never make a page cut short.
            TAtomicFileWriter file(fileName);
            const auto write = [&file, &late](QByteArray bytes) {
                late.Fill(bytes);
                Unmark(bytes);
                file.Write(bytes);
            };
            bool read = true;
            for (qsizetype i = 0; i < pieces.size() && read; ++i) {
                if (i > 0) {
                    qsizetype row = 0;
                    read = rows.ForEach(
                        [&file, &write, &row](const QByteArray& bytes) {
                            if (row++ > 0)
                                file.Write("\r\n");
                            write(bytes);
                        },
                        &error);
                }
                if (read)
                    write(pieces[i]);
            }
            if (read)
                error = file.Finish(&inPlace, &unchanged);
        }
    } catch (...) {
        error = QStringLiteral("Cannot allocate memory");
    }
    return CountWrite(fileName, error, inPlace, unchanged, onWriteError, writes);
}

} // namespace

TPageRun::TPageRun(const TPageSettings& settings, const TPageWriteSinks& sinks)
    : TPageRun(settings, sinks, {SettingTemplate(settings, settings.ItemIn), SettingTemplate(settings, settings.PageIn), {}})
{
    mMain.reset(); // read at Finish, as WritePages always has
}

TPageRun::TPageRun(const TPageSettings& settings, const TPageWriteSinks& sinks, const TPageTemplates& templates)
    : mSettings(settings), mSinks(sinks), mDone(sinks.Writes ? sinks.Writes : &mCounted), mMain(templates.Main)
{
    *mDone = TPageWrites();
    // The rows, "\r\n" between two; empty rows before the first real one
    // leave no trace. They wait beside the main page until it is written.
    const QString rowFolder =
        settings.MainOut.isEmpty() ? QString() : QFileInfo(settings.FilePath(settings.MainOut)).absolutePath();
    mRows = sinks.RowFile ? std::make_unique<TRowSpill>(sinks.RowFile(rowFolder))
                          : std::make_unique<TRowSpill>(rowFolder);
    mFill = std::make_unique<TPageFill>(settings, templates.Item, templates.Page);
}

// The pages that wait for the thread of WriteAside, and its state; every
// member but Writer under Mutex.
struct TPageRun::TAside
{
    struct TItem
    {
        int Position = 0;
        QString FileName;
        QString Page;
    };
    // Filled pages waiting: a few, so the filling keeps ahead of the files
    // without holding many pages.
    static constexpr size_t Most = 16;

    std::mutex Mutex;
    std::condition_variable Wake; // a page waits, or the run ends
    std::condition_variable Room; // a page was taken or written
    std::deque<TItem> Queue;
    bool Busy = false; // the thread writes a page taken from the queue
    bool End = false;
    std::exception_ptr Failure; // what a sink threw; the pages after it are skipped
    std::thread Writer;
};

TPageRun::~TPageRun()
{
    if (!mAside)
        return;
    {
        const std::lock_guard<std::mutex> lock(mAside->Mutex);
        mAside->End = true;
    }
    mAside->Wake.notify_all();
    mAside->Writer.join();
}

void TPageRun::Add(const TServer& server, const QDateTime& now)
{
    ++mPosition;
    QString item, page;
    const QString pageFileName = PageFileName(mSettings, server, mPosition);
    mFill->Fill(server, mPosition, mGray, pageFileName, item, page, now);
    if (!mRows->IsEmpty() || !item.isEmpty())
        mRows->Append(MarkedBytes(item));
    if (!page.isEmpty() && !pageFileName.isEmpty()) {
        const QString fileName = mSettings.FilePath(pageFileName);
        if (mSinks.WriteAside)
            QueueAside(mPosition, fileName, std::move(page));
        else
            WriteServerPage(mPosition, fileName, page);
    }
    mGray = !mGray;
}

void TPageRun::WriteServerPage(int position, const QString& fileName, const QString& page)
{
    QByteArray bytes;
    if (WritePage(fileName, page, mSinks.OnWriteError, *mDone, mSinks.PageWritten ? &bytes : nullptr) &&
        mSinks.PageWritten)
        mSinks.PageWritten(position, fileName, bytes);
}

void TPageRun::QueueAside(int position, const QString& fileName, QString page)
{
    if (!mAside) {
        auto aside = std::make_unique<TAside>();
        TAside* const served = aside.get();
        aside->Writer = std::thread([this, served] { ServeAside(*served); });
        mAside = std::move(aside);
    }
    {
        std::unique_lock<std::mutex> lock(mAside->Mutex);
        mAside->Room.wait(lock, [this] { return mAside->Queue.size() < TAside::Most; });
        mAside->Queue.push_back({position, fileName, std::move(page)});
    }
    mAside->Wake.notify_one();
}

void TPageRun::ServeAside(TAside& aside)
{
    for (;;) {
        TAside::TItem item;
        bool skip = false;
        {
            std::unique_lock<std::mutex> lock(aside.Mutex);
            aside.Wake.wait(lock, [&aside] { return !aside.Queue.empty() || aside.End; });
            if (aside.Queue.empty())
                return;
            item = std::move(aside.Queue.front());
            aside.Queue.pop_front();
            aside.Busy = true;
            skip = bool(aside.Failure);
        }
        aside.Room.notify_all();
        if (!skip && !(mSinks.Cancel && mSinks.Cancel->load(std::memory_order_relaxed))) {
            try {
                WriteServerPage(item.Position, item.FileName, item.Page);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(aside.Mutex);
                aside.Failure = std::current_exception();
            }
        }
        item = TAside::TItem();
        {
            const std::lock_guard<std::mutex> lock(aside.Mutex);
            aside.Busy = false;
        }
        aside.Room.notify_all();
    }
}

void TPageRun::Wait() noexcept
{
    if (!mAside)
        return;
    std::unique_lock<std::mutex> lock(mAside->Mutex);
    mAside->Room.wait(lock, [this] { return mAside->Queue.empty() && !mAside->Busy; });
}

void TPageRun::Flush()
{
    Wait();
    if (!mAside)
        return;
    std::exception_ptr failure;
    {
        const std::lock_guard<std::mutex> lock(mAside->Mutex);
        failure = std::exchange(mAside->Failure, nullptr);
    }
    if (failure)
        std::rethrow_exception(failure);
}

QDateTime TPageRun::Finish(const TServerList& servers, const std::function<QDateTime()>& now,
                           const std::atomic<bool>* cancel)
{
    Flush();
    TPageWrites& done = *mDone;
    done.RowsDone = true;
    const QDateTime last = now();
    if (cancel && cancel->load(std::memory_order_relaxed))
        done.Cancelled = true;
    if (mRows->IsEmpty() || done.Cancelled)
        return last;
    const TServerCounts totals = CountServers(servers);
    QString main = mMain ? *mMain : SettingTemplate(mSettings, mSettings.MainIn);
    // The totals go in before the rows, so a "{online}" that a row carries
    // (in a server's name, say) stays as it is.
    ReplaceAll(main, u"{servers}", QString::number(totals.Servers));
    ReplaceAll(main, u"{online}", QString::number(totals.Online));
    ReplaceAll(main, u"{players}", QString::number(totals.Players));
    // When people play on all the servers together.
    if (main.contains(u"{weekmapall}")) {
        ReplaceAll(main, u"{weekmapall}",
                   WeekMapSvg(WeekTotals(servers), QStringLiteral("When people play on all servers: mean players "
                                                                  "by weekday and hour, last four weeks")));
    }
    if (main.contains(u"{graph30dall}")) {
        ReplaceAll(main, u"{graph30dall}",
                   MonthGraphSvg(MonthTotals(servers, last.toSecsSinceEpoch()),
                                 QStringLiteral("Players on all servers in the last 30 days: daily mean, and the "
                                                "servers' own peaks added up")));
    }
    if (!main.isEmpty() && !mSettings.MainOut.isEmpty()) {
        const TLateValues late{FormatStamp(last).toUtf8(), last.toString(QStringLiteral("yyyy")).toUtf8(),
                               FormatZone(last).toUtf8()};
        WriteMainPage(mSettings.FilePath(mSettings.MainOut), main, *mRows, late, mSinks.OnWriteError, done);
    }
    return last;
}

QDateTime WritePages(const TPageSettings& settings, const TServerList& servers,
                     const std::function<QDateTime()>& now, const TPageWriteSinks& sinks)
{
    TPageRun run(settings, sinks);
    for (const auto& server : servers) {
        if (sinks.Cancel && sinks.Cancel->load(std::memory_order_relaxed)) {
            run.Writes().Cancelled = true;
            return now();
        }
        run.Add(*server, now());
    }
    return run.Finish(servers, now, sinks.Cancel);
}

void CloseServerCycle(TServer& server)
{
    server.mTops = ShownTops(std::move(server.mTops));
    ResetCycleFields(server);
}

QDateTime BuildPages(const TPageSettings& settings, TServerList& servers,
                     const std::function<QDateTime()>& now, const TWriteErrorSink& onWriteError,
                     TPageWrites* writes, const TPageWritten& pageWritten)
{
    TPageWrites counted;
    TPageWrites& done = writes ? *writes : counted;
    const auto closeAll = [&servers] {
        for (auto& server : servers)
            CloseServerCycle(*server);
    };
    QDateTime last;
    try {
        last = WritePages(settings, servers, now, {onWriteError, &done, pageWritten, nullptr});
    } catch (...) {
        if (done.RowsDone)
            closeAll();
        throw;
    }
    closeAll();
    return last;
}

QString ReadTemplate(const QString& fileName)
{
    return ReadUtf8File(fileName);
}

QString TemplateProblem(const QString& fileName)
{
    QFile file(LocalPath(fileName));
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    // Opened is not yet readable: a read may still fail.
    char byte;
    if (file.read(&byte, 1) < 0)
        return file.errorString();
    return {};
}

QString WriteOutput(const QString& fileName, const QString& text, bool* inPlace, bool* unchanged) noexcept
{
    try {
        // A long text is turned into UTF-8 and written piece by piece, so
        // that its bytes are never whole in memory beside it. A piece never
        // ends between the halves of a surrogate pair.
        constexpr qsizetype PieceChars = 64 * 1024;
        if (text.size() <= PieceChars)
            return WriteFileAtomically(fileName, OutputBytes(text), inPlace, unchanged);
        TAtomicFileWriter file(fileName);
        for (qsizetype from = 0; from < text.size();) {
            qsizetype length = std::min(PieceChars, text.size() - from);
            if (from + length < text.size() && text.at(from + length - 1).isHighSurrogate())
                ++length;
            file.Write(OutputBytes(text.sliced(from, length)));
            from += length;
        }
        return file.Finish(inPlace, unchanged);
    } catch (...) {
        // Memory ran out making the bytes; the text is static, so returning
        // it needs none.
        return QStringLiteral("Cannot allocate memory");
    }
}
