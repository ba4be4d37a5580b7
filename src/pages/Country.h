#pragma once

#include <QString>

class TServer;

// The country database: a MaxMind DB file in the GeoLite2 Country layout,
// or in the flatter layout of several free databases that hold the code at
// the top of each record; opened once and held in memory.
class TCountryDb
{
public:
    TCountryDb();
    ~TCountryDb();
    TCountryDb(const TCountryDb&) = delete;
    TCountryDb& operator=(const TCountryDb&) = delete;

    // Opens the file. A missing file: false, no error text. A file that is
    // not a MaxMind DB: false with a message naming the file in *error.
    // Lookups stay off in both cases.
    bool Open(const QString& path, QString* error = nullptr);
    void Close();
    bool IsOpen() const; // mMMDB

    // Sets server.mCode from the freshly resolved IPv4 address: the
    // database's country code (country, iso_code of the found record, or
    // the record's own country_code when it has none), else "L1" / "P1" for
    // loopback and private ranges, else unchanged. Nothing happens while the
    // database is closed.
    // Throws std::runtime_error when the lookup itself fails (corrupt file).
    void CountryCodeStep(TServer& server, const QString& address) const;

private:
    struct TReader;
    TReader* mRead = nullptr;
};

// The English name of a country code, "Unknown Country" for any other code.
QString CountryName(const QString& code);
