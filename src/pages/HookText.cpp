#include "pages/HookText.h"

#include "pages/TextOps.h"
#include "pages/Variables.h"

QString HookText(const TPageSettings& pageSettings, const QString& hookTemplate, bool json, const TServer& server,
                 int position, const QString& event, const QDateTime& now)
{
    TPageSettings settings = pageSettings;
    settings.Type = 0; // a chat shows text, not markup
    settings.Json = json;
    if (json) {
        // The operator's texts go in unescaped otherwise.
        for (QString* text : {&settings.NA, &settings.Online, &settings.Offline, &settings.BadHost, &settings.BadCode,
                              &settings.BadMap, &settings.Gray})
            *text = EscapeText(settings, *text, false);
    }
    const QString pageFileName = PageFileName(pageSettings, server, position);
    QString item;
    QString body = hookTemplate;
    FillServerTexts(settings, server, position, false, pageFileName, item, body, now);
    ReplaceAll(body, u"{page}", EscapeText(settings, PageNamePart(pageFileName), false));
    ReplaceAll(body, u"{event}", event);
    UnsealText(body);
    return body;
}
