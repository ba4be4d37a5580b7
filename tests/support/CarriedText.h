#pragma once

#include <QJsonValue>
#include <QString>

// The first string of a JSON document (keys included) that holds a
// character no feed or chat message may carry: a C0 control other than tab
// and line feed, DEL, or a bidirectional embedding, override or isolate
// control. Empty when there is none; else the string with the character's
// code in front, for a failure message.
QString ForbiddenCharIn(const QJsonValue& value);
