// A minimal relay on the `ws` package, for the hub's side-by-side benchmark: a client connects
// to /?id=NAME, is greeted with {"type":"OPEN"}, and every message naming "to" goes to the
// client of that name as it arrived. node ws_relay.cjs PORT (modules from NODE_PATH).
const { WebSocketServer } = require("ws");
const port = Number(process.argv[2]);
const clients = new Map();
const wss = new WebSocketServer({ port, host: "127.0.0.1", maxPayload: 64 * 1024 });
wss.on("connection", (ws, req) => {
  const id = new URL(req.url, "http://relay").searchParams.get("id");
  if (!id) return ws.close();
  clients.set(id, ws);
  ws.on("close", () => {
    if (clients.get(id) === ws) clients.delete(id);
  });
  ws.on("message", (data) => {
    let to;
    try {
      to = JSON.parse(data).to;
    } catch {
      return;
    }
    const peer = clients.get(to);
    if (peer) peer.send(data, { binary: false });
  });
  ws.send('{"type":"OPEN"}');
});
