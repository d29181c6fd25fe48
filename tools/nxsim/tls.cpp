/*
 * Builds an in-memory certificate and key with OpenSSL in one pass: a P-256 key, a random positive
 * serial, validity, a subject that is also the issuer, two extensions added through addExt, then a
 * SHA-256 signature. On any failure both objects are freed and `out` is left as it was; on success
 * the caller owns them and releases them with freeSelfSigned.
 */
#include "tls.h"

#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace nxsim {

namespace {
// Builds the extension from OpenSSL's config-style text with the certificate as both issuer and
// subject context, then appends it at the end; X509_add_ext stores a copy, so the local one is
// freed either way.
bool addExt(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}
}  // namespace

bool makeSelfSigned(SelfSigned& out) {
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    if (!key) return false;
    X509* cert = X509_new();
    if (!cert) {
        EVP_PKEY_free(key);
        return false;
    }
    // The zero-based value 2 encodes X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 128-bit serial positive when encoded as a DER INTEGER.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Starting one hour in the past lets clients whose clock is slightly behind accept the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nx Simulator"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("nxsim"), -1, -1, 0);
    // Issuer and subject are the same name because the key signs its own certificate.
    X509_set_issuer_name(cert, name);
    bool ok = addExt(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
              addExt(cert, NID_basic_constraints, "critical,CA:FALSE") && X509_sign(cert, key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        EVP_PKEY_free(key);
        return false;
    }
    out.cert = cert;
    out.key = key;
    return true;
}

// Resetting to nulls makes a second call, or a call on an empty SelfSigned, do nothing.
void freeSelfSigned(SelfSigned& s) {
    if (s.cert) X509_free(s.cert);
    if (s.key) EVP_PKEY_free(s.key);
    s = {};
}

}  // namespace nxsim
