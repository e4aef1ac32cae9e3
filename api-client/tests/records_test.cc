/*
 * Feeds literal JSON texts to the readers of server replies and checks which are accepted and what
 * the accepted ones hold. The session reader gets a table of bodies, the smaller replies a few
 * probes each. A refusal shows up as an empty result, and the tests share no state.
 */
#include "api-client/records.h"

#include <gtest/gtest.h>

namespace vantrel::api {
namespace {

// One bad field refuses the whole body. Unknown keys pass, at the top level and inside user, but a
// repeated key is refused even when both values agree.
TEST(Records, SessionReading) {
  struct Case {
    const char* body;
    bool ok;
  };
  // expiresAt may be absent, null or negative, but must be an integer that fits 64 signed bits:
  // 9223372036854775807 reads, one more does not, and 1.0 is refused although its value is whole.
  const Case cases[] = {
      {R"({"accessToken":"a","refreshToken":"r","user":{"id":"u"}})", true},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":null,"user":{"id":"u"}} )", true},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":-5,"user":{"id":"u"}})", true},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":9223372036854775807,"user":{"id":"u"}})",
       true},
      {R"({"accessToken":"a","refreshToken":"r","extra":[1,{"k":2}],"user":{"id":"u","x":1}})",
       true},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":1.5,"user":{"id":"u"}})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":1.0,"user":{"id":"u"}})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":9223372036854775808,"user":{"id":"u"}})",
       false},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":"1","user":{"id":"u"}})", false},
      {R"({"accessToken":"a","refreshToken":"r","user":{}})", false},
      {R"({"accessToken":"a","refreshToken":"r","user":{"id":"u","email":5}})", false},
      {R"({"accessToken":"a","refreshToken":"r"})", false},
      {R"({"accessToken":"a","refreshToken":"r","user":{"id":"u","id":"v"}})", false},
      {R"({"accessToken":"a","accessToken":"a","refreshToken":"r","user":{"id":"u"}})", false},
      {R"({"AccessToken":"a","refreshToken":"r","user":{"id":"u"}})", false},
      {R"({"accessToken":"a","refreshToken":"r","user":{"id":"u"}} x)", false},
      {R"([{"accessToken":"a","refreshToken":"r","user":{"id":"u"}}])", false},
      // Tokens go into headers and bodies: visible ASCII only.
      {R"({"accessToken":"a\tb","refreshToken":"r","user":{"id":"u"}})", false},
      {R"({"accessToken":"a","refreshToken":"r\u007f","user":{"id":"u"}})", false},
      {R"({"accessToken":"\u00e9","refreshToken":"r","user":{"id":"u"}})", false},
      {"{\"accessToken\":\"a\xff\",\"refreshToken\":\"r\",\"user\":{\"id\":\"u\"}}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_session(c.body).has_value(), c.ok) << c.body;
  // An absent key (expiresAt, email) and a null one (name) both read as empty.
  auto s = read_session(R"({"accessToken":"a","refreshToken":"r","user":{"id":"u","name":null}})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->expires_at);
  EXPECT_FALSE(s->user.email);
  EXPECT_FALSE(s->user.name);
}

TEST(Records, OtherReplies) {
  EXPECT_FALSE(read_mfa_status(R"({"enabled":true,"enabled":false})"));
  EXPECT_FALSE(read_mfa_status(R"({"enabled":"true"})"));
  EXPECT_TRUE(read_mfa_status(R"({"enabled":false,"other":1})"));
  EXPECT_FALSE(read_saved(R"({"name":1})"));
  // Without a name the reply still reads and only the field is empty, whereas a name of the wrong
  // type, as above, refuses the reply.
  EXPECT_FALSE(read_saved(R"({})")->name);
  EXPECT_FALSE(read_error_body(R"({"code":null})"));
  // The code keeps its surrounding spaces.
  EXPECT_EQ(read_error_body(R"({"code":" x "})")->code, " x ");
  auto m = read_mfa_challenge(R"({"mfaRequired":true,"mfaToken":"t","factorId":"f"})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->mfa_required);
  EXPECT_FALSE(read_mfa_challenge(R"({"mfaRequired":true,"mfaToken":"t"})"));
  EXPECT_TRUE(read_mfa_enrollment(R"({"factorId":"f","qrCode":"q","secret":"s"})"));
  EXPECT_EQ(read_answer(R"({"status":"confirm"})")->status, "confirm");
}

}  // namespace
}  // namespace vantrel::api
