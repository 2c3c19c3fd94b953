// Certificates the test makes itself: a CA, and server certificates it
// issues for 127.0.0.1 and localhost (directly, or through an intermediate
// CA whose certificate then follows in the file, as an ACME client's
// fullchain.pem holds it), written as PEM files into a folder of the
// test's own that goes away with it. A client context trusts that CA alone
// and checks the name, as a browser does.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace nb::test {

class TestCertificates {
 public:
  struct Order {
    std::string name = "server";  // the files are NAME.pem and NAME.key
    long serial = 1;
    long validFromDays = -1;  // relative to now
    long validToDays = 30;
    bool viaIntermediate = false;
  };
  struct Pair {
    std::string cert, key;  // paths
    std::string serial;     // hexadecimal, as the gateway logs it
  };

  TestCertificates() {
    char tmpl[] = "/tmp/netbridge-tls-certs.XXXXXX";
    folder_ = ::mkdtemp(tmpl) ? tmpl : "";
    caKey_.reset(EVP_EC_gen("P-256"));
    // A name of its own, so that a client trusting another test CA does
    // not take it for that one.
    const std::string name = "netbridge test CA " + folder_.substr(folder_.rfind('.') + 1);
    ca_.reset(makeCertificate(caKey_.get(), name.c_str(), nullptr, caKey_.get(), 1, -1, 30, true));
    writePem(path("ca.pem"), [&](FILE* f) { return PEM_write_X509(f, ca_.get()); });
  }
  ~TestCertificates() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // A certificate and key for 127.0.0.1 and localhost, written anew.
  Pair issue() { return issue(Order()); }
  Pair issue(const Order& order) {
    Key key(EVP_EC_gen("P-256"));
    X509* signer = ca_.get();
    EVP_PKEY* signerKey = caKey_.get();
    Certificate intermediate;
    Key intermediateKey;
    if (order.viaIntermediate) {
      intermediateKey.reset(EVP_EC_gen("P-256"));
      intermediate.reset(makeCertificate(intermediateKey.get(), "netbridge test intermediate",
                                         ca_.get(), caKey_.get(), order.serial + 1000, -1, 30, true));
      signer = intermediate.get();
      signerKey = intermediateKey.get();
    }
    Certificate cert(makeCertificate(key.get(), "localhost", signer, signerKey, order.serial,
                                     order.validFromDays, order.validToDays, false));
    Pair p{path(order.name + ".pem"), path(order.name + ".key"), serialHex(cert.get())};
    writePem(p.cert, [&](FILE* f) {
      return PEM_write_X509(f, cert.get()) && (!intermediate || PEM_write_X509(f, intermediate.get()));
    });
    writePem(p.key, [&](FILE* f) {
      return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return p;
  }

  // The key of `pair` written encrypted, as a key that needs a passphrase is.
  std::string encryptedKey(const Pair& pair) {
    FILE* in = std::fopen(pair.key.c_str(), "r");
    Key key(in ? PEM_read_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr);
    if (in) std::fclose(in);
    std::string out = path("encrypted.key");
    static char passphrase[] = "secret";
    writePem(out, [&](FILE* f) {
      return PEM_write_PrivateKey(f, key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, passphrase);
    });
    return out;
  }

  // A client context that trusts only the test CA and checks that the
  // certificate names 127.0.0.1; the caller frees it.
  SSL_CTX* clientContext() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca_.get());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), "127.0.0.1");
    return ctx;
  }

  // A path inside the test's folder.
  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  static std::string serialHex(const X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string s = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    return s;
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertificateFree {
    void operator()(X509* c) const { X509_free(c); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
  using Certificate = std::unique_ptr<X509, CertificateFree>;

  // Signed by `issuerKey` as `issuer` (nullptr: by itself).
  static X509* makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer,
                               EVP_PKEY* issuerKey, long serial, long fromDays, long toDays,
                               bool isCa) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(c), toDays * 86400);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(c, e, -1);
      X509_EXTENSION_free(e);
    };
    if (isCa) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "CA:FALSE");
      add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add(NID_ext_key_usage, "serverAuth");
    }
    X509_sign(c, issuerKey, EVP_sha256());
    return c;
  }

  template <class Write>
  static void writePem(const std::string& path, Write write) {
    // Written beside and renamed over, as a renewal replaces a file.
    std::string temporary = path + ".new";
    FILE* f = std::fopen(temporary.c_str(), "w");
    if (!f) return;
    write(f);
    std::fclose(f);
    std::rename(temporary.c_str(), path.c_str());
  }

  std::string folder_;
  Key caKey_;
  Certificate ca_;
};

}  // namespace nb::test
