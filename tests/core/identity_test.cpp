#include "core/identity.hpp"

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "core/openssl.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A data folder with a machine id of its own, so device ids are stable
// within the test and independent of the machine running it.
class IdentityFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
    source_.machine_id_path = dir_.path() / "machine-id";
  }
  Result<Identity> load(std::string_view name = "Desk") {
    return Identity::load_or_create(data_dir(), name, std::nullopt, source_);
  }
  fs::path data_dir() const { return dir_.path() / "data"; }
  fs::path identity_dir() const { return data_dir() / "identity"; }

  test::TempDir dir_;
  DeviceIdSource source_;
};

TEST_F(IdentityFiles, CreateThenReloadKeepsEverythingButTheInstance) {
  const auto first = load("Desk");
  ASSERT_TRUE(first) << first.error().display();
  for (const char* name : {"cert.pem", "key.pem", "device_id"}) EXPECT_TRUE(fs::exists(identity_dir() / name));
  EXPECT_EQ(read_file(identity_dir() / "device_id"), first->device_id);
  EXPECT_TRUE(std::regex_match(first->device_id, std::regex("device_[0-9a-f]{32}")));
  EXPECT_EQ(first->fingerprint, identity::compute_fingerprint(first->cert_der));

  const auto second = load("Renamed");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(second->cert_der, first->cert_der);
  EXPECT_EQ(second->key_der, first->key_der);
  EXPECT_EQ(second->derive_db_key(), first->derive_db_key());
  EXPECT_NE(second->instance_id, first->instance_id);
  EXPECT_EQ(second->device_name, "Renamed");

  const auto other = Identity::generate("Other", source_);
  ASSERT_TRUE(other);
  EXPECT_NE(other->derive_db_key(), first->derive_db_key());
  EXPECT_NE(other->fingerprint, first->fingerprint);
  EXPECT_EQ(other->device_id, first->device_id);  // same machine
}

TEST_F(IdentityFiles, FilesArePemWithCrlfAndTheKeyIsPrivate) {
  const auto id = load();
  ASSERT_TRUE(id);
  const std::string cert = read_file(identity_dir() / "cert.pem");
  const std::string key = read_file(identity_dir() / "key.pem");
  EXPECT_EQ(cert, identity::encode_pem("CERTIFICATE", id->cert_der));
  EXPECT_EQ(key, identity::encode_pem("PRIVATE KEY", id->key_der));
  EXPECT_TRUE(cert.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_TRUE(key.ends_with("\r\n-----END PRIVATE KEY-----\r\n"));
  EXPECT_EQ(mode_of(identity_dir() / "key.pem"), 0600u);
  EXPECT_FALSE(fs::exists(identity_dir() / "key.pem.tmp"));

  // An existing key file with wider permissions ends private after a save.
  fs::permissions(identity_dir() / "key.pem", fs::perms(0644));
  ASSERT_TRUE(id->save_to_files(identity_dir()));
  EXPECT_EQ(mode_of(identity_dir() / "key.pem"), 0600u);
  const auto reloaded = load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->fingerprint, id->fingerprint);
}

TEST_F(IdentityFiles, DeviceIdFileIsTrimmed) {
  ASSERT_TRUE(load());
  write_file(identity_dir() / "device_id", "  device_abc \n");
  const auto id = load();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->device_id, "device_abc");
}

TEST_F(IdentityFiles, MissingFileMovesTheOthersAsideBeforeRegenerating) {
  const auto old = load();
  ASSERT_TRUE(old);
  const std::string old_key = read_file(identity_dir() / "key.pem");
  fs::remove(identity_dir() / "device_id");

  const auto fresh = load();
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_NE(fresh->fingerprint, old->fingerprint);
  EXPECT_EQ(fresh->device_id, old->device_id);

  std::vector<fs::path> replaced;
  for (const auto& entry : fs::directory_iterator(identity_dir())) {
    if (entry.is_directory()) replaced.push_back(entry.path());
  }
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_TRUE(replaced[0].filename().string().starts_with("replaced-"));
  EXPECT_EQ(read_file(replaced[0] / "key.pem"), old_key);
  EXPECT_TRUE(fs::exists(replaced[0] / "cert.pem"));
  EXPECT_FALSE(fs::exists(replaced[0] / "device_id"));
}

TEST_F(IdentityFiles, BrokenFilesFailWithoutTouchingAnything) {
  ASSERT_TRUE(load());
  const auto other = Identity::generate("Other", source_);
  ASSERT_TRUE(other);
  const std::string good_key = read_file(identity_dir() / "key.pem");
  struct Case {
    const char* name;
    std::string key_pem;
    std::string fragment;
  };
  const Case cases[] = {
      {"key of another identity", identity::encode_pem("PRIVATE KEY", other->key_der),
       "the identity key does not match the identity certificate"},
      {"no PEM block", "garbage", "no PEM block found"},
  };
  for (const auto& c : cases) {
    write_file(identity_dir() / "key.pem", c.key_pem);
    const auto r = load();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::TlsHandshakeFailed) << c.name;
    EXPECT_NE(r.error().display().find(c.fragment), std::string::npos) << c.name << ": " << r.error().display();
    EXPECT_EQ(read_file(identity_dir() / "key.pem"), c.key_pem) << c.name;
  }
  for (const auto& entry : fs::directory_iterator(identity_dir())) EXPECT_FALSE(entry.is_directory());
  write_file(identity_dir() / "key.pem", good_key);
  EXPECT_TRUE(load());
}

TEST_F(IdentityFiles, CertificateBlockLabelIsNotChecked) {
  const auto id = load();
  ASSERT_TRUE(id);
  write_file(identity_dir() / "cert.pem", "note\n" + identity::encode_pem("SOMETHING ELSE", id->cert_der));
  const auto r = load();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->fingerprint, id->fingerprint);
}

TEST_F(IdentityFiles, PresetIsTakenAsItStandsAndWritesNothing) {
  const auto made = Identity::generate("Made", source_);
  ASSERT_TRUE(made);
  PresetIdentity preset{" device_preset ", identity::encode_pem("CERTIFICATE", made->cert_der),
                        identity::encode_pem("PRIVATE KEY", made->key_der)};
  const auto id = Identity::load_or_create(data_dir(), "Name", preset, source_);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(id->device_id, " device_preset ");
  EXPECT_EQ(id->fingerprint, made->fingerprint);
  EXPECT_FALSE(fs::exists(data_dir()));

  preset.key_pem = "-----BEGIN PRIVATE KEY-----\nnot base64!\n-----END PRIVATE KEY-----\n";
  const auto bad = Identity::load_or_create(data_dir(), "Name", preset, source_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::TlsHandshakeFailed);
}

TEST(Pem, EncodesInLinesOf64WithCrlf) {
  std::vector<std::uint8_t> bytes(49);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 5);
  const std::string pem = identity::encode_pem("CERTIFICATE", bytes);
  // 49 bytes are 68 base64 characters: one full line and one of 4.
  const std::regex shape(
      "-----BEGIN CERTIFICATE-----\r\n[A-Za-z0-9+/]{64}\r\n[A-Za-z0-9+/=]{4}\r\n"
      "-----END CERTIFICATE-----\r\n");
  EXPECT_TRUE(std::regex_match(pem, shape)) << pem;
  EXPECT_EQ(identity::encode_pem("X", std::vector<std::uint8_t>{'a', 'b', 'c'}),
            "-----BEGIN X-----\r\nYWJj\r\n-----END X-----\r\n");
  EXPECT_EQ(identity::pem_to_key_der(pem).value(), bytes);
}

TEST(Pem, DecodeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;  // none: must fail
  };
  const Case cases[] = {
      {"LF only", "-----BEGIN A-----\nYWJj\n-----END A-----\n", "abc"},
      {"CRLF", "-----BEGIN A-----\r\nYWJjZA==\r\n-----END A-----\r\n", "abcd"},
      {"text before", "hello\r\n-----BEGIN A-----\nYWI=\n-----END A-----", "ab"},
      {"first of two", "-----BEGIN A-----\nYQ==\n-----END A-----\n-----BEGIN B-----\nYg==\n-----END B-----\n", "a"},
      {"body over lines", "-----BEGIN A-----\nYW\nJj\n-----END A-----\n", "abc"},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", ""},
      {"labels differ", "-----BEGIN A-----\nYWJj\n-----END B-----\n", std::nullopt},
      {"bad character", "-----BEGIN A-----\nYW*j\n-----END A-----\n", std::nullopt},
      {"short group", "-----BEGIN A-----\nYWJ\n-----END A-----\n", std::nullopt},
      {"data after padding", "-----BEGIN A-----\nYQ==YWJj\n-----END A-----\n", std::nullopt},
      {"no END", "-----BEGIN A-----\nYWJj\n", std::nullopt},
      {"no block", "YWJj", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = identity::pem_to_key_der(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::TlsHandshakeFailed) << c.name;
    }
  }
}

TEST(DeviceId, IoregOutputCases) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> device_id;
  };
  const Case cases[] = {
      {"usual line",
       "+-o J314sAP  <class IOPlatformExpertDevice>\n    {\n      \"IOPlatformSerialNumber\" = \"C02X\"\n"
       "      \"IOPlatformUUID\" = \"6F9619FF-8B86-D011-B42D-00C04FC964FF\"\n    }\n",
       "device_6f9619ff8b86d011b42d00c04fc964ff"},
      {"CRLF line ends", "\"IOPlatformUUID\" = \"AB-CD\"\r\n", "device_abcd"},
      {"two quotes skipped, later line used", "IOPlatformUUID = \"x\"\n\"IOPlatformUUID\" = \"11-22\"\n",
       "device_1122"},
      {"three quotes take the rest", "\"IOPlatformUUID\" = \"AA-BB", "device_aabb"},
      {"invalid UTF-8 replaced", "\"IOPlatformUUID\" = \"AB\xff\"\n", "device_ab\xEF\xBF\xBD"},
      {"no line", "\"IOPlatformSerialNumber\" = \"C02X\"\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto uuid = identity::parse_ioreg_platform_uuid(c.output);
    ASSERT_EQ(uuid.has_value(), c.device_id.has_value()) << c.name;
    if (uuid) {
      EXPECT_EQ(identity::device_id_from_platform_uuid(*uuid), *c.device_id) << c.name;
    }
  }
  EXPECT_EQ(identity::device_id_from_platform_uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF").size(), 39u);
}

TEST(DeviceId, MachineIdIsHashedAndMissingOneFallsBackToARandomUuid) {
  test::TempDir dir;
  const std::string machine_id = "0123456789abcdef0123456789abcdef";
  write_file(dir.path() / "machine-id", machine_id + "\n");
  const std::string id = identity::derive_device_id({dir.path() / "machine-id"});
  EXPECT_TRUE(std::regex_match(id, std::regex("device_[0-9a-f]{32}"))) << id;
  EXPECT_EQ(id.find(machine_id), std::string::npos);
  EXPECT_EQ(identity::derive_device_id({dir.path() / "machine-id"}), id);

  write_file(dir.path() / "other-id", "fedcba9876543210fedcba9876543210");
  EXPECT_NE(identity::derive_device_id({dir.path() / "other-id"}), id);

  const std::regex fallback("device_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  write_file(dir.path() / "empty-id", " \n");
  for (const fs::path& path : {dir.path() / "absent", dir.path() / "empty-id"}) {
    const std::string random_id = identity::derive_device_id({path});
    EXPECT_EQ(random_id.size(), 43u);
    EXPECT_TRUE(std::regex_match(random_id, fallback)) << random_id;
    EXPECT_NE(identity::derive_device_id({path}), random_id);
  }
}

TEST(Certificate, FieldsAreAsGenerated) {
  const std::string name = "Ünïcode desk with a name longer than sixty-four characters, which is fine";
  const auto id = Identity::generate_with_id("device_0123abcd", name);
  ASSERT_TRUE(id) << id.error().display();
  const auto cert = openssl::certificate_from_der(id->cert_der.data(), id->cert_der.size());
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cn_text = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(ASN1_STRING_type(cn_text), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_text)),
                        static_cast<std::size_t>(ASN1_STRING_length(cn_text))),
            name);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), subject), 0);

  EXPECT_EQ(X509_get_ext_count(cert.get()), 1);
  std::unique_ptr<GENERAL_NAMES, openssl::Deleter<GENERAL_NAMES_free>> sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_TRUE(sans);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans.get()), 1);
  const GENERAL_NAME* san = sk_GENERAL_NAME_value(sans.get(), 0);
  ASSERT_EQ(san->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(san->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(san->d.dNSName))),
            "device_0123abcd");

  std::tm not_before{};
  std::tm not_after{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &not_before), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &not_after), 1);
  EXPECT_EQ(std::make_tuple(not_before.tm_year + 1900, not_before.tm_mon, not_before.tm_mday, not_before.tm_hour,
                            not_before.tm_min, not_before.tm_sec),
            std::make_tuple(1975, 0, 1, 0, 0, 0));
  EXPECT_EQ(std::make_tuple(not_after.tm_year + 1900, not_after.tm_mon, not_after.tm_mday, not_after.tm_hour),
            std::make_tuple(4096, 0, 1, 0));

  // Serial: the first 20 bytes of SHA-256 over the raw public key, top bit cleared.
  EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
  ASSERT_NE(public_key, nullptr);
  char group[32] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(public_key, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  unsigned char* raw = nullptr;
  const std::size_t raw_size = EVP_PKEY_get1_encoded_public_key(public_key, &raw);
  ASSERT_EQ(raw_size, 65u);
  unsigned char digest[32];
  ASSERT_EQ(EVP_Digest(raw, raw_size, digest, nullptr, EVP_sha256(), nullptr), 1);
  OPENSSL_free(raw);
  digest[0] &= 0x7f;
  std::unique_ptr<BIGNUM, openssl::Deleter<BN_free>> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  unsigned char serial_bytes[20];
  ASSERT_EQ(BN_bn2binpad(serial.get(), serial_bytes, 20), 20);
  EXPECT_EQ(std::memcmp(serial_bytes, digest, 20), 0);

  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert.get(), public_key), 1);
  EXPECT_TRUE(identity::check_key_matches_certificate(id->cert_der, id->key_der));
}

}  // namespace
}  // namespace varrowick
