/*
 * Turns each call on the service into one request and reads its reply into a typed answer. A
 * method builds the request, adds the access token and a JSON body where it has them, then sends
 * it and checks the status before it looks at the body. Calls with an answer hand the body to a
 * reader; calls without one go through send_unread. No token or session is stored here, so a
 * returned session is the caller's to hold.
 */
#include <initializer_list>

#include "api-client/client.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/text.h"

namespace vantrel::api {

namespace {

using K = ApiError::Kind;

// A flat object of texts with its keys in ascending order (the value form sorts them); none
// when a text is not valid UTF-8, which the writer would have to change.
std::optional<std::string> flat_body(
    std::initializer_list<std::pair<const char*, std::string_view>> members) {
  JsonValue obj = JsonValue::object();
  for (const auto& [key, value] : members) {
    if (!is_utf8(value)) return std::nullopt;
    obj.set(key, JsonValue(value));
  }
  return to_json(obj);
}

// A success body read with the success cap: the bytes, or Unexpected when over the cap.
ApiResult<std::string> success_body(const Reply& reply) {
  // A body that cannot be read passes on its own error; only one over the cap turns into
  // unexpected.
  auto body = read_body_limited(reply, kSuccessBodyCap);
  if (!body) return fail(std::move(body).error());
  auto* bytes = std::get_if<std::string>(&*body);
  if (!bytes) return fail(ApiError::of(K::unexpected));
  return std::move(*bytes);
}

// The caller names T, and F is deduced. The reader gets the bytes and must return something that
// tests false when they do not fit and otherwise moves into a T.
template <class T, class F>
ApiResult<T> read_record(const Reply& reply, F reader) {
  auto body = success_body(reply);
  if (!body) return fail(std::move(body).error());
  auto record = reader(*body);
  if (!record) return fail(ApiError::of(K::unexpected));
  return std::move(*record);
}

}  // namespace

// Success rests on the status alone: the body of an accepted reply is not looked at here.
ApiResult<Done> ApiClient::send_unread(Request request) const {
  auto reply = send(std::move(request));
  if (!reply) return fail(std::move(reply).error());
  auto checked = check_status(std::move(reply).value());
  if (!checked) return fail(std::move(checked).error());
  return Done{};
}

// Sends req and leaves the checked reply in var, or returns the error from the enclosing function.
// With (reply, req) it declares reply_sent and reply, so it cannot stand as the single statement
// of an if. req is moved from and must not be used afterwards.
#define VANTREL_SEND_CHECKED(var, req)                         \
  auto var##_sent = send(std::move(req));                      \
  if (!var##_sent) return fail(std::move(var##_sent).error()); \
  auto var = check_status(std::move(var##_sent).value());      \
  if (!var) return fail(std::move(var).error());

namespace {
// On false the request still has no body and must not be sent; the callers report a network error,
// the kind also used when a request cannot go out.
bool attach_body(Request& req,
                 std::initializer_list<std::pair<const char*, std::string_view>> members) {
  auto body = flat_body(members);
  if (!body) return false;
  req.json_body(std::move(*body));
  return true;
}
}  // namespace

ApiResult<SignInAnswer> ApiClient::sign_in(std::string_view email,
                                           std::string_view password) const {
  Request req = request("POST", "/v1/auth/sign-in");
  if (!attach_body(req, {{"email", email}, {"password", password}})) {
    return fail(ApiError::of(K::network));
  }
  VANTREL_SEND_CHECKED(reply, req)
  auto body = success_body(*reply);
  if (!body) return fail(std::move(body).error());
  // The challenge is tried first, since both answers come with an accepted status. A body without
  // one, or with mfa_required false, goes on to be read as a session, and a body that is neither
  // is unexpected.
  if (auto challenge = read_mfa_challenge(*body); challenge && challenge->mfa_required) {
    return SignInAnswer{
        MfaChallenge{std::move(challenge->mfa_token), std::move(challenge->factor_id)}};
  }
  auto session = read_session(*body);
  if (!session) return fail(ApiError::of(K::unexpected));
  return SignInAnswer{std::move(*session)};
}

ApiResult<Session> ApiClient::verify_mfa(std::string_view code, std::string_view factor_id,
                                         std::string_view mfa_token) const {
  Request req = request("POST", "/v1/auth/mfa/verify");
  if (!attach_body(req, {{"code", code}, {"factorId", factor_id}, {"mfaToken", mfa_token}})) {
    return fail(ApiError::of(K::network));
  }
  VANTREL_SEND_CHECKED(reply, req)
  return read_json(*reply);
}

ApiResult<SignUpAnswer> ApiClient::sign_up(std::string_view email,
                                           const std::optional<std::string>& name,
                                           std::string_view password) const {
  Request req = request("POST", "/v1/auth/sign-up");
  // Without a name the member is left out of the body rather than sent empty.
  bool built = name ? attach_body(req, {{"email", email}, {"name", *name}, {"password", password}})
                    : attach_body(req, {{"email", email}, {"password", password}});
  if (!built) return fail(ApiError::of(K::network));
  VANTREL_SEND_CHECKED(reply, req)
  auto body = read_body_limited(*reply, kSuccessBodyCap);
  if (!body) return fail(std::move(body).error());
  // Only a readable status of "confirm" asks for the code. Another body, even one over the cap or
  // one read_answer cannot read, counts as ready, since the status has already been accepted; a
  // body that fails to arrive is still an error.
  if (const auto* bytes = std::get_if<std::string>(&*body)) {
    auto answer = read_answer(*bytes);
    if (answer && answer->status == "confirm") return SignUpAnswer::confirm_code;
  }
  return SignUpAnswer::ready;
}

ApiResult<Done> ApiClient::confirm_sign_up(std::string_view code, std::string_view email,
                                           std::string_view password) const {
  Request req = request("POST", "/v1/auth/sign-up/confirm");
  if (!attach_body(req, {{"code", code}, {"email", email}, {"password", password}})) {
    return fail(ApiError::of(K::network));
  }
  return send_unread(std::move(req));
}

ApiResult<Done> ApiClient::forgot_password(std::string_view email) const {
  Request req = request("POST", "/v1/auth/password/forgot");
  if (!attach_body(req, {{"email", email}})) return fail(ApiError::of(K::network));
  return send_unread(std::move(req));
}

ApiResult<Done> ApiClient::reset_password(std::string_view code, std::string_view email,
                                          std::string_view password) const {
  Request req = request("POST", "/v1/auth/password/reset");
  if (!attach_body(req, {{"code", code}, {"email", email}, {"password", password}})) {
    return fail(ApiError::of(K::network));
  }
  return send_unread(std::move(req));
}

ApiResult<Session> ApiClient::refresh(std::string_view refresh_token) const {
  Request req = request("POST", "/v1/auth/refresh");
  if (!attach_body(req, {{"refreshToken", refresh_token}})) return fail(ApiError::of(K::network));
  VANTREL_SEND_CHECKED(reply, req)
  return read_json(*reply);
}

ApiResult<Done> ApiClient::sign_out(std::string_view access_token) const {
  Request req = request("POST", "/v1/auth/sign-out");
  req.bearer(access_token);
  auto done = send_unread(std::move(req));
  // A refused token or a deleted account leaves nothing to sign out of, so both count as done.
  // Other errors, such as network, are passed on.
  if (!done && (done.error().kind == K::unauthorized || done.error().kind == K::account_deleted)) {
    return Done{};
  }
  return done;
}

ApiResult<Saved> ApiClient::set_name(std::string_view access_token, std::string_view name) const {
  Request req = request("PUT", "/v1/me/name");
  req.bearer(access_token);
  if (!attach_body(req, {{"name", name}})) return fail(ApiError::of(K::network));
  VANTREL_SEND_CHECKED(reply, req)
  return read_record<Saved>(*reply, read_saved);
}

ApiResult<MfaStatus> ApiClient::mfa_status(std::string_view access_token) const {
  Request req = request("GET", "/v1/me/mfa");
  req.bearer(access_token);
  VANTREL_SEND_CHECKED(reply, req)
  return read_record<MfaStatus>(*reply, read_mfa_status);
}

ApiResult<MfaEnrollment> ApiClient::enroll_mfa(std::string_view access_token) const {
  Request req = request("POST", "/v1/me/mfa/enroll");
  req.bearer(access_token);
  VANTREL_SEND_CHECKED(reply, req)
  return read_record<MfaEnrollment>(*reply, read_mfa_enrollment);
}

ApiResult<Session> ApiClient::confirm_mfa(std::string_view access_token, std::string_view code,
                                          std::string_view factor_id) const {
  Request req = request("POST", "/v1/me/mfa/confirm");
  req.bearer(access_token);
  if (!attach_body(req, {{"code", code}, {"factorId", factor_id}})) {
    return fail(ApiError::of(K::network));
  }
  VANTREL_SEND_CHECKED(reply, req)
  return read_json(*reply);
}

ApiResult<Done> ApiClient::disable_mfa(std::string_view access_token) const {
  Request req = request("DELETE", "/v1/me/mfa");
  req.bearer(access_token);
  return send_unread(std::move(req));
}

ApiResult<Done> ApiClient::delete_account(std::string_view access_token) const {
  Request req = request("DELETE", "/v1/me");
  req.bearer(access_token);
  auto done = send_unread(std::move(req));
  // An account already gone is the wanted result. Unlike in sign_out, unauthorized stays an error:
  // it does not show that the account was deleted.
  if (!done && done.error().kind == K::account_deleted) return Done{};
  return done;
}

ApiResult<Done> ApiClient::put_run(std::string_view access_token, std::string_view run_id,
                                   std::string body) const {
  Request req = request("PUT", "/v1/runs/" + std::string(run_id));
  req.bearer(access_token);
  // The body is finished JSON text from the caller and does not pass through flat_body.
  req.json_body(std::move(body));
  return send_unread(std::move(req));
}

}  // namespace vantrel::api
