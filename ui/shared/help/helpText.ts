// Every tooltip's words, in one place.

export const HELP = {
  location:
    "Where the test server is. Automatic picks the closest server that answers fastest. Choose a place to measure your connection to that part of the world.",
  protocol:
    "TCP measures download and upload speed, the way web pages, email and file downloads use your connection. UDP measures stability, which is what video calls, live streaming and online games depend on. TCP + UDP does both, one after the other.",
  tcp: "TCP is how most of the internet moves data: web pages, email, downloads and cloud backups. It checks that everything arrives and resends anything lost, so nothing goes missing, but a poor link makes it slower. These figures show how fast it went and how much had to be resent.",
  udp: "UDP sends data straight away and never waits to resend what is lost. Video calls, live streaming, online games and internet phone calls use it, because a late picture or word is no use. So for them, stability matters more than speed: jitter makes speech and video choppy, and packet loss makes them freeze or break up.",
  duration:
    "How long each part of the test runs. Longer tests smooth out short dips and give a steadier figure, but use more data.",
  dataUse:
    "The test sends and receives as much data as your connection allows. On a fast link a long test can move several gigabytes.",
  dataLimit:
    "The most data download and upload may use together. Each gets half and stops when it has used it or when its time is up, whichever comes first. The speed figure stays accurate; on a fast line the test just finishes sooner. Useful on a metered or satellite link.",
  speedLimit:
    "Holds download and upload to this speed, so the data used is known before you start. The result can then never read faster than the limit: it shows whether your line keeps up this speed, not how fast it can go.",
  verdict:
    "Good: fine for video calls, streaming and large downloads. Fair: works, but calls or streaming may stutter at times. Needs attention: something is likely to feel slow or break up.",
  download: "How fast data reaches this computer from the server, in megabits per second. Higher is better.",
  upload: "How fast this computer sends data to the server, in megabits per second. Higher is better.",
  latency:
    "How long a message takes to reach the server and come back, in milliseconds. Lower is better: under 50 ms feels instant, over 150 ms makes calls lag.",
  stability:
    "Jitter is how much the delay varies from one moment to the next. Packet loss is the share of data that never arrived. Both should be close to zero for smooth calls and games.",
  jitter:
    "How much the delay varies from one moment to the next, in milliseconds. Lower is better; under 30 ms is good for calls.",
  packetLoss: "The share of data sent that never arrived. Under 1% is good; more makes calls break up.",
  speedGraph: "Speed second by second. A flat line means a steady connection; dips show moments when it slowed down.",
  stabilityGraph: "Jitter and packet loss second by second. Spikes show moments when calls or games would have stuttered.",
  intervals:
    "The test takes one reading per second. This is how many readings there are, and how long the test ran.",
  retransmitsGraph:
    "Data that had to be sent again because it was lost or arrived damaged. A few are normal; many point to a congested or unreliable link.",
  rttGraph:
    "Round-trip time and how much data was in flight at once. Rising round-trip time while sending often means a queue is filling somewhere on the path.",
  streams:
    "The test can use several connections at once to fill a fast or distant link. Each row is one of them.",
  route:
    "The path your data takes to the test server: each stop is a router passing it on. It shows how far away the server is and where along the way delay is added.",
  hop: "Each router on the way is one hop. Hop 1 is usually your own router; the last is the test server.",
  hopTime:
    "How long the router took to answer, there and back, in milliseconds. The bar shows it against the slowest hop; a marked rise shows where delay is added, often a long cable or a busy link.",
  hopNoAnswer:
    "The share of checks this router did not answer. Many routers skip these on purpose, so this rarely means data is being lost. A * means it did not answer at all.",
  technicalDetails: "The server, settings and log of this test, for support or for comparing with another tool.",
} as const;

export type HelpTopic = keyof typeof HELP;

export const ROW_HELP: Readonly<Record<string, string>> = {
  average: "The average speed over the whole step.",
  "peak / lowest": "The fastest and slowest one-second readings. A big gap means the speed swung a lot.",
  "sender average": "The average speed at which data was sent.",
  "receiver average":
    "The average speed at which data arrived. Much lower than the sender's means data was lost on the way.",
  transferred: "All the data the test moved, both directions together.",
  duration:
    "How long the measuring ran. A short warm-up at the start may be left out, so it does not drag the average down.",
  retransmits:
    "Pieces of data sent again because they were lost or damaged. A few are normal; many point to a congested link.",
  "round-trip time":
    "The average time for data to reach the server and its answer to come back, measured during the speed test.",
  "rtt min / max": "The shortest and longest round trips seen. A long maximum means a queue filled up somewhere.",
  "rtt min": "The shortest round trip seen.",
  "rtt max": "The longest round trip seen.",
  jitter: HELP.jitter,
  "packet loss": HELP.packetLoss,
  "datagrams lost": "How many pieces of data never arrived, out of how many were sent.",
  "out of order":
    "Pieces of data that arrived in a different order than they were sent. A few are harmless; many can make calls choppy.",
  "this computer":
    "How busy this computer's processor was. Above about 80%, the computer itself may have held the speed back.",
  "server:cpu": "How busy the server's processor was. Above about 80%, the server may have held the speed back.",
  server: "The test server's address.",
  port: "The network port the test used on the server.",
  protocol: "Which parts of the test ran: TCP for speed, UDP for stability, or both.",
};

/** The tooltip of a detailed-figures row, by its group title and label. */
export function rowHelp(group: string, label: string): string | undefined {
  let key = label.toLowerCase();
  if (key.startsWith("download ")) key = key.slice("download ".length);
  else if (key.startsWith("upload ")) key = key.slice("upload ".length);
  if (group === "CPU" && key === "server") key = "server:cpu";
  return Object.prototype.hasOwnProperty.call(ROW_HELP, key) ? ROW_HELP[key] : undefined;
}
