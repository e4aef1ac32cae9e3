/*
 * Turns a finished run into the JSON record sent to the service, and carries one queued run
 * through its upload. upload_run loops over the same steps: check that the account and queue row
 * still stand, build the body, get a token, send, then record success or act on the error. Its
 * outcome steers the batch loop: end_pass stops the pass, handled counts as progress, and skipped
 * does neither. Store calls and the request itself go through blocking(), and a store failure ends
 * the pass with a retry delay.
 */
#include "sync/run_upload.h"

#include <cmath>
#include <limits>

#include "app/sync/sync_worker.h"
#include "runtime/log_line.h"
#include "vantrel-protocol/scrub.h"
#include "vantrel-protocol/text.h"
#include "vantrel-protocol/time.h"

namespace vantrel::app::sync {
namespace {

using PK = PassOutcome::Kind;

RunOutcome end_pass(PassOutcome o) { return RunOutcome{RunOutcome::Kind::end_pass, false, o}; }
// False means the run was set aside rather than sent. That still counts as progress, because the
// row has been dealt with.
RunOutcome handled(bool uploaded) { return RunOutcome{RunOutcome::Kind::handled, uploaded, {}}; }
RunOutcome skipped() { return RunOutcome{RunOutcome::Kind::skipped, false, {}}; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Ten days in milliseconds, the highest latency or jitter that is reported.
constexpr double kMaxMilliseconds = 864'000'000;

bool is_finished(RunState s) {
  return s == RunState::completed || s == RunState::failed || s == RunState::cancelled ||
         s == RunState::interrupted;
}

// NULs removed, then the first `limit` characters.
std::string clipped(std::string_view text, std::size_t limit) {
  // The limit counts characters, not bytes, so a multi-byte character is never cut in half.
  // Dropped NULs do not use it up: "a", NUL, "b", "c" with a limit of 2 gives "ab".
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < limit;) {
    auto c = utf8_at(text, i);
    if (c.cp != 0) {
      out.append(text.substr(i, c.len));
      ++chars;
    }
    i += c.len;
  }
  return out;
}

// Falls back from the label to the host and then to a fixed word, so the label is not empty just
// because both fields are blank.
std::string label_of(const Server& server) {
  auto label = trim_white_space(server.label);
  if (label.empty()) label = trim_white_space(server.host);
  if (label.empty()) return "Server";
  return clipped(label, kMaxTargetLabelChars);
}

// A host that is too long or fails the argument check is left out whole, since a clipped host
// would name a different machine.
std::optional<std::string> host_of(const Server& server) {
  auto host = trim_white_space(server.host);
  if (!is_safe_argument(host) || char_count(host) > kMaxTargetHostChars) return std::nullopt;
  return std::string(host);
}

// Custom runs carry no server id even when the person shares custom hosts. Other ids are sent in
// lower case, and only if they are UUID text.
std::optional<std::string> server_id_of(const Run& run) {
  if (is_custom_run(run) || !api::is_uuid_text(run.server.id)) return std::nullopt;
  return ascii_lower(run.server.id);
}

std::optional<std::int64_t> duration_of(const Run& run) {
  if (!run.finished_at) return std::nullopt;
  // The exact difference, then whole milliseconds: rounding each time first would add one to
  // about half the runs.
  auto ms = whole_ms_between(run.started_at, *run.finished_at);
  if (!ms) return std::nullopt;
  // Capped at 2,147,483,647 ms, a little under 25 days.
  return std::min<std::int64_t>(*ms, std::numeric_limits<std::int32_t>::max());
}

// 93.5 becomes 93,500,000. Missing, negative and non-finite rates become null, and a rate too
// large for the signed type is capped before the cast, which would otherwise be undefined.
std::optional<std::int64_t> bits_per_second(const std::optional<double>& mbps) {
  if (!mbps || !std::isfinite(*mbps) || *mbps < 0) return std::nullopt;
  double bps = std::round(*mbps * 1'000'000.0);  // halves away from zero
  // 2^63 is the first double beyond the signed range.
  if (bps >= 9'223'372'036'854'775'808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(bps);
}

// Values out of range become null rather than being clamped: with a high of 100, 100 is kept and
// 100.5 is dropped.
std::optional<double> within(const std::optional<double>& v, double high) {
  if (!v || !std::isfinite(*v) || *v < 0 || *v > high) return std::nullopt;
  return *v;
}

std::uint16_t custom_port(const Run& run) {
  if (auto* a = std::get_if<Target::Address>(&run.config.target.value)) return a->port;
  return run.server.port;
}

JsonValue config_of(const Run& run, bool hidden) {
  JsonValue config = to_value(run.config);
  if (!config.is_object()) return JsonValue::object();
  // Cleared for every run, whether or not custom hosts are shared.
  config.set("bindAddress", nullptr);
  // The whole target is replaced so that no typed address remains; only the port survives, as in
  // {"custom":{"port":5201}}.
  if (hidden) {
    JsonValue port = JsonValue::object();
    port.set("port", JsonValue(custom_port(run)));
    JsonValue custom = JsonValue::object();
    custom.set("custom", std::move(port));
    config.set("target", std::move(custom));
  }
  return config;
}

JsonValue samples_of(const Run& run) {
  JsonValue list = JsonValue::array();
  for (const auto& s : run.samples) list.push_back(to_value(s));
  return list;
}

// Only the failure's name is sent. A plain string is the name itself, and an object with one key
// gives that key while its contents are dropped, so {"x":{...}} becomes {"failure":"x"}. Hidden
// runs send nothing here.
std::optional<JsonValue> raw_of(const Run& run, bool hidden) {
  if (!run.failure || hidden) return std::nullopt;
  std::string name;
  JsonValue v = to_value(*run.failure);
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_object() && v.as_object().size() == 1) {
    name = v.as_object().begin()->first;
  }
  JsonValue raw = JsonValue::object();
  raw.set("failure", JsonValue(std::move(name)));
  return raw;
}

template <class T>
JsonValue or_null(const std::optional<T>& v) {
  if (!v) return JsonValue(nullptr);
  return JsonValue(*v);
}

}  // namespace

bool is_custom_run(const Run& run) {
  // One match is enough, so a server that was not user-supplied still counts as custom when the
  // mode is custom.
  return run.server.provenance == ServerProvenance::user_supplied ||
         std::holds_alternative<Target::Address>(run.config.target.value) ||
         run.config.mode == TestMode::custom;
}

std::optional<RunUpload> RunUpload::from_run(const Run& run, const UploadOptions& options) {
  if (!is_finished(run.state)) return std::nullopt;
  // This one flag governs the label, the host, the config's target and the raw failure. A new
  // field that could reveal the server must respect it too.
  const bool hidden = is_custom_run(run) && !options.share_custom_hosts;
  RunUpload u;
  u.server_id = server_id_of(run);
  u.target_label = hidden ? "Custom server" : label_of(run.server);
  if (!hidden) u.target_host = host_of(run.server);
  u.mode = std::string(enum_name(run.config.mode));
  u.protocol = std::string(enum_name(run.config.protocol));
  u.direction = std::string(enum_name(run.config.direction));
  if (run.verdict) u.verdict = std::string(enum_name(*run.verdict));
  u.state = std::string(enum_name(run.state));
  u.started_at = run.started_at;
  u.duration_ms = duration_of(run);
  if (run.metrics) {
    u.download_bps = bits_per_second(run.metrics->download_mbps);
    u.upload_bps = bits_per_second(run.metrics->upload_mbps);
    u.latency_ms = within(run.metrics->rtt_ms, kMaxMilliseconds);
    u.jitter_ms = within(run.metrics->jitter_ms, kMaxMilliseconds);
    u.loss_pct = within(run.metrics->packet_loss_percent, 100);
  }
  u.config = config_of(run, hidden);
  // An overlong version is omitted, not clipped.
  if (char_count(options.app_version) <= kMaxAppVersionChars) u.app_version = options.app_version;
  if (options.include_samples) u.samples = samples_of(run);
  u.raw = raw_of(run, hidden);
  return u;
}

std::string RunUpload::to_json() const {
  std::string out = "{";
  auto put = [&out](std::string_view key, const JsonValue& v) {
    // The buffer starts as "{", so a length above 1 means a key has already been written and a
    // comma is due.
    if (out.size() > 1) out += ',';
    out += vantrel::to_json(JsonValue(key));
    out += ':';
    out += vantrel::to_json(v);
  };
  // Absent values are written as null, so every key is present in each body.
  put("serverId", or_null(server_id));
  put("targetLabel", JsonValue(target_label));
  put("targetHost", or_null(target_host));
  put("mode", JsonValue(mode));
  put("protocol", JsonValue(protocol));
  put("direction", JsonValue(direction));
  put("verdict", or_null(verdict));
  put("state", JsonValue(state));
  put("startedAt", JsonValue(started_at));
  put("durationMs", or_null(duration_ms));
  put("downloadBps", or_null(download_bps));
  put("uploadBps", or_null(upload_bps));
  put("latencyMs", or_null(latency_ms));
  put("jitterMs", or_null(jitter_ms));
  put("lossPct", or_null(loss_pct));
  put("config", config);
  put("appVersion", or_null(app_version));
  put("samples", samples ? *samples : JsonValue(nullptr));
  put("raw", raw ? *raw : JsonValue(nullptr));
  out += '}';
  return out;
}

// ---- The upload of one queued run and what the service's answer means ----

rt::Task<RunOutcome> SyncWorker::upload_run(Run run, std::string user_id, std::uint64_t generation,
                                            UploadOptions options, bool& renewed) {
  auto store = store_;
  auto& handle = *p_.handle;
  int conflicts = 0;
  for (;;) {
    // Quitting ends the pass before the next request rather than after the whole queue.
    if (stop_.is_cancelled()) co_return end_pass(PassOutcome::of(PK::stopped));
    // Checked on each turn because the account can change while an earlier step is awaited, and a
    // run queued for one account must not be sent under another.
    if (auth_->generation() != generation) co_return end_pass(PassOutcome::of(PK::stopped));
    if (auth_->account_id() != std::optional<std::string>(user_id))
      co_return end_pass(PassOutcome::of(PK::stopped));
    auto check = blocking([store, id = run.id, user_id] {
      return auth::store_call([&] { return store->is_upload_pending(id, user_id); });
    });
    auto pending = co_await std::move(check);
    if (!pending) {
      sync_warn("could not check the sync queue", "error", pending.error().text);
      co_return end_pass(PassOutcome::retry(handle.retry_delay(std::nullopt)));
    }
    // The row was uploaded, removed or set aside in the meantime, so there is nothing to send.
    if (!*pending) co_return skipped();
    auto body = RunUpload::from_run(run, options);
    if (!body) {
      auto aside = set_aside(run.id, "not_finished");
      co_return co_await std::move(aside);
    }
    auto bearer = auth_->access_token();
    auto token = co_await std::move(bearer);
    if (!token) co_return end_pass(handle.from_auth_error(token.error()));

    // Starts as a conflict so that a run whose id is not UUID text skips the request and goes
    // straight to getting a new id below.
    api::ApiResult<api::Done> put =
        api::fail(api::ApiError::of(api::ApiError::Kind::run_id_conflict));
    if (api::is_uuid_text(run.id)) {
      auto sending = blocking([api = handle.api(), t = std::move(*token), id = run.id,
                               b = body->to_json()]() mutable { return api.put_run(t, id, b); });
      put = co_await std::move(sending);
    }
    if (put) {
      auto marking = blocking([store, id = run.id] {
        return auth::store_call(
            [&] { return store->mark_uploaded(id, now_rfc3339()), api::Done{}; });
      });
      auto marked = co_await std::move(marking);
      if (!marked) {
        // The row still waits; going on would send the same rows again and again while the
        // database refuses to record them, so this pass backs off instead.
        sync_warn("could not mark a run as uploaded", "error", marked.error().text);
        co_return end_pass(PassOutcome::retry(handle.retry_delay(std::nullopt)));
      }
      // Reset only once the row is recorded, so failures to record keep lengthening the delay.
      handle.reset_failures();
      co_return handled(true);
    }

    using AK = api::ApiError::Kind;
    const api::ApiError& e = put.error();
    switch (e.kind) {
      case AK::unauthorized:
        // The flag belongs to the whole pass, not to this run: the token is renewed once, and a
        // later refusal marks the sign-in expired and pauses.
        if (!renewed) {
          renewed = true;
          auto renewal = auth_->refresh();
          auto fresh = co_await std::move(renewal);
          if (!fresh) co_return end_pass(handle.from_auth_error(fresh.error()));
          continue;
        }
        [[fallthrough]];
      case AK::mfa_required:
        auth_->mark_expired();
        co_return end_pass(PassOutcome::of(PK::paused));
      case AK::account_deleted: {
        auto forgetting = account_deleted();
        co_return end_pass(co_await std::move(forgetting));
      }
      case AK::run_id_conflict:
        // Counts conflicts for this run only. Up to kMaxRekeys new ids are tried, and the next
        // conflict sets the run aside.
        if (++conflicts > kMaxRekeys) {
          rt::log_event(spdlog::level::err, "vantrel_lib::sync",
                        "a run's id conflicted again after every new id; setting it aside. This "
                        "should never happen",
                        {{"rekeys", "3"}});
          {
            auto aside = set_aside(run.id, "run_id_conflict");
            co_return co_await std::move(aside);
          }
        }
        {
          auto rekeying = rekey(run);
          if (auto out = co_await std::move(rekeying)) co_return *out;
        }
        continue;
      case AK::payload_too_large:
        // Sends once more without samples, and sets the run aside if that is still too large. The
        // options are this call's own copy, so the next run starts with samples again.
        if (options.include_samples) {
          options.include_samples = false;
          continue;
        }
        {
          auto aside = set_aside(run.id, "payload_too_large");
          co_return co_await std::move(aside);
        }
      case AK::rate_limited:
        co_return end_pass(PassOutcome::retry(handle.retry_delay(e.retry_after)));
      case AK::refused:
        // These answers concern the run itself, so resending it would not help. Other refusals
        // leave the row queued and end the pass with a delay.
        if (e.status == 400 && e.code == "invalid_run") {
          auto aside = set_aside(run.id, "invalid_run");
          co_return co_await std::move(aside);
        }
        if (e.status == 422) {
          auto aside = set_aside(run.id, "unprocessable");
          co_return co_await std::move(aside);
        }
        break;
      default:
        break;
    }
    co_return end_pass(PassOutcome::retry(handle.retry_delay(std::nullopt)));
  }
}

// Returns nothing when the run has its new id and the caller should send again; otherwise returns
// the outcome to finish with. The database is changed first, so listeners and the run in memory
// take the new id only after the stored row has it.
rt::Task<std::optional<RunOutcome>> SyncWorker::rekey(Run& run) {
  std::string old_id = run.id;
  std::string new_id = p_.ids->next();
  auto call = blocking([store = store_, old_id, new_id] {
    return auth::store_call([&] { return store->rekey_run(old_id, new_id); });
  });
  auto moved = co_await std::move(call);
  if (!moved) {
    sync_warn("could not give a run a new id", "error", moved.error().text);
    co_return end_pass(PassOutcome::retry(p_.handle->retry_delay(std::nullopt)));
  }
  // The store did not move the row, so the run is set aside under its old id.
  if (!*moved) {
    auto aside = set_aside(old_id, "run_id_conflict");
    co_return co_await std::move(aside);
  }
  if (auto announce = p_.handle->on_rekeyed()) announce(old_id, new_id);
  run.id = new_id;
  co_return std::nullopt;
}

// Stores the reason with the app version, which retry_refusals_once later passes to the store to
// requeue runs set aside by an earlier version. If the write fails the row is still queued, so the
// pass ends with a delay.
rt::Task<RunOutcome> SyncWorker::set_aside(std::string run_id, std::string reason) {
  sync_warn("the service refused a run; it stays on this computer only", "reason", reason);
  auto call = blocking([store = store_, run_id, reason, v = p_.handle->app_version()] {
    return auth::store_call(
        [&] { return store->set_upload_aside(run_id, reason, v), api::Done{}; });
  });
  auto written = co_await std::move(call);
  if (!written) {
    sync_warn("could not set a refused run aside", "error", written.error().text);
    co_return end_pass(PassOutcome::retry(p_.handle->retry_delay(std::nullopt)));
  }
  co_return handled(false);
}

rt::Task<PassOutcome> SyncWorker::account_deleted() {
  // The generation moves on first, so work begun under the old one stops at its next check while
  // the account is being forgotten.
  auth_->advance_generation();
  auth_->set_queue_account(std::nullopt);
  auto forgetting = auth_->forget_deleted_account();
  co_await std::move(forgetting);
  auth_->note_signed_out(SignedOutNotice::account_deleted);
  co_return PassOutcome::of(PK::paused);
}

}  // namespace vantrel::app::sync
