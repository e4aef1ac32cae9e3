/*
 * Turns what is known about a finished engine child or a passed-over server into a typed failure
 * or a line for the run log. The classifiers work from the facts gathered from the stream, the
 * exit code and stderr, and they prefer the engine's own error text to the exit code. The text
 * builders take the plan, the attempts and the metrics and compose one sentence each. Nothing is
 * kept between calls, so they can be called in any order.
 */
#include "failures.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "vantrel-protocol/text.h"

namespace vantrel::engine {
namespace {

// Changes only A to Z, whatever the locale; other bytes, including those of UTF-8 sequences, pass
// through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Unsigned decimal, trimmed, a leading plus allowed.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  text = trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Checked after the plus is removed, so "+-5" and a lone "+" are rejected before from_chars
  // runs. The test below then rejects trailing text and overflow: "250M" gives nothing, not 250.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The bracketed reason in "did not answer on port ...". Both duration and busy failures have
// wording of their own in server_attempt_text.
std::string failure_reason(const RunFailure& failure) {
  return std::visit(
      [](const auto& f) -> std::string {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, failure::DnsFailed>) {
          return "the name did not resolve";
        } else if constexpr (std::is_same_v<F, failure::ConnectionRefused>) {
          return "connection refused";
        } else if constexpr (std::is_same_v<F, failure::Timeout>) {
          return fmt::format("no answer in {} s", f.waited_seconds);
        } else if constexpr (std::is_same_v<F, failure::Unreachable>) {
          return f.reason;
        } else {
          // The driver records only connect failures here; anything else still reads sensibly.
          return "no usable answer";
        }
      },
      failure.value);
}

}  // namespace

// Matches fragments in lower case, so the engine's capitalisation and surrounding words don't
// matter. The fragments passed to has must themselves be lower case, or they can never match.
std::optional<RunFailure> classify_error_text(std::string_view text, bool started) {
  const std::string t = ascii_lower(text);
  const auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (has("requested duration exceeds")) return RunFailure{failure::DurationTooLong{}};
  if (has("access denied")) return RunFailure{failure::ServerBusy{}};
  if (has("server is busy")) return RunFailure{failure::ServerBusy{}};
  // A reset control connection reads as a busy server only before the test has started. Once it
  // has started, the same text is left unclassified and classify_exit reports an engine exit.
  if (!started && has("unable to receive control message") && has("connection reset"))
    return RunFailure{failure::ServerBusy{}};
  return std::nullopt;
}

// The checks run from strongest evidence to weakest: an end summary, the engine's error text, a
// missing exit code, then the code itself. Reordering them changes verdicts; for example, an error
// text sent with exit code 0 would become NoUsableOutput if the code were checked first.
std::optional<ExitVerdict> classify_exit(const StreamFacts& stream,
                                         std::optional<std::int32_t> exit_code,
                                         std::string_view stderr_text) {
  // An end summary counts as success whatever the exit status says.
  if (stream.end_seen) return std::nullopt;
  const std::string_view err = trim_white_space(stderr_text);

  if (stream.error_text) {
    const std::string& text = *stream.error_text;
    // Starts as a plain engine exit, with 1 standing in when there is no exit code, and is
    // overwritten if the text is one that classify_error_text knows. The detail keeps the original
    // wording either way, followed by stderr on a new line if there is any.
    ExitVerdict v{text, RunFailure{failure::EngineExit{exit_code.value_or(1), text}}};
    if (auto known = classify_error_text(text, stream.started)) v.failure = std::move(*known);
    if (!err.empty()) v.detail = fmt::format("{}\n{}", text, err);
    return v;
  }

  std::optional<std::string> detail;
  if (!err.empty()) detail = std::string(err);
  if (!exit_code) return ExitVerdict{detail, RunFailure{failure::EngineKilled{std::nullopt}}};
  // Exit code 0 with samples but no end summary is not covered here: it falls through and is
  // reported as EngineExit with code 0.
  if (*exit_code == 0 && stream.samples == 0)
    return ExitVerdict{detail, RunFailure{failure::NoUsableOutput{}}};
  return ExitVerdict{detail, RunFailure{failure::EngineExit{*exit_code, std::string(err)}}};
}

std::string server_attempt_text(
    std::string_view host, const ServerAttempt& attempt, std::size_t candidate_count,
    std::optional<std::pair<std::uint16_t, std::uint16_t>> listed_range) {
  std::optional<std::string> busy;
  const auto& ports = attempt.busy_ports;
  if (!ports.empty()) {
    // The range wording is used only when every one of several candidates was busy. With
    // candidates 5201 to 5203 all busy it says "busy on all 3 ports (5201-5203)"; with only 5201
    // and 5203 busy it says "busy on ports 5201, 5203".
    if (candidate_count > 1 && candidate_count == ports.size() && listed_range) {
      busy = fmt::format("busy on all {} ports ({}-{})", candidate_count, listed_range->first,
                         listed_range->second);
    } else if (ports.size() == 1) {
      busy = fmt::format("busy on port {}", ports.front());
    } else {
      busy = fmt::format("busy on ports {}", fmt::join(ports, ", "));
    }
  }

  std::optional<std::string> failed;
  if (attempt.last_failure) {
    const auto& [port, failure] = *attempt.last_failure;
    // The binding named failure doesn't hide the namespace here, because a name before :: is
    // looked up only among namespaces, types and templates.
    if (std::holds_alternative<failure::DurationTooLong>(failure.value)) {
      failed = fmt::format("allows only shorter tests (port {}); skipping it", port);
    } else {
      failed =
          fmt::format("did not answer on port {} ({}); skipping it", port, failure_reason(failure));
    }
  }

  if (busy && failed) return fmt::format("{}: {}, then {}", host, *busy, *failed);
  if (busy) return fmt::format("{}: {}", host, *busy);
  if (failed) return fmt::format("{}: {}", host, *failed);
  return fmt::format("{}: not tried", host);
}

std::string skipped_leg_text(const SkippedLeg& skipped, const Server& server) {
  // This reason quotes the server's listed options and the missing flag; other reasons are put
  // down to the chosen protocol. The UDP leg is called "UDP" here and "Stability" below.
  if (skipped.reason == SkipReason::not_listed_by_server) {
    const char* name = "This step";
    const char* option = "its option";
    if (skipped.kind == LegKind::tcp_download) {
      name = "Download";
      option = "-R";
    } else if (skipped.kind == LegKind::udp_stability) {
      name = "UDP";
      option = "-u";
    }
    return fmt::format("{} not tested: this server's listed options ({}) do not include {}", name,
                       server.listed_options.value_or(""), option);
  }
  const char* name = "This step";
  switch (skipped.kind) {
    case LegKind::tcp_download:
      name = "Download";
      break;
    case LegKind::tcp_upload:
      name = "Upload";
      break;
    case LegKind::udp_stability:
      name = "Stability";
      break;
    default:
      break;
  }
  return fmt::format("{} not part of this test: left out by the chosen protocol", name);
}

// Needs a capped leg whose "bytes" option is a plain number; with a suffix such as "250M" there is
// no note.
std::optional<std::string> data_limit_note(const PlannedLeg& leg, const RunMetrics& metrics,
                                           bool cap_reached) {
  if (!leg.capped || !leg.options) return std::nullopt;
  const auto bytes = leg.options->find("bytes");
  if (bytes == leg.options->end()) return std::nullopt;
  const auto limit = read_u64(bytes->second);
  if (!limit) return std::nullopt;
  // Whole megabytes of 1,000,000 bytes, rounded down: 250000000 gives 250 and 1500000 gives 1. The
  // amount transferred is rounded to the nearest instead, so the two figures can differ slightly
  // for the same byte count.
  const std::uint64_t share = *limit / 1'000'000;
  const char* name = leg.kind == LegKind::tcp_upload     ? "Upload"
                     : leg.kind == LegKind::tcp_download ? "Download"
                                                         : "This step";
  // Time ran out before the data did, so the note gives the amount moved; otherwise the share was
  // used up and the note gives the time taken.
  if (cap_reached) {
    return fmt::format(
        "{} reached its {} s after {:.0f} MB, inside its {} MB share of the data limit", name,
        leg.cap_seconds, static_cast<double>(metrics.bytes_transferred) / 1'000'000.0, share);
  }
  return fmt::format("{} used its {} MB share of the data limit in {:.0f} s", name, share,
                     metrics.elapsed_seconds);
}

}  // namespace vantrel::engine
