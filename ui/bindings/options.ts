// Generated from the engine's option registry by engine/tools/gen_options; do not edit.
// Regenerate with: cmake --build <build> --target bindings

export type Os = "windows" | "macOs" | "linux" | "freeBsd";

export type OptionGroup =
  | "connection"
  | "test"
  | "throughput"
  | "payload"
  | "transport"
  | "network"
  | "security"
  | "output";

export type OptionHandling = "passThrough" | "appManaged" | "secret";

export type OptionKind =
  | { type: "switch" }
  | { type: "text" }
  | { type: "integer"; min: number; max: number }
  | { type: "decimal"; min: number; max: number }
  | { type: "size" }
  | { type: "rate" }
  | { type: "enum"; values: string[] }
  | { type: "path" };

export interface OptionSpecDto {
  id: string;
  flag: string;
  label: string;
  help: string;
  group: OptionGroup;
  kind: OptionKind;
  platforms: Os[];
  conflicts: string[];
  handling: OptionHandling;
}

export const OPTION_REGISTRY: readonly OptionSpecDto[] = [
  {"id":"host","flag":"-c","label":"Server","help":"The address of the server to test against.","group":"connection","kind":{"type":"text"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"appManaged"},
  {"id":"port","flag":"-p","label":"Port","help":"The port the server listens on. The default is 5201.","group":"connection","kind":{"type":"integer","min":1,"max":65535},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"appManaged"},
  {"id":"udp","flag":"-u","label":"UDP","help":"Send UDP datagrams instead of a TCP stream.","group":"test","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"sctp","flag":"--sctp","label":"SCTP","help":"Use SCTP instead of TCP.","group":"test","kind":{"type":"switch"},"platforms":["linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"reverse","flag":"-R","label":"Download (reverse)","help":"The server sends and this computer receives.","group":"test","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":["bidir"],"handling":"passThrough"},
  {"id":"bidir","flag":"--bidir","label":"Both directions","help":"Send and receive at the same time.","group":"test","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":["reverse"],"handling":"passThrough"},
  {"id":"ipv4","flag":"-4","label":"IPv4 only","help":"Connect over IPv4 addresses only.","group":"test","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":["ipv6"],"handling":"passThrough"},
  {"id":"ipv6","flag":"-6","label":"IPv6 only","help":"Connect over IPv6 addresses only.","group":"test","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":["ipv4"],"handling":"passThrough"},
  {"id":"time","flag":"-t","label":"Duration (s)","help":"How long to run, in seconds. The default is 10.","group":"test","kind":{"type":"integer","min":1,"max":86400},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":["bytes","blocks"],"handling":"passThrough"},
  {"id":"bytes","flag":"-n","label":"Bytes to send","help":"Stop after this many bytes, such as 500M or 2G.","group":"test","kind":{"type":"size"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":["time","blocks"],"handling":"passThrough"},
  {"id":"blocks","flag":"-k","label":"Blocks to send","help":"Stop after this many blocks, such as 2000 or 50K.","group":"test","kind":{"type":"size"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":["time","bytes"],"handling":"passThrough"},
  {"id":"parallel","flag":"-P","label":"Parallel streams","help":"How many streams run side by side.","group":"throughput","kind":{"type":"integer","min":1,"max":128},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"bitrate","flag":"-b","label":"Target bitrate","help":"Send at this rate, such as 100M. Add /N for a burst of N packets.","group":"throughput","kind":{"type":"rate"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"length","flag":"-l","label":"Buffer length","help":"Size of each read or write, such as 128K. The default depends on TCP or UDP.","group":"throughput","kind":{"type":"size"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"window","flag":"-w","label":"Socket buffer / window","help":"TCP window or socket buffer size, such as 512K.","group":"throughput","kind":{"type":"size"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"omit","flag":"-O","label":"Warm-up to omit (s)","help":"Leave out the first seconds so TCP slow start is not measured.","group":"throughput","kind":{"type":"integer","min":0,"max":600},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"pacing-timer","flag":"--pacing-timer","label":"Pacing timer (µs)","help":"How often the sender paces its data, in microseconds.","group":"throughput","kind":{"type":"integer","min":1,"max":10000000},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"fq-rate","flag":"--fq-rate","label":"Fair-queue rate","help":"Cap each stream with the Linux fair-queue scheduler, such as 900M.","group":"throughput","kind":{"type":"rate"},"platforms":["linux"],"conflicts":[],"handling":"passThrough"},
  {"id":"file","flag":"-F","label":"Use a file as data","help":"Send the contents of a file instead of generated data.","group":"payload","kind":{"type":"path"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"repeating-payload","flag":"--repeating-payload","label":"Repeating payload","help":"Fill the data with a repeating pattern instead of random bytes.","group":"payload","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"zerocopy","flag":"-Z","label":"Zero-copy send","help":"Send without copying the data first, which lightens the load on this computer.","group":"payload","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"skip-rx-copy","flag":"--skip-rx-copy","label":"Discard received data","help":"Throw received data away without copying it.","group":"payload","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"congestion","flag":"-C","label":"Congestion control","help":"The TCP congestion control algorithm to use, such as cubic or bbr.","group":"transport","kind":{"type":"text"},"platforms":["linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"mss","flag":"-M","label":"Maximum segment size","help":"The largest TCP segment to send, in bytes.","group":"transport","kind":{"type":"integer","min":1,"max":65535},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"nstreams","flag":"--nstreams","label":"SCTP streams","help":"How many SCTP streams to use.","group":"transport","kind":{"type":"integer","min":1,"max":65535},"platforms":["linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"sctp-bind","flag":"-X","label":"SCTP bind links","help":"Extra local addresses for SCTP multi-homing, comma separated.","group":"transport","kind":{"type":"text"},"platforms":["linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"no-delay","flag":"-N","label":"Disable Nagle","help":"Send small packets at once instead of gathering them.","group":"transport","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"mptcp","flag":"-m","label":"Use MPTCP","help":"Use Multipath TCP.","group":"transport","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"dont-fragment","flag":"--dont-fragment","label":"Don't fragment","help":"Ask that UDP packets are never split on the way.","group":"transport","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"udp-counters-64bit","flag":"--udp-counters-64bit","label":"64-bit counters","help":"Use 64-bit packet counters for long or fast UDP tests.","group":"transport","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"bind","flag":"-B","label":"Local address","help":"The local address to send from.","group":"network","kind":{"type":"text"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"bind-dev","flag":"--bind-dev","label":"Network interface","help":"The network interface to send through.","group":"network","kind":{"type":"text"},"platforms":["linux"],"conflicts":[],"handling":"passThrough"},
  {"id":"cport","flag":"--cport","label":"Client port","help":"The local port to send from.","group":"network","kind":{"type":"integer","min":1,"max":65535},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"tos","flag":"-S","label":"Type of service","help":"The IP type-of-service value, from 0 to 255.","group":"network","kind":{"type":"integer","min":0,"max":255},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"dscp","flag":"--dscp","label":"DSCP","help":"The DSCP value, as a number from 0 to 63 or a name such as EF.","group":"network","kind":{"type":"text"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"flowlabel","flag":"-L","label":"IPv6 flow label","help":"The flow label put on outgoing IPv6 packets.","group":"network","kind":{"type":"integer","min":0,"max":1048575},"platforms":["linux"],"conflicts":[],"handling":"passThrough"},
  {"id":"affinity","flag":"-A","label":"CPU affinity","help":"Pin to a CPU core, such as 2. Add a second core for the server, such as 2,3.","group":"network","kind":{"type":"text"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"connect-timeout","flag":"--connect-timeout","label":"Connect timeout (ms)","help":"How long to wait for the server to answer, in milliseconds.","group":"network","kind":{"type":"integer","min":1,"max":3600000},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"rcv-timeout","flag":"--rcv-timeout","label":"Receive timeout (ms)","help":"How long to wait for data before giving up, in milliseconds.","group":"network","kind":{"type":"integer","min":1,"max":3600000},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"snd-timeout","flag":"--snd-timeout","label":"Send timeout (ms)","help":"How long unsent data may wait before giving up, in milliseconds.","group":"network","kind":{"type":"integer","min":1,"max":3600000},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"username","flag":"--username","label":"Username","help":"The user name for a server that asks for one.","group":"security","kind":{"type":"text"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"password","flag":"","label":"Password","help":"Sent to the server through the environment, never on the command line.","group":"security","kind":{"type":"text"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"secret"},
  {"id":"rsa-public-key-path","flag":"--rsa-public-key-path","label":"RSA public key file","help":"The server's public key file, for a server that asks for a user name.","group":"security","kind":{"type":"path"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"use-pkcs1-padding","flag":"--use-pkcs1-padding","label":"Legacy PKCS#1 padding","help":"Use older padding for servers that need it. Less secure.","group":"security","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"interval","flag":"-i","label":"Report interval (s)","help":"How often to report a result, from 0.1 to 60 seconds.","group":"output","kind":{"type":"decimal","min":0.1,"max":60.0},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"format","flag":"-f","label":"Units","help":"Show rates in kilo, mega, giga or tera, bits (lowercase) or bytes (uppercase).","group":"output","kind":{"type":"enum","values":["k","m","g","t","K","M","G","T"]},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"title","flag":"-T","label":"Line prefix","help":"Text put in front of every line of output.","group":"output","kind":{"type":"text"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"extra-data","flag":"--extra-data","label":"Extra JSON data","help":"Extra text kept with the results.","group":"output","kind":{"type":"text"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"timestamps","flag":"--timestamps","label":"Timestamps","help":"Put the time in front of every line of output.","group":"output","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"logfile","flag":"--logfile","label":"Log file","help":"Keep a copy of the raw output in this file.","group":"output","kind":{"type":"path"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"appManaged"},
  {"id":"get-server-output","flag":"--get-server-output","label":"Get server output","help":"Fetch the server's own results when the test ends.","group":"output","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"forceflush","flag":"--forceflush","label":"Flush each interval","help":"Write each result out as soon as it is measured.","group":"output","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"verbose","flag":"-V","label":"Verbose","help":"Report more detail.","group":"output","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
  {"id":"debug","flag":"-d","label":"Debug","help":"Report debugging detail.","group":"output","kind":{"type":"switch"},"platforms":["windows","macOs","linux","freeBsd"],"conflicts":[],"handling":"passThrough"},
];
