/*
 * Checks how a peer is accepted or refused from three fingerprints: the one it claims, the one of
 * its certificate and the one pinned in the database. Each test prepares the database, or passes
 * none, makes the call, then looks at the result and, where it matters, at the pin left behind and
 * the log. A database that cannot be read or written must lead to refusal, not to acceptance.
 */
#include "core/session/verify.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/core/db/db_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick {
namespace {

using test::must;

// Equal in length and different in every character, so a mismatch cannot come from the length.
const std::string kCert(64, 'a');
const std::string kOther(64, 'b');
const std::string kDevice = "device_peer";

class SessionVerify : public ::testing::Test {
 protected:
  // No value means that no pin is stored; a failed read goes to `must` instead.
  std::optional<std::string> pin() const { return must(db_->get_trusted_fingerprint(kDevice)); }
  void run_sql(const std::string& sql) const {
    auto conn = must(db_->conn());
    test::exec(*conn, sql);
  }

  // Declared before the database, which lives inside it, so the database handle is released first.
  test::TempDir dir_;
  std::shared_ptr<Database> db_ = must(Database::open_with_key(dir_ / "varrowick.db", std::nullopt));
};

TEST_F(SessionVerify, TrustOnFirstUseTable) {
  struct Case {
    std::string_view name;
    std::optional<std::string> stored;  // pin before the call
    std::string claimed;
    std::string cert;
    std::optional<std::string> error;  // fragment of the refusal, none when accepted
    std::optional<std::string> pin_after;
    std::optional<std::string> log_fragment;
  };
  // The same hex digits as kCert with the last one in upper case. Its row expects refusal, so
  // claims are compared exactly.
  const std::string upper_cert = std::string(63, 'a') + "A";
  // An empty claim skips only the comparison with the certificate: with pin a and certificate b it
  // is still refused, and the pin stays a. A wrong claim on first use leaves no pin, so a refused
  // peer cannot claim the device's slot.
  const Case cases[] = {
      {"first use pins the certificate", std::nullopt, kCert, kCert, std::nullopt, kCert,
       "TOFU: first-seen device device_peer trusted with fingerprint " + kCert},
      {"first use with an empty claim", std::nullopt, "", kCert, std::nullopt, kCert, "TOFU: first-seen"},
      {"matching pin", kCert, kCert, kCert, std::nullopt, kCert, std::nullopt},
      {"matching pin, empty claim", kCert, "", kCert, std::nullopt, kCert, std::nullopt},
      {"changed certificate", kCert, kOther, kOther, "peer device_peer fingerprint changed — re-pair required", kCert,
       "stored trusted fingerprint " + kCert + " does not match cert fingerprint " + kOther},
      {"changed certificate, empty claim", kCert, "", kOther, "fingerprint changed — re-pair required", kCert,
       "Possible MITM or identity rotation — rejecting."},
      {"claim differs from the certificate", std::nullopt, kOther, kCert,
       "TLS handshake failed: peer device_peer fingerprint mismatch (claim vs cert)", std::nullopt,
       "claimed fingerprint " + kOther + " does not match cert fingerprint " + kCert},
      {"claim differs only in letter case", kCert, upper_cert, kCert, "fingerprint mismatch (claim vs cert)", kCert,
       "Identity verification failed for device_peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The cases share one database, so each begins without the pin of the case before.
    run_sql("DELETE FROM trusted_devices");
    if (c.stored) must(db_->trust_on_first_use(kDevice, *c.stored));
    // Starts after the pin is seeded, so anything logged by the seeding stays out of the checks
    // below.
    test::LogCapture logs;
    auto result = verify_peer_identity(db_.get(), kDevice, c.claimed, c.cert);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::TlsHandshakeFailed);
      // Both kinds of mismatch share one error kind, so the text is what tells which comparison
      // refused.
      EXPECT_NE(result.error().display().find(*c.error), std::string::npos) << result.error().display();
    } else {
      EXPECT_TRUE(result) << result.error().display();
    }
    EXPECT_EQ(pin(), c.pin_after);
    if (c.log_fragment) {
      EXPECT_TRUE(logs.contains(*c.log_fragment));
    } else {
      // A known peer that still matches must leave no line at all.
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

TEST_F(SessionVerify, RefusesWhenThePinCannotBeStored) {
  // The trigger fails inserts but leaves reads working, so the lookup finds no pin and the refusal
  // comes from the attempt to store one.
  run_sql("CREATE TRIGGER refuse_pins BEFORE INSERT ON trusted_devices BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  test::LogCapture logs;
  auto result = verify_peer_identity(db_.get(), kDevice, kCert, kCert);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Database);
  EXPECT_TRUE(logs.contains("Failed to TOFU-trust device device_peer", spdlog::level::warn));
  EXPECT_EQ(pin(), std::nullopt);
}

TEST_F(SessionVerify, RefusesWhenThePinCannotBeRead) {
  // Without the table the lookup itself fails, which must not pass for a device seen for the first
  // time.
  run_sql("DROP TABLE trusted_devices");
  auto result = verify_peer_identity(db_.get(), kDevice, kCert, kCert);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Database);
}

TEST_F(SessionVerify, WithoutDatabaseOnlyTheClaimCounts) {
  test::LogCapture logs;
  EXPECT_TRUE(verify_peer_identity(nullptr, kDevice, kCert, kCert));
  // An empty claim leaves nothing to compare, so even a different certificate passes.
  EXPECT_TRUE(verify_peer_identity(nullptr, kDevice, "", kOther));
  EXPECT_TRUE(logs.lines().empty());
  // Comes after the log check, because a refusal may log.
  EXPECT_FALSE(verify_peer_identity(nullptr, kDevice, kOther, kCert));
}

TEST_F(SessionVerify, PeerTextIsEscapedInTheLog) {
  test::LogCapture logs;
  // The claim is wrong on purpose: the refusal writes the device id to the log, where a raw
  // newline would start what looks like a second entry.
  auto result = verify_peer_identity(db_.get(), "evil\nINFO forged", kOther, kCert);
  ASSERT_FALSE(result);
  EXPECT_TRUE(logs.contains("Identity verification failed for evil\\nINFO forged"));
  // Finding the escaped form does not rule out a raw newline elsewhere, so every captured line is
  // searched.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
}

}  // namespace
}  // namespace varrowick
