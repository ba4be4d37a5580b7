#include "ToldCases.h"

const QList<TToldCase>& ToldCases()
{
    static const QList<TToldCase> cases = {
        {"port above 65535", {"GOOD", "127.0.0.1:99999"}, {},
         {R"(Server line left out: "127.0.0.1:99999": port "99999" is not a number from 1 to 65535)"}},
        {"a URL", {"q2://host", "GOOD", "https://q2.example.org:27911/"}, {},
         {R"(Server line left out: "q2://host": a web address: write the host name only)",
          R"(Server line left out: "https://q2.example.org:27911/": a web address: write the host name only)"}},
        {"an IPv6 address", {"GOOD", "[::1]:27910"}, {},
         {R"(Server line left out: "[::1]:27910": more than one colon (only IPv4 addresses and host names)"}},
        {"a repeat", {"GOOD", "GOOD"}, {}, {R"(": the same server as a line before it)"}},
        {"no line remains", {"127.0.0.1:0", ":27910"}, {},
         {R"(names no server to poll: "127.0.0.1:0" (port "0" is not a number from 1 to 65535); ":27910" )"
          R"((no host before the colon))"},
         false},
        {"Timeout above its limit", {"GOOD"}, "Timeout=45\r\n", {"Timeout in FILE is 45, outside 1 to 30: 30 is used"}},
        {"Parallel below its limit", {"GOOD"}, "Parallel=0\r\n",
         {"Parallel in FILE is 0, outside 1 to 256: 1 is used"}},
        {"Charset above its limit", {"GOOD"}, "Charset=2\r\n", {"Charset in FILE is 2, outside 0 to 1: 1 is used"}},
        {"Ping not a number", {"GOOD"}, "Ping=often\r\n", {R"(Ping in FILE is "often", not a number: 5 is used)"}},
        {"a key given twice", {"GOOD"}, "Timeout=7\r\nPing=5\r\ntimeout=2\r\n",
         {R"(Timeout is given 2 times in FILE: "7" is used, "2" is ignored)"}},
        {"a key given three times", {"GOOD"}, "Charset=0\r\nCharset=1\r\nCharset=\r\n",
         {R"(Charset is given 3 times in FILE: "0" is used, "1", "" are ignored)"}},
        {"servers one a line", {"GOOD"}, "127.0.0.1:1\r\nServer=127.0.0.1:2\r\nPing=5\r\n",
         {"Server in FILE goes on over 2 more lines, which are not read: list every server on the one Server "
          "line, separated by commas"}},
    };
    return cases;
}

QStringList ToldServers(const TToldCase& told, quint16 port)
{
    QStringList lines = told.Servers;
    lines.replaceInStrings(QStringLiteral("GOOD"), QStringLiteral("127.0.0.1:%1").arg(port));
    return lines;
}
