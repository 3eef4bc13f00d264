// A throwaway certificate authority for the TLS tests: EC keys and certificates written as PEM
// files into a fresh temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pelmar::wire_test {

struct CertificateRequest {
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    int validFromDays = -1; // relative to now
    int validToDays = 2;
};

class TestPKI {
public:
    TestPKI(); // a new CA under a new temporary folder
    ~TestPKI();
    TestPKI(const TestPKI &) = delete;
    TestPKI &operator=(const TestPKI &) = delete;

    // Writes <name>.crt and <name>.key signed by this CA.
    void issue(const std::string &name, const CertificateRequest &request);
    std::string path(const std::string &file) const { return (m_dir / file).string(); }
    std::string caFile() const { return path("ca.crt"); }

private:
    struct Impl;
    Impl *m_impl;
    std::filesystem::path m_dir;
};

} // namespace pelmar::wire_test
