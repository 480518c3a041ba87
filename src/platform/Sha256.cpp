/*
 * Wraps one OpenSSL digest context, which the constructor sets up, add() feeds any number of times
 * and result() closes. hash() runs that whole sequence for bytes already in memory.
 */
#include "platform/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

struct Sha256::Context
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256()
    : m_context(std::make_unique<Context>())
{
    // Only allocation can fail here; there is nothing sensible to go on with.
    if (!m_context->ctx || EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::add(QByteArrayView bytes)
{
    if (!bytes.isEmpty())
        EVP_DigestUpdate(m_context->ctx, bytes.data(), size_t(bytes.size()));
}

QByteArray Sha256::result()
{
    // Sized for SHA-256's 32 bytes beforehand, so OpenSSL writes straight into the array; the
    // length it reports sets the final size.
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->ctx, reinterpret_cast<unsigned char*>(digest.data()), &length);
    digest.truncate(int(length));
    return digest;
}

QByteArray Sha256::hash(QByteArrayView bytes)
{
    Sha256 h;
    h.add(bytes);
    return h.result();
}
