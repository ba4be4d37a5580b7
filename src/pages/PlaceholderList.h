#pragma once

#include <QList>
#include <QStringList>

// A placeholder the pages fill, as the operator's lists name it: the
// templates it may stand in, the placeholder and a few words on it.
struct TPlaceholderNote
{
    const char* Where; // a header line such as "Also in item and page in:"
    const char* Name;  // "{seen}"
    const char* Text;  // "Last seen online"
};

// The placeholders that came after the first list of them (which the
// window shows as it always has), oldest first. A new placeholder is one
// more row at the end.
const QList<TPlaceholderNote>& NewerPlaceholders();

// The rows as help lines: each "Where" header once, in the order of its
// first row, then an empty line and its entries ("{seen} - Last seen
// online"); one empty line before each header.
QStringList NewerPlaceholderLines();
