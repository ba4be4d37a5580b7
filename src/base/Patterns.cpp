/*
 * Builds the patterns on the first Get call and returns that same set from then on.
 */
#include "base/Patterns.h"

namespace {

QRegularExpression Compile(const QString& pattern)
{
    QRegularExpression expression(pattern, QRegularExpression::DotMatchesEverythingOption);
    // Compiles the pattern here, not at its first match.
    expression.optimize();
    return expression;
}

} // namespace

const TPatterns& TPatterns::Get()
{
    // Filled by position: the order must follow the fields of TPatterns, all of one type.
    static const TPatterns patterns{
        Compile(QStringLiteral(R"re(^([a-zA-Z0-9]*[ ]*[rb\d\.]+)[ \~].*$)re")),
        Compile(QStringLiteral(R"re(^(\-?\d+) (\d+) "(.+)"$)re")),
        Compile(QStringLiteral(R"re(^.+: (\-?\d+) / \d+ ms$)re")),
        Compile(QStringLiteral(R"re(^[a-zA-Z0-9\.\-]+@[a-zA-Z0-9\.\-]+$)re")),
        Compile(QStringLiteral(R"re(^[a-zA-Z0-9]+://[a-zA-Z0-9\.\-:]+[^ ]*$)re")),
    };
    return patterns;
}
