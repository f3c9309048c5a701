// The pure parts of the certificate client: encodings and signatures as a CA checks
// them, the CA's documents, the state file, and when to order.

#include "acme/AcmeCrypto.h"
#include "acme/AcmeMessages.h"
#include "acme/AcmeState.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

using namespace kestrel;

namespace {

// Verifies a raw r||s ES256 signature the way a CA does: back to DER, then the library.
bool VerifyRaw(const EcKey& key, const std::string& data, const std::string& raw) {
    if (raw.size() != 64)
        return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx, der, static_cast<std::size_t>(length),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

std::string Base64UrlDecode(const std::string& text) {
    std::string b64 = text;
    for (char& c : b64)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (b64.size() % 4)
        b64 += '=';
    std::string out(b64.size(), '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)) - (text.size() % 4 == 2   ? 2
                                                           : text.size() % 4 == 3 ? 1
                                                                                  : 0));
    return out;
}

std::string Member(const std::string& json, const std::string& name) {
    const auto at = json.find("\"" + name + "\":\"");
    if (at == std::string::npos)
        return {};
    const auto start = at + name.size() + 4;
    return json.substr(start, json.find('"', start) - start);
}

} // namespace

TEST(AcmeEncoding, Base64UrlHasTheUrlAlphabetAndNoPadding) {
    const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                         {"f", "Zg"},
                                                         {"fo", "Zm8"},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg"},
                                                         {"fooba", "Zm9vYmE"},
                                                         {"\xfb\xff\xbf", "-_-_"},
                                                         {std::string("\0\x10", 2), "ABA"}};
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(Base64Url(bytes), text) << text;
}

TEST(AcmeEncoding, DerSignaturesBecomeFixedWidthRawPairs) {
    // r = 0x01 (short: padded on the left), s = 0x00FF… (a sign byte the DER form needs, dropped).
    std::string s33(1, '\0');
    s33 += std::string(32, '\xff');
    const std::string der = std::string("\x30\x26\x02\x01\x01\x02\x21", 7) + s33;
    const std::string raw = DerSignatureToRaw(der);
    ASSERT_EQ(raw.size(), 64u);
    EXPECT_EQ(raw.substr(0, 32), std::string(31, '\0') + "\x01");
    EXPECT_EQ(raw.substr(32), std::string(32, '\xff'));
    // Not a signature, bytes after it, a number longer than the curve's.
    EXPECT_EQ(DerSignatureToRaw("garbage"), "");
    EXPECT_EQ(DerSignatureToRaw(der + "x"), "");
    const std::string longR =
        std::string("\x30\x27\x02\x22\x01", 5) + std::string(33, '\x01') + "\x02\x01\x01";
    EXPECT_EQ(DerSignatureToRaw(longR), "");
}

TEST(AcmeEncoding, JwsVerifiesWithTheAccountKeyAndItsJwk) {
    const EcKey key = MakeEcKey();
    ASSERT_TRUE(key);
    // Many signatures: about one in 128 has a short r or s, which must still be 64 bytes.
    for (int i = 0; i < 64; ++i) {
        const std::string data = "message " + std::to_string(i);
        EXPECT_TRUE(VerifyRaw(key, data, SignEs256(key, data))) << i;
    }
    const std::string jws = MakeJws(key, R"({"alg":"ES256","nonce":"n","url":"https://ca/x"})", "");
    const std::string head = Member(jws, "protected"), payload = Member(jws, "payload");
    EXPECT_EQ(Base64UrlDecode(head), R"({"alg":"ES256","nonce":"n","url":"https://ca/x"})");
    EXPECT_EQ(payload, "") << "POST-as-GET sends an empty payload";
    EXPECT_TRUE(VerifyRaw(key, head + "." + payload, Base64UrlDecode(Member(jws, "signature"))));

    // The JWK: members in thumbprint order, 32-byte coordinates; the key survives PEM.
    const std::string jwk = PublicJwk(key);
    EXPECT_EQ(jwk.rfind(R"({"crv":"P-256","kty":"EC","x":")", 0), 0u) << jwk;
    EXPECT_EQ(Base64UrlDecode(Member(jwk, "x")).size(), 32u);
    EXPECT_EQ(Base64UrlDecode(Member(jwk, "y")).size(), 32u);
    const EcKey again = EcKeyFromPem(EcKeyToPem(key));
    ASSERT_TRUE(again);
    EXPECT_EQ(JwkThumbprint(again), JwkThumbprint(key));
    EXPECT_EQ(JwkThumbprint(key).size(), 43u);
    // Not a P-256 key: refused.
    EVP_PKEY* p384 = EVP_EC_gen("P-384");
    EcKey other(p384, EVP_PKEY_free);
    EXPECT_FALSE(EcKeyFromPem(EcKeyToPem(other)));
    EXPECT_FALSE(EcKeyFromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(AcmeEncoding, CertificatesTellTheirNamesAndValidity) {
    const EcKey key = MakeEcKey();
    const std::string pem =
        MakeSelfSignedPem(key, {"cam.example.org", "www.example.org"}, 1700000000, 1707776000);
    const CertificateFacts facts = ReadCertificateFacts(pem);
    ASSERT_TRUE(facts.ok) << facts.error;
    EXPECT_EQ(facts.notBefore, 1700000000);
    EXPECT_EQ(facts.notAfter, 1707776000);
    EXPECT_EQ(facts.names, (std::vector<std::string>{"cam.example.org", "www.example.org"}));
    EXPECT_EQ(facts.issuer, "cam.example.org");
    EXPECT_TRUE(KeyMatchesCertificate(EcKeyToPem(key), pem));
    EXPECT_FALSE(KeyMatchesCertificate(EcKeyToPem(MakeEcKey()), pem));
    EXPECT_FALSE(ReadCertificateFacts("no certificate").ok);
    EXPECT_FALSE(MakeCsrDer(key, {"a.example.org"}).empty());
}

TEST(AcmeDocuments, DirectoryOrderAuthorizationAndProblems) {
    AcmeDirectory dir;
    std::string error;
    ASSERT_TRUE(ParseAcmeDirectory(
        R"({"newNonce":"https://ca/n","newAccount":"https://ca/a","newOrder":"https://ca/o",
            "meta":{"termsOfService":"https://ca/terms.pdf"}})",
        dir, error));
    EXPECT_EQ(dir.termsOfService, "https://ca/terms.pdf");
    EXPECT_FALSE(
        ParseAcmeDirectory(R"({"newNonce":"https://ca/n","newAccount":"https://ca/a"})", dir, error));
    EXPECT_FALSE(ParseAcmeDirectory("<html>not found</html>", dir, error));

    AcmeOrder order;
    ASSERT_TRUE(ParseAcmeOrder(R"({"status":"invalid","authorizations":["https://ca/z1","https://ca/z2"],
        "finalize":"https://ca/f","error":{"type":"urn:ietf:params:acme:error:rejectedIdentifier",
        "detail":"no","subproblems":[{"type":"urn:ietf:params:acme:error:caa","detail":"CAA forbids",
        "identifier":{"type":"dns","value":"b.example"}}]}})",
                               order, error));
    EXPECT_EQ(order.authorizations.size(), 2u);
    ASSERT_TRUE(order.hasError);
    EXPECT_EQ(order.error.Text(), "no; b.example: CAA forbids");
    EXPECT_FALSE(ParseAcmeOrder(R"({"status":"pending"})", order, error)) << "no finalize address";

    AcmeAuthorization authz;
    ASSERT_TRUE(ParseAcmeAuthorization(R"({"status":"invalid","identifier":{"type":"dns","value":"a.example"},
        "challenges":[{"type":"dns-01","url":"https://ca/c1","token":"t1","status":"pending"},
        {"type":"http-01","url":"https://ca/c2","token":"t2","status":"invalid",
         "error":{"type":"urn:ietf:params:acme:error:connection","detail":"Connection refused"}}]})",
                                       authz, error));
    ASSERT_NE(authz.Http01(), nullptr);
    EXPECT_EQ(authz.Http01()->token, "t2");
    EXPECT_EQ(authz.Http01()->error.Text(), "Connection refused");
    ASSERT_TRUE(ParseAcmeAuthorization(R"({"status":"pending","challenges":[{"type":"tls-alpn-01"}]})", authz,
                                       error));
    EXPECT_EQ(authz.Http01(), nullptr);

    const AcmeProblem nonce = ParseAcmeProblem(
        R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce"})",
        400);
    EXPECT_TRUE(nonce.Is("badNonce"));
    EXPECT_FALSE(nonce.Is("badNonc"));
    EXPECT_FALSE(ParseAcmeProblem(R"({"type":"urn:ietf:params:acme:error:badNonceX"})", 400).Is("badNonce"));
    EXPECT_FALSE(ParseAcmeProblem(R"({"type":"badNonce"})", 400).Is("badNonce"));
    const AcmeProblem html = ParseAcmeProblem("<html>\x01gateway</html>", 502);
    EXPECT_EQ(html.Text(), "the server answered HTTP 502: <html> gateway</html>");
}

TEST(AcmeDocuments, RetryAfterInSecondsOrAsADate) {
    const std::time_t now = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    const std::pair<const char*, long long> cases[] = {
        {"120", 120},
        {" 5 ", 5},
        {"Sun, 06 Nov 1994 08:50:37 GMT", 60},
        {"Sun, 06 Nov 1994 08:40:00 GMT", 0}, // past: at once
        {"Sun, 06 Nov 1994 08:50:37 UTC", -1},
        {"Sun, 06 Nox 1994 08:50:37 GMT", -1},
        {"Sun, 06 Nov 1994 08:50:37 GMT trailing", -1},
        {"", -1},
        {"-3", -1},
        {"1e3", -1},
        {"99999999999999999999", -1},
    };
    for (const auto& [value, seconds] : cases)
        EXPECT_EQ(ParseRetryAfter(value, now), seconds) << value;
}

TEST(AcmeRules, DomainsAreHostNamesACaCanValidate) {
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(ParseAcmeDomains(" Cam.Example.ORG., www.example.org ,,cam.example.org", names, error));
    EXPECT_EQ(names, (std::vector<std::string>{"cam.example.org", "www.example.org"}));
    ASSERT_TRUE(ParseAcmeDomains(" , ", names, error));
    EXPECT_TRUE(names.empty());
    for (const char* bad : {"192.0.2.1", "2001:db8::1", "*.example.org", "localhost", "a_b.example.org",
                            "-a.example.org", "a..example.org", "cam.example.org/x"}) {
        EXPECT_FALSE(ParseAcmeDomains(std::string("ok.example.org,") + bad, names, error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
        EXPECT_TRUE(names.empty());
    }
    EXPECT_FALSE(ParseAcmeDomains(std::string(64, 'a') + ".org", names, error));
    EXPECT_TRUE(ParseAcmeDomains(std::string(63, 'a') + ".org", names, error));
}

TEST(AcmeRules, WhenACertificateIsOrdered) {
    const std::time_t now = 1800000000, day = 86400;
    const std::vector<std::string> want = {"a.example", "b.example"};
    AcmeState none;
    AcmeState failed;
    failed.failures = 2;
    failed.failedNames = {"b.example", "a.example"};
    failed.nextAttempt = now + 7200;
    struct Case {
        const char* what;
        bool stored;
        std::vector<std::string> have;
        std::time_t notBefore, notAfter;
        const AcmeState* state;
        bool orderNow;
        std::time_t nextCheck;
    };
    const Case cases[] = {
        {"nothing stored", false, {}, 0, 0, &none, true, now},
        {"fresh: looked at again in 12 h", true, want, now - day, now + 89 * day, &none, false,
         now + 12 * 3600},
        {"renewal due within 12 h", true, want, now - 60 * day + 3600, now + 30 * day + 3600, &none, false,
         now + 3600},
        {"a third left", true, want, now - 60 * day, now + 30 * day, &none, true, now},
        {"expired", true, want, now - 90 * day, now - 1, &none, true, now},
        {"a name missing", true, {"a.example"}, now - day, now + 89 * day, &none, true, now},
        {"names in another order",
         true,
         {"b.example", "a.example"},
         now - day,
         now + 89 * day,
         &none,
         false,
         now + 12 * 3600},
        {"failed for these names: backoff", false, {}, 0, 0, &failed, false, now + 7200},
        {"expired, but the failed attempt's backoff holds", true, want, now - 90 * day, now - 1, &failed,
         false, now + 7200},
    };
    for (const Case& c : cases) {
        const RenewalPlan plan = PlanRenewal(c.stored, c.have, c.notBefore, c.notAfter, want, *c.state, now);
        EXPECT_EQ(plan.orderNow, c.orderNow) << c.what;
        EXPECT_EQ(plan.nextCheck, c.nextCheck) << c.what;
    }
    // Other names than the failed attempt's are tried at once.
    const RenewalPlan changed = PlanRenewal(false, {}, 0, 0, {"c.example"}, failed, now);
    EXPECT_TRUE(changed.orderNow);
    AcmeState passed = failed;
    passed.nextAttempt = now;
    EXPECT_TRUE(PlanRenewal(false, {}, 0, 0, want, passed, now).orderNow);

    const std::pair<int, long long> backoff[] = {
        {1, 3600}, {2, 7200}, {5, 16 * 3600}, {6, 24 * 3600}, {60, 24 * 3600}};
    for (const auto& [failures, seconds] : backoff)
        EXPECT_EQ(FailureBackoffSeconds(failures), seconds) << failures;
}

TEST(AcmeRules, StateFileRoundTripsAndRefusesDamage) {
    AcmeState s;
    s.names = {"a.example"};
    s.issuer = "Test CA";
    s.notAfter = 1800000000;
    s.nextRenewal = 1790000000;
    s.failedNames = {"a.example"};
    s.lastError = "a.example could not be validated: \"quoted\"\nsecond line";
    s.lastErrorAt = 1780000000;
    s.failures = 3;
    s.nextAttempt = 1780014400;
    s.termsOfService = "https://ca/terms";
    s.directory = "https://ca/dir";
    AcmeState back;
    std::string error;
    ASSERT_TRUE(ParseAcmeState(FormatAcmeState(s), back, error)) << error;
    EXPECT_EQ(back.names, s.names);
    EXPECT_EQ(back.issuer, s.issuer);
    EXPECT_EQ(back.notAfter, s.notAfter);
    EXPECT_EQ(back.nextRenewal, s.nextRenewal);
    EXPECT_EQ(back.failedNames, s.failedNames);
    EXPECT_EQ(back.lastError, s.lastError);
    EXPECT_EQ(back.lastErrorAt, s.lastErrorAt);
    EXPECT_EQ(back.failures, s.failures);
    EXPECT_EQ(back.nextAttempt, s.nextAttempt);
    EXPECT_EQ(back.termsOfService, s.termsOfService);
    EXPECT_EQ(back.directory, s.directory);
    for (const char* damaged : {"", "{", "[1,2]", "\xff\xfe"})
        EXPECT_FALSE(ParseAcmeState(damaged, back, error)) << damaged;
    // Wrong types read as defaults; a failure count out of reason is bounded.
    ASSERT_TRUE(
        ParseAcmeState(R"({"names":"a.example","notAfter":"soon","failures":1e9,"extra":1})", back, error));
    EXPECT_TRUE(back.names.empty());
    EXPECT_EQ(back.notAfter, 0);
    EXPECT_EQ(back.failures, 1000);
}
