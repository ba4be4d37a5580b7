#pragma once

#include <QString>
#include <QStringList>

// The English name of a country code is CountryName(), declared with the
// country database in pages/Country.h.

// Every code the names table knows, in table order.
QStringList CountryCodes();
