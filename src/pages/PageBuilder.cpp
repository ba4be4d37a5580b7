#include "pages/PageBuilder.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include "app/TextUtil.h"
#include "pages/Variables.h"

#include <stdexcept>

namespace {

// A template named by a setting: empty when the setting is empty or names
// no file.
QString SettingTemplate(const QString& setting)
{
    if (setting.isEmpty())
        return {};
    const QString path = LocalPath(setting);
    if (path.contains(QChar(0)) || !QFileInfo(path).isFile())
        return {};
    return ReadTemplate(path);
}

std::runtime_error ReadError(const QFile& file)
{
    return std::runtime_error(QStringLiteral("Cannot read the template %1: %2")
                                  .arg(file.fileName(), file.errorString())
                                  .toStdString());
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
    main.replace(QStringLiteral("{embed}"), embedded);
    main.replace(QStringLiteral("{last}"), FormatStamp(last));
    main.replace(QStringLiteral("{year}"), last.toString(QStringLiteral("yyyy")));
    if (!main.isEmpty() && !settings.MainOut.isEmpty())
        WriteOutput(LocalPath(settings.MainOut), main);
    return last;
}

QString ReadTemplate(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw ReadError(file);
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw ReadError(file);

    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    // Stateless: a sequence cut off at the end of the file is an error too.
    // Only the first byte-order mark is skipped; a second one is text.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw std::runtime_error(
            QStringLiteral("The template %1 is not valid UTF-8").arg(fileName).toStdString());
    return text;
}

void WriteOutput(const QString& fileName, const QString& text) noexcept
{
    if (fileName.isEmpty())
        return;
    try {
        QSaveFile file(fileName);
        // A folder where no temporary file may be created can still hold a
        // writable page: then the page is written in place.
        file.setDirectWriteFallback(true);
        if (!file.open(QIODevice::WriteOnly))
            return;
        const QByteArray bytes = text.toUtf8();
        if (file.write(bytes) != bytes.size()) {
            file.cancelWriting();
            return;
        }
        file.commit();
    } catch (...) {
        // A page that cannot be written keeps its last content; the cycle
        // goes on.
    }
}
