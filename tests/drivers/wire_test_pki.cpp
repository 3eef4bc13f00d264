// The throwaway CA of the TLS tests, on OpenSSL's certificate API.
#include "wire_test_pki.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pelmar::wire_test {

namespace {

// Builds a self-signed CA in the constructor and signs leaf certificates with it on request,
// leaving PEM files that servers and clients load by path. Both kinds take the same route: a fresh
// key, a certificate with its names and dates, the issuer's name, the extensions, and last the
// signature. The CA key and certificate stay in memory as long as the object lives, and the folder
// is removed with it, so whatever reads the files must do so before then. A key, file or extension
// that cannot be made ends in an exception.
EVP_PKEY *newKey()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (!key)
        throw std::runtime_error("EVP_EC_gen");
    return key;
}

void writeFile(const std::string &path, X509 *certificate, EVP_PKEY *key)
{
    FILE *file = std::fopen(path.c_str(), "w");
    if (!file)
        throw std::runtime_error("cannot write " + path);
    if (certificate)
        PEM_write_X509(file, certificate);
    // No cipher and no passphrase, so the key is written in plain PEM and can be loaded without a
    // prompt.
    if (key)
        PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
}

void addExtension(X509 *certificate, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer and subject certificates are what the values "hash" and "keyid:always" are worked
    // out from; there is no request or revocation list to offer.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension)
        throw std::runtime_error("extension " + value);
    // -1 appends at the end. The certificate takes a copy, so the extension is freed here.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

X509 *makeCertificate(const std::string &commonName, EVP_PKEY *key, int fromDays, int toDays)
{
    // Shared by the CAs of the whole process, so no two certificates made here carry the same
    // serial number.
    static std::atomic<long> serial{1};
    X509 *certificate = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    // Days become seconds relative to now: -1 gives -86400, a start one day ago.
    X509_gmtime_adj(X509_getm_notBefore(certificate), static_cast<long>(fromDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(toDays) * 86400);
    X509_set_pubkey(certificate, key);
    // Points into the certificate, so the entry added below changes the subject in place and
    // nothing needs freeing.
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(commonName.c_str()),
                               -1, -1, 0);
    return certificate;
}

} // namespace

struct TestPKI::Impl {
    EVP_PKEY *caKey = nullptr;
    X509 *ca = nullptr;
};

TestPKI::TestPKI() : m_impl(new Impl)
{
    // The process id separates parallel runs and the counter separates several CAs in one process,
    // so their folders do not collide.
    static std::atomic<int> counter{0};
    m_dir = std::filesystem::temp_directory_path() /
            ("pelmar-wire-pki-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(m_dir);
    m_impl->caKey = newKey();
    m_impl->ca = makeCertificate("Pelmar wire test CA", m_impl->caKey, -1, 2);
    // Issuer and subject are the same name, as befits a self-signed root.
    X509_set_issuer_name(m_impl->ca, X509_get_subject_name(m_impl->ca));
    addExtension(m_impl->ca, m_impl->ca, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(m_impl->ca, m_impl->ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key already set. Issued certificates copy this identifier into their
    // authority key identifier, so it has to be present on the CA.
    addExtension(m_impl->ca, m_impl->ca, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the fields and extensions; a later change
    // would make it invalid.
    X509_sign(m_impl->ca, m_impl->caKey, EVP_sha256());
    writeFile(caFile(), m_impl->ca, nullptr);
}

TestPKI::~TestPKI()
{
    X509_free(m_impl->ca);
    EVP_PKEY_free(m_impl->caKey);
    delete m_impl;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

void TestPKI::issue(const std::string &name, const CertificateRequest &request)
{
    EVP_PKEY *key = newKey();
    X509 *certificate = makeCertificate(request.commonName, key, request.validFromDays, request.validToDays);
    // Chain building looks for the issuer by name, so this must equal the CA's subject.
    X509_set_issuer_name(certificate, X509_get_subject_name(m_impl->ca));
    addExtension(certificate, m_impl->ca, NID_basic_constraints, "CA:FALSE");
    std::string alternatives;
    for (const std::string &dns : request.dnsNames)
        alternatives += (alternatives.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const std::string &ip : request.ipAddresses)
        alternatives += (alternatives.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!alternatives.empty())
        addExtension(certificate, m_impl->ca, NID_subject_alt_name, alternatives);
    addExtension(certificate, m_impl->ca, NID_authority_key_identifier, "keyid:always");
    // Signed with the CA's key, while the certificate carries the public half of the new one.
    X509_sign(certificate, m_impl->caKey, EVP_sha256());
    writeFile(path(name + ".crt"), certificate, nullptr);
    writeFile(path(name + ".key"), nullptr, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

} // namespace pelmar::wire_test
