#include "platform/pem_bundle.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace VORN {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using InfoStackPtr = std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree>;

// The one place where OpenSSL's error queue becomes our text; the queue is
// emptied so that a later TLS call does not report a stale error.
std::string TakeTlsLibraryError() {
    // The first error names the cause; later ones only the callers.
    unsigned long code = ERR_peek_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

int CountPemCertificates(const std::string& path, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = std::string("cannot be read: ") + std::strerror(errno);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = "is a directory, not a PEM bundle";
        return 0;
    }
    ERR_clear_error();
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        *error = "cannot be read: " + TakeTlsLibraryError();
        return 0;
    }
    // The reader libcurl's OpenSSL back end uses for a CA file: one bad
    // block fails the whole bundle there too.
    InfoStackPtr infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    if (!infos) {
        *error = "is not a valid PEM bundle: " + TakeTlsLibraryError();
        return 0;
    }
    int certificates = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        if (sk_X509_INFO_value(infos.get(), i)->x509 != nullptr) ++certificates;
    }
    ERR_clear_error();
    if (certificates == 0) *error = "holds no PEM certificate";
    return certificates;
}

}  // namespace VORN
