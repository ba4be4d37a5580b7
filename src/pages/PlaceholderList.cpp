/*
 * Keeps the table of newer placeholders and lays it out as help text. The table is a flat list in
 * order of arrival, where rows of one header need not stand together; NewerPlaceholderLines
 * gathers them by header each time it is called. Nothing here fills a placeholder: a row only
 * describes one.
 */
#include "pages/PlaceholderList.h"

const QList<TPlaceholderNote>& NewerPlaceholders()
{
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid. A name may stand under several headers, as "{zone}" does, and then gives a line under
    // each.
    static const QList<TPlaceholderNote> notes = {
        {"Also in item and page in:", "{seen}", "Last seen online"},
        {"Also in item and page in:", "{since}", "Online since"},
        {"Also in item and page in:", "{graph24h}", "Players, 24 hours"},
        {"Also in item and page in:", "{graph7d}", "Players, 7 days"},
        {"Also in item and page in:", "{who}", "Player names"},
        {"Also in item and page in:", "{whoall}", "All player names"},
        {"Also in item and page in:", "{full}", "Full or nothing"},
        {"Also in item and page in:", "{connect}", "Connect command"},
        {"Also in item and page in:", "{playrows}", "Players table rows"},
        {"Also in item and page in:", "{namehi}", "Name, game colours"},
        {"Also in item and page in:", "{flagnum}", "DM flags count"},
        {"Also in page in:", "{zone}", "Time zone"},
        {"Also in main in:", "{servers}", "Servers count"},
        {"Also in main in:", "{online}", "Online servers count"},
        {"Also in main in:", "{players}", "Players count"},
        {"Also in main in:", "{zone}", "Time zone"},
        {"Also in item and page in:", "{found}", "How it was found"},
        {"When to play (item and page in):", "{line24h}", "Players line, 24 hours"},
        {"When to play (item and page in):", "{weekmap}", "When people play"},
        {"When to play (item and page in):", "{graph30d}", "Players graph, 30 days"},
        {"When to play (item and page in):", "{maphist}", "Map history"},
        {"When to play (item and page in):", "{needpass}", "Password mark"},
        {"When to play (item and page in):", "{rules}", "Server rules"},
        {"When to play (main in):", "{weekmapall}", "When people play, all servers"},
        {"When to play (main in):", "{graph30dall}", "Players graph, 30 days, all servers"},
        {"Also in item and page in:", "{join}", "Join link (quake2://)"},
        {"When to play (item and page in):", "{up24h}", "Uptime, 24 hours"},
        {"When to play (item and page in):", "{up7d}", "Uptime, 7 days"},
        {"When to play (item and page in):", "{up30d}", "Uptime, 30 days"},
        {"Also in item and page in:", "{listed}", "Where it is listed"},
        {"Also in item and page in:", "{seenutc}", "Last seen online, UTC"},
        {"Also in item and page in:", "{sinceutc}", "Online since, UTC"},
    };
    return notes;
}

QStringList NewerPlaceholderLines()
{
    // Grouped by header, so a row added at the end joins its header's
    // entries wherever that header stands.
    QStringList headers;
    // entries[i] holds the lines of headers[i], so the two lists must grow together.
    QList<QStringList> entries;
    for (const TPlaceholderNote& note : NewerPlaceholders()) {
        const QString header = QString::fromUtf8(note.Where);
        // Headers are matched by their exact text: a row whose header differs by one character
        // starts a group of its own. "{found}" comes after the "main in" rows in the table, yet
        // its header is already at index 0, so its line lands right after that of "{flagnum}".
        qsizetype index = headers.indexOf(header);
        if (index < 0) {
            headers << header;
            entries.append(QStringList());
            index = headers.size() - 1;
        }
        entries[index] << QString::fromUtf8(note.Name) + QStringLiteral(" - ") + QString::fromUtf8(note.Text);
    }
    QStringList lines;
    // Appending entries[i] adds its lines one by one. The result opens with an empty line: the
    // first header is at index 1, its 16 entries at 3 to 18, and the next header at 20.
    for (qsizetype i = 0; i < headers.size(); ++i)
        lines << QString() << headers[i] << QString() << entries[i];
    return lines;
}
