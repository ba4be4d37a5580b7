#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

// Checks a JSON value against a JSON Schema (draft 2020-12), for the part of
// the language that the schemas of this project use: "type" (one name or a
// list), "enum", "required", "properties", "additionalProperties" (false or
// a schema), "items" (a schema, or false after "prefixItems"), "prefixItems",
// "minItems", "maxItems", "const", "minimum", "maximum", "pattern", "format": "date-time"
// and "$ref" to "#/$defs/...". Any other keyword is reported as unknown, so
// a schema that grows beyond the checker fails instead of passing unread.
// Returns one line per fault, with the JSON pointer of the value; empty
// when the value is valid.
QStringList ValidateJson(const QJsonValue& value, const QJsonObject& schema);
