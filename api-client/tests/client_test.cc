#include "api-client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client_internal.h"
#include "test-support/standin.h"

namespace vantrel::api {
namespace {

using K = ApiError::Kind;
using test_support::StandIn;

TEST(ClientBuild, NormalisesAndRefusesAddresses) {
  struct Case {
    const char* base;
    std::optional<std::string> normal;  // none: refused with error
    // Read only when normal is empty; accepted rows leave it value-initialised.
    ClientBuildError error;
  };
  const Case cases[] = {
      {"  https://Example.COM/ \t", "https://example.com", {}},
      {"https://example.com/api//", "https://example.com/api", {}},
      {"https://example.com:443", "https://example.com", {}},
      {"https://example.com:8443/", "https://example.com:8443", {}},
      {"http://example.com", std::nullopt, ClientBuildError::not_https},
      {"ftp://example.com", std::nullopt, ClientBuildError::not_https},
      {"https://user@example.com", std::nullopt, ClientBuildError::forbidden_parts},
      {"https://user:pw@example.com", std::nullopt, ClientBuildError::forbidden_parts},
      {"https://example.com/?a=1", std::nullopt, ClientBuildError::forbidden_parts},
      {"https://example.com/?", std::nullopt, ClientBuildError::forbidden_parts},
      {"https://example.com#", std::nullopt, ClientBuildError::forbidden_parts},
      {"https://example.com/#top", std::nullopt, ClientBuildError::forbidden_parts},
      {"not a url", std::nullopt, ClientBuildError::invalid_url},
      {"https://", std::nullopt, ClientBuildError::invalid_url},
      {"", std::nullopt, ClientBuildError::invalid_url},
  };
  for (const auto& c : cases) {
    auto client = ApiClient::create(c.base, "UA/1");
    // The ASSERT in each branch ends the test before the value or the error is taken from a result
    // that does not hold it.
    if (c.normal) {
      ASSERT_TRUE(client.ok()) << c.base;
      EXPECT_EQ(client->base(), *c.normal) << c.base;
    } else {
      ASSERT_FALSE(client.ok()) << c.base;
      EXPECT_EQ(client.error(), c.error) << c.base;
    }
  }
  // A line break in the agent would end its header line and begin another, so create refuses it. A
  // tab is allowed inside a header value and passes.
  auto bad_agent = ApiClient::create("https://example.com", "UA/1\r\nX-Evil: 1");
  ASSERT_FALSE(bad_agent.ok());
  EXPECT_EQ(bad_agent.error(), ClientBuildError::http_client);
  EXPECT_TRUE(ApiClient::create("https://example.com", "UA/1\twith tab").ok());
}

TEST(ClientBuild, BuiltInClientUsesVersionedAgent) {
  auto client = build_api_client("0.1.23");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->base(), builtin_service_base());
}

TEST(ClientText, HostKeyUuidAndCodes) {
  // The key is the lowered host, with the port only when it is not 443, and without scheme or
  // path. Text that does not parse as an address gives an empty key, not an error.
  EXPECT_EQ(api_host_key("https://Api.Example.com:443"), "api.example.com");
  EXPECT_EQ(api_host_key("https://api.example.com:8443/v"), "api.example.com:8443");
  EXPECT_EQ(api_host_key("::not a url::"), "");

  // Hex digits of either case pass, but the length and the places of the dashes are fixed. The
  // refused rows each break one rule: no dashes, one digit short, one digit too many, a plus where
  // the last dash belongs, and a g among the hex digits.
  EXPECT_TRUE(is_uuid_text("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_TRUE(is_uuid_text("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"));
  EXPECT_FALSE(is_uuid_text("0190a1b2c3d47e5f8a9b0c1d2e3f4a5b"));
  EXPECT_FALSE(is_uuid_text("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5"));
  EXPECT_FALSE(is_uuid_text("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5bb"));
  EXPECT_FALSE(is_uuid_text("0190a1b2-c3d4-7e5f-8a9b+0c1d2e3f4a5b"));
  EXPECT_FALSE(is_uuid_text("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g"));

  // A code is cut to 64 characters, and white space, control characters and non-ASCII bytes are
  // dropped rather than replaced, so "run id\tconflict\n" becomes "runidconflict" and a code of
  // nothing but accented letters becomes empty.
  EXPECT_EQ(printable_code(std::string(100, 'x')), std::string(64, 'x'));
  EXPECT_EQ(printable_code("run id\tconflict\n"), "runidconflict");
  EXPECT_EQ(printable_code("\xc3\xa9\xc3\xa9"), "");
}

// A hint is a whole number of seconds with outer white space trimmed and one leading plus allowed.
// A date, a minus sign, a lone plus or inner white space gives no hint. The largest 64-bit value,
// 18446744073709551615, is still taken; one more gives no hint instead of wrapping round to 0.
TEST(ClientText, RetryAfterHints) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> hint;
  };
  const Case cases[] = {
      {"0", 0},
      {" 120 ", 120},
      {"+30", 30},
      {"\t7\t", 7},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1 2", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"5\xc3\xa9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_hint(c.header), c.hint) << c.header.value_or("<none>");
  }
}

class ClientStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // start returns an error text that is empty on success, so comparing it with "" prints the
    // reason when it fails.
    auto error = standin_.start();
    ASSERT_EQ(error, "");
    auto client = ApiClient::create(builtin_service_base(), "VantrelTest/1");
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use an empty
    // client_.
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
  }

  // GET of a test path answered by one canned reply, judged by check_status.
  ApiResult<Reply> judged(const nlohmann::json& canned) {
    // The reply is queued before the request goes out, so that it is waiting when the request
    // arrives. An error from send is passed on unchanged; a reply that did arrive, whatever its
    // status, is left for check_status to sort.
    standin_.push("GET", "/v1/test/status", canned);
    auto sent = client_->send(client_->request("GET", "/v1/test/status"));
    if (!sent) return fail(sent.error());
    return client_->check_status(std::move(sent).value());
  }

  StandIn standin_;
  std::optional<ApiClient> client_;
};

// dump escapes quotes and control characters and throws on bytes that are not valid UTF-8, so a
// code passed in must be well-formed text.
std::string code_body(const std::string& code) { return nlohmann::json{{"code", code}}.dump(); }

// The status is judged first and the code only refines it. Under 401 a listed code picks its own
// kind if it matches exactly; a leading space, other case, a number, a repeated key or no JSON at
// all falls back to unauthorized. The same invalid_mfa_code under 403 is a plain refusal that
// carries the code along.
TEST_F(ClientStandIn, StatusAndCodeMapping) {
  struct Case {
    int status;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Not read for 2xx rows, where only the status is compared.
    ApiError want;
  };
  // Longer than the 64 characters a refusal keeps, so the 404 row shows the cut.
  const std::string long_code(100, 'q');
  // 413, 429 and the 5xx rows give the same kind with or without a code. Retry-After counts only
  // for 429: the 503 row sends 30 and still expects a bare server_error. A redirect is a refusal
  // with its own status, whether or not it has a code.
  const Case cases[] = {
      {200, "{}", {}, {}},
      {204, std::nullopt, {}, {}},
      {299, std::nullopt, {}, {}},
      {401, std::nullopt, {}, ApiError::of(K::unauthorized)},
      {401, "not json", {}, ApiError::of(K::unauthorized)},
      {401, code_body(" mfa_required"), {}, ApiError::of(K::unauthorized)},
      {401, code_body("MFA_REQUIRED"), {}, ApiError::of(K::unauthorized)},
      {401, code_body("mfa_required"), {}, ApiError::of(K::mfa_required)},
      {401, code_body("account_deleted"), {}, ApiError::of(K::account_deleted)},
      {401, code_body("invalid_mfa_code"), {}, ApiError::of(K::invalid_mfa_code)},
      {401, code_body("invalid_credentials"), {}, ApiError::of(K::invalid_credentials)},
      {401, code_body("invalid_refresh_token"), {}, ApiError::of(K::invalid_refresh_token)},
      {401, R"({"code":"mfa_required","code":"mfa_required"})", {}, ApiError::of(K::unauthorized)},
      {401, R"({"code":7})", {}, ApiError::of(K::unauthorized)},
      {403, code_body("invalid_mfa_code"), {}, ApiError::refused(403, "invalid_mfa_code")},
      {400, std::nullopt, {}, ApiError::refused(400, "")},
      {404, code_body(long_code), {}, ApiError::refused(404, std::string(64, 'q'))},
      {422, code_body("run id"), {}, ApiError::refused(422, "runid")},
      {400, code_body("\xc3\xa9t\xc3\xa9"), {}, ApiError::refused(400, "t")},
      {409, code_body("account_exists"), {}, ApiError::refused(409, "account_exists")},
      {409, code_body("run_id_conflict"), {}, ApiError::of(K::run_id_conflict)},
      {413, code_body("anything"), {}, ApiError::of(K::payload_too_large)},
      {413, std::nullopt, {}, ApiError::of(K::payload_too_large)},
      {429, std::nullopt, {}, ApiError::rate_limited(std::nullopt)},
      {429, code_body("slow_down"), {{"Retry-After", "0"}}, ApiError::rate_limited(0)},
      {429, std::nullopt, {{"Retry-After", " 120 "}}, ApiError::rate_limited(120)},
      {429, std::nullopt, {{"Retry-After", "+30"}}, ApiError::rate_limited(30)},
      {429,
       std::nullopt,
       {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       ApiError::rate_limited(std::nullopt)},
      {429, std::nullopt, {{"Retry-After", "-5"}}, ApiError::rate_limited(std::nullopt)},
      {429,
       std::nullopt,
       {{"Retry-After", "99999999999999999999"}},
       ApiError::rate_limited(std::nullopt)},
      {503, std::nullopt, {{"Retry-After", "30"}}, ApiError::server_error(503)},
      {500, code_body("boom"), {}, ApiError::server_error(500)},
      {502, std::nullopt, {}, ApiError::server_error(502)},
      {302, std::nullopt, {{"Location", "/v1/test/elsewhere"}}, ApiError::refused(302, "")},
      {301,
       code_body("moved"),
       {{"Location", "https://127.0.0.1:1/"}},
       ApiError::refused(301, "moved")},
  };
  for (const auto& c : cases) {
    // The headers turn into a JSON array of name and value pairs, and into an empty array for rows
    // that have none.
    nlohmann::json canned = {{"status", c.status}, {"headers", c.headers}};
    if (c.body) canned["body"] = *c.body;
    auto r = judged(canned);
    if (c.status >= 200 && c.status <= 299) {
      ASSERT_TRUE(r.ok()) << c.status;
      EXPECT_EQ(r->status(), c.status);
    } else {
      ASSERT_FALSE(r.ok()) << c.status << " " << c.body.value_or("");
      EXPECT_EQ(r.error(), c.want)
          << c.status << " " << c.body.value_or("") << " got " << r.error().text();
    }
  }
  // Redirects are handed back, never followed.
  EXPECT_EQ(standin_.count("GET", "/v1/test/elsewhere"), 0);
}

TEST_F(ClientStandIn, ErrorBodyCap) {
  // The code is read from a body of exactly 16,384 bytes and ignored from one byte more, whether
  // announced by Content-Length or streamed in chunks.
  for (bool chunked : {false, true}) {
    auto at_cap = judged({{"status", 401},
                          {"body", code_body("mfa_required")},
                          {"body_size", kErrorBodyCap},
                          {"chunked", chunked}});
    ASSERT_FALSE(at_cap.ok());
    EXPECT_EQ(at_cap.error(), ApiError::of(K::mfa_required)) << chunked;
    // One byte more and the code is lost, but the status still counts: the result is unauthorized,
    // not a network or unexpected error.
    auto over = judged({{"status", 401},
                        {"body", code_body("mfa_required")},
                        {"body_size", kErrorBodyCap + 1},
                        {"chunked", chunked}});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), ApiError::of(K::unauthorized)) << chunked;
    // Outside 401 the status survives in the same way, here as a 404 refusal with an empty code
    // although the body says "gone".
    auto refused = judged({{"status", 404},
                           {"body", code_body("gone")},
                           {"body_size", kErrorBodyCap + 1},
                           {"chunked", chunked}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), ApiError::refused(404, "")) << chunked;
  }
}

std::string session_json() {
  return R"({"accessToken":"at-1","refreshToken":"rt-1","expiresAt":1900000000,)"
         R"("user":{"id":"u1","email":"a@example.com"}})";
}

// A success body over its cap cannot be passed over like an error body, because the session is
// inside it, so refresh fails with unexpected. The chunked round matters because no length is
// announced there and the limit can only be noticed while reading.
TEST_F(ClientStandIn, SuccessBodyCap) {
  for (bool chunked : {false, true}) {
    standin_.push("POST", "/v1/auth/refresh",
                  {{"body", session_json()}, {"body_size", kSuccessBodyCap}, {"chunked", chunked}});
    auto at_cap = client_->refresh("rt-0");
    ASSERT_TRUE(at_cap.ok()) << chunked;
    EXPECT_EQ(at_cap->access_token, "at-1");
    EXPECT_EQ(at_cap->expires_at, 1900000000);

    standin_.push(
        "POST", "/v1/auth/refresh",
        {{"body", session_json()}, {"body_size", kSuccessBodyCap + 1}, {"chunked", chunked}});
    auto over = client_->refresh("rt-0");
    ASSERT_FALSE(over.ok()) << chunked;
    EXPECT_EQ(over.error(), ApiError::of(K::unexpected));
  }
}

TEST_F(ClientStandIn, ReadBodyLimitedAnswers) {
  standin_.push("GET", "/v1/servers", {{"body", "{}"}, {"body_size", 300'000}});
  Request req = client_->request("GET", "/v1/servers");
  // Raised to the size of the body, so that the first call below can return all 300,000 bytes.
  req.read_limit = 300'000;
  auto reply = client_->send(std::move(req));
  ASSERT_TRUE(reply.ok());
  auto big = read_body_limited(*reply, 300'000);
  ASSERT_TRUE(big.ok());
  ASSERT_TRUE(std::holds_alternative<std::string>(*big));
  EXPECT_EQ(std::get<std::string>(*big).size(), 300'000u);
  // The same reply is judged again with a cap one byte lower. OverCap arrives as a value inside an
  // ok result, not as an error, so the caller decides what an over-long body means.
  auto small = read_body_limited(*reply, 299'999);
  ASSERT_TRUE(small.ok());
  EXPECT_TRUE(std::holds_alternative<OverCap>(*small));
}

// A body announced as larger than the limit is refused from the headers alone: the client hangs
// up before the service sends a byte of it.
TEST_F(ClientStandIn, AnnouncedLengthOverTheLimitIsRefusedWithoutReading) {
  // Only the announced length is over the cap. The session JSON itself is short and would parse,
  // so the unexpected error has to come from the header.
  standin_.push(
      "POST", "/v1/auth/refresh",
      {{"body", session_json()}, {"content_length", kSuccessBodyCap + 1}, {"hold_body", 20}});
  auto over = client_->refresh("rt-0");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), ApiError::of(K::unexpected));
  // The stand-in notes the hang-up on its own thread, a moment after the client has gone.
  nlohmann::json hung_up;
  // The first try does not wait and later ones pause 50 ms, so 200 tries allow 199 pauses, a
  // little under 10 seconds. A null answer, or a null under hung_up, means nothing has been noted
  // yet.
  for (int i = 0; i < 200 && (hung_up.is_null() || hung_up["hung_up"].is_null()); ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hung_up =
        standin_.command({{"op", "hung_up"}, {"method", "POST"}, {"path", "/v1/auth/refresh"}});
  }
  EXPECT_EQ(hung_up["hung_up"], true);
}

TEST_F(ClientStandIn, RequestsCarryAgentBearerAndSortedBody) {
  ASSERT_TRUE(client_->sign_out("at-none").ok());  // 401 without a listed code counts as done
  auto sign_out = standin_.last("POST", "/v1/auth/sign-out");
  EXPECT_EQ(sign_out["headers"].value("Authorization", ""), "Bearer at-none");
  EXPECT_EQ(sign_out["headers"].value("User-Agent", ""), "VantrelTest/1");
  EXPECT_FALSE(sign_out["headers"].contains("Content-Type"));

  EXPECT_TRUE(client_->reset_password("123456", "a@example.com", "p\"w\\ \xc3\xa9").ok());
  auto reset = standin_.last("POST", "/v1/auth/password/reset");
  EXPECT_EQ(reset["body"], R"({"code":"123456","email":"a@example.com","password":"p\"w\\ é"})");
  EXPECT_EQ(reset["headers"].value("Content-Type", ""), "application/json");
  EXPECT_FALSE(reset["headers"].contains("Authorization"));

  // A missing name leaves its key out instead of sending null; a given one takes its sorted place
  // between email and password.
  EXPECT_TRUE(client_->sign_up("new@example.com", std::nullopt, "pw").ok());
  EXPECT_EQ(standin_.last("POST", "/v1/auth/sign-up")["body"],
            R"({"email":"new@example.com","password":"pw"})");
  EXPECT_TRUE(client_->sign_up("new2@example.com", std::string("Nia"), "pw").ok());
  EXPECT_EQ(standin_.last("POST", "/v1/auth/sign-up")["body"],
            R"({"email":"new2@example.com","name":"Nia","password":"pw"})");
}

// A good sign-in has two outcomes held in one variant, a Session or an MfaChallenge, so ok() alone
// does not mean signed in. Each case checks the alternative before std::get, which throws on the
// wrong one.
TEST_F(ClientStandIn, SignInAnswers) {
  auto plain = client_->sign_in("ada@example.com", "correct horse");
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(std::holds_alternative<Session>(*plain));
  EXPECT_EQ(std::get<Session>(*plain).user.id, "user-ada");

  auto mfa = client_->sign_in("mfa@example.com", "correct horse");
  ASSERT_TRUE(mfa.ok());
  ASSERT_TRUE(std::holds_alternative<MfaChallenge>(*mfa));
  auto challenge = std::get<MfaChallenge>(*mfa);
  EXPECT_EQ(challenge.factor_id, "factor-1");
  auto wrong = client_->verify_mfa("000000", challenge.factor_id, challenge.mfa_token);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), ApiError::of(K::invalid_mfa_code));
  auto verified = client_->verify_mfa("123456", challenge.factor_id, challenge.mfa_token);
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->user.id, "user-mfa");

  auto bad = client_->sign_in("ada@example.com", "wrong");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), ApiError::of(K::invalid_credentials));

  // mfaRequired false with the session keys beside it: signed in.
  auto both = nlohmann::json::parse(session_json());
  both["mfaRequired"] = false;
  both["mfaToken"] = "m";
  both["factorId"] = "f";
  standin_.push("POST", "/v1/auth/sign-in", {{"body", both.dump()}});
  auto mixed = client_->sign_in("x@example.com", "pw");
  ASSERT_TRUE(mixed.ok());
  EXPECT_TRUE(std::holds_alternative<Session>(*mixed));

  // A success body with neither a session nor a challenge is unexpected; it does not become a
  // session with empty fields.
  standin_.push("POST", "/v1/auth/sign-in", {{"body", "{}"}});
  auto empty = client_->sign_in("x@example.com", "pw");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), ApiError::of(K::unexpected));

  // A token with a line break would reach a request header: not a session.
  standin_.push("POST", "/v1/auth/sign-in",
                {{"body", R"({"accessToken":"at\r\nX-Evil: 1","refreshToken":"rt",)"
                          R"("user":{"id":"u"}})"}});
  // The \r\n in the raw literal is a JSON escape, so the break exists only once the body has been
  // parsed; the token has to be checked in its decoded form.
  auto injected = client_->sign_in("x@example.com", "pw");
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.error(), ApiError::of(K::unexpected));
}

// Only a readable status of "confirm" asks for a code. No body, an empty object, an array and a
// body over the cap all count as ready, since the success status already says that the sign-up was
// taken. The over-cap row does say "confirm", but too late to be read.
TEST_F(ClientStandIn, SignUpAnswers) {
  struct Case {
    nlohmann::json canned;
    SignUpAnswer want;
  };
  const Case cases[] = {
      {{{"body", R"({"status":"confirm"})"}}, SignUpAnswer::confirm_code},
      {{{"body", R"({"status":"ready"})"}}, SignUpAnswer::ready},
      {{{"body", "{}"}}, SignUpAnswer::ready},
      {{{"status", 204}}, SignUpAnswer::ready},
      {{{"body", R"({"status":"confirm"})"}, {"body_size", kSuccessBodyCap + 1}},
       SignUpAnswer::ready},
      {{{"body", "[1]"}}, SignUpAnswer::ready},
  };
  for (const auto& c : cases) {
    standin_.push("POST", "/v1/auth/sign-up", c.canned);
    auto r = client_->sign_up("n@example.com", std::nullopt, "pw");
    ASSERT_TRUE(r.ok()) << c.canned.dump();
    EXPECT_EQ(*r, c.want) << c.canned.dump();
  }
  // The leniency ends with the success statuses: a 409 is still a refusal, with its code kept for
  // the caller.
  standin_.push("POST", "/v1/auth/sign-up",
                {{"status", 409}, {"body", code_body("account_exists")}});
  auto exists = client_->sign_up("n@example.com", std::nullopt, "pw");
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error(), ApiError::refused(409, "account_exists"));
}

// For sign-out a 401 means the token no longer works, which is the goal, so an unlisted code, no
// code or account_deleted counts as done, while invalid_credentials keeps its own error. Deletion
// is stricter: under 401 only account_deleted proves that the account is gone, and "other" stays
// unauthorized.
TEST_F(ClientStandIn, SignOutAndDeletionCountSomeRefusalsAsDone) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string code;
    std::optional<ApiError> want;  // none: done
  };
  const Case cases[] = {
      {"POST", "/v1/auth/sign-out", 401, "", std::nullopt},
      {"POST", "/v1/auth/sign-out", 401, "something_else", std::nullopt},
      {"POST", "/v1/auth/sign-out", 401, "account_deleted", std::nullopt},
      {"POST", "/v1/auth/sign-out", 401, "invalid_credentials",
       ApiError::of(K::invalid_credentials)},
      {"POST", "/v1/auth/sign-out", 500, "", ApiError::server_error(500)},
      {"DELETE", "/v1/me", 401, "account_deleted", std::nullopt},
      {"DELETE", "/v1/me", 401, "other", ApiError::of(K::unauthorized)},
      {"DELETE", "/v1/me", 204, "", std::nullopt},
  };
  for (const auto& c : cases) {
    nlohmann::json canned = {{"status", c.status}};
    // An empty code means no body at all, which is a different case from a body with an empty
    // code.
    if (!c.code.empty()) canned["body"] = code_body(c.code);
    standin_.push(c.method, c.path, canned);
    // Both calls return the same result type, so one variable serves them. The token can be any
    // text, because the canned reply decides the outcome.
    auto r =
        std::string(c.method) == "POST" ? client_->sign_out("t") : client_->delete_account("t");
    if (!c.want) {
      EXPECT_TRUE(r.ok()) << c.path << " " << c.status << " " << c.code;
    } else {
      ASSERT_FALSE(r.ok()) << c.path << " " << c.status << " " << c.code;
      EXPECT_EQ(r.error(), *c.want);
    }
  }
}

// The steps depend on each other: sign-in gives the token, enrolling gives the factor id, and
// confirming gives the session that the later calls use.
TEST_F(ClientStandIn, AccountEndpoints) {
  auto signed_in = client_->sign_in("ada@example.com", "correct horse");
  ASSERT_TRUE(signed_in.ok());
  std::string token = std::get<Session>(*signed_in).access_token;

  auto saved = client_->set_name(token, "Ada L");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->name, "Ada L");
  // A reply without a name is still a success and leaves the name empty, unlike the mistyped
  // enabled below.
  standin_.push("PUT", "/v1/me/name", {{"body", "{}"}});
  auto nameless = client_->set_name(token, "x");
  ASSERT_TRUE(nameless.ok());
  EXPECT_FALSE(nameless->name.has_value());

  auto status = client_->mfa_status(token);
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->enabled);
  // The text "true" is not taken for the boolean, so a wrong type cannot be read as switched on or
  // off.
  standin_.push("GET", "/v1/me/mfa", {{"body", R"({"enabled":"true"})"}});
  auto wrong_type = client_->mfa_status(token);
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error(), ApiError::of(K::unexpected));

  auto enrollment = client_->enroll_mfa(token);
  ASSERT_TRUE(enrollment.ok());
  EXPECT_EQ(enrollment->factor_id, "factor-2");
  // Confirming returns a whole new session, so the calls after it use its access token and not the
  // one from sign-in.
  auto confirmed = client_->confirm_mfa(token, "123456", enrollment->factor_id);
  ASSERT_TRUE(confirmed.ok());
  EXPECT_EQ(confirmed->user.id, "user-ada");
  EXPECT_EQ(standin_.last("POST", "/v1/me/mfa/confirm")["body"],
            R"({"code":"123456","factorId":"factor-2"})");
  EXPECT_TRUE(client_->disable_mfa(confirmed->access_token).ok());

  EXPECT_TRUE(client_
                  ->put_run(confirmed->access_token, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
                            R"({"id":"x"})")
                  .ok());
  auto unauthorized = client_->mfa_status("at-wrong");
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error(), ApiError::of(K::unauthorized));
  EXPECT_TRUE(client_->forgot_password("ada@example.com").ok());
}

TEST_F(ClientStandIn, TimeOutsAndBrokenBodiesAreNetwork) {
  auto fast = detail::create_with_timeouts(builtin_service_base(), "VantrelTest/1",
                                           std::chrono::milliseconds(2000),
                                           std::chrono::milliseconds(1000));
  ASSERT_TRUE(fast.ok());
  // No answer within the total time-out.
  standin_.push("POST", "/v1/auth/refresh", {{"body", session_json()}, {"delay", 3}});
  auto silent = fast->refresh("rt");
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), ApiError::of(K::network));
  // Headers arrive, the body stops half-way: the send succeeds, reading the body fails.
  standin_.push("POST", "/v1/auth/refresh", {{"body", session_json()}, {"stall", 3}});
  auto stalled = fast->refresh("rt");
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), ApiError::of(K::network));
}

TEST_F(ClientStandIn, BuiltInClientSendsProductAgent) {
  auto built = build_api_client("0.1.23");
  ASSERT_TRUE(built.has_value());
  // forgot_password suits this check because it needs no token and so no sign-in first.
  ASSERT_TRUE(built->forgot_password("a@example.com").ok());
  EXPECT_EQ(standin_.last("POST", "/v1/auth/password/forgot")["headers"].value("User-Agent", ""),
            "OrbelenTrafficGenerator/0.1.23");
}

TEST_F(ClientStandIn, CopiesServeManyThreadsAtOnce) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The copy is made on the main thread as the lambda is built, so each thread owns its client.
    // The lambda is not mutable, which makes that copy const and requires sign_in to be a const
    // method.
    threads.emplace_back([copy = *client_, &ok] {
      for (int i = 0; i < 5; ++i) {
        auto r = copy.sign_in("ada@example.com", "correct horse");
        if (r.ok() && std::holds_alternative<Session>(*r)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 5 sign-ins each make 40. Comparing the count on both sides shows that no call
  // was lost and none was sent twice.
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(standin_.count("POST", "/v1/auth/sign-in"), 40);
}

TEST_F(ClientStandIn, OnlyHttpsIsSent) {
  Request req = client_->request("GET", "/v1/servers");
  // The address is replaced after request has built it, which goes past the check in create, so
  // send has to refuse plain http by itself.
  req.url = "http://127.0.0.1:" + std::to_string(VANTREL_STANDIN_PORT) + "/v1/servers";
  auto r = client_->send(std::move(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ApiError::of(K::network));
  EXPECT_EQ(standin_.count("GET", "/v1/servers"), 0);
}

TEST(ClientTls, UntrustedCertificateIsRefused) {
  StandIn standin;
  ASSERT_EQ(standin.start(/*untrusted=*/true), "");
  auto client = ApiClient::create(builtin_service_base(), "VantrelTest/1");
  ASSERT_TRUE(client.ok());
  auto r = client->refresh("rt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ApiError::of(K::network));
  EXPECT_EQ(standin.count("POST", "/v1/auth/refresh"), 0);
}

TEST(ClientNetwork, NothingListeningIsNetwork) {
  // As with start, an empty text means success. The failure that follows has the same kind as a
  // time-out or a refused certificate, so callers cannot tell these apart by kind.
  ASSERT_EQ(test_support::enter_private_network(), "");
  auto client = ApiClient::create(builtin_service_base(), "VantrelTest/1");
  ASSERT_TRUE(client.ok());
  auto r = client->forgot_password("a@example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ApiError::of(K::network));
}

}  // namespace
}  // namespace vantrel::api
