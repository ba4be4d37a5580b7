#include "pages/PageBuilder.h"

#include <QFile>

#include "base/AtomicFile.h"
#include "base/TextFile.h"
#include "base/TextUtil.h"
#include "pages/Charts.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"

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

// Writes a page, counts it and tells onWriteError when it could not be
// written; true when it was.
bool WritePage(const QString& fileName, const QString& text, const TWriteErrorSink& onWriteError,
               TPageWrites& writes)
{
    bool inPlace = false;
    bool unchanged = false;
    const QString error = WriteOutput(fileName, text, &inPlace, &unchanged);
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

} // namespace

QDateTime WritePages(const TPageSettings& settings, const TServerList& servers,
                     const std::function<QDateTime()>& now, const TPageWriteSinks& sinks)
{
    TPageWrites counted;
    TPageWrites& done = sinks.Writes ? *sinks.Writes : counted;
    done = TPageWrites();
    const auto cancelled = [&sinks, &done] {
        if (sinks.Cancel && sinks.Cancel->load(std::memory_order_relaxed))
            done.Cancelled = true;
        return done.Cancelled;
    };
    const TServerCounts totals = CountServers(servers);
    QString embedded;
    const QString itemTemplate = SettingTemplate(settings, settings.ItemIn);
    const QString pageTemplate = SettingTemplate(settings, settings.PageIn);
    bool gray = true;
    int position = 0;
    for (const auto& server : servers) {
        if (cancelled())
            return now();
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
            const QString fileName = settings.FilePath(pageFileName);
            if (WritePage(fileName, page, sinks.OnWriteError, done) && sinks.PageWritten)
                sinks.PageWritten(position, fileName, page);
        }
        gray = !gray;
    }
    done.RowsDone = true;

    const QDateTime last = now();
    if (embedded.isEmpty() || cancelled())
        return last;
    QString main = SettingTemplate(settings, settings.MainIn);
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
    ReplaceAll(main, u"{embed}", embedded);
    // The rows are in the page now: at 10 000 servers they hold tens of MB
    // that need not wait for the page's bytes.
    embedded = QString();
    ReplaceAll(main, u"{last}", FormatStamp(last));
    ReplaceAll(main, u"{year}", last.toString(QStringLiteral("yyyy")));
    ReplaceAll(main, u"{zone}", FormatZone(last));
    if (!main.isEmpty() && !settings.MainOut.isEmpty())
        WritePage(settings.FilePath(settings.MainOut), main, sinks.OnWriteError, done);
    return last;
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
        // Under Plain, a "{" of server text is carried through every
        // replacement as a mark so no step takes it for a placeholder; now
        // that all are done it is written as what it is.
        if (!text.contains(QChar(SealedBrace)))
            return WriteFileAtomically(fileName, text.toUtf8(), inPlace, unchanged);
        QString unsealed = text;
        UnsealText(unsealed);
        return WriteFileAtomically(fileName, unsealed.toUtf8(), inPlace, unchanged);
    } catch (...) {
        // Memory ran out making the bytes; the text is static, so returning
        // it needs none.
        return QStringLiteral("Cannot allocate memory");
    }
}
