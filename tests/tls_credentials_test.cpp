// The certificate and key a TLS listener is started or reloaded with: what
// makes a pair unusable is refused with one line naming the file and the
// reason, and never the key's contents; a chain is taken whole.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "link/certificate_store.hpp"
#include "link/tls_credentials.hpp"
#include "support/test_certificates.hpp"

namespace nb::test {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The base64 lines of a PEM file: what must never be shown.
std::vector<std::string> pemBody(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(fileText(path));
  // Lines of 8 characters or fewer are left out because the caller searches for the first 8
  // characters of each line, and a short last line could turn up in a message by chance.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("-----", 0) != 0 && line.size() > 8) lines.push_back(line);
  return lines;
}

// Each row pairs a certificate path with a key path and must yield no context and one line of
// error. The rows differ in which file is at fault, so the message has to name the right one of
// the two.
TEST(TlsCredentials, unusable_pairs_refused_with_the_file_and_the_reason) {
  TestCertificates certs;
  auto good = certs.issue();
  auto other = certs.issue({.name = "other", .serial = 2});
  auto expired = certs.issue({.name = "expired", .serial = 3, .validFromDays = -30, .validToDays = -1});
  auto early = certs.issue({.name = "early", .serial = 4, .validFromDays = 2, .validToDays = 30});
  const std::string encrypted = certs.encryptedKey(good);
  const std::string missing = certs.path("missing.pem");
  const std::string notPem = certs.path("not.pem");
  std::ofstream(notPem) << "hello\n";
  const std::string badChain = certs.path("bad-chain.pem");
  // The first certificate is good and the second has proper PEM framing around a body too short to
  // be a certificate, so only a loader that reads past the first block refuses this file.
  std::ofstream(badChain) << fileText(good.cert)
                          << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

  struct Case {
    std::string cert, key;
    std::string error;  // exactly
  } cases[] = {
      {missing, good.key, "TLS certificate " + missing + ": No such file or directory"},
      {good.cert, missing, "TLS key " + missing + ": No such file or directory"},
      {notPem, good.key, "TLS certificate " + notPem + ": holds no PEM certificate"},
      {good.cert, notPem, "TLS key " + notPem + ": holds no unencrypted PEM private key"},
      {good.cert, good.cert, "TLS key " + good.cert + ": holds no unencrypted PEM private key"},
      {good.cert, encrypted, "TLS key " + encrypted + ": holds no unencrypted PEM private key"},
      {good.cert, other.key,
       "TLS key " + other.key + " does not match the certificate in " + good.cert},
      {expired.cert, expired.key, "TLS certificate " + expired.cert + ": expired on "},
      {early.cert, early.key, "TLS certificate " + early.cert + ": not valid before "},
      {badChain, good.key, "TLS certificate " + badChain + ": a certificate of the chain does not parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    TlsCredentials loaded = loadTlsCredentials(c.cert, c.key, std::time(nullptr));
    EXPECT_FALSE(loaded.context);
    // The comparison stops at the length of the expected text, because the two validity messages
    // go on past the fixed wording with text that the table leaves out.
    EXPECT_EQ(loaded.error.substr(0, c.error.size()), c.error) << loaded.error;
    EXPECT_EQ(loaded.error.find('\n'), std::string::npos);
    // Looking for 8 characters instead of a whole line also catches a message that quotes only
    // part of the key.
    for (const std::string& key : {good.key, other.key})
      for (const std::string& line : pemBody(key))
        EXPECT_EQ(loaded.error.find(line.substr(0, 8)), std::string::npos) << "shows the key";
  }
}

TEST(TlsCredentials, chain_in_the_certificate_file_taken_whole) {
  TestCertificates certs;
  auto pair = certs.issue({.serial = 0x1f2e, .viaIntermediate = true});
  TlsCredentials loaded = loadTlsCredentials(pair.cert, pair.key, std::time(nullptr));
  ASSERT_TRUE(loaded.context) << loaded.error;
  EXPECT_EQ(loaded.info.subject, "CN=localhost");
  EXPECT_EQ(loaded.info.serial, "1F2E");
  EXPECT_GT(loaded.info.notAfter, std::time(nullptr));
  // The get0 call lends the stack, which still belongs to the context, so it must not be freed
  // here.
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs(loaded.context.get(), &chain), 1);
  ASSERT_NE(chain, nullptr);
  // OpenSSL keeps the leaf apart from the chain certificates, so a leaf with one intermediate
  // counts as 1, not 2.
  EXPECT_EQ(sk_X509_num(chain), 1);
}

TEST(CertificateStore, failed_load_keeps_the_pair_in_use) {
  TestCertificates certs;
  auto first = certs.issue({.serial = 7});
  CertificateStore store(first.cert, first.key);
  ASSERT_EQ(store.load(), "");
  SSL_CTX* inUse = store.context();
  certs.issue({.name = "other", .serial = 8});
  // The rename puts the new certificate at the path the store was built with while the key file
  // stays as it was, so the second load meets a mismatched pair.
  std::rename(certs.path("other.pem").c_str(), first.cert.c_str());  // a key that is not its own
  EXPECT_NE(store.load(), "");
  // The same pointer shows that the context itself was kept, and the serial is still 7, not 8.
  EXPECT_EQ(store.context(), inUse);
  EXPECT_EQ(store.info().serial, first.serial);
}

}  // namespace
}  // namespace nb::test
