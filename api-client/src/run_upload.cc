/*
 * Turns a finished run into the record sent to the service and writes it as JSON. from_run decides
 * once whether the run's host must stay hidden and applies that to the label, host, config and
 * failure. A figure or text that breaks a limit is clipped, capped or left out rather than
 * refusing the whole run; only an unfinished run gives no record. to_json then writes the keys in
 * a fixed order, with null for what is missing.
 */
#include "api-client/run_upload.h"

#include <cmath>
#include <limits>

#include "text.h"
#include "vantrel-protocol/scrub.h"
#include "vantrel-protocol/text.h"
#include "vantrel-protocol/time.h"

namespace vantrel::api {
namespace {

constexpr double kMaxMilliseconds = 864'000'000;

bool is_finished(RunState s) {
  return s == RunState::completed || s == RunState::failed || s == RunState::cancelled ||
         s == RunState::interrupted;
}

// NULs removed, then the first `limit` characters.
std::string clipped(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  // Copies whole decoded characters, so a cut does not split one. NULs do not use up the limit:
  // with a limit of 2, the text a, NUL, b, c gives ab.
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

std::string label_of(const Server& server) {
  auto label = trim_white_space(server.label);
  if (label.empty()) label = trim_white_space(server.host);
  if (label.empty()) return "Server";
  return clipped(label, kMaxTargetLabelChars);
}

std::optional<std::string> host_of(const Server& server) {
  auto host = trim_white_space(server.host);
  // A host that is too long is dropped, not clipped, since a shortened name would be another host.
  if (!is_safe_argument(host) || char_count(host) > kMaxTargetHostChars) return std::nullopt;
  return std::string(host);
}

std::optional<std::string> server_id_of(const Run& run) {
  if (is_custom_run(run) || !is_uuid_text(run.server.id)) return std::nullopt;
  return detail::ascii_lower(run.server.id);
}

std::optional<std::int64_t> duration_of(const Run& run) {
  if (!run.finished_at) return std::nullopt;
  // The exact difference, then whole milliseconds: rounding each time first would add one to
  // about half the runs.
  auto ms = whole_ms_between(run.started_at, *run.finished_at);
  if (!ms) return std::nullopt;
  // Capped at 2,147,483,647 ms, a little under 25 days, so the value fits 32 bits.
  return std::min<std::int64_t>(*ms, std::numeric_limits<std::int32_t>::max());
}

// 1.5 Mbps becomes 1,500,000. Values too large are capped because converting them to an integer
// would be undefined; missing, negative or non-finite ones give none.
std::optional<std::int64_t> bits_per_second(const std::optional<double>& mbps) {
  if (!mbps || !std::isfinite(*mbps) || *mbps < 0) return std::nullopt;
  double bps = std::round(*mbps * 1'000'000.0);  // halves away from zero
  // 2^63 is the first double beyond the signed range.
  if (bps >= 9'223'372'036'854'775'808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(bps);
}

// Unlike the speeds, a value above high is left out rather than capped.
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
  // Cleared for shared and hidden runs alike, so the local bind address is not uploaded.
  config.set("bindAddress", nullptr);
  // The whole target is replaced, so only the port remains of it, as in {"custom":{"port":5201}}.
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

std::optional<JsonValue> raw_of(const Run& run, bool hidden) {
  if (!run.failure || hidden) return std::nullopt;
  std::string name;
  JsonValue v = to_value(*run.failure);
  // Takes the name from a failure that converts to a plain string or to an object with one key;
  // the details under that key are left out. Any other shape gives an empty name.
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

// One sign is enough: the server's origin, an address as target or the custom mode.
bool is_custom_run(const Run& run) {
  return run.server.provenance == ServerProvenance::user_supplied ||
         std::holds_alternative<Target::Address>(run.config.target.value) ||
         run.config.mode == TestMode::custom;
}

std::optional<RunUpload> RunUpload::from_run(const Run& run, const UploadOptions& options) {
  if (!is_finished(run.state)) return std::nullopt;
  // Hiding needs both a custom run and no consent to share custom hosts. server_id is none for
  // custom runs even when sharing is on.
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
  if (char_count(options.app_version) <= kMaxAppVersionChars) u.app_version = options.app_version;
  if (options.include_samples) u.samples = samples_of(run);
  u.raw = raw_of(run, hidden);
  return u;
}

std::string RunUpload::to_json() const {
  std::string out = "{";
  auto put = [&out](std::string_view key, const JsonValue& v) {
    // A size above 1 means something follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ',';
    out += vantrel::to_json(JsonValue(key));
    out += ':';
    out += vantrel::to_json(v);
  };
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

}  // namespace vantrel::api
