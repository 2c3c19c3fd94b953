#include "link/tls_credentials.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "link/link_limits.hpp"
#include "link/token_store.hpp"

namespace nb {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

constexpr unsigned char alpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// OpenSSL's reason for the last failure, its queue emptied.
std::string sslReason() {
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = err ? ERR_reason_error_string(err) : nullptr;
  return reason ? reason : "unknown error";
}

// A key file never prompts for a passphrase on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                 unsigned int inLen, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen, alpnHttp11, sizeof alpnHttp11, in, inLen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // the client decides whether to go on without
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::string timeText(const ASN1_TIME* t, std::time_t* asTime) {
  std::tm tm{};
  if (!ASN1_TIME_to_tm(t, &tm)) return "?";
  if (asTime) *asTime = timegm(&tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

CertificateInfo describe(X509* cert) {
  CertificateInfo info;
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* text = nullptr;
  long len = BIO_get_mem_data(out.get(), &text);
  info.subject.assign(text, size_t(len));
  if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
    if (char* hex = BN_bn2hex(serial)) {
      info.serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(serial);
  }
  info.notAfterText = timeText(X509_get0_notAfter(cert), &info.notAfter);
  return info;
}

// The server context every handshake starts from.
SslContext serverContext() {
  SslContext ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Writes report each record as it leaves, so that the outgoing queue
  // lets go of exactly the bytes sent; the queue never moves unsent bytes,
  // but a retry need not pass the same address. Idle connections (most of
  // a shared gateway's) hold no record buffers.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
  // Reads take what the socket holds, several records a system call, not
  // a record header and then its body in two.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), link::tlsReadAhead);
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectHttp11, nullptr);
  return ctx;
}

}  // namespace

TlsCredentials loadTlsCredentials(const std::string& certPath, const std::string& keyPath,
                                  std::time_t now) {
  TlsCredentials out;
  const std::string certName = "TLS certificate " + certPath + ": ";
  const std::string keyName = "TLS key " + keyPath + ": ";
  ERR_clear_error();

  std::string error;
  std::string certText = readSmallFile(certPath, link::maxTlsFileLen, error);
  if (!error.empty()) {
    out.error = certName + error;
    return out;
  }
  std::unique_ptr<BIO, BioFree> certBio(BIO_new_mem_buf(certText.data(), int(certText.size())));
  Certificate leaf(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
  if (!leaf) {
    ERR_clear_error();
    out.error = certName + "holds no PEM certificate";
    return out;
  }
  // The rest of the file is the chain towards the root, in order.
  std::vector<Certificate> chain;
  while (Certificate next{PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr)})
    chain.push_back(std::move(next));
  if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) {
    out.error = certName + "a certificate of the chain does not parse (" + sslReason() + ")";
    return out;
  }
  ERR_clear_error();

  std::string keyText = readSmallFile(keyPath, link::maxTlsFileLen, error);
  if (!error.empty()) {
    out.error = keyName + error;
    return out;
  }
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(keyText.data(), int(keyText.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (!key) {
    ERR_clear_error();
    out.error = keyName + "holds no unencrypted PEM private key";
    return out;
  }

  if (X509_cmp_time(X509_get0_notAfter(leaf.get()), &now) < 0) {
    out.error = certName + "expired on " + timeText(X509_get0_notAfter(leaf.get()), nullptr);
    return out;
  }
  if (X509_cmp_time(X509_get0_notBefore(leaf.get()), &now) > 0) {
    out.error = certName + "not valid before " + timeText(X509_get0_notBefore(leaf.get()), nullptr);
    return out;
  }

  SslContext ctx = serverContext();
  if (!ctx || !SSL_CTX_use_certificate(ctx.get(), leaf.get())) {
    out.error = certName + "not usable (" + sslReason() + ")";
    return out;
  }
  for (Certificate& c : chain) {
    if (!SSL_CTX_add1_chain_cert(ctx.get(), c.get())) {
      out.error = certName + "its chain is not usable (" + sslReason() + ")";
      return out;
    }
  }
  if (!SSL_CTX_use_PrivateKey(ctx.get(), key.get()) || !SSL_CTX_check_private_key(ctx.get())) {
    ERR_clear_error();
    out.error = "TLS key " + keyPath + " does not match the certificate in " + certPath;
    return out;
  }
  out.info = describe(leaf.get());
  out.context = std::move(ctx);
  return out;
}

}  // namespace nb
