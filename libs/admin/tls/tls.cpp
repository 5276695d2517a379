#include "admin/tls/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/replace_file.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "keystore/ossl.hpp"
#include "keystore/pem.hpp"

namespace admin::tls {

namespace {

namespace ossl = keystore::ossl;
using ossl::Bio;
using ossl::Names;
using ossl::X509Ptr;
using PKey = ossl::Pkey;

constexpr std::size_t kMaxCertFile = 1u << 20;
constexpr std::string_view kCommonName = "Mirravane room display";

X509Ptr first_certificate(std::string_view pem) {
  auto chain = keystore::pem::certificates(pem);
  ERR_clear_error();
  if (!chain || chain->certificates.empty()) {
    return nullptr;
  }
  return std::move(chain->certificates.front());
}

PKey private_key(std::string_view pem) {
  auto key = keystore::pem::private_key(pem);
  ERR_clear_error();
  return key ? std::move(*key) : nullptr;
}

bool key_matches(std::string_view cert_pem, std::string_view key_pem) {
  X509Ptr cert = first_certificate(cert_pem);
  PKey key = private_key(key_pem);
  const bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

bool ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The 4 or 16 bytes of an IP address text; empty when it is neither.
std::string ip_bytes(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  if (s.size() <= 15 && inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 4);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return {};
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ascii_lower(a) == base::ascii_lower(b);
}

bool dns_matches(std::string_view entry, std::string_view host) {
  if (iequal(entry, host)) {
    return true;
  }
  if (!entry.starts_with("*.")) {
    return false;
  }
  const auto dot = host.find('.');
  return dot != std::string_view::npos && dot > 0 && iequal(entry.substr(1), host.substr(dot));
}

std::expected<std::string, std::error_code> read_text(const Path& path) {
  auto fd = base::open_for_reading(path);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  std::string data;
  if (auto ec = base::read_regular(fd->get(), kMaxCertFile, data); ec) {
    return std::unexpected(ec);
  }
  return data;
}

// The file's bytes through "cert.tmp", default permissions.
std::expected<void, Error> replace_cert(const Path& path, std::string_view text) {
  Path tmp = path;
  tmp.replace_extension("tmp");
  if (auto written = base::replace_file(path, tmp, text, base::FileMode::shared); !written) {
    return std::unexpected(
        io_error(fmt::format("{}: {}", path.string(), written.error().code.message())));
  }
  return {};
}

Error generation_failed() { return Error{Error::Kind::MakeCertificate, ossl::error_text()}; }

std::expected<CertPem, Error> generate(const std::vector<std::string>& names) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) {
    return std::unexpected(generation_failed());
  }
  unsigned char point[65];
  std::size_t point_len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                      sizeof point, &point_len) != 1 ||
      point_len != 65) {
    return std::unexpected(generation_failed());
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, point_len, digest);
  digest[0] &= 0x7F;
  X509Ptr x(X509_new());
  BIGNUM* serial = BN_bin2bn(digest, 20, nullptr);
  const bool serial_ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x.get()));
  BN_free(serial);
  X509_NAME* subject = X509_get_subject_name(x.get());
  const bool ok =
      serial_ok && X509_set_version(x.get(), 2) == 1 &&
      ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), "19750101000000Z") == 1 &&
      ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), "40960101000000Z") == 1 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                 static_cast<int>(kCommonName.size()), -1, 0) == 1 &&
      X509_set_issuer_name(x.get(), subject) == 1 && X509_set_pubkey(x.get(), key.get()) == 1;
  if (!ok) {
    return std::unexpected(generation_failed());
  }
  Names san(sk_GENERAL_NAME_new_null());
  for (const auto& name : names) {
    const std::string ip = ip_bytes(name);
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_STRING* value = ASN1_STRING_type_new(ip.empty() ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
    const std::string& bytes = ip.empty() ? name : ip;
    ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size()));
    GENERAL_NAME_set0_value(g, ip.empty() ? GEN_DNS : GEN_IPADD, value);
    sk_GENERAL_NAME_push(san.get(), g);
  }
  if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, san.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
      X509_sign(x.get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected(generation_failed());
  }
  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) != 1) {
    return std::unexpected(generation_failed());
  }
  return CertPem{ossl::bio_text(cert_bio.get()), ossl::bio_text(key_bio.get())};
}

// The stored pair when it may be reused; none to make a new one.
std::optional<CertPem> reusable(const Path& dir, std::optional<std::string_view> address,
                                const Options& options) {
  auto cert = read_text(dir / "cert.pem");
  if (!cert || (address && !names(*cert, *address))) {
    return std::nullopt;
  }
  auto key = keys::read(dir / "key.pem", options.store);
  if (!key) {
    base::log("admin", fmt::format("making a new self-signed certificate: {}", key.error()));
    return std::nullopt;
  }
  if (!*key) {
    return std::nullopt;
  }
  if (!key_matches(*cert, **key)) {
    base::log("admin",
              "making a new self-signed certificate: the stored key doesn't match cert.pem");
    return std::nullopt;
  }
  return CertPem{std::move(*cert), std::move(**key)};
}

}  // namespace

Identity Identity::of_this_computer() { return {base::host_name(), admin::lan_addresses()}; }

std::vector<std::string> name_list(std::optional<std::string_view> address,
                                   const Identity& identity) {
  std::vector<std::string> candidates{"localhost", "127.0.0.1"};
  if (address) {
    candidates.emplace_back(*address);
  }
  if (!identity.host_name.empty()) {
    candidates.push_back(identity.host_name);
  }
  for (const auto& a : identity.lan) {
    candidates.push_back(admin::to_string(a));
  }
  std::vector<std::string> out;
  for (auto& c : candidates) {
    if (ip_bytes(c).empty() && !ascii(c)) {
      base::log("admin", fmt::format("leaving {} out of the certificate: it is neither an IP "
                                     "address nor ASCII",
                                     base::quote(c)));
      continue;
    }
    out.push_back(std::move(c));
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<CertPem, Error> self_signed(const Path& dir,
                                          std::optional<std::string_view> address) {
  return self_signed(dir, address, Identity::of_this_computer(), {});
}

std::expected<CertPem, Error> self_signed(const Path& dir, std::optional<std::string_view> address,
                                          const Identity& identity, const Options& options) {
  if (auto pair = reusable(dir, address, options)) {
    return std::move(*pair);
  }
  auto made = generate(name_list(address, identity));
  if (!made) {
    return std::unexpected(made.error());
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(io_error(fmt::format("{}: {}", dir.string(), ec.message())));
  }
  if (auto written = keys::write(dir / "key.pem", made->key, options.store); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = replace_cert(dir / "cert.pem", made->cert); !written) {
    return std::unexpected(written.error());
  }
  return std::move(*made);
}

bool host_name_syntax(std::string_view text) {
  if (text.empty() || text.size() > 253) {
    return false;
  }
  if (text.back() == '.') {
    text.remove_suffix(1);
  }
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto label = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    const bool chars_ok = std::ranges::all_of(label, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_';
    });
    if (label.empty() || label.size() > 63 || !chars_ok || label.front() == '-' ||
        label.back() == '-') {
      return false;
    }
    last = label;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return !std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_hostname(std::string_view text) {
  if (text.find('*') != std::string_view::npos) {
    return false;
  }
  return host_name_syntax(text) || !ip_bytes(text).empty();
}

bool names(std::string_view pem, std::string_view host) {
  const bool dns = host_name_syntax(host);
  const std::string ip = dns ? std::string() : ip_bytes(host);
  if (!dns && ip.empty()) {
    return false;
  }
  X509Ptr cert = first_certificate(pem);
  if (!cert) {
    return false;
  }
  Names san(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!san) {
    return false;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(san.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(san.get(), i);
    if (dns && g->type == GEN_DNS) {
      const auto* s = g->d.dNSName;
      if (dns_matches({reinterpret_cast<const char*>(s->data), static_cast<std::size_t>(s->length)},
                      host)) {
        return true;
      }
    } else if (!dns && g->type == GEN_IPADD) {
      const auto* s = g->d.iPAddress;
      if (std::string_view(reinterpret_cast<const char*>(s->data),
                           static_cast<std::size_t>(s->length)) == ip) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace admin::tls
