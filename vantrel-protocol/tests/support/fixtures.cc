/*
 * Builds the sample records that the codec tests write and read back, and converts object text to
 * array form. The larger builders are put together from the smaller ones: run() takes in config(),
 * server(), sample(), metrics() and route(), and run_snapshot() starts from run(), so one changed
 * value shows up in several records. Each call returns a fresh value, which callers may alter
 * freely. Many values sit at the edge of a type or of a text format, and they need not describe a
 * plausible test.
 */
#include "support/fixtures.h"

#include "vantrel-protocol/json.h"

namespace vantrel::fixtures {

Server server() {
  // Filled by position, so a field inserted or reordered in Server shifts these values, and the
  // compiler objects only where the types clash.
  return Server{"fra-1",
                "speed.example.net",
                5201,
                5209,
                "Frankfurt 1",
                "DE",
                "Frankfurt",
                "Example Networks",
                10000,
                "-R -u",
                ListedSupport{Listing::listed, Listing::not_listed},
                ServerProvenance::fleet};
}

Server typed_address() {
  Server s;
  s.id = "10.0.0.2:5201";
  s.host = "10.0.0.2";
  s.port = 5201;
  s.label = "10.0.0.2";
  s.provenance = ServerProvenance::user_supplied;
  return s;
}

TestConfig config() {
  TestConfig c;
  c.mode = TestMode::advanced;
  // The accented letter and the quotes make the writer handle non-ASCII text and escaping.
  c.target = Target::Address{"h\u00e9st \"quoted\"", 5201};
  c.protocol = Protocol::udp;
  c.direction = Direction::bidirectional;
  // The largest 64-bit unsigned value. A codec that passed it through a double would round it to
  // 18446744073709551616.
  c.limit = RunLimit::Bytes{18446744073709551615ull};
  c.streams = 65535;
  c.omit_seconds = 4294967295u;
  // 0.1 has no exact binary form. Widened to double, this float would print as
  // 0.10000000149011612, so it has to be written and read as a float.
  c.interval_seconds = 0.1f;
  c.window_kb = 512;
  c.mss_bytes = 1400;
  c.bitrate_mbps = 100;
  c.congestion = "bbr";
  c.bind_address = "192.168.1.5";
  c.data_limit_mb = 0;
  return c;
}

IntervalSample sample() {
  IntervalSample s;
  s.start_seconds = 1.1f;
  s.end_seconds = 2.2f;
  s.bits_per_second = 9.4e8;
  s.bytes = 117500000;
  s.retransmits = 3;
  s.snd_cwnd = 65536;
  s.rtt_us = 12000;
  s.jitter_ms = 0.25;
  // Small enough that a number writer may switch to exponent form, which must read back to the
  // same double.
  s.lost_percent = 0.00001;
  s.leg = Leg::upload;
  s.leg_kind = LegKind::tcp_upload;
  s.omitted = true;
  // One stream with every field filled and one with its last three empty. Their rates add up to
  // the sample's 9.4e8.
  s.streams = {StreamPoint{5, 4.7e8, 1, 11000, 32768}, StreamPoint{7, 4.7e8, {}, {}, {}}};
  return s;
}

RunMetrics metrics() {
  RunMetrics m;
  m.download_mbps = 0.001;
  m.upload_mbps = 940.5;
  m.rtt_ms = 12.5;
  m.jitter_ms = 0.3;
  m.packet_loss_percent = 1e-7;
  m.retransmits = 18446744073709551615ull;
  m.bytes_transferred = 250;
  m.elapsed_seconds = 2;
  EndSummary s;
  s.upload = DirectionTotals{940.0, 939.0};
  // An empty set of totals, which is different from no totals at all, has to survive as well.
  s.download = DirectionTotals{};
  s.cpu = CpuUse{12.5, 3.0};
  s.udp = {UdpTotals{Leg::download, 0.1, 0.5, 2, 400, 1}, UdpTotals{}};
  s.rtt = RttTotals{12.0, 10.0, {}};
  s.streams = {StreamTotals{5, Leg::upload, 470.0, 469.0, 2, {}, {}}};
  s.iperf_version = "3.18";
  s.omitted_seconds = 2;
  m.summary = s;
  return m;
}

Route route() {
  Route r;
  r.target = "203.0.113.9";
  // Seven fractional digits, which would be cut if the time were turned into milliseconds or
  // microseconds on the way.
  r.traced_at = "2026-03-01T09:15:02.1234567Z";
  // The middle hop has no address, name or times, so empty fields are tested between two filled
  // neighbours.
  r.hops = {Hop{1, "192.168.1.1", "router.lan", 0.5, 0.75, 1.0, 3, 3},
            Hop{2, {}, {}, {}, {}, {}, 3, 0}, Hop{3, "203.0.113.9", {}, 10.0, 11.0, 12.0, 3, 2}};
  r.reached = true;
  return r;
}

Run run() {
  Run r;
  r.id = "0b7c43c6-1d2e-4f3a-9b8c-7d6e5f4a3b2c";
  r.started_at = "2026-03-01T09:15:02Z";
  r.finished_at = "2026-03-01T09:16:02.5Z";
  r.state = RunState::failed;
  r.config = config();
  r.server = server();
  r.command_line = {"traffic-engine", "-c", "speed.example.net", "--json-stream"};
  // The second sample is all defaults, so filled and empty records sit in one list.
  r.samples = {sample(), IntervalSample{}};
  r.metrics = metrics();
  r.verdict = Verdict::needs_attention;
  r.failure = RunFailure::Timeout{"speed.example.net", 10};
  // A tab must be escaped in JSON, while the slash in the last entry may be written either way but
  // must read back unchanged.
  r.log = {"Connecting", "tab\there", "</script>"};
  r.skipped_legs = {SkippedLeg{LegKind::udp_stability, SkipReason::not_listed_by_server}};
  r.route = route();
  r.failed_leg = LegKind::custom;
  return r;
}

Run run_minimal() {
  Run r;
  r.id = "x";
  // Not a date on purpose of the check: the round trip holds only while started_at is carried as
  // plain text.
  r.started_at = "yesterday";
  r.state = RunState::interrupted;
  // Known and Seconds are the alternatives that config() does not use, so the two runs together
  // cover both kinds of target and limit.
  r.config.target = Target::Known{"fra-1"};
  r.config.limit = RunLimit::Seconds{10};
  r.server = typed_address();
  return r;
}

// Mixes alternatives with and without fields, and includes the limits 65535 and 4294967295, a
// negative exit code and an empty string.
std::vector<RunFailure> failures() {
  return {RunFailure::DnsFailed{"a"},
          RunFailure::ConnectionRefused{"a", 65535},
          RunFailure::Timeout{"a", 4294967295u},
          RunFailure::Unreachable{"a", 1, "no route"},
          RunFailure::ServerBusy{},
          RunFailure::AllServersBusy{"Frankfurt", 1},
          RunFailure::NoServerAnswered{"Europe", 3},
          RunFailure::DurationTooLong{},
          RunFailure::NoServerAllowsDuration{"x", 2},
          RunFailure::EngineExit{-1, ""},
          RunFailure::EngineKilled{},
          RunFailure::EngineUnavailable{"Install the engine."},
          RunFailure::NoUsableOutput{}};
}

std::vector<RunEvent> run_events() {
  // Filled command and duration here. The second LegStarted below leaves both empty, so each shape
  // is written.
  LegProgress leg{1, 4, LegKind::tcp_download, {"traffic-engine", "-R"}, 10};
  return {RunEvent::Started{"r", server(), {"traffic-engine"}, {SkippedLeg{}}},
          RunEvent::StateChanged{"r", RunState::running},
          RunEvent::LegStarted{"r", leg},
          RunEvent::LegStarted{"r", LegProgress{0, 4, LegKind::latency, {}, {}}},
          RunEvent::Interval{"r", 12, sample()},
          RunEvent::Log{"r", "line"},
          RunEvent::Completed{"r", metrics(), Verdict::fair},
          RunEvent::Failed{"r", RunFailure::EngineKilled{}}};
}

RunSnapshot run_snapshot() {
  RunSnapshot s;
  s.run = run();
  // Empties the two samples that run() supplied, because the snapshot carries its samples in a
  // list of its own.
  s.run.samples.clear();
  s.samples = {sample()};
  s.last_seq = 7;
  s.leg = LegProgress{2, 3, LegKind::udp_stability, {"traffic-engine", "-u"}, {}};
  return s;
}

RunPage run_page() {
  RunPage p;
  p.runs = {run_minimal()};
  p.next_cursor = RunCursor{"2026-03-01T09:15:02Z", "x"};
  return p;
}

ServerList server_list() {
  // The group names its member by id, and fra-1 is the id that server() sets.
  return ServerList{{server(), typed_address()},
                    {ServerGroup{"loc:de-frankfurt", "Frankfurt", {"fra-1"}}},
                    "2026-03-01T09:00:00Z",
                    ServerListSource::network};
}

ServerSnapshot server_snapshot() {
  return ServerSnapshot{{server(), typed_address()}, {}, ServerListSource::cache};
}

HostConfig host_config() { return HostConfig{5201, "192.168.1.5", StopAfter::Minutes{60}}; }

// Fills the failure, the active test and the stop reason together. The round-trip test
// dereferences active and failure and takes the first sample and session, so those must stay
// present.
HostSnapshot host_snapshot() {
  HostSnapshot s;
  s.state = HostState::failed;
  s.config = host_config();
  s.last_seq = 18446744073709551615ull;
  s.active = ActiveTest{"192.168.1.9", "TCP", HostDirection::both};
  s.samples = {HostSample{0, 1, 9.4e8}};
  s.sessions = {SessionTest{"192.168.1.9", "UDP", HostDirection::sending, "2026-03-01T09:15:02Z",
                            1e6, 1000, 10.5, SessionOutcome::interrupted}};
  s.restarts = 2;
  s.failure = HostFailure::PortInUse{5201};
  s.stop_reason = StopReason::time_up;
  s.epoch = "18a2b3c4d5e6f7-1f2e";
  s.warning = "Low disk";
  return s;
}

std::vector<HostEvent> host_events() {
  std::vector<HostEventKind> kinds = {
      HostEventKind::Starting{HostConfig{5201, {}, StopAfter::Manual{}}},
      HostEventKind::Listening{5201},
      HostEventKind::ClientConnected{ActiveTest{"unknown", "TCP", HostDirection::receiving}},
      HostEventKind::Interval{HostSample{1, 2, 3}},
      HostEventKind::TestFinished{host_snapshot().sessions[0]},
      HostEventKind::Restarting{1, 500, "The server stopped unexpectedly"},
      HostEventKind::Warning{"careful"},
      HostEventKind::Resync{},
      HostEventKind::Stopped{StopReason::one_test_done},
      HostEventKind::Failed{HostFailure::Other{"boom"}}};
  std::vector<HostEvent> out;
  std::uint64_t seq = 1;
  // Numbers the events in list order from 1. The post-increment gives Starting 1 and the tenth,
  // Failed, 10.
  for (auto& k : kinds) out.push_back(HostEvent{"e-1", seq++, k});
  return out;
}

AlwaysOnStatus always_on() {
  return AlwaysOnStatus{
      ServiceCondition::unverified, false, "The service could not be checked.", true, false, 5201};
}

EngineStatus engine_status() {
  return EngineStatus{{}, false, {}, EngineSource::missing, false, "Install the engine."};
}

AccountStatus account_status() {
  AccountStatus a;
  a.available = true;
  a.state = AccountState::signed_in;
  a.email = "a@example.com";
  a.sync_consent = false;
  a.sync = SyncState::retrying;
  a.pending = 3;
  a.earlier_runs = 4294967295u;
  a.notice = SignedOutNotice::account_deleted;
  a.mfa_pending = true;
  return a;
}

Bootstrap bootstrap() {
  return Bootstrap{engine_status(), server_snapshot(), run_minimal(), {}, "0.1.23"};
}

namespace {
// Writes a parsed node back as compact text, calling itself for nested arrays and objects. Members
// come out in stored order with no sorting, which array_form relies on for positions.
void write_node(std::string& out, const detail::Node& n) {
  using K = detail::Node::Kind;
  switch (n.kind) {
    case K::null:
      out += "null";
      break;
    case K::boolean:
      out += n.b ? "true" : "false";
      break;
    // Unsigned, signed and floating numbers each keep their own writer, so 18446744073709551615
    // stays exact instead of passing through a double.
    case K::u64:
      detail::write_u64(out, n.u);
      break;
    case K::i64:
      detail::write_i64(out, n.i);
      break;
    case K::f64:
      detail::write_f64(out, n.f);
      break;
    case K::string:
      detail::write_string(out, n.s);
      break;
    case K::array:
      out += '[';
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        // The comma goes before every item but the first, so an empty list gives [] and none
        // trails.
        if (i) out += ',';
        write_node(out, n.items[i]);
      }
      out += ']';
      break;
    case K::object:
      out += '{';
      for (std::size_t i = 0; i < n.members.size(); ++i) {
        if (i) out += ',';
        detail::write_string(out, n.members[i].first);
        out += ':';
        write_node(out, n.members[i].second);
      }
      out += '}';
      break;
  }
}
}  // namespace

// Drops the outer keys and keeps the order of their values: {"a":1,"b":{"c":2}} becomes
// [1,{"c":2}], and an empty object becomes [].
std::string array_form(std::string_view compact_object) {
  detail::Node n = detail::parse_text(compact_object);
  std::string out = "[";
  for (std::size_t i = 0; i < n.members.size(); ++i) {
    if (i) out += ',';
    write_node(out, n.members[i].second);
  }
  return out + "]";
}

}  // namespace vantrel::fixtures
