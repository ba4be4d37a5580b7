#pragma once

#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

// Fills the item text and the page text of one server with every
// placeholder of the catalogue, in its order. The server is only read: its
// players show sorted, its best players sorted and cut to 25 (ShownTops),
// from copies. now is the current local time ("{last}" and "{year}" of the
// page text).
void FillServerTexts(const TPageSettings& settings, const TServer& server, int position, bool gray,
                     const QString& pageFileName, QString& item, QString& page, const QDateTime& now);

// FillServerTexts one step after the other, each over the whole text, as
// the catalogue's order defines it. FillServerTexts gives the same texts;
// this is the measure it is held to.
void FillServerTextsStepwise(const TPageSettings& settings, const TServer& server, int position, bool gray,
                             const QString& pageFileName, QString& item, QString& page, const QDateTime& now);

// FillServerTexts for many servers with the same templates: they are split
// into literal pieces and placeholders once, and a server's texts are then
// made in one pass each, with only the values they show. A template where a
// piece could join with a value into a new placeholder, or a server whose
// value holds a "{", is filled step by step instead.
class TPageFill
{
public:
    TPageFill(const TPageSettings& settings, const QString& itemTemplate, const QString& pageTemplate);

    // Which texts were made in one pass.
    struct TPaths
    {
        bool ItemOnce = false, PageOnce = false;
    };
    // Sets item and page to the server's filled texts. Whether a flag or a
    // map image is there is asked of the system once per name: the answer
    // holds for every server this fill serves.
    TPaths Fill(const TServer& server, int position, bool gray, const QString& pageFileName, QString& item,
                QString& page, const QDateTime& now);

    // A piece of a template: literal text (Value -1), or a placeholder
    // filled with that value.
    struct TPiece
    {
        qsizetype From, Length;
        int Value;
    };
    struct TTemplate
    {
        TTemplate(const QString& text, int target);
        QString Text;
        QList<TPiece> Pieces;
        bool Stepwise = false;
    };

private:
    TPageSettings mSettings;
    TTemplate mItem, mPage;
    QHash<QString, bool> mFileThere; // by path
};

// The file name of the server's page from the "PageOut" pattern, or empty.
QString PageFileName(const TPageSettings& settings, const TServer& server, int position);

// What "{cclow}" and "{prev}" give for a country code and a map, as plain
// text: the code in lower case or the map when its flag or picture file is
// there, the fall-back text otherwise. known, when given, keeps the
// system's answers from call to call.
QString FlagValue(const TPageSettings& settings, const QString& code, QHash<QString, bool>* known = nullptr);
QString PreviewName(const TPageSettings& settings, const QString& map, QHash<QString, bool>* known = nullptr);

// The most entries the best-players list keeps once it has been shown.
inline constexpr int MaxTopPlayers = 25;

// The best players as the pages show them, and as many as the server keeps
// once they were shown: sorted with SortTops, at most MaxTopPlayers.
QList<TPlayer> ShownTops(QList<TPlayer> tops);

// The most player names that "{who}" shows before "+N more".
inline constexpr int ShownPlayerNames = 5;

// Whether a country code may be shown: two ASCII letters, or this system's
// own "L1" (loopback) and "P1" (private).
bool ValidCountryCode(const QString& code);

// The file-name part of a page file name: the text after its last folder or
// drive separator.
QString PageNamePart(const QString& pageFileName);

// Sort comparer of players: -1, 0 or +1, higher scores (Rank) first.
int CompareTops(const TPlayer& first, const TPlayer& second);

// Sorts players by score (Rank), higher first; players of equal score keep
// their order.
void SortTops(QList<TPlayer>& players);
