// The players graphs of any trend (any times, counts and limits, as a
// hostile server or a damaged store may give): no undefined arithmetic
// (UBSan) and no number in the drawing that is not one.

#include "FuzzInput.h"
#include "pages/Graph.h"
#include "poll/Server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TFuzzInput input(data, size);
    const qint64 now = input.Number<qint64>();
    TServerTrend trend;
    const int samples = input.Byte() % 64;
    for (int i = 0; i < samples && !input.Empty(); ++i) {
        TTrendSample sample;
        sample.Time = input.Number<qint64>();
        sample.Players = input.Number<qint32>();
        sample.Limit = input.Number<qint32>();
        sample.Status = input.Byte() % 4;
        trend.Recent.push_back(sample);
    }
    while (!input.Empty()) {
        TTrendBucket hour;
        hour.Start = input.Number<qint64>();
        hour.Samples = input.Number<qint32>();
        hour.Online = input.Number<qint32>();
        hour.Max = input.Number<qint32>();
        hour.Sum = input.Number<qint64>();
        hour.Limit = input.Number<qint32>();
        trend.Hours.push_back(hour);
    }
    for (const TGraphSpan span : {TGraphSpan::Day, TGraphSpan::Week}) {
        const QString svg = PlayersGraph(trend, now, span, QStringLiteral("t"));
        FUZZ_CHECK(!svg.contains(QLatin1String("nan")) && !svg.contains(QLatin1String("inf")));
    }
    return 0;
}
