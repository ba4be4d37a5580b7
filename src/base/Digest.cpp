/*
 * Hashes in one OpenSSL call, straight into the array it returns; a failure throws instead of
 * returning a digest.
 */
#include "base/Digest.h"

#include <openssl/evp.h>

#include <new>

QByteArray Sha256(QByteArrayView bytes)
{
    // Left unfilled because a successful digest overwrites all 32 bytes.
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), size_t(bytes.size()), reinterpret_cast<unsigned char*>(digest.data()), &size,
                   EVP_sha256(), nullptr) != 1 ||
        size != 32)
        throw std::bad_alloc(); // OpenSSL fails only when it cannot allocate
    return digest;
}
