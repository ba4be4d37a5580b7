#include "JsonSchema.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <cmath>

namespace {

// Keywords that only describe.
const QSet<QString> Notes = {QStringLiteral("$schema"), QStringLiteral("$id"), QStringLiteral("title"),
                             QStringLiteral("description"), QStringLiteral("$defs")};

bool IsInteger(const QJsonValue& value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && std::floor(number) == number;
}

bool HasType(const QJsonValue& value, const QString& type)
{
    if (type == u"object")
        return value.isObject();
    if (type == u"array")
        return value.isArray();
    if (type == u"string")
        return value.isString();
    if (type == u"boolean")
        return value.isBool();
    if (type == u"null")
        return value.isNull();
    if (type == u"number")
        return value.isDouble();
    if (type == u"integer")
        return IsInteger(value);
    return false;
}

class TChecker
{
public:
    explicit TChecker(const QJsonObject& root) : mRoot(root) {}

    void Check(const QJsonValue& value, const QJsonObject& schema, const QString& at)
    {
        for (auto it = schema.begin(); it != schema.end(); ++it) {
            const QString& key = it.key();
            const QJsonValue rule = it.value();
            if (Notes.contains(key)) {
                continue;
            } else if (key == u"$ref") {
                const QString ref = rule.toString();
                const QString prefix = QStringLiteral("#/$defs/");
                const QJsonValue target =
                    mRoot.value(QStringLiteral("$defs")).toObject().value(ref.mid(prefix.size()));
                if (!ref.startsWith(prefix) || !target.isObject())
                    Fault(at, QStringLiteral("unresolved $ref ") + ref);
                else
                    Check(value, target.toObject(), at);
            } else if (key == u"type") {
                const QJsonArray types = rule.isArray() ? rule.toArray() : QJsonArray{rule};
                bool any = false;
                for (const QJsonValue& type : types)
                    any = any || HasType(value, type.toString());
                if (!any)
                    Fault(at, QStringLiteral("not of type ") +
                                  QString::fromUtf8(QJsonDocument(types).toJson(QJsonDocument::Compact)));
            } else if (key == u"enum") {
                if (!rule.toArray().contains(value))
                    Fault(at, QStringLiteral("not one of the enum values"));
            } else if (key == u"required") {
                if (value.isObject()) {
                    for (const QJsonValue& name : rule.toArray()) {
                        if (!value.toObject().contains(name.toString()))
                            Fault(at, QStringLiteral("lacks ") + name.toString());
                    }
                }
            } else if (key == u"properties") {
                if (value.isObject()) {
                    const QJsonObject object = value.toObject();
                    const QJsonObject properties = rule.toObject();
                    for (auto p = properties.begin(); p != properties.end(); ++p) {
                        if (object.contains(p.key()))
                            Check(object.value(p.key()), p.value().toObject(), at + u'/' + p.key());
                    }
                }
            } else if (key == u"additionalProperties") {
                if (value.isObject()) {
                    const QJsonObject properties = schema.value(QStringLiteral("properties")).toObject();
                    const QJsonObject object = value.toObject();
                    for (auto p = object.begin(); p != object.end(); ++p) {
                        if (properties.contains(p.key()))
                            continue;
                        if (rule.isBool() && !rule.toBool())
                            Fault(at, QStringLiteral("has no property ") + p.key());
                        else if (rule.isObject())
                            Check(p.value(), rule.toObject(), at + u'/' + p.key());
                    }
                }
            } else if (key == u"items") {
                // After the prefixItems, when there are any; false allows none.
                if (value.isArray()) {
                    const QJsonArray items = value.toArray();
                    const qsizetype first = schema.value(QStringLiteral("prefixItems")).toArray().size();
                    for (qsizetype i = first; i < items.size(); ++i) {
                        if (rule.isBool() && !rule.toBool())
                            Fault(at + u'/' + QString::number(i), QStringLiteral("is an item too many"));
                        else
                            Check(items.at(i), rule.toObject(), at + u'/' + QString::number(i));
                    }
                }
            } else if (key == u"prefixItems") {
                if (value.isArray()) {
                    const QJsonArray items = value.toArray();
                    const QJsonArray rules = rule.toArray();
                    for (qsizetype i = 0; i < items.size() && i < rules.size(); ++i)
                        Check(items.at(i), rules.at(i).toObject(), at + u'/' + QString::number(i));
                }
            } else if (key == u"minItems" || key == u"maxItems") {
                if (value.isArray()) {
                    const qsizetype size = value.toArray().size();
                    if (key == u"minItems" ? size < rule.toInteger() : size > rule.toInteger())
                        Fault(at, key == u"minItems" ? QStringLiteral("has too few items")
                                                     : QStringLiteral("has too many items"));
                }
            } else if (key == u"const") {
                if (value != rule)
                    Fault(at, QStringLiteral("not the constant value"));
            } else if (key == u"minimum") {
                if (value.isDouble() && value.toDouble() < rule.toDouble())
                    Fault(at, QStringLiteral("below the minimum"));
            } else if (key == u"maximum") {
                if (value.isDouble() && value.toDouble() > rule.toDouble())
                    Fault(at, QStringLiteral("above the maximum"));
            } else if (key == u"pattern") {
                if (value.isString()) {
                    const QRegularExpression pattern(rule.toString());
                    if (!pattern.isValid())
                        Fault(at, QStringLiteral("invalid pattern ") + rule.toString());
                    else if (!pattern.match(value.toString()).hasMatch())
                        Fault(at, QStringLiteral("does not match ") + rule.toString());
                }
            } else if (key == u"format") {
                static const QRegularExpression dateTime(QStringLiteral(
                    "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?(Z|[+-]\\d{2}:\\d{2})$"));
                if (rule.toString() != u"date-time")
                    Fault(at, QStringLiteral("unknown format ") + rule.toString());
                else if (value.isString() && !dateTime.match(value.toString()).hasMatch())
                    Fault(at, QStringLiteral("not a date-time"));
            } else {
                Fault(at, QStringLiteral("unknown keyword ") + key);
            }
        }
    }

    QStringList mFaults;

private:
    void Fault(const QString& at, const QString& what)
    {
        mFaults << (at.isEmpty() ? QStringLiteral("/") : at) + QStringLiteral(": ") + what;
    }

    QJsonObject mRoot;
};

} // namespace

QStringList ValidateJson(const QJsonValue& value, const QJsonObject& schema)
{
    TChecker checker(schema);
    checker.Check(value, schema, QString());
    return checker.mFaults;
}
