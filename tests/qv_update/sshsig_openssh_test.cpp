// Cross-checks against OpenSSH: signatures made by `ssh-keygen -Y sign` (plain keys, and
// security keys through the test middleware) verify with our code, and signatures in the
// format we accept verify with `ssh-keygen -Y verify`. Keys are made fresh in every run.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "qv_update/signer.hpp"
#include "temp_dir.hpp"
#include "qv_update/sshsig.hpp"

namespace qv_update::sshsig {
namespace {

using qv_test::TempDir;
using testing::run;
using testing::shell_quote;
using testing::SignOptions;
using testing::TestKey;
using Kind = SigError::Kind;

// The signature covers these exact bytes, the final newline included.
const std::string kMsg = "{\"product\":\"quorvel-session\",\"version\":\"0.5.0\"}\n";

// Gives each test its own folder for keys, messages and signatures, and one log that all
// ssh-keygen runs append to. make_key must come before openssh_sign, which finds the private key
// by the same name.
class OpensshCrossCheck : public ::testing::Test {
 protected:
  // ssh-keygen with its output kept out of the test log unless something fails.
  int keygen(const std::string& args, const std::string& env = "") {
    // With stdin at /dev/null, ssh-keygen cannot sit waiting for an answer to a prompt. The env
    // text stands before the command, so the variable holds for that one run.
    return run(env + " ssh-keygen " + args + " </dev/null >>" + shell_quote(log_.string()) + " 2>&1");
  }
  // Makes a key pair in the temporary folder and returns its public key text.
  std::string make_key(const std::string& name, bool security_key) {
    const std::string path = shell_quote((dir_ / name).string());
    // The empty passphrase lets later signing runs use the key without asking for one.
    std::string args = "-q -N '' -f " + path;
    if (security_key) {
      args = "-t ed25519-sk -w " + shell_quote(provider()) + " -O application=ssh:quorvel " + args;
    } else {
      args = "-t ed25519 " + args;
    }
    // A failed expectation does not stop the helper, so the log is attached here, where the cause
    // is still visible.
    EXPECT_EQ(keygen(args), 0) << qv_test::read_text(log_);
    return qv_test::read_text(dir_ / (name + ".pub"));
  }
  // Signs kMsg with ssh-keygen; returns the armored signature.
  std::string openssh_sign(const std::string& key, const std::string& ns, const std::string& extra = "") {
    qv_test::write_text(dir_ / "msg", kMsg);
    // A test may sign several times under the same file name. Without the removal, a failed run
    // could leave the previous signature to be read as the new one.
    std::filesystem::remove(dir_ / "msg.sig");
    const int rc = keygen("-Y sign -f " + shell_quote((dir_ / key).string()) + " -n " + ns + " " + extra + " " +
                              shell_quote((dir_ / "msg").string()),
                          "SSH_SK_PROVIDER=" + shell_quote(provider()));
    EXPECT_EQ(rc, 0) << qv_test::read_text(log_);
    return qv_test::read_text(dir_ / "msg.sig");
  }
  // Whether ssh-keygen accepts the signature of message by the key under the namespace.
  bool openssh_verifies(const std::string& key_text, const std::string& armored, const std::string& message,
                        const std::string& ns) {
    // The first word is the identity that -I signer looks up, so both must stay the same.
    qv_test::write_text(dir_ / "allowed", "signer " + key_text + "\n");
    qv_test::write_text(dir_ / "check.sig", armored);
    qv_test::write_text(dir_ / "check.msg", message);
    // Does not go through keygen, because -Y verify reads the message from stdin and keygen ties
    // stdin to /dev/null. Any exit status but 0 counts as refusal, including -1 from run.
    return run("ssh-keygen -Y verify -f " + shell_quote((dir_ / "allowed").string()) + " -I signer -n " + ns +
               " -s " + shell_quote((dir_ / "check.sig").string()) + " <" +
               shell_quote((dir_ / "check.msg").string()) + " >>" + shell_quote(log_.string()) + " 2>&1") == 0;
  }
  static std::string provider() {
#ifdef QV_TEST_SK_PROVIDER
    // The macro has to expand to a string holding the path of the middleware library.
    return QV_TEST_SK_PROVIDER;
#else
    return "";
#endif
  }
  // Folds key parsing and verification into one result: nullopt means accepted, otherwise the
  // error of whichever step failed first.
  static std::optional<SigError> check(const std::string& armored, const std::string& msg, const std::string& ns,
                                       const std::string& key_text) {
    const auto key = PublicKey::from_openssh(key_text);
    if (!key) return key.error();
    const auto r = verify(armored, qv_base::as_bytes(msg), ns, *key);
    if (r) return std::nullopt;
    return r.error();
  }

  TempDir dir_;
  // Must stay declared after dir_, since members are initialised in declaration order and this
  // path is built from it.
  std::filesystem::path log_ = dir_ / "ssh-keygen.log";
};

TEST_F(OpensshCrossCheck, PlainKeySignedByOpenssh) {
  const std::string pub = make_key("plain", false);
  const std::string other = make_key("other", false);
  // The empty entry leaves the hash choice to ssh-keygen; the other two force each hash by name.
  for (const char* extra : {"", "-O hashalg=sha256", "-O hashalg=sha512"}) {
    SCOPED_TRACE(extra);
    const std::string sig = openssh_sign("plain", "quorvel-update", extra);
    EXPECT_EQ(check(sig, kMsg, "quorvel-update", pub), std::nullopt);
    // Each refusal changes one input of a signature that was just accepted, so the expected kind
    // can come only from that change.
    EXPECT_EQ(check(sig, kMsg + "x", "quorvel-update", pub), SigError{Kind::kBadSignature});
    EXPECT_EQ(check(sig, kMsg, "quorvel-pack", pub), SigError{Kind::kNamespace});
    EXPECT_EQ(check(sig, kMsg, "quorvel-update", other), SigError{Kind::kWrongKey});
  }
}

TEST_F(OpensshCrossCheck, SecurityKeySignedByOpenssh) {
  const std::string pub = make_key("sk", true);
  const std::string other = make_key("sk2", true);
  const auto key = PublicKey::from_openssh(pub);
  // Fatal, because the lines below dereference key.
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->key_type, "sk-ssh-ed25519@openssh.com");
  EXPECT_EQ(std::string(key->application.begin(), key->application.end()), "ssh:quorvel");

  const std::string sig = openssh_sign("sk", "quorvel-pack");
  // OpenSSH's own verdict comes first: if the middleware made a bad signature, the test stops here
  // instead of blaming our verifier.
  ASSERT_TRUE(openssh_verifies(pub, sig, kMsg, "quorvel-pack")) << qv_test::read_text(log_);
  EXPECT_EQ(check(sig, kMsg, "quorvel-pack", pub), std::nullopt);
  EXPECT_EQ(check(sig, kMsg, "quorvel-update", pub), SigError{Kind::kNamespace});
  EXPECT_EQ(check(sig, "tampered", "quorvel-pack", pub), SigError{Kind::kBadSignature});
  EXPECT_EQ(check(sig, kMsg, "quorvel-pack", other), SigError{Kind::kWrongKey});

  const std::string sha256_sig = openssh_sign("sk", "quorvel-update", "-O hashalg=sha256");
  EXPECT_EQ(check(sha256_sig, kMsg, "quorvel-update", pub), std::nullopt);
}

TEST_F(OpensshCrossCheck, OurFormatVerifiesWithOpenssh) {
  // Two key forms and two hashes give four signatures, and each must pass both verifiers. The
  // namespace is the SignOptions default, quorvel-update.
  for (const bool sk : {false, true}) {
    for (const char* hash : {"sha256", "sha512"}) {
      SCOPED_TRACE(std::string(sk ? "sk " : "plain ") + hash);
      const TestKey k = TestKey::make(sk, "ssh:quorvel");
      SignOptions o;
      o.hash_algorithm = hash;
      const std::string sig = testing::sign(k, kMsg, o);
      EXPECT_TRUE(openssh_verifies(k.openssh(), sig, kMsg, "quorvel-update")) << qv_test::read_text(log_);
      EXPECT_EQ(check(sig, kMsg, "quorvel-update", k.openssh()), std::nullopt);
    }
  }
}

TEST_F(OpensshCrossCheck, BothRefuseTheSameTampering) {
  const TestKey k = TestKey::make(true, "ssh:quorvel");
  // Starts from fresh default options every time, so a tweak in one row cannot leak into another.
  const auto variant = [&](auto tweak) {
    SignOptions o;
    tweak(o);
    return testing::sign(k, kMsg, o);
  };
  struct Case {
    const char* name;
    std::string sig;
    std::string message;
    SigError want;
  };
  // Each row has a single defect. In other_namespace the signature is valid for quorvel-pack and
  // is refused only because quorvel-update is asked for.
  const Case kCases[] = {
      {"broken_signature", variant([](SignOptions& o) { o.flip_signature_bit = true; }), kMsg,
       SigError{Kind::kBadSignature}},
      {"tampered_message", variant([](SignOptions&) {}), kMsg + " ", SigError{Kind::kBadSignature}},
      {"other_namespace", variant([](SignOptions& o) { o.namespace_name = "quorvel-pack"; }), kMsg,
       SigError{Kind::kNamespace}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // ssh-keygen gives just a yes or no here, so the exact reason is checked on our side alone.
    EXPECT_FALSE(openssh_verifies(k.openssh(), c.sig, c.message, "quorvel-update"));
    EXPECT_EQ(check(c.sig, c.message, "quorvel-update", k.openssh()), c.want);
  }
}

// OpenSSH's signature check does not look at the user-presence flag; ours does. That
// OpenSSH accepts the signature shows that NoTouch is given for an otherwise valid one.
TEST_F(OpensshCrossCheck, UntouchedSignatureValidForOpensshRefusedByUs) {
  const TestKey k = TestKey::make(true, "ssh:quorvel");
  SignOptions o;
  // 0x04 leaves bit 0x01 clear. sign_blob puts the same flags into the signed bytes and the tail,
  // so the Ed25519 signature still matches.
  o.flags = 0x04;  // user verified, but no presence
  const std::string sig = testing::sign(k, kMsg, o);
  EXPECT_TRUE(openssh_verifies(k.openssh(), sig, kMsg, "quorvel-update")) << qv_test::read_text(log_);
  EXPECT_EQ(check(sig, kMsg, "quorvel-update", k.openssh()), SigError{Kind::kNoTouch});
}

}  // namespace
}  // namespace qv_update::sshsig
