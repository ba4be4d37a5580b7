// The settings file's INI reader and the list codec: any text reads, and a
// list written back reads as the same list.

#include "FuzzInput.h"
#include "base/IniFile.h"
#include "base/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TFuzzInput input(data, size);
    const QString value = QString::fromUtf8(input.Piece());
    const QStringList lines = DecodeList(value);
    FUZZ_CHECK(DecodeList(EncodeList(lines)) == lines);

    const TIniFile ini = TIniFile::FromText(QString::fromUtf8(input.Rest()));
    const TIniFile again = TIniFile::FromText(ini.ToText());
    FUZZ_CHECK(again.ToText() == ini.ToText());
    (void)ini.Value(QStringLiteral("Vexmoor"), QStringLiteral("Server"));
    (void)ini.IntegerValue(QStringLiteral("Vexmoor"), QStringLiteral("Port"));
    return 0;
}
