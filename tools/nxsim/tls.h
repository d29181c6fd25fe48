#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace nxsim {

// A fresh self-signed certificate for CN "nxsim" with subject alternative names 127.0.0.1 and localhost,
// valid for one year, held in memory. Returns false on failure.
struct SelfSigned {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};
bool makeSelfSigned(SelfSigned& out);
void freeSelfSigned(SelfSigned& s);

}  // namespace nxsim
