// The bridge a user would write instead of the host: a WebSocket client that turns every change
// frame from the relay into OSC datagrams for the desk, one per entry. The end-to-end benchmark
// runs it as the comparator.
//
//   node naive_bridge.js WS_URL DESK_ADDRESS DESK_PORT
//
// It needs the `ws` package (tools/relay-standin/node_modules; NODE_PATH points there).
const WebSocket = require("ws");
const dgram = require("dgram");

const [url, deskHost, deskPort] = process.argv.slice(2);
const sock = dgram.createSocket("udp4");
const ws = new WebSocket(url, ["quintavel.v1", "host.bench-secret"]);

function osc(address, value) {
  const a = Buffer.from(address + "\0".repeat(4 - (address.length % 4)));
  const tag = Buffer.from(",f\0\0");
  const v = Buffer.alloc(4);
  v.writeFloatBE(value);
  return Buffer.concat([a, tag, v]);
}

const pad = (n) => String(n).padStart(2, "0");

ws.on("message", (data, isBinary) => {
  if (!isBinary || data.length < 2 || data[0] !== 1) return;
  const bus = data[1];
  for (let i = 2; i + 4 <= data.length; i += 4) {
    const ch = data[i], control = data[i + 1], value = data.readUInt16BE(i + 2);
    if (control !== 0 || ch > 31) continue;
    sock.send(osc(`/ch/${pad(ch + 1)}/mix/${pad(bus)}/level`, value / 160), Number(deskPort), deskHost);
  }
});
ws.on("open", () => process.stdout.write("ready\n"));
ws.on("close", () => process.exit(0));
ws.on("error", (e) => {
  console.error(String(e));
  process.exit(1);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
