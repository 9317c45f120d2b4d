/*
 * Creates a local certificate authority and a TLS server certificate signed by it with OpenSSL,
 * and keeps both with their keys as four PEM files in the data folder. A call to ensure reuses
 * that set while the server certificate has more than a day left, and otherwise replaces all four
 * files together. The CA must be built first, because the server certificate takes its issuer
 * name, key identifier and signature from it. copyCa then hands out the CA certificate alone, so
 * ensure has to have succeeded before.
 */
#include "sandbox/cloud/SandboxCertificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

struct Deleter
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, Deleter>;

constexpr long day = 24L * 60 * 60;

Owned<EVP_PKEY> makeKey()
{
    return Owned<EVP_PKEY>(EVP_EC_gen("P-256"));
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:FALSE". X509_add_ext stores
// a copy, so the extension made here is freed whether or not adding it worked.
bool addExtension(X509 *certificate, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A null issuer and issuerKey make the certificate self-signed. Returns null when an extension or
// the signature fails.
Owned<X509> makeCertificate(
    EVP_PKEY *key, const char *commonName, long validDays, X509 *issuer, EVP_PKEY *issuerKey, bool isCa)
{
    Owned<X509> certificate(X509_new());
    if (!certificate)
        return nullptr;
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(certificate.get(), 2);

    unsigned char serialBytes[16];
    RAND_bytes(serialBytes, sizeof serialBytes);
    serialBytes[0] &= 0x7f; // a positive serial number
    Owned<BIGNUM> serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()));

    // Starting a day back tolerates a client clock that is somewhat behind. The end counts from
    // now, so 825 valid days span 826 in all.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -day);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validDays * day);
    X509_set_pubkey(certificate.get(), key);

    X509_NAME *name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(
        name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Sentrel Sandbox"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    // The subject must be complete by now, since a self-signed certificate copies its own subject
    // as issuer.
    X509 *signer = issuer ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));

    // The identifier hashes the public key, which therefore has to be set already. The CA needs
    // one too: "keyid:always" below copies it from the issuer and fails without it.
    bool ok = addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    if (isCa) {
        ok = ok
            && addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0")
            && addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always")
            && addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE")
            && addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature")
            && addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth")
            && addExtension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    if (!ok || X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
        return nullptr;
    return certificate;
}

QByteArray pem(X509 *certificate)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, so they are copied before it is freed on return.
    return QByteArray(data, int(size));
}

QByteArray pem(EVP_PKEY *key)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(size));
}

bool writeFile(const QString &path, const QByteArray &content, bool secret)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Restricts access before any key bytes are written.
    if (secret)
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(content);
    // QSaveFile remembers a failed write, so commit reports it and leaves an existing file at the
    // path unchanged.
    return file.commit();
}

// The server certificate can be used: present, readable and not expiring within a day.
bool usable(const QString &certificateFile)
{
    QFile file(certificateFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray data = file.readAll();
    Owned<BIO> bio(BIO_new_mem_buf(data.constData(), data.size()));
    Owned<X509> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        return false;
    time_t soon = time(nullptr) + day;
    // An end 23 hours away is refused, one 25 hours away accepted. An unreadable date compares as
    // 0 and is refused as well.
    return X509_cmp_time(X509_get0_notAfter(certificate.get()), &soon) > 0;
}

} // namespace

// Fills in the result's paths even when it fails; error is set only on failure.
bool SandboxCertificates::ensure(const QString &dataDir, SandboxCertificates *result, QString *error)
{
    const QDir dir(dataDir);
    result->caFile = dir.filePath(QStringLiteral("ca.pem"));
    result->certificateFile = dir.filePath(QStringLiteral("server.pem"));
    result->keyFile = dir.filePath(QStringLiteral("server-key.pem"));
    const QString caKeyFile = dir.filePath(QStringLiteral("ca-key.pem"));

    // One absent file is enough to remake everything, including the CA, after which earlier copies
    // of the CA no longer match.
    if (QFileInfo::exists(result->caFile) && QFileInfo::exists(caKeyFile)
        && QFileInfo::exists(result->keyFile) && usable(result->certificateFile))
        return true;

    Owned<EVP_PKEY> caKey = makeKey();
    Owned<EVP_PKEY> serverKey = makeKey();
    if (!caKey || !serverKey) {
        *error = QStringLiteral("cannot make keys");
        return false;
    }
    Owned<X509> ca = makeCertificate(caKey.get(), "Sentrel Sandbox CA", 3650, nullptr, nullptr, true);
    Owned<X509> server
        = ca ? makeCertificate(serverKey.get(), "127.0.0.1", 825, ca.get(), caKey.get(), false) : nullptr;
    // Also covers a failed CA, which leaves server null.
    if (!server) {
        *error = QStringLiteral("cannot make certificates");
        return false;
    }
    if (!writeFile(caKeyFile, pem(caKey.get()), true) || !writeFile(result->caFile, pem(ca.get()), false)
        || !writeFile(result->keyFile, pem(serverKey.get()), true)
        || !writeFile(result->certificateFile, pem(server.get()), false)) {
        *error = QStringLiteral("cannot write the certificates into ") + dataDir;
        return false;
    }
    return true;
}

bool SandboxCertificates::copyCa(const QString &dataDir, const QString &target, QString *error)
{
    QFile ca(QDir(dataDir).filePath(QStringLiteral("ca.pem")));
    QSaveFile copy(target);
    // The target is replaced only by the final commit, so a failure at an earlier step keeps its
    // previous content.
    if (!ca.open(QIODevice::ReadOnly) || !copy.open(QIODevice::WriteOnly) || copy.write(ca.readAll()) < 0
        || !copy.commit()) {
        *error = QStringLiteral("cannot copy the CA to %1").arg(target);
        return false;
    }
    return true;
}
