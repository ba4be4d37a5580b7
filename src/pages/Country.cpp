#include "pages/Country.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

#include "poll/Server.h"

#include <maxminddb.h>
#include <netdb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

struct TCountryDb::TReader
{
    MMDB_s mMmdb{};
};

namespace {

struct TLocalRange
{
    quint32 mFirst;
    quint32 mLast;
    const char* mCode;
};

// Addresses the database does not list but that still deserve a code: the
// loopback network and the three private networks. Bounds are inclusive.
constexpr TLocalRange LocalRanges[] = {
    {0x7F000000u, 0x7FFFFFFFu, "L1"}, // 127.0.0.0/8
    {0x0A000000u, 0x0AFFFFFFu, "P1"}, // 10.0.0.0/8
    {0xAC100000u, 0xAC1FFFFFu, "P1"}, // 172.16.0.0/12
    {0xC0A80000u, 0xC0A8FFFFu, "P1"}, // 192.168.0.0/16
};

// A private copy of the file in memory, as a descriptor; -1 when it cannot
// be made. The reader maps the file it opens, so a database copied over in
// place while the program runs would change, or vanish, under the lookups:
// they read this copy instead.
int MemoryCopy(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const int fd = ::memfd_create("country-database", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    for (;;) {
        const QByteArray chunk = file.read(1 << 16);
        if (chunk.isEmpty())
            break;
        for (qsizetype done = 0; done < chunk.size();) {
            const ssize_t written = ::write(fd, chunk.constData() + done, size_t(chunk.size() - done));
            if (written < 0 && errno != EINTR) {
                ::close(fd);
                return -1;
            }
            done += std::max<ssize_t>(written, 0);
        }
    }
    if (file.error() != QFileDevice::NoError) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string LookupFailure(const QString& address, const std::string& reason)
{
    return "Country lookup of \"" + address.toStdString() + "\" failed: " + reason;
}

// Reads the text at path in a found record into text. False when the
// record holds no text there: no such entry, or one of another shape (a
// number, a map where a text belongs). Damaged record bytes are a failure of
// the file and throw.
bool RecordText(MMDB_entry_s& entry, const QString& address, std::initializer_list<const char*> path,
                QString& text)
{
    std::vector<const char*> keys(path);
    keys.push_back(nullptr);
    MMDB_entry_data_s data{};
    const int status = MMDB_aget_value(&entry, &data, keys.data());
    if (status != MMDB_SUCCESS && status != MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR)
        throw std::runtime_error(LookupFailure(address, MMDB_strerror(status)));
    if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING)
        return false;
    text = QString::fromUtf8(data.utf8_string, qsizetype(data.data_size));
    return true;
}

} // namespace

TCountryDb::TCountryDb() = default;

TCountryDb::~TCountryDb()
{
    Close();
}

bool TCountryDb::Open(const QString& path, QString* error)
{
    Close();
    if (error)
        error->clear();

    // Only a regular file counts: a folder of that name is "no database", and
    // opening a pipe would block start-up.
    if (!QFileInfo(path).isFile())
        return false;

    auto reader = new TReader;
    int status = MMDB_FILE_OPEN_ERROR;
    const int copy = MemoryCopy(path);
    if (copy >= 0) {
        const QByteArray copyName = "/proc/self/fd/" + QByteArray::number(copy);
        status = MMDB_open(copyName.constData(), MMDB_MODE_MMAP, &reader->mMmdb);
        ::close(copy); // the reader's mapping keeps the memory
    }
    if (status == MMDB_FILE_OPEN_ERROR) {
        // No copy in memory on this system: the reader maps the file itself.
        reader->mMmdb = MMDB_s{};
        status = MMDB_open(QFile::encodeName(path).constData(), MMDB_MODE_MMAP, &reader->mMmdb);
    }
    if (status != MMDB_SUCCESS) {
        // A failed open has already released what it allocated.
        delete reader;
        if (error)
            *error = QStringLiteral("Cannot open the country database \"%1\": %2")
                         .arg(path, QString::fromUtf8(MMDB_strerror(status)));
        return false;
    }
    mRead = reader;
    return true;
}

void TCountryDb::Close()
{
    if (!mRead)
        return;
    MMDB_close(&mRead->mMmdb);
    delete mRead;
    mRead = nullptr;
}

bool TCountryDb::IsOpen() const
{
    return mRead != nullptr;
}

void TCountryDb::CountryCodeStep(TServer& server, const QString& address) const
{
    if (!mRead)
        return;

    int gaiError = 0;
    int mmdbError = MMDB_SUCCESS;
    MMDB_lookup_result_s result =
        MMDB_lookup_string(&mRead->mMmdb, address.toUtf8().constData(), &gaiError, &mmdbError);
    if (gaiError != 0)
        throw std::runtime_error(
            LookupFailure(address, std::string("not an IP address (") + gai_strerror(gaiError) + ")"));
    if (mmdbError != MMDB_SUCCESS)
        throw std::runtime_error(LookupFailure(address, MMDB_strerror(mmdbError)));

    if (result.found_entry) {
        // The GeoLite2 layout holds the code under country, iso_code; several
        // free databases hold it at the top of the record as country_code.
        // The second is read only when the first is not there.
        QString code;
        if (!RecordText(result.entry, address, {"country", "iso_code"}, code))
            RecordText(result.entry, address, {"country_code"}, code);
        server.mCode = code;
        return;
    }

    const QHostAddress host(address);
    if (host.protocol() != QAbstractSocket::IPv4Protocol)
        return;
    const quint32 n = host.toIPv4Address();
    for (const TLocalRange& range : LocalRanges) {
        if (n >= range.mFirst && n <= range.mLast) {
            server.mCode = QString::fromLatin1(range.mCode);
            return;
        }
    }
}
